#include <rt/text.hpp>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

namespace rt::text {
namespace {

// Maps each character alone: ICU's context rules (the final sigma) see a single character, so they
// never apply, and text that does not change (CJK, digits, lower-case letters) is copied without a
// call into ICU.
std::string map_each(std::string_view text, bool upper) {
  std::string out;
  out.reserve(text.size());
  const UProperty changes = upper ? UCHAR_CHANGES_WHEN_UPPERCASED : UCHAR_CHANGES_WHEN_LOWERCASED;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(upper ? ascii_upper(static_cast<char>(b)) : ascii_lower(static_cast<char>(b)));
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8(text.substr(i));
    const std::string_view piece = text.substr(i, c.length);
    i += c.length;
    if (!c.valid || !u_hasBinaryProperty(static_cast<UChar32>(c.code_point), changes)) {
      out.append(piece);
      continue;
    }
    const std::size_t mark = out.size();
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode err = U_ZERO_ERROR;
    const icu::StringPiece in(piece.data(), static_cast<int32_t>(piece.size()));
    if (upper) {
      icu::CaseMap::utf8ToUpper("", 0, in, sink, nullptr, err);
    } else {
      icu::CaseMap::utf8ToLower("", 0, in, sink, nullptr, err);
    }
    if (U_FAILURE(err)) {
      out.resize(mark);
      out.append(piece);
    }
  }
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view text) { return map_each(text, false); }

std::string unicode_upper(std::string_view text) { return map_each(text, true); }

bool is_letter_or_digit(char32_t cp) { return u_isalnum(static_cast<UChar32>(cp)) != 0; }

}  // namespace rt::text
