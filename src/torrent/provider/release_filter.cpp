/*
 * Turns one show record into the keys, words and facts its releases are tested against.
 * build_release_filter gathers the spellings, sends each one and its derived forms through
 * add_title_keys, then fills the other fields from the joined titles and the show's metadata. The
 * joined text has to exist before the exclusion lists, which are computed from it. Key lists are
 * checked before each append, so a repeated spelling adds nothing.
 */
#include "torrent/provider/release_filter.hpp"

#include <algorithm>

#include "rt/text.hpp"
#include "text/display_text.hpp"
#include "torrent/provider/release_title.hpp"
#include "torrent/provider/text_normalize.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

namespace {

template <class T>
bool has(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

bool is_special_format(const std::optional<std::string>& format) {
  if (!format) return false;
  for (std::string_view f : {"SPECIAL", "OVA", "ONA", "MUSIC", "MOVIE"}) {
    if (rt::text::ascii_iequals(*format, f)) return true;
  }
  return false;
}

// The English title is searched before the romaji one and the first hit ends the search. "Show
// Season 2 Part 3" gives part 3 of season 2; "Show Part 3" names no season and falls back to
// season 1.
void fill_part(ReleaseFilter& f, const Anime& anime) {
  for (const auto* title : {&anime.title.english, &anime.title.romaji}) {
    if (!*title) continue;
    std::string norm = normalize_spaces_lower(**title);
    auto words = split_spaces(norm);
    for (size_t k = 0; k + 1 < words.size(); ++k) {
      uint32_t n = 0;
      if ((words[k] == "part" || words[k] == "cour") && parse_u32(words[k + 1], n) && n >= 2 && n <= 6) {
        f.part_number = n;
        f.part_season = title_season_number(**title).value_or(1);
        return;
      }
    }
  }
}

// Only titles that hold every base word contribute. With base words "alpha" and "quest", a title
// whose words are "alpha", "quest", "harbor" and "arc" adds just "harbor", since "arc" is under 5
// bytes.
void fill_distinct_words(ReleaseFilter& f, const Anime& anime, std::string_view first_title) {
  std::string base = normalize_spaces_lower(strip_season_suffix(sanitize_search_title(first_title)));
  std::vector<std::string> base_words = significant_words(base);
  // all_of is true for an empty base, so without this return every title would count as an
  // extension of it.
  if (base_words.empty()) return;
  std::vector<const std::string*> titles;
  if (anime.title.english) titles.push_back(&*anime.title.english);
  if (anime.title.romaji) titles.push_back(&*anime.title.romaji);
  for (size_t i = 0; i < anime.synonyms.size() && i < 4; ++i) titles.push_back(&anime.synonyms[i]);
  for (const auto* t : titles) {
    std::vector<std::string> words = significant_words(normalize_spaces_lower(*t));
    bool all_base = std::all_of(base_words.begin(), base_words.end(),
                                [&](const std::string& b) { return has(words, b); });
    if (!all_base) continue;
    for (auto& w : words) {
      if (w.size() < 5 || has(base_words, w) || all_ascii_digits(w) || has(f.distinct_words, w)) continue;
      if (equals_any(w, {"arc", "hen", "final", "second", "third", "fourth", "first", "new", "next",
                         "chapter", "story", "episodes", "episode", "complete", "uncensored",
                         "remastered", "redux", "edition", "version", "original", "english",
                         "japanese", "dub", "sub"})) {
        continue;
      }
      f.distinct_words.push_back(w);
    }
  }
}

}  // namespace

void add_title_keys(ReleaseFilter& filter, std::string_view title, bool strict) {
  std::string n = normalize_spaces_lower(title);
  if (n.empty() || (strict && n.size() < 5)) return;
  // The bounding spaces let a substring search hit whole words only.
  std::string phrase = " " + n + " ";
  if (!has(filter.phrase_keys, phrase)) filter.phrase_keys.push_back(std::move(phrase));
  std::string compact;
  for (char c : n) {
    if (c != ' ') compact.push_back(c);
  }
  // Short compact keys would turn up inside unrelated words: "one two" shrinks to 6 bytes and gets
  // none.
  if (compact.size() > 7 && !has(filter.compact_keys, compact)) filter.compact_keys.push_back(compact);
  std::vector<std::string> words = significant_words(n);
  if (!words.empty() && !has(filter.word_keys, words)) filter.word_keys.push_back(std::move(words));
}

ReleaseFilter build_release_filter(const Anime& anime, std::vector<uint32_t> wanted_episodes) {
  ReleaseFilter f;
  // 1. English and romaji first, then the search titles (which repeat them; keys never repeat).
  std::vector<std::string> titles;
  if (anime.title.english) titles.push_back(*anime.title.english);
  if (anime.title.romaji) titles.push_back(*anime.title.romaji);
  const std::vector<std::string> searched = search_titles(anime);
  titles.insert(titles.end(), searched.begin(), searched.end());

  // 2. Keys of every spelling and of its derived forms.
  for (const auto& t : titles) {
    // The spelling itself is added without the length minimum, so a very short title still gets a
    // phrase key; the derived forms below must pass it.
    add_title_keys(f, t, false);
    add_title_keys(f, sanitize_search_title(t), true);
    // "Alpha - Beta" is cut at byte 5 and also adds "Alpha", which just meets the 5-byte minimum.
    if (size_t dash = t.find(" -"); dash != std::string::npos && dash >= 3) {
      add_title_keys(f, std::string_view(t).substr(0, dash), true);
    }
    if (auto stripped = year_stripped_title(t)) add_title_keys(f, *stripped, true);
  }
  // 3.
  std::string joined;
  for (const auto& t : titles) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(t);
  }
  f.titles_text = normalize_spaces_lower(joined);
  // 4.
  f.excluded_terms = fan_edit_exclusions(f.titles_text);
  f.extra_words = extra_content_exclusions(split_spaces(f.titles_text), is_special_format(anime.format));
  // 5.
  bool movie = anime.format && rt::text::ascii_iequals(*anime.format, "MOVIE");
  // An absent episode count does not equal 1, so such a show stays episodic unless its format is a
  // movie.
  f.episodic = !(anime.episodes == 1u || movie);
  // 6.
  f.seasons = anime_title_seasons(anime);
  // 7, 8.
  fill_distinct_words(f, anime, titles.empty() ? std::string_view{} : std::string_view(titles.front()));
  // 9.
  f.season_year = anime.season_year;
  // A known episode count decides alone; the year is consulted only when the count is absent, and
  // with neither the show is not long-running.
  f.long_running = anime.episodes ? *anime.episodes >= 100
                                  : (anime.season_year.has_value() && *anime.season_year < 2015);
  f.airing = anime.status == "RELEASING" || anime.status == "NOT_YET_RELEASED";
  // 10.
  fill_part(f, anime);
  f.episodes = std::move(wanted_episodes);
  return f;
}

}  // namespace velmora_anime::torrent::provider
