/*
 * Chooses rows from a list of torrent sources by subtitle class, height, seeders and audio label,
 * leaving out what the caller says was tried. Most pickers share one scan that clips the range,
 * drops unusable rows, asks the picker for a key and keeps the better key. A lower subtitle class
 * ranks higher. No state is kept here: the tried indices, titles and groups come in with each
 * call. Picks mostly carry an index into the given list, so they hold only while that list keeps
 * its order.
 */
#include "torrent/provider/source_choice.hpp"

#include <algorithm>

#include "rt/text.hpp"
#include "torrent/provider/quality.hpp"
#include "torrent/provider/source_tags.hpp"
#include "torrent/provider/text_normalize.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

namespace {

// A range reaching past the list shrinks to it, and one starting past the end becomes empty. For
// 10 rows, 8 to 20 becomes 8 to 10.
IndexRange clip(IndexRange r, size_t n) { return {std::min(r.start, n), std::min(r.end, n)}; }

// Direct rows pass even with zero seeders; other rows need at least one.
bool usable(const TorrentSource& s) { return s.seeders >= 1 || is_direct_row(s); }

uint16_t height_of(const TorrentSource& s) { return quality_height(s.quality, s.title); }

// One pass over the range: rows failing `accept` are skipped, the first passing row is the best so
// far, and a later row replaces it only when `better(candidate, best)`.
template <class Key, class Accept, class Better>
std::optional<Key> best_in(const std::vector<TorrentSource>& sources, IndexRange range, Accept accept,
                           Better better) {
  // Clipping here means accept only sees valid indices, so the pickers below can index the list
  // without their own checks.
  range = clip(range, sources.size());
  std::optional<Key> best;
  for (size_t i = range.start; i < range.end; ++i) {
    if (!usable(sources[i])) continue;
    std::optional<Key> key = accept(i);
    if (!key) continue;
    // With a strict comparison the earlier of two equal rows stays; a comparison that is also true
    // on equality hands ties to the later row.
    if (!best || better(*key, *best)) best = key;
  }
  return best;
}

}  // namespace

// A missing label counts as "Japanese (Sub)". "Dual Audio" matches the sub and the dub label in
// either argument order, but sub and dub do not match each other, so matches cannot be chained
// through a dual row.
bool audio_label_matches(const std::optional<std::string>& a_in, const std::optional<std::string>& b_in) {
  std::string_view a = a_in ? std::string_view(*a_in) : "Japanese (Sub)";
  std::string_view b = b_in ? std::string_view(*b_in) : "Japanese (Sub)";
  if (a == b) return true;
  auto dual_pair = [](std::string_view x, std::string_view y) {
    return x == "Dual Audio" && (y == "Japanese (Sub)" || y == "English (Dub)");
  };
  return dual_pair(a, b) || dual_pair(b, a);
}

// An index outside the list throws from at() rather than giving an empty key.
SourceRowKey classify_source_row(const std::vector<TorrentSource>& sources, size_t index,
                                 const TextSet& tried_groups, const SubtitleWant& want) {
  const auto& s = sources.at(index);
  SourceRowKey key;
  key.index = index;
  // The group is lower-cased the same way tried_release_groups stores it; with differing folding
  // the lookup would miss.
  if (auto g = source_release_group(s.title)) key.tried_group = tried_groups.count(unicode_lower(*g)) > 0;
  key.subtitle_class = release_subtitle_class(s, want);
  key.height = height_of(s);
  return key;
}

// Only subtitle classes 0 and 1 qualify, and class outranks height: class 0 at 720 beats class 1
// at 1080. Among full ties the first row in the range wins.
std::optional<ClassPick> pick_best_source(const std::vector<TorrentSource>& sources, IndexRange range,
                                          const SubtitleWant& want) {
  return best_in<ClassPick>(
      sources, range,
      [&](size_t i) -> std::optional<ClassPick> {
        const auto m = source_matches_subs_and_quality(sources, i, want);
        if (!m) return std::nullopt;
        return ClassPick{m->subtitle_class, m->height, m->index};
      },
      [](const ClassPick& a, const ClassPick& b) {
        if (a.subtitle_class != b.subtitle_class) return a.subtitle_class < b.subtitle_class;
        return a.height > b.height;
      });
}

// Stricter on subtitles than pick_best_source: only class 0 counts, and the row must reach
// min_height. The tallest such row wins, the earlier one on a tie.
std::optional<HeightPick> pick_best_source_for_quality(const std::vector<TorrentSource>& sources,
                                                       IndexRange range, const SubtitleWant& want,
                                                       uint16_t min_height) {
  return best_in<HeightPick>(
      sources, range,
      [&](size_t i) -> std::optional<HeightPick> {
        if (!source_meets_min_quality(sources, i, min_height) || release_subtitle_class(sources[i], want) != 0)
          return std::nullopt;
        return HeightPick{height_of(sources[i]), i};
      },
      [](const HeightPick& a, const HeightPick& b) { return a.height > b.height; });
}

namespace {

// Shared body of both public overloads. An absent current excludes no row on that ground, and an
// absent min_seeders leaves only the usable check.
std::optional<SeedPick> most_seeded(const std::vector<TorrentSource>& sources, IndexRange range,
                                     std::optional<size_t> current, const TriedIndices& tried,
                                     const std::optional<std::string>& label,
                                     std::optional<uint32_t> min_seeders) {
  return best_in<SeedPick>(
      sources, range,
      [&](size_t i) -> std::optional<SeedPick> {
        const auto& s = sources[i];
        if ((current && i == *current) || tried.count(i) || !audio_label_matches(s.language, label)) {
          return std::nullopt;
        }
        // The count must exceed the floor, which is never below 3: a min_seeders of 1 demands 4
        // seeders, and 10 demands 11. Direct rows are exempt from it.
        if (min_seeders && !is_direct_row(s) && s.seeders <= std::max<uint32_t>(3, *min_seeders)) {
          return std::nullopt;
        }
        return SeedPick{s.seeders, i};
      },
      // Equal counts go to the row further down the list.
      [](const SeedPick& a, const SeedPick& b) { return a.seeders >= b.seeders; });
}

}  // namespace

// This form leaves out the current row and applies the seeder floor.
std::optional<SeedPick> most_seeded_source_with_audio(const std::vector<TorrentSource>& sources,
                                                      IndexRange range, size_t current,
                                                      const TriedIndices& tried,
                                                      const std::optional<std::string>& label,
                                                      uint32_t min_seeders) {
  return most_seeded(sources, range, current, tried, label, min_seeders);
}

// This form has no current row and no floor, so one seeder is enough for an untried row with a
// matching label.
std::optional<SeedPick> most_seeded_source_with_audio(const std::vector<TorrentSource>& sources,
                                                      IndexRange range, const TriedIndices& tried,
                                                      const std::optional<std::string>& label) {
  return most_seeded(sources, range, std::nullopt, tried, label, std::nullopt);
}

// Accepts subtitle classes 0 to 2, one more than pick_best_source. Class decides first, then a
// group not yet tried, then height: within class 1, an untried group at 720 beats a tried group at
// 1080, but a class 0 row of a tried group beats both.
std::optional<SourceRowKey> pick_source_with_subs(const std::vector<TorrentSource>& sources,
                                                  IndexRange range, size_t current,
                                                  const TriedIndices& tried, const TextSet& tried_titles,
                                                  const TextSet& tried_groups, const SubtitleWant& want) {
  return best_in<SourceRowKey>(
      sources, range,
      [&](size_t i) -> std::optional<SourceRowKey> {
        // Checking titles as well as indices also excludes an untried row that shares its title
        // with a tried one.
        if (i == current || tried.count(i) || tried_titles.count(sources[i].title)) return std::nullopt;
        SourceRowKey key = classify_source_row(sources, i, tried_groups, want);
        if (key.subtitle_class > 2) return std::nullopt;
        return key;
      },
      [](const SourceRowKey& a, const SourceRowKey& b) {
        if (a.subtitle_class != b.subtitle_class) return a.subtitle_class < b.subtitle_class;
        // Reached only when exactly one of the two groups was tried, so the candidate wins if its
        // own group is the untried one.
        if (a.tried_group != b.tried_group) return !a.tried_group;
        return a.height > b.height;
      });
}

// The bounds check comes first, so any index may be passed and the row is read only when it
// exists.
bool is_untried_alternative(const std::vector<TorrentSource>& sources, size_t index, size_t current,
                            const TriedIndices& tried) {
  return index < sources.size() && index != current && !tried.count(index) && usable(sources[index]);
}

// Ignores subtitles and audio. Height decides before seeders, so 1080 with 3 seeders beats 720
// with 500; equal rows keep list order.
std::optional<size_t> best_untried_source_by_height(const std::vector<TorrentSource>& sources,
                                                    IndexRange range, size_t current,
                                                    const TriedIndices& tried) {
  auto pick = best_in<SeedPick>(
      sources, range,
      [&](size_t i) -> std::optional<SeedPick> {
        if (!is_untried_alternative(sources, i, current, tried)) return std::nullopt;
        return SeedPick{sources[i].seeders, i};
      },
      [&](const SeedPick& a, const SeedPick& b) {
        // The key holds just seeders and index, so both heights are worked out again from the rows
        // at each comparison.
        uint16_t ha = height_of(sources[a.index]), hb = height_of(sources[b.index]);
        if (ha != hb) return ha > hb;
        return a.seeders > b.seeders;
      });
  if (!pick) return std::nullopt;
  return pick->index;
}

// Builds the lower-cased set that classify_source_row looks groups up in. A tried title that is
// not in the list, or that names no group, adds nothing.
TextSet tried_release_groups(const std::vector<TorrentSource>& sources, const TextSet& tried_titles) {
  TextSet groups;
  for (const auto& s : sources) {
    if (!tried_titles.count(s.title)) continue;
    if (auto g = source_release_group(s.title)) groups.insert(unicode_lower(*g));
  }
  return groups;
}

// An index past the end is simply not good enough, so callers need no separate bounds check.
bool source_meets_min_quality(const std::vector<TorrentSource>& sources, size_t index, uint16_t min_height) {
  return index < sources.size() && height_of(sources[index]) >= min_height;
}

// Gives nothing for an index past the end or a subtitle class above 1. Seeders are not looked at
// here; pick_best_source gets that check from its scan.
std::optional<SubsCandidate> source_matches_subs_and_quality(const std::vector<TorrentSource>& sources,
                                                             size_t index, const SubtitleWant& want) {
  if (index >= sources.size()) return std::nullopt;
  uint8_t c = release_subtitle_class(sources[index], want);
  if (c > 1) return std::nullopt;
  return SubsCandidate{index, height_of(sources[index]), c};
}

// Takes the first fitting row in list order without ranking, refusing only subtitle class 3 and
// tried titles. It returns a copy, which stays valid when the list changes.
std::optional<TorrentSource> next_failover_source(const std::vector<TorrentSource>& sources,
                                                  const TextSet& tried_titles, const SubtitleWant& want) {
  for (const auto& s : sources) {
    if (!tried_titles.count(s.title) && release_subtitle_class(s, want) != 3) return s;
  }
  return std::nullopt;
}

}  // namespace velmora_anime::torrent::provider
