#pragma once
// The subtitle side as the player core needs it today: the per-session cue store with the fonts
// found in the container, and the "vp-subs" thread. The subtitle decoder, the cue store's tracks
// and the raster worker replace these stand-ins; until then subtitle packets are drained and
// dropped, so they never pile up.

#include <rt/result.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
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

// Reads a subtitle file into the store under `stream_index`: the number of cues, or an error
// text. The subtitle parsers plug in with `set_subtitle_file_loader`.
rt::Result<uint64_t> load_subtitle_file(SubCueStore& store, int32_t stream_index, const std::filesystem::path& path);
using SubtitleFileLoader = std::function<rt::Result<uint64_t>(SubCueStore&, int32_t, const std::filesystem::path&)>;
void set_subtitle_file_loader(SubtitleFileLoader loader);
// Events stored for a stream.
uint64_t subs_event_count(const SubCueStore& store, int32_t stream_index);

// Body of "vp-subs": takes subtitle packets until the session stops.
void vp_subs_thread(std::shared_ptr<PlayerSession> session);

}  // namespace velmora_anime::vplayer
