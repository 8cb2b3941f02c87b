#pragma once
// The small rules of the built-in player that its own threads run: the output devices' names, the
// time-stretcher's crossfade window, font face matching and fallback faces, and the subtitle
// measures and readers. Pure. The interface's rules (tracks, menus, the test window's script)
// include this header with theirs.

#include "platform/audio_device.hpp"
#include "records/mpv_track.hpp"
#include "vplayer/core/track_info.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct AVFrame;  // FFmpeg's decoded frame

namespace velmora_anime {

// The names of the output devices in the audio layer's order; unnamed devices are left out.
std::vector<std::string> output_device_names(const std::vector<platform::AudioDevice>& devices);

// A comma-separated language preference text as a list: items trimmed, empty ones dropped, case kept.
std::vector<std::string> split_preference_list(std::string_view text);

// The streams of a kind, in list order.
std::vector<vplayer::TrackInfo> streams_of_kind(const std::vector<vplayer::TrackInfo>& streams, vplayer::TrackKind kind);
// The audio / subtitle streams in list order, pointing into `streams`.
std::vector<const vplayer::TrackInfo*> audio_stream_refs(const std::vector<vplayer::TrackInfo>& streams);
std::vector<const vplayer::TrackInfo*> subtitle_stream_refs(const std::vector<vplayer::TrackInfo>& streams);
// The subtitle streams loaded from separate files (stream indexes above 9999).
std::vector<vplayer::TrackInfo> external_subtitle_streams(const std::vector<vplayer::TrackInfo>& streams);
std::vector<int32_t> subtitle_stream_indexes(const std::vector<vplayer::TrackInfo>& streams);
// The first stream with that id (its ordinal), or with that stream index; null when none.
const vplayer::TrackInfo* track_by_id(const std::vector<vplayer::TrackInfo>& streams, int64_t id);
const vplayer::TrackInfo* stream_by_index(const std::vector<vplayer::TrackInfo>& streams, int32_t index);
// A stream as a track menu entry: audio is selected when it is the playing audio stream, subtitles
// when they are shown and it is the current subtitle stream; none for other kinds.
std::optional<MpvTrack> vp_track_menu_entry(const vplayer::TrackInfo& s, int32_t audio_index, bool subs_on,
                                            int32_t sub_index);

// Frees a decoded frame through the decoder library's frame-free entry, `frame_free` (null while
// the library table is not loaded). A null frame is left alone; freeing without a loaded library
// is a broken invariant and ends the process with "FFmpeg not initialised".
using FrameFreeFn = void (*)(AVFrame**);
void ffi_frame_free(AVFrame* frame, FrameFreeFn frame_free);

// The crossfade window of the time-stretcher: 12 ms of raised cosine at rate r.
std::vector<float> stretch_crossfade_window(uint32_t rate);

// (mismatch, position) of the face closest to the wanted style: 1 for italic, 2 for bold; the
// first on equal mismatch; none for no faces.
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

// The leading numbers (`parse`: the subtitle parser's `parse_number_prefix`) of the texts that
// have one, in order.
template <class Parse>
std::vector<float> parse_number_prefixes(const std::vector<std::string>& texts, Parse&& parse) {
  std::vector<float> out;
  for (const auto& t : texts) {
    if (std::optional<float> v = parse(t)) out.push_back(*v);
  }
  return out;
}

// Copies of the cue entries (anything with an `end` in seconds) that end after `t`, in order;
// the copies share their payloads.
template <class Entries>
auto events_ending_after(const Entries& entries, double t) {
  std::vector<std::decay_t<decltype(*std::begin(entries))>> out;
  for (const auto& e : entries) {
    if (e.end > t) out.push_back(e);
  }
  return out;
}

// A header line's field names: split at `separator`, each trimmed and lower-cased.
std::vector<std::string> ass_format_fields(std::string_view text, char separator);
// The widest line of laid-out glyphs, (advance, line-break mark) per glyph: marked glyphs end a
// line and are not counted; at least `start` (unless it is not a number) and never below 0.
float ass_widest_line(const std::vector<std::pair<float, bool>>& glyphs, float start);

}  // namespace velmora_anime
