/*
 * Decides whether a found release fits the wanted show, season and episode. classify_release()
 * derives the comparison texts of a row once and passes them through numbered steps, where the
 * first decisive step ends the test; later steps rely on what earlier ones have ruled out. Trusted
 * rows skip or shorten several steps, and strictness matters only in the very last one. The list
 * functions at the end apply this test row by row and keep the order of the rows.
 */
#include "torrent/provider/release_classify.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "torrent/provider/episode_names.hpp"
#include "torrent/provider/quality.hpp"
#include "torrent/provider/release_title.hpp"
#include "torrent/provider/source_tags.hpp"
#include "torrent/provider/text_normalize.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

namespace {

constexpr std::string_view kFileSeparator = " \xE2\x80\x94 ";  // space, em dash, space

// Texts of one row, computed once per test.
struct RowTexts {
  std::string lower;         // full Unicode lower-casing
  std::string norm;          // normalize_spaces_lower
  size_t episode_at = 0;     // where the episode text starts in `lower`: after " — " for a file row
  bool file_row = false;
  bool split = false;        // a file row whose title holds " — "
  bool direct = false;
  // A view made here, not kept: a kept one would dangle once the texts are moved (a short title
  // lives inside the string object itself).
  [[nodiscard]] std::string_view episode() const { return std::string_view(lower).substr(episode_at); }
};

// The separator is searched in the lower-cased text and not in the original, because lower-casing
// can change byte lengths and the offset is used on `lower`. Without a separator the offset stays
// 0 and episode() is the whole title.
RowTexts texts_of(const TorrentSource& row) {
  RowTexts t;
  t.lower = unicode_lower(row.title);
  normalize_spaces_lower_into(row.title, t.norm);
  t.file_row = row.file_idx.has_value();
  t.direct = is_direct_row(row);
  if (t.file_row) {
    if (size_t at = t.lower.find(kFileSeparator); at != std::string::npos) {
      t.episode_at = at + kFileSeparator.size();
      t.split = true;
    }
  }
  return t;
}

// True for exactly one replaced, added or missing byte; equal words give false, so callers test
// equality separately. Words under five bytes are refused, since one edit changes too much of
// them.
bool one_edit_apart(std::string_view a, std::string_view b) {
  if (a.size() < 5 || b.size() < 5) return false;
  if (a.size() == b.size()) {
    size_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff += a[i] != b[i];
    return diff == 1;
  }
  // After the swap a is the longer word. Past the common prefix one byte of a is dropped and the
  // rest must agree: "attack" and "atack" part at index 2, and both leave "ack".
  if (a.size() < b.size()) std::swap(a, b);
  if (a.size() != b.size() + 1) return false;
  size_t i = 0;
  while (i < b.size() && a[i] == b[i]) ++i;
  return a.substr(i + 1) == b.substr(i);
}

// Lists of one or two words need every word; longer ones need two thirds, rounded up: 2 of 3, 3 of
// 4, 4 of 5. An empty list matches at once.
bool word_list_matched(const std::vector<std::string>& list,
                       const std::vector<std::string_view>& title_words) {
  size_t n = list.size();
  if (n == 0) return true;
  size_t needed = n <= 2 ? n : (2 * n + 2) / 3;
  size_t count = 0;
  for (const auto& w : list) {
    for (auto tw : title_words) {
      if (tw == w || one_edit_apart(tw, w)) {
        ++count;
        break;
      }
    }
    if (count >= needed) return true;
  }
  return false;
}

// Tries the cheap and exact tests first: whole phrases, then phrases with all spaces removed, then
// the tolerant word lists. A filter with neither phrases nor word lists accepts every title.
bool title_matches(const ReleaseFilter& f, const RowTexts& t) {
  if (f.phrase_keys.empty() && f.word_keys.empty()) return true;
  // The added spaces let a key that begins or ends with a space match at either end of the title
  // as well.
  std::string padded;
  padded.reserve(t.norm.size() + 2);
  padded.push_back(' ');
  padded.append(t.norm);
  padded.push_back(' ');
  for (const auto& k : f.phrase_keys) {
    if (contains(padded, k)) return true;
  }
  if (!f.compact_keys.empty()) {
    // Catches titles that are spaced differently from the key, such as "onepunchman" against "one
    // punch man".
    std::string compact;
    compact.reserve(t.norm.size());
    for (char c : t.norm) {
      if (c != ' ') compact.push_back(c);
    }
    for (const auto& k : f.compact_keys) {
      if (contains(compact, k)) return true;
    }
  }
  if (f.word_keys.empty()) return false;
  auto words = split_spaces(t.norm);
  for (const auto& list : f.word_keys) {
    if (word_list_matched(list, words)) return true;
  }
  return false;
}

// Both ends belong to the range.
bool holds(NumberRange r, uint32_t v) { return r.first <= v && v <= r.second; }

bool contains_distinct_word(const ReleaseFilter& f, std::string_view norm) {
  for (const auto& w : f.distinct_words) {
    if (contains(norm, w)) return true;
  }
  return false;
}

// Step 9: whether the row's season fits the wanted seasons.
bool seasons_fit(const ReleaseFilter& f, const TorrentSource& row, const RowTexts& t, bool trusted) {
  std::vector<NumberRange> ranges;
  // The file's own text is asked first, because the part before the separator may span several
  // seasons. The whole title is used only if that text names none.
  if (t.split) ranges = season_ranges(t.episode());
  if (ranges.empty()) ranges = season_ranges(t.lower);

  bool sequel = std::any_of(f.seasons.begin(), f.seasons.end(), [](uint32_t s) { return s >= 2; });
  // When no season from 2 upwards is wanted, a title that names seasons must include season 1.
  // Long-running shows are exempt, and a title without a season passes.
  if (!sequel) {
    if (!f.long_running && !ranges.empty()) {
      return std::any_of(ranges.begin(), ranges.end(), [](NumberRange r) { return holds(r, 1); });
    }
    return true;
  }
  // The list cannot be empty here, because the sequel test found an entry in it.
  uint32_t top = *std::max_element(f.seasons.begin(), f.seasons.end());
  if (ranges.empty()) {
    if (trusted) return true;
    if (contains_distinct_word(f, t.norm)) return true;
    // Starts at the second number on purpose. With episodes {3, 15}, a title naming 15 points to
    // this sequel, while a bare 3 could as well belong to the first season.
    for (size_t k = 1; k < f.episodes.size(); ++k) {
      uint32_t e = f.episodes[k];
      if (name_matches_episode(t.lower, e) || title_covers_episode(t.lower, {e})) return true;
    }
    if (f.season_year) return contains(t.lower, fmt::format("{}", *f.season_year));
    return false;
  }
  // While the show airs, a range that ends above the highest wanted season is refused: with season
  // 2 as the top, seasons 1 to 3 fail although they include 2.
  if (f.airing) {
    for (auto r : ranges) {
      if (r.second > top) return false;
    }
  }
  // A wanted season shared by several parts is tracked apart, since the season number alone does
  // not tell which part the release holds. One match on another wanted season from 2 upwards
  // settles it.
  bool held_open = false, held_excluded = false;
  for (uint32_t s : f.seasons) {
    if (s < 2) continue;
    bool held = std::any_of(ranges.begin(), ranges.end(), [s](NumberRange r) { return holds(r, s); });
    if (!held) continue;
    if (f.part_season && *f.part_season == s) held_excluded = true;
    else held_open = true;
  }
  if (held_open) return true;
  if (!held_excluded) return false;
  if (t.file_row || trusted) return true;
  // Only the shared season matched, so the title has to name the part. For part 2 that means "part
  // 2", "cour 2", "part2" or one of the distinct words.
  std::string part = fmt::format("part {}", f.part_number);
  std::string cour = fmt::format("cour {}", f.part_number);
  std::string joined = fmt::format("part{}", f.part_number);
  return contains(t.norm, part) || contains(t.norm, cour) || contains(t.norm, joined) ||
         contains_distinct_word(f, t.norm);
}

// keep accepts the row at once and drop refuses it; next hands the decision to the episode steps.
enum class Extras { keep, drop, next };

// Step 10: extras such as openings, previews and specials.
Extras extras_check(const ReleaseFilter& f, const RowTexts& t, bool trusted) {
  // A show without episodes ends here as accepted, so such rows are not asked to name one.
  if (!f.episodic) return Extras::keep;
  std::optional<std::string_view> text;
  if (t.split) text = t.episode();
  else if (!is_batch_release(t.lower)) text = t.lower;
  // Batches have no single text to judge, as a full pack may well list its extras. Direct rows are
  // exempt even when their title is split. A trusted row is accepted here without having to name
  // the episode.
  if (t.direct || !text) return trusted ? Extras::keep : Extras::next;
  if (any_word_in_list(normalize_spaces_lower(*text), f.extra_words)) return Extras::drop;
  return trusted ? Extras::keep : Extras::next;
}

}  // namespace

bool classify_release(const ReleaseFilter& f, const TorrentSource& row, bool strict) {
  const RowTexts t = texts_of(row);

  // 1. Subtitle-only packs.
  if (!t.file_row && !t.direct) {
    auto size = parse_size_bytes(row.size);
    // The upper bound is one byte under 25 MiB. A size that is zero or unreadable does not count
    // as small, so the row goes on to the next steps.
    if (size && *size >= 1 && *size <= 26214399 &&
        contains_any(t.lower, {"subtitle", "subs only", "subtitles only", "[subs]"}) &&
        contains_any(t.lower, {"batch", "episodes", "vol.", "complete"})) {
      return false;
    }
  }
  // 2. Fan edits.
  for (const auto& term : f.excluded_terms) {
    if (contains(t.norm, term)) return false;
  }
  // 3. SeaDex picks and direct rows other than the Internet Archive's are trusted.
  bool trusted = (row.title.size() >= 7 && row.title.starts_with(kSeaDexPrefix)) ||
                 (t.direct && !has_archive_tag(row.title));
  // 4. The title names the show.
  if (!trusted && !title_matches(f, t)) return false;
  // 5. Other episodes.
  bool other = t.split ? name_is_other_episode(t.episode(), f.episodes)
                       : title_names_other_episode(t.lower, f.episodes);
  if (other) return false;
  // 6. Episode ranges.
  auto ranges = episode_ranges(t.episode());
  // One shared episode is enough: a range of 1 to 12 passes for the episodes {13, 1} and fails for
  // {13}.
  if (!ranges.empty()) {
    bool any = false;
    for (auto r : ranges) {
      for (uint32_t e : f.episodes) any = any || holds(r, e);
    }
    if (!any) return false;
  }
  // 7. Stray bracketed numbers when the episode has several numberings.
  if (f.episodes.size() > 1) {
    for (uint32_t n : bracketed_numbers(t.episode())) {
      bool wanted = std::find(f.episodes.begin(), f.episodes.end(), n) != f.episodes.end();
      // A number that occurs in the show's own titles is let through, because it may be part of
      // the name.
      if (!wanted && !contains(f.titles_text, fmt::format("{}", n))) return false;
    }
  }
  // 8. Disc releases of earlier seasons while the show airs.
  if (f.airing && !trusted && is_bd_release(t.lower) &&
      bd_from_earlier_year(t.lower, f.season_year, f.titles_text)) {
    return false;
  }
  // 9. Seasons.
  if (!seasons_fit(f, row, t, trusted)) return false;
  // 10. Extras.
  switch (extras_check(f, t, trusted)) {
    case Extras::keep: return true;
    case Extras::drop: return false;
    case Extras::next: break;
  }
  // 11. The episode is named.
  if (release_names_episode(f, row)) return true;
  if (is_batch_release(t.lower)) return true;
  // The lenient pass also takes a title in which no episode number is found at all. A strict match
  // therefore passes the lenient test too.
  return !strict && !episode_number_in_name(t.lower).has_value();
}

// Adding the first season from 2 upwards also moves seasons_fit() to its sequel branch. An airing
// filter stays as it is, because a higher entry would raise the top season allowed there.
void add_found_season(ReleaseFilter& filter, uint32_t season) {
  if (season < 2 || filter.airing) return;
  if (std::find(filter.seasons.begin(), filter.seasons.end(), season) == filter.seasons.end()) {
    filter.seasons.push_back(season);
  }
}

bool release_names_episode(const ReleaseFilter& filter, const TorrentSource& row) {
  // File and direct rows count as naming the episode whatever their title says.
  if (row.file_idx || is_direct_row(row)) return true;
  const std::string lower = unicode_lower(row.title);
  for (uint32_t e : filter.episodes) {
    if (name_matches_episode(lower, e)) return true;
  }
  return false;
}

std::pair<std::vector<TorrentSource>, std::vector<TorrentSource>> split_by_strict_class(
    std::vector<TorrentSource> rows, const ReleaseFilter& filter) {
  std::pair<std::vector<TorrentSource>, std::vector<TorrentSource>> out;
  // The class is decided before the row is moved from. Each half keeps the order of the input.
  for (auto& r : rows) {
    (classify_release(filter, r, true) ? out.first : out.second).push_back(std::move(r));
  }
  return out;
}

// Copies the matches and leaves the caller's rows untouched, unlike the retain functions, which
// filter the list they are handed.
std::vector<TorrentSource> strict_sources(const std::vector<TorrentSource>& rows,
                                          const ReleaseFilter& filter) {
  std::vector<TorrentSource> out;
  for (const auto& r : rows) {
    if (classify_release(filter, r, true)) out.push_back(r);
  }
  return out;
}

std::vector<TorrentSource> retain_strict_class(std::vector<TorrentSource> rows,
                                               const ReleaseFilter& filter) {
  std::erase_if(rows, [&](const TorrentSource& r) { return !classify_release(filter, r, true); });
  return rows;
}

std::vector<TorrentSource> retain_lenient_class(std::vector<TorrentSource> rows,
                                                const ReleaseFilter& filter) {
  std::erase_if(rows, [&](const TorrentSource& r) { return !classify_release(filter, r, false); });
  return rows;
}

}  // namespace velmora_anime::torrent::provider
