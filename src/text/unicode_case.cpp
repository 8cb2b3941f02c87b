/*
 * Changes the case of UTF-8 text in two ways. unicode_lower and unicode_upper send text with a
 * non-ASCII byte through ICU and fall back to ASCII mapping if ICU reports an error, so they
 * return a text either way. lower_chars works without ICU: it decodes one character at a time and
 * shifts the capitals of a few alphabets by a fixed offset.
 */
#include "text/unicode_case.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include "rt/text.hpp"

#include <optional>
#include <utility>

namespace velmora_anime {
namespace {

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The mapping through ICU in the root locale; none when ICU fails.
std::optional<std::string> icu_case(std::string_view text, bool upper) {
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  const icu::StringPiece in(text.data(), static_cast<int32_t>(text.size()));
  if (upper) {
    icu::CaseMap::utf8ToUpper("", 0, in, sink, nullptr, err);
  } else {
    icu::CaseMap::utf8ToLower("", 0, in, sink, nullptr, err);
  }
  if (U_FAILURE(err)) return std::nullopt;
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  if (is_ascii(text)) return rt::text::ascii_lower(text);
  if (auto out = icu_case(text, false)) return std::move(*out);
  return rt::text::ascii_lower(text);
}

std::string unicode_upper(std::string_view text) {
  if (is_ascii(text)) return rt::text::ascii_upper(text);
  if (auto out = icu_case(text, true)) return std::move(*out);
  return rt::text::ascii_upper(text);
}

bool is_letter_or_digit(char32_t cp) { return u_isalnum(static_cast<UChar32>(cp)) != 0; }

std::string lower_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    rt::text::Utf8Char c = rt::text::decode_utf8(text.substr(i));
    char32_t cp = c.code_point;
    if (cp < 0x80) {
      out.push_back(rt::text::ascii_lower(static_cast<char>(cp)));
    } else {
      // Capitals here sit 0x20 below their small letters, as "À" U+00C0 and "à" U+00E0; 0xD7 is
      // the multiplication sign and has no case.
      if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x391 && cp <= 0x3A9) || (cp >= 0x410 && cp <= 0x42F)) {
        cp += 0x20;
      } else if (cp >= 0x400 && cp <= 0x40F) {
        // This Cyrillic row is 0x50 away: "Ё" U+0401 becomes "ё" U+0451.
        cp += 0x50;
      }
      // Malformed bytes are copied as they stand, not re-encoded from the decoded value.
      if (!c.valid || cp == c.code_point) {
        out.append(text.substr(i, c.length));
      } else {
        rt::text::append_utf8(out, cp);
      }
    }
    i += c.length;
  }
  return out;
}

}  // namespace velmora_anime
