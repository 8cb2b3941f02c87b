/*
 * Answers small questions for the pages from the arguments alone, except for the two runtime
 * folder searches, which look at the file system. The text filters lower-case only the text being
 * searched, so callers must pass queries already in lower case. Sorting and filtering results
 * carry positions or pointers back to the caller's lists instead of copies of the records.
 */
#include "ui/app_rules.hpp"

#include "text/display_text.hpp"
#include "vplayer/core/ffmpeg_libraries.hpp"

#include <rt/text.hpp>

#include <algorithm>
#include <cctype>
#include <fmt/format.h>

namespace velmora_anime {

// Compares dates as text, which works because year, month and day stand in that order at fixed
// widths; today must have the same form. Anything after the tenth byte is cut off, so an episode
// dated today counts as aired at any hour. The length test has to come before the indexing.
bool aired_by_date(const AiringEntry& e, std::string_view today) {
  if (!e.air_date || e.air_date->size() < 10) return false;
  std::string_view d(*e.air_date);
  return d[4] == '-' && d[7] == '-' && d.substr(0, 10) <= today;
}

// The entries may come in any order, and start is a floor: the result is never below it.
uint32_t latest_aired_episode(const std::vector<AiringEntry>& entries, std::string_view today, uint32_t start) {
  uint32_t best = start;
  for (const auto& e : entries) {
    if (aired_by_date(e, today)) best = std::max(best, e.episode);
  }
  return best;
}

std::vector<SeekMarker> segment_markers(const std::vector<SkipSegment>& segments) {
  std::vector<SeekMarker> out;
  for (const auto& s : segments) {
    // Starts out as an opening; a kind not named below keeps this label and colour.
    SeekMarker m{"OP", s.start, s.end, ui::Rgba{245, 180, 60, 255}};
    if (s.kind == SkipKind::Ed || s.kind == SkipKind::MixedEd) {
      m.label = "ED";
      m.colour = ui::Rgba{56, 189, 248, 255};
    } else if (s.kind == SkipKind::Recap) {
      m.label = "Recap";
      m.colour = ui::Rgba{192, 132, 252, 255};
    }
    out.push_back(std::move(m));
  }
  return out;
}

bool op_marker_speech_check(const SkipSegment& s, const std::optional<SpeechCoverage>& coverage) {
  // Without coverage there is no evidence against the marker, so it stays.
  if (s.kind != SkipKind::Op || !coverage) return true;
  // Both limits must be met to reject: 6 lines over 20 s do, 5 lines over 60 s do not.
  return !(coverage->lines > 5 && coverage->seconds >= 20.0);
}

namespace {

bool is_file(const std::filesystem::path& p) {
  // The error_code overload reports failure without throwing, so one unreadable candidate does not
  // end the search.
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);  // follows links; any error counts as missing
}

}  // namespace

std::optional<std::filesystem::path> find_ffmpeg_runtime_dir(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& dir : candidates) {
    if (std::ranges::all_of(vplayer::kFfmpegLibraries, [&](std::string_view f) { return is_file(dir / f); })) return dir;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_shader_runtime_dir(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& dir : candidates) {
    // One preset file is enough here, whereas the FFmpeg search needs its full set in one folder.
    if (std::ranges::any_of(kShaderPresetFiles, [&](std::string_view f) { return is_file(dir / f); })) return dir;
  }
  return std::nullopt;
}

bool has_just_updated_flag(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--just-updated") != args.end();
}

// Looks for "pt" as a whole run of letters and digits: "pt-br" matches, "script" does not. The
// comparison is case-sensitive.
bool text_has_token_pt(std::string_view keyword) {
  size_t i = 0;
  while (i < keyword.size()) {
    size_t j = i;
    while (j < keyword.size() && std::isalnum(static_cast<unsigned char>(keyword[j]))) ++j;
    if (j - i == 2 && keyword.substr(i, 2) == "pt") return true;
    // On a separator j equals i, and only the i + 1 moves the scan on; without it the loop would
    // not end.
    i = std::max(j, i + 1);
  }
  return false;
}

// The number matches by substring, so "2" finds episodes 2, 12 and 20, and an empty query finds
// every episode. Titles are lowered for ASCII letters only, unlike in name_contains.
bool episode_matches_query(uint32_t episode, std::string_view query, const std::map<uint32_t, std::string>& titles) {
  if (std::to_string(episode).find(query) != std::string::npos) return true;
  auto it = titles.find(episode);
  if (it == titles.end()) return false;
  return rt::text::ascii_lower(it->second).find(query) != std::string::npos;
}

std::string speech_check_log_line(const SkipSegment& s, const SpeechCoverage& c, SpeechCheckPlace place) {
  if (place == SpeechCheckPlace::Marker) {
    return fmt::format("Rejected misaligned OP marker {:.1f}..{:.1f}s ({} spoken lines, {:.1f}s speech)", s.start, s.end,
                       c.lines, c.seconds);
  }
  return fmt::format("Dropped misaligned OP marker {:.1f}..{:.1f}s after live subtitle check ({} spoken lines, {:.1f}s speech)",
                     s.start, s.end, c.lines, c.seconds);
}

bool home_card_order_cmp(uint32_t a, uint32_t b, const std::unordered_map<uint32_t, int64_t>& values) {
  auto value = [&](uint32_t id) {
    auto it = values.find(id);
    return it == values.end() ? int64_t{0} : it->second;
  };
  // Equal values give false both ways, as a sort's strict order requires. A show without a value
  // ranks above one with a negative value.
  return value(a) > value(b);
}

std::vector<std::pair<std::string, size_t>> title_sort_keys(std::span<const Anime> shows, std::string_view title_language,
                                                            size_t base) {
  std::vector<std::pair<std::string, size_t>> out;
  out.reserve(shows.size());
  for (size_t i = 0; i < shows.size(); ++i) {
    // With base 100 the third show gets position 102, so keys from several spans can share one
    // numbering.
    out.emplace_back(rt::text::unicode_lower(display_title(shows[i].title, title_language)), base + i);
  }
  return out;
}

bool name_contains(std::string_view name, std::string_view lower_query) {
  return rt::text::unicode_lower(name).find(lower_query) != std::string::npos;
}

std::vector<ShownSource> source_filter_chip(std::span<const TorrentSource> sources,
                                           std::span<const torrent::provider::SourceRow> rows, std::string_view chip,
                                           std::string_view search) {
  std::vector<ShownSource> out;
  // Row i describes source i; if the lengths differ, the surplus of the longer span is ignored.
  for (size_t i = 0; i < sources.size() && i < rows.size(); ++i) {
    const torrent::provider::SourceRow& r = rows[i];
    bool keep = true;
    if (chip == "720p") {
      keep = r.is_720;
    } else if (chip == "1080p") {
      keep = r.is_1080;
    } else if (chip == "Dual Audio") {
      keep = r.dual;
    } else if (chip == "Direct HLS") {
      keep = is_web_link(sources[i].magnet);
    }
    // The position is the index in the unfiltered list, and the pointers refer to the caller's
    // spans, which must outlive the result.
    if (keep && (search.empty() || r.lower_title.find(search) != std::string::npos)) out.push_back({i, &sources[i], &r});
  }
  return out;
}

std::vector<ColumnJob> column_text_jobs(size_t count, float width, float gap, float left, float top) {
  std::vector<ColumnJob> out;
  // With left 10, width 200 and gap 20 the columns start at 10, 230 and 450.
  for (size_t i = 0; i < count; ++i) out.push_back({left + static_cast<float>(i) * (width + gap), top, width});
  return out;
}

}  // namespace velmora_anime
