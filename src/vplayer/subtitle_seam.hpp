#pragma once
// The subtitle side as the player core needs it today: the per-session cue store with the fonts
// found in the container, and the "vp-subs" thread. The subtitle decoder, the cue store's tracks
// and the raster worker replace these stand-ins; until then subtitle packets are drained and
// dropped, so they never pile up.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora_anime::vplayer {

class PlayerSession;

struct FontAttachment {
  std::string file_name;  // lower-cased
  std::shared_ptr<const std::vector<uint8_t>> data;
};

struct SubCueStore {
  mutable std::mutex attachments_mu;
  std::vector<FontAttachment> attachments;  // guarded by attachments_mu
  std::atomic<uint64_t> font_generation{0};
};

// Appends the fonts and advances the font generation; an empty list is dropped.
void subs_add_attached_fonts(SubCueStore& store, std::vector<FontAttachment> fonts);
// Hibernation drops the attachments; the demuxer collects them again when it reopens.
void subs_clear_attached_fonts(SubCueStore& store);

// Body of "vp-subs": takes subtitle packets until the session stops.
void vp_subs_thread(std::shared_ptr<PlayerSession> session);

}  // namespace velmora_anime::vplayer
