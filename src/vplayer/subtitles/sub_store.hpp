#pragma once
// The per-media subtitle store: per stream its script header and every event decoded or loaded so
// far, sorted by start, so that any playback time can be looked up again after a seek without
// decoding; and the font files the container carries. Writers: the "vp-subs" thread, the external
// file loader and the demux thread (fonts). Readers: the GUI thread's render request, the raster
// worker (fonts) and the statistics. Two independent mutexes, never held together: one for the
// fonts, one for the tracks.

#include "vplayer/subtitles/sub_ass.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace velmora_anime::vplayer {

struct FontAttachment {
  std::string file_name;  // lower-cased
  std::shared_ptr<const std::vector<uint8_t>> data;
};

// One picture of a bitmap subtitle: premultiplied RGBA, row-major, width x height x 4 bytes.
struct SubBitmapRect {
  std::vector<uint8_t> pixels;
  int32_t x = 0;  // top-left corner in the reference canvas
  int32_t y = 0;
  uint32_t width = 0;  // at least 1
  uint32_t height = 0;
};

struct SubBitmap {
  std::vector<SubBitmapRect> images;  // never empty once stored
  int32_t canvas_width = 0;           // the canvas the rectangles are placed in
  int32_t canvas_height = 0;
};

// What an offered event carries: nothing (a bitmap stream's clear marker), a text line or a picture.
using SubPayload =
    std::variant<std::monostate, std::shared_ptr<const AssEventLine>, std::shared_ptr<const SubBitmap>>;

struct SubEvent {
  std::shared_ptr<const AssEventLine> text;  // set for a text event
  std::shared_ptr<const SubBitmap> bitmap;   // set for a bitmap event
  uint64_t serial = 0;                       // unique within the store
  double start = 0;                          // seconds on the media time line
  double end = 0;                            // only ever lowered, by a later bitmap picture
};

struct SubTrack {
  std::shared_ptr<const AssHeader> header;
  std::vector<SubEvent> events;      // ascending start; equal starts in arrival order
  std::unordered_set<uint64_t> keys;  // every duplicate key ever offered
  double longest = 0;                // seconds: the longest stored event
  bool bitmap = false;
};

// Stream keys: the container's stream index; external files from 10000 upward.
struct SubCueStore {
  mutable std::mutex attachments_mu;
  std::vector<FontAttachment> attachments;  // guarded by attachments_mu
  mutable std::mutex tracks_mu;
  std::map<int32_t, SubTrack> tracks;  // guarded by tracks_mu
  std::atomic<uint64_t> font_generation{0};
  std::atomic<uint64_t> event_serial{0};
};

// Registers a stream, or replaces the header of a registered one keeping its events and keys (so a
// reopened decoder's replayed packets are recognised).
void subs_set_track_header(SubCueStore& store, int32_t stream, AssHeader header, bool bitmap);

// Offers one event. Dropped for an unknown stream or a duplicate (same start to 1/100 s and same
// content key); on a bitmap stream every offer, stored or not, ends the pictures still running.
void subs_add_event(SubCueStore& store, int32_t stream, double start, double end, uint64_t content_key,
                    SubPayload payload);

struct SubActive {
  std::vector<SubEvent> events;  // the active events in stored order; payloads shared
  std::shared_ptr<const AssHeader> header;
  uint64_t hash = 0;  // odd: 0 is free for "nothing shown"
};
struct SubActiveEmpty {};
struct SubActiveUnchanged {};
using SubActiveResult = std::variant<SubActiveEmpty, SubActiveUnchanged, SubActive>;

// The events of a stream active at `time` (start <= time < end). Width, height and the scale in
// percent only enter the hash, beside the fonts and the stream; an animated event adds the media
// time in 1/30 s steps.
SubActiveResult subs_active_events(const SubCueStore& store, int32_t stream, double time, uint32_t width,
                                   uint32_t height, int32_t scale_percent, uint64_t previous_hash);

// The first index below `upper` whose start is not below time - longest - 0.01.
size_t cue_lower_bound(const std::vector<SubEvent>& events, size_t upper, double time, double longest);

// Stored events of a stream; 0 for an unknown one.
uint64_t subs_event_count(const SubCueStore& store, int32_t stream);

// Appends the fonts and advances the font generation; an empty list changes nothing.
void subs_add_attached_fonts(SubCueStore& store, std::vector<FontAttachment> fonts);
std::vector<FontAttachment> subs_attached_fonts(const SubCueStore& store);
// Hibernation drops the fonts (the demuxer collects them again when it reopens); tracks stay.
void subs_clear_attached_fonts(SubCueStore& store);

// How much of [from, to) spoken dialogue covers: (pieces counted before merging, seconds). Signs,
// songs, karaoke and typesetting are left out.
std::pair<uint64_t, double> sub_dialogue_coverage(const SubCueStore& store, int32_t stream, double from, double to);

// Little-endian feeding of a SipHash-1-3 (zero keys) input.
class SipFeed {
 public:
  void u64(uint64_t v) { put(v, 8); }
  void u32(uint32_t v) { put(v, 4); }
  void bytes(std::string_view b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void byte(uint8_t b) { buf_.push_back(b); }
  uint64_t finish() const;

 private:
  void put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t> buf_;
};

// Seconds x `factor` rounded (or truncated) to an integer, saturating; NaN gives 0.
int64_t saturating_i64(double v);

}  // namespace velmora_anime::vplayer
