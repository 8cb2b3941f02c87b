#pragma once
// Small rules of the built-in player: decoding adapters, the audio stream by language, track
// menus, the time-stretcher's window, font face matching, subtitle measures and the helpers of
// the overlay and its test window. Pure.

#include "platform/audio_device.hpp"
#include "ui/track_rules.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct AVFrame;  // FFmpeg's decoded frame

namespace velmora_anime {

struct GpuAdapter {
  uint64_t dedicated_memory = 0;  // bytes
  uint32_t index = 0;
  uint32_t identity = 0;
  bool operator==(const GpuAdapter&) const = default;
};
std::optional<GpuAdapter> pick_dgpu_adapter(const std::vector<GpuAdapter>& adapters);
std::optional<GpuAdapter> pick_igpu_adapter(const std::vector<GpuAdapter>& adapters, uint32_t exclude_identity);

std::vector<std::string> split_preference_list(std::string_view text);
std::vector<MediaStream> streams_of_kind(const std::vector<MediaStream>& streams, uint8_t kind);
std::vector<MediaStream> external_subtitle_streams(const std::vector<MediaStream>& streams);
std::vector<int32_t> subtitle_stream_indexes(const std::vector<MediaStream>& streams);
// (stream language tag, preferences) -> position of the first matching preference.
using LanguageMatch = std::function<std::optional<size_t>(const std::optional<std::string>&, const std::vector<std::string>&)>;
// The smallest (language rank, not default, id); the first stream on equal keys. None for no streams.
std::optional<MediaStream> pick_preferred_stream(const std::vector<MediaStream>& audio,
                                                 const std::vector<std::string>& prefs, const LanguageMatch& matches);
std::optional<MpvTrack> vp_track_menu_entry(const MediaStream& s, int32_t audio_index, bool subs_on, int32_t sub_index);

// The names of the output devices in the audio layer's order; unnamed devices are left out.
std::vector<std::string> output_device_names(const std::vector<platform::AudioDevice>& devices);

// Frees a decoded frame through the decoder library's frame-free entry, `frame_free` (null while
// the library table is not loaded). A null frame is left alone; freeing without a loaded library
// is a broken invariant and ends the process with "FFmpeg not initialised".
using FrameFreeFn = void (*)(AVFrame**);
void ffi_frame_free(AVFrame* frame, FrameFreeFn frame_free);

// The crossfade window of the time-stretcher: 12 ms of raised cosine at rate r.
std::vector<float> stretch_crossfade_window(uint32_t rate);

// (mismatch, position) of the face closest to the wanted style: 1 for italic, 2 for bold.
struct FaceStyle {
  bool bold = false, italic = false;
};
std::optional<std::pair<int, size_t>> best_face_style_match(const std::vector<FaceStyle>& faces, bool bold, bool italic);

// The faces of the fallback families in their order, each the family's regular face; families
// that resolve to no face are skipped. `resolve` is the font store's (family, bold, italic) lookup.
template <class Face, class Resolve>
std::vector<Face> resolve_fallback_faces(const std::vector<std::string>& families, Resolve&& resolve) {
  std::vector<Face> out;
  for (const auto& f : families) {
    if (std::optional<Face> face = resolve(f, false, false)) out.push_back(std::move(*face));
  }
  return out;
}

// The number at the start of a trimmed text: a sign only first, then digits and points; absent
// when that run is empty or does not read ("12px" 12, "-3.5abc" -3.5, "1e5" 1, "." none).
std::optional<float> parse_number_prefix(std::string_view text);
// The leading numbers of the texts that have one, in order.
std::vector<float> parse_number_prefixes(const std::vector<std::string>& texts);

// Copies of the cue entries (anything with an `end` in seconds) that end after `t`, in order;
// the copies share their payloads.
template <class Entry>
std::vector<Entry> events_ending_after(const std::vector<Entry>& entries, double t) {
  std::vector<Entry> out;
  for (const Entry& e : entries) {
    if (e.end > t) out.push_back(e);
  }
  return out;
}

std::vector<std::string> ass_format_fields(std::string_view text, char separator);
// The widest line of laid-out glyphs: (advance, line-break mark) per glyph.
float ass_widest_line(const std::vector<std::pair<float, bool>>& glyphs, float start);

std::string safe_file_name_chars(std::string_view text, size_t limit);
std::optional<std::pair<double, std::string>> test_script_line(std::string_view line);
struct TestEpisodeRow {
  std::string title;
  float progress = 0;
  bool flagged = false;
};
std::vector<TestEpisodeRow> test_episode_entries(uint32_t a, uint32_t b);

}  // namespace velmora_anime
