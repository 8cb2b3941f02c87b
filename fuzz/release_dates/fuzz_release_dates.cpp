// Release date texts on arbitrary bytes: the reader must take any text, and white space around a
// date must not change what it reads.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "torrent/provider/quality.hpp"

using namespace velmora_anime::torrent::provider;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto when = parse_release_date(text);
  if (parse_release_date(" \t" + std::string(text) + "\u3000\n") != when) std::abort();
  return 0;
}
