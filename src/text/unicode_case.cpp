#include "text/unicode_case.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include "rt/text.hpp"

namespace velmora_anime {

std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return rt::text::ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, err);
  if (U_FAILURE(err)) return rt::text::ascii_lower(text);
  return out;
}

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
      if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x391 && cp <= 0x3A9) || (cp >= 0x410 && cp <= 0x42F)) {
        cp += 0x20;
      } else if (cp >= 0x400 && cp <= 0x40F) {
        cp += 0x50;
      }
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
