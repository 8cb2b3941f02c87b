/*
 * Reads numbers and markers out of release and show titles by scanning bytes and words by hand.
 * The two range parsers collect pairs that the batch and coverage tests build on, while season
 * numbers of show titles come from a separate word-based reader. Most scanners compare against
 * lower-case letters only, so callers lower the text first; title_season_number normalises its own
 * input. Text that does not fit a pattern is skipped, and an empty result means nothing was
 * recognised.
 */
#include "torrent/provider/release_title.hpp"

#include <fmt/format.h>

#include "torrent/provider/episode_names.hpp"
#include "torrent/provider/text_normalize.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

namespace {

// The bounds check lets callers probe at or past the end of the text and simply get false.
bool alnum_at(std::string_view s, size_t i) {
  return i < s.size() && is_ascii_alnum(static_cast<unsigned char>(s[i]));
}
bool digit_at(std::string_view s, size_t i) {
  return i < s.size() && is_ascii_digit(static_cast<unsigned char>(s[i]));
}
bool alpha_at(std::string_view s, size_t i) {
  return i < s.size() && is_ascii_alpha(static_cast<unsigned char>(s[i]));
}
// Returns i itself when no digit stands there, so a missing number shows up as a run of length
// zero.
size_t digit_run_end(std::string_view s, size_t i) {
  while (digit_at(s, i)) ++i;
  return i;
}
size_t skip_blanks(std::string_view s, size_t i) {
  while (i < s.size() && s[i] == ' ') ++i;
  return i;
}
uint32_t value_of(std::string_view digits) {
  uint32_t v = 0;
  if (!parse_u32(digits, v)) return UINT32_MAX;  // too long to be anything we compare
  return v;
}
bool is_year_text(std::string_view digits) {
  if (digits.size() != 4) return false;
  uint32_t v = value_of(digits);
  return v >= 1950 && v <= 2099;
}

// The suffix is not checked against the number, so "2th" reads as 2 just like "2nd". Limits on the
// value are left to the caller.
bool is_ordinal_of(std::string_view word, uint32_t& value) {
  if (word.size() < 3) return false;
  auto tail = word.substr(word.size() - 2);
  if (tail != "st" && tail != "nd" && tail != "rd" && tail != "th") return false;
  return parse_u32(word.substr(0, word.size() - 2), value);
}

}  // namespace

std::vector<NumberRange> episode_ranges(std::string_view s) {
  std::vector<NumberRange> out;
  size_t i = 0;
  while (i < s.size()) {
    if (!digit_at(s, i)) {
      ++i;
      continue;
    }
    size_t start = i;
    size_t end = digit_run_end(s, i);
    // The second number is scanned again as a possible start, so "01-12-24" gives (1, 12) and (12,
    // 24).
    i = end;  // scanning resumes after the first number either way
    // A number may open a range at the start of the text, after a character that is neither
    // alphanumeric nor a dot, or after an "e" that begins its own token. The dot rule keeps the
    // "1" of "5.1 - 12" from opening one.
    bool starts_ok = start == 0 ||
                     (!alnum_at(s, start - 1) && s[start - 1] != '.') ||
                     (s[start - 1] == 'e' && (start == 1 || !alnum_at(s, start - 2)));
    size_t len = end - start;
    if (!starts_ok || len > 4 || end >= s.size()) continue;
    size_t p = skip_blanks(s, end);
    if (p >= s.size() || (s[p] != '-' && s[p] != '~')) continue;
    p = skip_blanks(s, p + 1);
    if (s.substr(p, 2) == "ep") p += 2;
    else if (p < s.size() && s[p] == 'e') p += 1;
    size_t second_end = digit_run_end(s, p);
    size_t second_len = second_end - p;
    if (second_len < 2 || second_len > 4) continue;
    // A letter after the second number marks it as something else, as in "01 - 1080p".
    if (alpha_at(s, second_end)) continue;
    // A decimal is no range end: "01 - 12.5" is dropped rather than read as 1 to 12.
    if (second_end < s.size() && s[second_end] == '.' && digit_at(s, second_end + 1)) continue;
    std::string_view a = s.substr(start, len), b = s.substr(p, second_len);
    uint32_t first = value_of(a), second = value_of(b);
    // Only rising pairs count, so "86 - 11" adds nothing. A four-digit number from 1950 to 2099 on
    // either side also voids the pair.
    if (first < second && !is_year_text(a) && !is_year_text(b)) out.emplace_back(first, second);
  }
  return out;
}

std::vector<NumberRange> season_ranges(std::string_view s) {
  std::vector<NumberRange> out;
  // Letter form.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != 's' || (i > 0 && alnum_at(s, i - 1)) || !digit_at(s, i + 1)) continue;
    size_t end = i + 1;
    while (end < i + 3 && digit_at(s, end)) ++end;
    uint32_t n = value_of(s.substr(i + 1, end - (i + 1)));
    if (n > 30) continue;
    // An episode number follows, so only the season is recorded and a later dash is not taken for
    // a season span: "s01e01-12" gives (1, 1).
    if (end < s.size() && s[end] == 'e' && digit_at(s, end + 1)) {
      out.emplace_back(n, n);
      continue;
    }
    size_t p = skip_blanks(s, end);
    if (p < s.size() && (s[p] == '-' || s[p] == '~')) {
      bool dash_adjacent = p == end;
      size_t q = skip_blanks(s, p + 1);
      bool own_s = q < s.size() && s[q] == 's';
      if (own_s) ++q;
      size_t m_end = q;
      while (m_end < q + 2 && digit_at(s, m_end)) ++m_end;
      if (m_end > q && !alnum_at(s, m_end)) {
        uint32_t m = value_of(s.substr(q, m_end - q));
        // A bare second number needs a dash directly after the first: "s1-3" gives (1, 3), but in
        // "s1 - 03" the 3 may be an episode, so the code falls through and records (1, 1). A
        // second number with its own "s" may have blanks around the dash.
        if (m > n && m <= 30 && (own_s || n >= 1) && (own_s || dash_adjacent)) {
          // The scan goes on inside the matched text, so "s1-s3" gives (1, 3) and then (3, 3).
          out.emplace_back(n, m);
          continue;
        }
      }
    }
    // More letters or digits void the token: "s2024" reads 20, meets another "2" and adds nothing.
    if (end >= s.size() || !alnum_at(s, end)) out.emplace_back(n, n);
  }
  // Word form.
  auto words = split_unicode_whitespace(s);
  for (size_t k = 0; k + 1 < words.size(); ++k) {
    std::string_view w = words[k], next = words[k + 1];
    if (w == "season" || w == "seasons") {
      size_t cut = next.find('-');
      if (cut == std::string_view::npos) cut = next.find('~');
      uint32_t a = 0, b = 0, n = 0;
      if (cut != std::string_view::npos && parse_u32(next.substr(0, cut), a) &&
          parse_u32(next.substr(cut + 1), b) && a >= 1 && a <= b && b <= 30) {
        out.emplace_back(a, b);
      } else if (parse_u32(next, n) && n >= 1 && n <= 30) {
        out.emplace_back(n, n);
      }
    } else if (next == "season") {
      uint32_t n = 0;
      if (is_ordinal_of(w, n) && n >= 1 && n <= 30) out.emplace_back(n, n);
    }
  }
  return out;
}

bool is_batch_release(std::string_view s) {
  if (contains_any(s, {"batch", "complete", "collection", "season", "bd box", "bdbox", "box set", "boxset",
                       "episodes", " vol", "\xE5\x85\xA8\xE9\x9B\x86" /* 全集 */,
                       "\xE5\x90\x88\xE9\x9B\x86" /* 合集 */})) {
    return true;
  }
  if (!episode_ranges(s).empty()) return true;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != 's' || (i > 0 && alnum_at(s, i - 1)) || !digit_at(s, i + 1)) continue;
    size_t end = i + 2;
    if (digit_at(s, end)) ++end;
    // "s01" followed by a space or the end is a season token; in "s01e05" the "e" rules it out.
    if (!alnum_at(s, end)) return true;
  }
  return false;
}

bool is_bd_release(std::string_view s) {
  return contains_any(s, {"blu-ray", "bluray", "bdrip", "bdremux", "bd-remux", "[bd]", "(bd)", "[bd ",
                          "(bd ", " bd ", "dvdrip"});
}

bool bd_from_earlier_year(std::string_view lower, std::optional<int32_t> season_year,
                          std::string_view titles_text) {
  if (!season_year) return false;
  std::string year = fmt::format("{}", *season_year);
  if (contains(lower, year)) return false;
  std::string norm = normalize_spaces_lower(lower);
  for (auto w : split_unicode_whitespace(norm)) {
    if (w.size() != 4 || !all_ascii_digits(w)) continue;
    auto y = static_cast<int64_t>(value_of(w));
    // With a season year of 2024 the word "2011" counts, while the resolutions 1080 and 2160 fall
    // outside the bounds. A year held by the show's own titles is no evidence.
    if (y > 1959 && y < *season_year && !contains(titles_text, w)) return true;
  }
  return false;
}

bool title_names_other_episode(std::string_view lower, const std::vector<uint32_t>& episodes) {
  if (contains(lower, "batch") || contains(lower, "complete")) return false;
  return name_is_other_episode(lower, episodes);
}

bool title_covers_episode(std::string_view title, const std::vector<uint32_t>& episodes) {
  if (episodes.empty()) return false;
  for (auto [first, last] : episode_ranges(title)) {
    for (uint32_t e : episodes) {
      if (first <= e && e <= last) return true;
    }
  }
  return false;
}

// Forms are tried from clearest to weakest over the whole title: the word "season", then a short
// "s2" token, then a closing roman numeral. "Title II Season 3" therefore gives 3.
std::optional<uint32_t> title_season_number(std::string_view title) {
  std::string norm = normalize_spaces_lower(title);
  auto words = split_spaces(norm);
  auto in_range = [](uint32_t v) { return v >= 1 && v <= 30; };
  for (size_t k = 0; k + 1 < words.size(); ++k) {
    uint32_t v = 0;
    if (words[k] == "season" && parse_u32(words[k + 1], v) && in_range(v)) return v;
    if (words[k + 1] == "season" && is_ordinal_of(words[k], v) && in_range(v)) return v;
  }
  for (auto w : words) {
    uint32_t v = 0;
    if ((w.size() == 2 || w.size() == 3) && w[0] == 's' && parse_u32(w.substr(1), v) && in_range(v)) {
      return v;
    }
  }
  // A numeral needs a word before it, so a title that is only "II" names no season.
  if (words.size() >= 2) {
    auto last = words.back();
    if (last == "ii") return 2;
    if (last == "iii") return 3;
    if (last == "iv") return 4;
  }
  return std::nullopt;
}

std::vector<uint32_t> anime_title_seasons(const Anime& anime) {
  std::vector<uint32_t> out;
  auto add = [&](std::string_view t) {
    if (auto n = title_season_number(t)) {
      for (uint32_t x : out) {
        if (x == *n) return;
      }
      out.push_back(*n);
    }
  };
  if (anime.title.english) add(*anime.title.english);
  if (anime.title.romaji) add(*anime.title.romaji);
  for (const auto& s : anime.synonyms) add(s);
  return out;
}

}  // namespace velmora_anime::torrent::provider
