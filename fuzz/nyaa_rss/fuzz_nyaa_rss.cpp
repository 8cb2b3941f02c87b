// Nyaa RSS bodies on arbitrary bytes. The reader must refuse or accept raw bytes without crashing;
// fed the body as the search reads it (ill-formed UTF-8 replaced), every row it gives must hold
// well-formed text, whatever the character references in the document said.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rt/text.hpp"
#include "torrent/provider/nyaa_rss.hpp"

using namespace velmora_anime;
using namespace velmora_anime::torrent::provider;

namespace {

void check_text(const std::string& s) {
  if (!rt::text::is_valid_utf8(s)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)parse_nyaa_rss(bytes);
  auto rows = parse_nyaa_rss(rt::text::utf8_lossy(bytes));
  if (!rows) return 0;
  for (const auto& row : *rows) {
    if (row.title.empty()) std::abort();
    check_text(row.title);
    check_text(row.magnet);
    check_text(row.size);
    check_text(row.pub_date);
    if (row.info_hash) check_text(*row.info_hash);
  }
  return 0;
}
