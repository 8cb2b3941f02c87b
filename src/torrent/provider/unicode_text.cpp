#include "torrent/provider/unicode_text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cstdint>

namespace velmora_anime::torrent::provider {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, err);
  if (U_FAILURE(err)) return ascii_lower(text);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

bool all_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

bool is_unicode_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0; }

namespace {

// Reads the code point at i (advancing i); ill-formed bytes read as negative values.
UChar32 next_cp(std::string_view text, int32_t& i) {
  UChar32 cp;
  U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), cp);
  return cp;
}

bool white_at(std::string_view text, int32_t i, int32_t& next) {
  unsigned char b = static_cast<unsigned char>(text[static_cast<size_t>(i)]);
  if (b < 0x80) {
    next = i + 1;
    return b == ' ' || (b >= 0x09 && b <= 0x0d);
  }
  next = i;
  UChar32 cp = next_cp(text, next);
  return cp >= 0 && u_isUWhiteSpace(cp);
}

}  // namespace

std::string_view trim_start_unicode(std::string_view text) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    int32_t next;
    if (!white_at(text, i, next)) break;
    i = next;
  }
  return text.substr(static_cast<size_t>(i));
}

std::string_view trim_unicode(std::string_view text) { return trim_end_unicode(trim_start_unicode(text)); }

std::string_view trim_end_unicode(std::string_view text) {
  // Walk forward to remember where the last non-space character ends.
  int32_t i = 0, end = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    int32_t next;
    bool white = white_at(text, i, next);
    i = next;
    if (!white) end = i;
  }
  return text.substr(0, static_cast<size_t>(end));
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  int32_t i = 0, start = -1;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    int32_t next;
    bool white = white_at(text, i, next);
    if (white) {
      if (start >= 0) words.push_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      start = -1;
    } else if (start < 0) {
      start = i;
    }
    i = next;
  }
  if (start >= 0) words.push_back(text.substr(static_cast<size_t>(start)));
  return words;
}

std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

namespace {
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

std::vector<std::string_view> release_tag_tokens(std::string_view text) {
  return runs(text, [](unsigned char c) { return is_ascii_alnum(c) || c == '-' || c == '~'; });
}

bool has_cyrillic_char(std::string_view text) {
  // U+0400..U+04FF is encoded as D0 80..D3 BF.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    auto c = static_cast<unsigned char>(text[i + 1]);
    if (b >= 0xd0 && b <= 0xd3 && c >= 0x80 && c <= 0xbf) return true;
  }
  return false;
}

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

bool parse_u32(std::string_view digits, uint32_t& out) {
  if (!all_ascii_digits(digits)) return false;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && p == digits.data() + digits.size();
}

}  // namespace velmora_anime::torrent::provider
