/*
 * Picks and describes streams, splits preference and header texts, and computes small rules for
 * audio stretching, font matching and line widths. The functions share no state. Lists keep the
 * input order, and lookups return the first match. Returned TrackInfo pointers point into the
 * caller's vector, so they last only while it lives and is not reallocated. ffi_frame_free stands
 * apart: it releases a resource and can end the process.
 */
#include "vplayer/core/player_rules.hpp"

#include <rt/text.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <numbers>

namespace velmora_anime {

std::vector<vplayer::TrackInfo> streams_of_kind(const std::vector<vplayer::TrackInfo>& streams, vplayer::TrackKind kind) {
  std::vector<vplayer::TrackInfo> out;
  std::copy_if(streams.begin(), streams.end(), std::back_inserter(out), [kind](const auto& s) { return s.kind == kind; });
  return out;
}

namespace {

std::vector<const vplayer::TrackInfo*> stream_refs(const std::vector<vplayer::TrackInfo>& streams, vplayer::TrackKind kind) {
  std::vector<const vplayer::TrackInfo*> out;
  // Iterates by reference, because the addresses taken here must be those of the vector's own
  // elements.
  for (const auto& s : streams)
    if (s.kind == kind) out.push_back(&s);
  return out;
}

}  // namespace

std::vector<const vplayer::TrackInfo*> audio_stream_refs(const std::vector<vplayer::TrackInfo>& streams) {
  return stream_refs(streams, vplayer::TrackKind::audio);
}

std::vector<const vplayer::TrackInfo*> subtitle_stream_refs(const std::vector<vplayer::TrackInfo>& streams) {
  return stream_refs(streams, vplayer::TrackKind::subtitle);
}

std::vector<vplayer::TrackInfo> external_subtitle_streams(const std::vector<vplayer::TrackInfo>& streams) {
  std::vector<vplayer::TrackInfo> out;
  // A subtitle stream with index 10000 is taken, one with 9999 is not.
  std::copy_if(streams.begin(), streams.end(), std::back_inserter(out),
               [](const auto& s) { return s.kind == vplayer::TrackKind::subtitle && s.stream_index > 9999; });
  return out;
}

std::vector<int32_t> subtitle_stream_indexes(const std::vector<vplayer::TrackInfo>& streams) {
  std::vector<int32_t> out;
  for (const auto& s : streams) {
    if (s.kind == vplayer::TrackKind::subtitle) out.push_back(s.stream_index);
  }
  return out;
}

const vplayer::TrackInfo* track_by_id(const std::vector<vplayer::TrackInfo>& streams, int64_t id) {
  for (const auto& s : streams) {
    // Without the sign test, an id of -1 would be cast to the largest unsigned value and could
    // match an ordinal.
    if (id >= 0 && s.ordinal == static_cast<uint64_t>(id)) return &s;
  }
  return nullptr;
}

const vplayer::TrackInfo* stream_by_index(const std::vector<vplayer::TrackInfo>& streams, int32_t index) {
  for (const auto& s : streams) {
    if (s.stream_index == index) return &s;
  }
  return nullptr;
}

std::optional<MpvTrack> vp_track_menu_entry(const vplayer::TrackInfo& s, int32_t audio_index, bool subs_on,
                                            int32_t sub_index) {
  // The menu id is the ordinal, which track_by_id looks up again, while the selected mark compares
  // stream indexes. The two numbers must not be mixed.
  const auto id = static_cast<int64_t>(s.ordinal);
  if (s.kind == vplayer::TrackKind::audio) return MpvTrack{"audio", s.language, s.title, id, s.stream_index == audio_index};
  if (s.kind == vplayer::TrackKind::subtitle)
    return MpvTrack{"sub", s.language, s.title, id, subs_on && s.stream_index == sub_index};
  return std::nullopt;
}

std::vector<std::string> output_device_names(const std::vector<platform::AudioDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) {
    // Leaving out a device shifts the later names, so a position in the result is not a position
    // in `devices`.
    if (d.name) out.push_back(*d.name);
  }
  return out;
}

std::vector<std::string> split_preference_list(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : rt::text::split(text, ',')) {
    piece = rt::text::trim(piece);
    // "jpn, ,eng" gives "jpn" and "eng".
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

std::vector<float> stretch_crossfade_window(uint32_t rate) {
  // 44100 Hz gives 529 samples (529.2 rounded down). Rates below 84 give an empty window, and the
  // loop with its division by `n` is skipped.
  const auto n = static_cast<size_t>(std::floor(static_cast<double>(rate) * 0.012));
  std::vector<float> w(n);
  for (size_t i = 0; i < n; ++i) {
    // The half-sample offset makes the window symmetric: w[i] and w[n-1-i] add up to 1, so a
    // fade-in and its mirrored fade-out keep a constant gain. For n = 4 the ends are about 0.038
    // and 0.962.
    w[i] = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * (static_cast<double>(i) + 0.5) / static_cast<double>(n)));
  }
  return w;
}

std::optional<std::pair<int, size_t>> best_face_style_match(const std::vector<FaceStyle>& faces, bool bold, bool italic) {
  std::optional<std::pair<int, size_t>> best;
  for (size_t i = 0; i < faces.size(); ++i) {
    // Bold weighs more than italic. When bold italic is wanted, bold upright scores 1, regular
    // italic 2 and regular upright 3.
    int m = (faces[i].italic != italic ? 1 : 0) + (faces[i].bold != bold ? 2 : 0);
    if (!best || m < best->first) best = {m, i};
  }
  return best;
}

std::vector<std::string> ass_format_fields(std::string_view text, char separator) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The `<=` keeps a last empty field: "Name,Text," gives "name", "text" and "", and an empty text
  // gives one empty field. Empty fields stay in the list so that later ones keep their column
  // position.
  while (pos <= text.size()) {
    size_t end = text.find(separator, pos);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(rt::text::unicode_lower(rt::text::trim(text.substr(pos, end - pos))));
    pos = end + 1;
  }
  return out;
}

float ass_widest_line(const std::vector<std::pair<float, bool>>& glyphs, float start) {
  // A NaN must be replaced here, since std::max would keep it as its first argument through each
  // comparison.
  float widest = std::isnan(start) ? 0.0f : start;
  float line = 0;
  for (const auto& [advance, brk] : glyphs) {
    if (brk) {
      widest = std::max(widest, line);
      line = 0;
    } else {
      line += advance;
    }
  }
  // The last line has no break after it, so it is measured here. Advances 5 and 6, a break, then 4
  // give 11 from a start of 0.
  return std::max({widest, line, 0.0f});
}

void ffi_frame_free(AVFrame* frame, FrameFreeFn frame_free) {
  if (frame == nullptr) return;
  if (frame_free == nullptr) {
    std::fputs("FFmpeg not initialised\n", stderr);
    std::abort();
  }
  // FFmpeg nulls only this local copy of the pointer; the caller's own pointer is left dangling
  // and must not be used again.
  frame_free(&frame);
}

}  // namespace velmora_anime
