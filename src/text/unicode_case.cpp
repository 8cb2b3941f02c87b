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

}  // namespace velmora_anime
