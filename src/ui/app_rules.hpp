#pragma once
// Small rules of the application, its pages and the updater: aired episodes, opening markers
// that do not fit the speech, seek-bar markers, runtime folders, digests and page filters. Pure.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "records/types.hpp"
#include "torrent/provider/title_match.hpp"
#include "ui/skip_segment.hpp"
#include "ui/theme.hpp"

namespace velmora_anime {

struct AiringEntry {
  uint32_t episode = 0;
  std::optional<std::string> air_date;  // "YYYY-MM-DD…"
};
bool aired_by_date(const AiringEntry& e, std::string_view today);
uint32_t latest_aired_episode(const std::vector<AiringEntry>& entries, std::string_view today, uint32_t start);

struct SeekMarker {
  std::string label;
  double start = 0, end = 0;
  ui::Rgba colour;
};
std::vector<SeekMarker> segment_markers(const std::vector<SkipSegment>& segments);

// False when an opening marker lies over dialogue (more than 5 lines and at least 20 s of it).
bool op_marker_speech_check(const SkipSegment& s, const std::optional<SpeechCoverage>& coverage);

// The info line logged when an opening marker is dropped, for the check before the live
// subtitles are known and for the one after.
enum class SpeechCheckPlace : uint8_t { Marker, LiveSubtitles };
std::string speech_check_log_line(const SkipSegment& s, const SpeechCoverage& c, SpeechCheckPlace place);

// The early releases worth saving: entries with a known episode, in the map's order. Works on any
// map whose values carry the saved record's fields.
template <class Map>
std::vector<PersistedEarlyRelease> early_releases_to_persist(const Map& early) {
  std::vector<PersistedEarlyRelease> out;
  for (const auto& [id, r] : early) {
    if (r.max_episode != 0) out.push_back({r.anime, r.max_episode, r.dropped_at, r.checked_unix});
  }
  return out;
}

// My List order by a value per show, highest first; a show without a value counts as 0. For a
// stable sort (shows without values keep their order after those with one).
bool home_card_order_cmp(uint32_t a, uint32_t b, const std::unordered_map<uint32_t, int64_t>& values);

// (lower-cased display title, base + position) per show, for the A-Z order.
std::vector<std::pair<std::string, size_t>> title_sort_keys(std::span<const Anime> shows, std::string_view title_language,
                                                            size_t base);

// Whether the lower-cased name contains `lower_query`.
bool name_contains(std::string_view name, std::string_view lower_query);
// Entries that have a name (`name_of`, optional) containing `query` (lower-cased by the caller)
// once lower-cased.
template <class Entry, class NameOf>
std::vector<Entry> name_contains_query(const std::vector<Entry>& entries, std::string_view query, NameOf&& name_of) {
  std::vector<Entry> out;
  for (const Entry& e : entries) {
    const std::optional<std::string_view> name = name_of(e);
    if (name && name_contains(*name, query)) out.push_back(e);
  }
  return out;
}

// The rows a quality chip and the search text keep: "720p", "1080p" and "Dual Audio" by their
// flag, "Direct HLS" the direct links, any other chip all; then rows whose lower-cased title
// contains `search` (lower-cased by the caller; empty keeps all).
struct ShownSource {
  size_t position;
  const TorrentSource* source;
  const torrent::provider::SourceRow* row;
};
std::vector<ShownSource> source_filter_chip(std::span<const TorrentSource> sources,
                                           std::span<const torrent::provider::SourceRow> rows, std::string_view chip,
                                           std::string_view search);
// Where each of `count` text columns starts, `gap` apart.
struct ColumnJob {
  float left, top, width;
  bool operator==(const ColumnJob&) const = default;
};
std::vector<ColumnJob> column_text_jobs(size_t count, float width, float gap, float left, float top);

// The preset shader files that make a folder the runtime's shader folder.
inline constexpr std::array<std::string_view, 2> kShaderPresetFiles = {"Velmora_A4K_Mode4_AA.glsl",
                                                                       "Anime4K_Clamp_Highlights.glsl"};
// The first candidate that holds all five decoder libraries (the player loader's names for them)
// as ordinary files, links followed.
std::optional<std::filesystem::path> find_ffmpeg_runtime_dir(const std::vector<std::filesystem::path>& candidates);
// The first candidate that holds one of the preset shader files as an ordinary file.
std::optional<std::filesystem::path> find_shader_runtime_dir(const std::vector<std::filesystem::path>& candidates);
bool has_just_updated_flag(const std::vector<std::string>& args);
bool text_has_token_pt(std::string_view keyword);
bool episode_matches_query(uint32_t episode, std::string_view query, const std::map<uint32_t, std::string>& titles);

}  // namespace velmora_anime
