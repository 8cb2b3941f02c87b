#pragma once
// Byte and Unicode text helpers shared by the release-title rules. Every function takes UTF-8 and
// never fails; invalid sequences are kept byte for byte.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "rt/text.hpp"

namespace velmora_anime::torrent::provider {

inline bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool is_ascii_alnum(unsigned char c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
using rt::text::unicode_lower;

bool all_ascii_digits(std::string_view text);  // false for the empty text

// Calls `f` with each word between runs of Unicode white space (rt/text.hpp), in order, while it
// returns true; no empty words. Allocates nothing.
template <class F>
void for_each_unicode_word(std::string_view text, F&& f) {
  size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    const rt::text::Utf8Char ch = rt::text::decode_utf8(text.substr(i));
    if (ch.valid && rt::text::is_white_space(ch.code_point)) {
      if (start != std::string_view::npos && !f(text.substr(start, i - start))) return;
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += ch.length;
  }
  if (start != std::string_view::npos) f(text.substr(start));
}
// The words of `for_each_unicode_word`.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);
// Words of text that holds only U+0020 as separator (normalised text).
std::vector<std::string_view> split_spaces(std::string_view text);

// Maximal runs of ASCII letters and digits, in order.
std::vector<std::string_view> ascii_alnum_tokens(std::string_view text);

// Some character lies in U+0400..U+04FF.
bool has_cyrillic_char(std::string_view text);

inline bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}
bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles);
bool equals_any(std::string_view word, std::initializer_list<std::string_view> words);

// Parses a run of ASCII digits (nothing else) as u32; false on overflow or any other byte.
bool parse_u32(std::string_view digits, uint32_t& out);

}  // namespace velmora_anime::torrent::provider
