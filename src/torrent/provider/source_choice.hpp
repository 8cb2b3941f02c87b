#pragma once
// Pickers with which the interface chooses a source to play, a better-subtitled one, or one to fail
// over to. Each walks an index range of the source list once, skips unusable rows (no seeder and
// not a direct link), and returns the row with the best key. None changes the list.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "records/types.hpp"
#include "torrent/provider/subtitle_class.hpp"

namespace velmora_anime::torrent::provider {

// Half-open [start, end); clipped to the list before any row is read.
struct IndexRange {
  size_t start = 0;
  size_t end = 0;
};
using TriedIndices = std::set<size_t>;
using TextSet = std::set<std::string>;

// Absent labels count as "Japanese (Sub)"; "Dual Audio" matches "Japanese (Sub)" and "English (Dub)".
bool audio_label_matches(const std::optional<std::string>& a, const std::optional<std::string>& b);

// The key of one row for the subtitle pick.
struct SourceRowKey {
  size_t index = 0;
  bool tried_group = false;  // the row's release group (lower-cased) is a tried group
  uint8_t subtitle_class = 0;
  uint16_t height = 0;

  bool operator==(const SourceRowKey&) const = default;
};
// `index` must lie inside `sources`.
SourceRowKey classify_source_row(const std::vector<TorrentSource>& sources, size_t index,
                                 const TextSet& tried_groups, const SubtitleWant& want);

struct ClassPick {
  uint8_t subtitle_class = 0;
  uint16_t height = 0;
  size_t index = 0;
  bool operator==(const ClassPick&) const = default;
};
struct HeightPick {
  uint16_t height = 0;
  size_t index = 0;
  bool operator==(const HeightPick&) const = default;
};
struct SeedPick {
  uint32_t seeders = 0;
  size_t index = 0;
  bool operator==(const SeedPick&) const = default;
};

// Class below 2: lowest class, then greatest height, then lowest index.
std::optional<ClassPick> pick_best_source(const std::vector<TorrentSource>& sources, IndexRange range,
                                          const SubtitleWant& want);
// Class 0 and height >= min_height: greatest height, then lowest index.
std::optional<HeightPick> pick_best_source_for_quality(const std::vector<TorrentSource>& sources,
                                                       IndexRange range, const SubtitleWant& want,
                                                       uint16_t min_height);

// Failover form (slow torrent): not current, not tried, audio matching `label`, and a direct link or
// more seeders than max(3, min_seeders). Most seeders; equal counts go to the later row.
std::optional<SeedPick> most_seeded_source_with_audio(const std::vector<TorrentSource>& sources,
                                                      IndexRange range, size_t current,
                                                      const TriedIndices& tried,
                                                      const std::optional<std::string>& label,
                                                      uint32_t min_seeders);
// Fallback form (source given up): not tried, audio matching `label`; the current row may win.
std::optional<SeedPick> most_seeded_source_with_audio(const std::vector<TorrentSource>& sources,
                                                      IndexRange range, const TriedIndices& tried,
                                                      const std::optional<std::string>& label);

// Not current, not tried, title not tried, class <= 2: lowest class, then groups not tried, then
// greatest height, then lowest index.
std::optional<SourceRowKey> pick_source_with_subs(const std::vector<TorrentSource>& sources,
                                                  IndexRange range, size_t current,
                                                  const TriedIndices& tried, const TextSet& tried_titles,
                                                  const TextSet& tried_groups, const SubtitleWant& want);

// Not current, not tried, usable: greatest height, then most seeders, then lowest index.
std::optional<size_t> best_untried_source_by_height(const std::vector<TorrentSource>& sources,
                                                    IndexRange range, size_t current,
                                                    const TriedIndices& tried);
// The row filter of best_untried_source_by_height.
bool is_untried_alternative(const std::vector<TorrentSource>& sources, size_t index, size_t current,
                            const TriedIndices& tried);

// Lower-cased release groups of the rows whose titles were tried.
TextSet tried_release_groups(const std::vector<TorrentSource>& sources, const TextSet& tried_titles);

// Row rules of the automatic pick.
bool source_meets_min_quality(const std::vector<TorrentSource>& sources, size_t index, uint16_t min_height);
struct SubsCandidate {
  size_t index = 0;
  uint16_t height = 0;
  uint8_t subtitle_class = 0;
  bool operator==(const SubsCandidate&) const = default;
};
std::optional<SubsCandidate> source_matches_subs_and_quality(const std::vector<TorrentSource>& sources,
                                                             size_t index, const SubtitleWant& want);

// The first source whose title is not tried and whose class is not 3 (a copy).
std::optional<TorrentSource> next_failover_source(const std::vector<TorrentSource>& sources,
                                                  const TextSet& tried_titles, const SubtitleWant& want);

}  // namespace velmora_anime::torrent::provider
