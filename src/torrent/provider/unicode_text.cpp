/*
 * Splits UTF-8 text into words and answers yes-or-no questions about it. The splitters copy no
 * text: their results are views into the argument, which must outlive them.
 */
#include "torrent/provider/unicode_text.hpp"

#include <charconv>
#include <cstdint>

#include "rt/text.hpp"

namespace velmora_anime::torrent::provider {

bool all_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  // Returning true keeps the walk going to the last word.
  for_each_unicode_word(text, [&](std::string_view w) {
    words.push_back(w);
    return true;
  });
  return words;
}

std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    // Trailing spaces leave i equal to start, which would otherwise add an empty word.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

namespace {
// The predicate sees single bytes, so with ascii_alnum_tokens a multi-byte character ends a run:
// "naïve01" gives "na" and "ve01".
template <class Pred>
std::vector<std::string_view> runs(std::string_view text, Pred in_run) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !in_run(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && in_run(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}
}  // namespace

std::vector<std::string_view> ascii_alnum_tokens(std::string_view text) {
  return runs(text, [](unsigned char c) { return is_ascii_alnum(c); });
}

// In valid UTF-8 the bytes D0 to D3 occur only as lead bytes, so a matching pair cannot straddle
// two characters.
bool has_cyrillic_char(std::string_view text) {
  // U+0400..U+04FF is encoded as D0 80..D3 BF.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    auto c = static_cast<unsigned char>(text[i + 1]);
    if (b >= 0xd0 && b <= 0xd3 && c >= 0x80 && c <= 0xbf) return true;
  }
  return false;
}

// An empty needle is found in every text; an empty list matches nothing.
bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (hay.find(n) != std::string_view::npos) return true;
  }
  return false;
}

bool equals_any(std::string_view word, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (word == w) return true;
  }
  return false;
}

// On false, out keeps the caller's value: non-digits are refused before it is touched, and
// from_chars leaves it alone when the number does not fit, such as 4294967296. Leading zeros are
// accepted.
bool parse_u32(std::string_view digits, uint32_t& out) {
  if (!all_ascii_digits(digits)) return false;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && p == digits.data() + digits.size();
}

}  // namespace velmora_anime::torrent::provider
