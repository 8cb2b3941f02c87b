/*
 * Turns show and release titles into the forms that matching, ranking and searching compare, and
 * reads facts such as the release group or a trailing year out of them. The comparison form is
 * built byte by byte through normalize_title_char, and the word lists and variants start from it.
 * Search text goes a separate way that keeps case and non-ASCII letters. The functions share no
 * state, but several compare bytes exactly and so need text that is already lower-cased or
 * normalised.
 */
#include "torrent/provider/text_normalize.hpp"

#include <algorithm>

#include "rt/text.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

// The range test must come before the cast: U+0141 cut to one byte would be 0x41, the letter A,
// and count as ASCII.
char32_t normalize_title_char(char32_t c) {
  if (c < 0x80 && is_ascii_alnum(static_cast<unsigned char>(c))) {
    return static_cast<char32_t>(rt::text::ascii_lower(static_cast<char>(c)));
  }
  return U' ';
}

// Clears `out` first, so one buffer can serve many titles, but `text` must not view `out` itself.
// "Re:Zero - 2nd" gives "re zero 2nd".
void normalize_spaces_lower_into(std::string_view text, std::string& out) {
  out.clear();
  bool gap = false;
  for (char ch : text) {
    // Bytes of multi-byte characters are never ASCII, so they break words like punctuation.
    const char32_t c = normalize_title_char(static_cast<unsigned char>(ch));
    if (c != U' ') {
      // A gap is written only once another kept character follows, so the result has no leading,
      // trailing or doubled space.
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out.push_back(static_cast<char>(c));
    } else {
      gap = true;
    }
  }
}

std::string normalize_spaces_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  normalize_spaces_lower_into(text, out);
  return out;
}

std::string sanitize_search_title(std::string_view text) {
  std::string_view t = rt::text::trim(text);
  // Only the first ": " is looked at, and it cuts only with at least 4 bytes before it: "Frieren:
  // Beyond" becomes "Frieren", while "Re: Zero" has its colon at 2 and ends as "Re Zero".
  if (size_t colon = t.find(": "); colon != std::string_view::npos && colon >= 4) {
    t = t.substr(0, colon);
  }
  std::string replaced;
  replaced.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    switch (c) {
      case ':': case '.': case '-': case '_': case '/': case '!': case '?':
      case '(': case ')': case '[': case ']': case '"': case '\'':
        replaced.push_back(' ');
        continue;
      default:
        break;
    }
    // The mark takes three UTF-8 bytes; adding 2 here and 1 in the loop header steps over all of
    // them, so no stray byte reaches the query.
    if (t.substr(i, 3) == "\xE2\x80\x99") {  // right single quotation mark
      replaced.push_back(' ');
      i += 2;
      continue;
    }
    replaced.push_back(c);
  }
  std::string out;
  for (auto w : split_unicode_whitespace(replaced)) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

namespace {

bool is_roman_suffix(std::string_view lower) { return lower == "ii" || lower == "iii" || lower == "iv"; }

bool ends_with_ordinal_suffix(std::string_view lower) {
  if (lower.size() < 2) return false;
  auto tail = lower.substr(lower.size() - 2);
  return tail == "st" || tail == "nd" || tail == "rd" || tail == "th";
}

bool is_season_word(std::string_view lower) {
  return lower == "season" || lower == "part" || lower == "cour";
}

bool is_short_season_token(std::string_view lower) {
  return (lower.size() == 2 || lower.size() == 3) && lower[0] == 's' &&
         all_ascii_digits(lower.substr(1));
}

}  // namespace

std::string strip_season_suffix(std::string_view text) {
  auto words = split_unicode_whitespace(text);
  // Only the count `n` shrinks, and the loop repeats until nothing matches, so stacked markers all
  // go: "Show Season 2 Part 1" falls from 5 words to 3 to 1. The minimum sizes keep at least one
  // word.
  size_t n = words.size();
  for (;;) {
    if (n >= 3) {
      std::string last = rt::text::ascii_lower(words[n - 1]);
      std::string prev = rt::text::ascii_lower(words[n - 2]);
      // Pairs are tried before single words; otherwise "Show Part II" would lose "II" first and
      // stay "Show Part". A bare number is no marker, so "Mob 100" is kept.
      bool pair_a = is_season_word(prev) && (all_ascii_digits(last) || is_roman_suffix(last));
      bool pair_b = is_season_word(last) && prev.size() >= 2 && ends_with_ordinal_suffix(prev);
      if (pair_a || pair_b) {
        n -= 2;
        continue;
      }
    }
    if (n >= 2) {
      std::string last = rt::text::ascii_lower(words[n - 1]);
      if (is_short_season_token(last) || is_roman_suffix(last)) {
        n -= 1;
        continue;
      }
    }
    break;
  }
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

std::optional<std::string> source_release_group(std::string_view title) {
  std::string_view rest = title;
  for (;;) {
    rest = rt::text::trim_start(rest);
    if (rest.empty() || rest.front() != '[') return std::nullopt;
    size_t close = rest.find(']', 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view tag = rt::text::trim(rest.substr(1, close - 1));
    if (tag.empty()) return std::nullopt;
    // A SeaDex tag is passed over and the next bracket tried: "[SeaDex][SubsPlease] Show" gives
    // "SubsPlease". The prefix test is case-sensitive.
    if (tag.size() > 5 && tag.substr(0, 6) == "SeaDex") {
      rest = rest.substr(close + 1);
      continue;
    }
    return std::string(tag);
  }
}

bool usable_alt_title(std::string_view main_query, std::string_view candidate) {
  if (candidate.empty()) return false;
  if (rt::text::ascii_iequals(candidate, main_query)) return false;
  // The limit counts bytes, so twelve three-byte Japanese characters (36) pass and thirteen (39)
  // do not.
  if (candidate.size() >= 37) return false;
  // Counted in place, up to the fifth word.
  size_t words = 0;
  for_each_unicode_word(candidate, [&](std::string_view) { return ++words < 5; });
  return words < 5;
}

std::vector<std::vector<std::string>> title_word_lists(const std::vector<std::string>& titles) {
  std::vector<std::vector<std::string>> lists;
  std::string norm;
  for (const auto& t : titles) {
    normalize_spaces_lower_into(t, norm);
    std::vector<std::string> words;
    for (auto w : split_spaces(norm)) {
      if (w.size() >= 3) words.emplace_back(w);
    }
    // Skipping empty lists means a list's index need not equal its title's, and it lets the scorer
    // divide by a list's size.
    if (!words.empty()) lists.push_back(std::move(words));
  }
  return lists;
}

std::vector<std::string> normalized_title_variants(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    std::string n = normalize_spaces_lower(t);
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

bool is_plain_word(std::string_view word) {
  if (word.size() >= 3 && ends_with_ordinal_suffix(word) &&
      all_ascii_digits(word.substr(0, word.size() - 2))) {
    return false;
  }
  if (word.size() >= 2 && word[0] == 's' && all_ascii_digits(word.substr(1))) return false;
  return true;
}

std::vector<std::string> significant_words(std::string_view normalised) {
  std::vector<std::string> out;
  for (auto w : split_unicode_whitespace(normalised)) {
    if (w.size() < 3) continue;
    // The stop words are lower-case and compared whole, so the input must be in comparison form:
    // "the blue lock season 2" leaves "blue" and "lock".
    if (equals_any(w, {"the", "and", "for", "with", "from", "kara", "season", "part", "cour", "movie",
                       "film", "series", "special", "specials", "ova", "ona", "anime", "edition"})) {
      continue;
    }
    if (!is_plain_word(w)) continue;
    out.emplace_back(w);
  }
  return out;
}

bool any_word_in_list(std::string_view text, const std::vector<std::string>& words) {
  for (auto w : split_unicode_whitespace(text)) {
    for (const auto& x : words) {
      if (w == x) return true;
    }
  }
  return false;
}

bool title_has_fhd_token(const std::vector<std::string_view>& tokens) {
  for (auto t : tokens) {
    if (t == "fhd") return true;
  }
  return false;
}

bool title_has_raw_token(const std::vector<std::string_view>& tokens) {
  for (auto t : tokens) {
    // The whole token must match, so "draw" is not taken for a raw release. Tokens must arrive
    // lower-cased.
    if (t == "raw") return true;
  }
  return false;
}

std::vector<std::string> fan_edit_exclusions(std::string_view normalised_title) {
  std::vector<std::string> out;
  for (std::string_view term : {"one pace", "onepace", "muhn pace", "fan edit", "fanedit"}) {
    // A term the title itself holds is left out, or the show's own releases would be excluded:
    // "one piece" gets all five terms, "one pace" four.
    if (normalised_title.find(term) == std::string_view::npos) out.emplace_back(term);
  }
  return out;
}

std::vector<std::string> extra_content_exclusions(const std::vector<std::string_view>& title_words, bool specials) {
  std::vector<std::string> out;
  for (std::string_view w : {"sp", "special", "ova", "oad", "ncop", "nced", "creditless", "preview", "trailer", "pv",
                             "cm", "menu", "recap", "omake"}) {
    // With `specials` set the list starts from ten markers instead of fourteen, before the title's
    // own words are taken out.
    if (specials && equals_any(w, {"sp", "special", "ova", "oad"})) continue;
    if (std::find(title_words.begin(), title_words.end(), w) != title_words.end()) continue;
    out.emplace_back(w);
  }
  return out;
}

bool number_missing_from_text(const std::vector<uint32_t>& numbers,
                              const std::vector<uint32_t>& excluded, std::string_view label) {
  for (uint32_t n : numbers) {
    bool is_excluded = false;
    for (uint32_t e : excluded) is_excluded = is_excluded || e == n;
    if (is_excluded) continue;
    // The number is written without padding, so 5 is found in "E05". An empty `numbers` gives
    // false.
    if (!contains(label, std::to_string(n))) return true;
  }
  return false;
}

std::optional<std::string> year_stripped_title(std::string_view title) {
  // Trimming comes first, since a trailing space would otherwise be the last one found and leave
  // an empty year. A title that is just "2024" has no space and gives none.
  std::string_view t = rt::text::trim(title);
  const size_t space = t.rfind(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view year = t.substr(space + 1);
  while (!year.empty() && (year.front() == '(' || year.front() == ')')) year.remove_prefix(1);
  while (!year.empty() && (year.back() == '(' || year.back() == ')')) year.remove_suffix(1);
  if (year.size() != 4 || !all_ascii_digits(year)) return std::nullopt;
  std::string_view before = rt::text::trim(t.substr(0, space));
  if (before.empty()) return std::nullopt;
  return std::string(before);
}

}  // namespace velmora_anime::torrent::provider
