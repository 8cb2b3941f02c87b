// Bencode, torrent files, info dictionaries and magnet links from arbitrary bytes: no crash, no
// read outside the input, and whatever decodes re-encodes to a value that decodes the same.
#include <cstdint>
#include <cstdlib>

#include "libpeerweave-core/bencode.hpp"
#include "libpeerweave-core/magnet.hpp"
#include "libpeerweave-core/metainfo.hpp"

using namespace libpeerweave;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteSpan in(data, size);
  if (auto v = bencode::decode(in); v.ok()) {
    auto again = bencode::decode(as_bytes(bencode::encode(*v)));
    if (!again.ok() || !(*again == *v)) std::abort();
  }
  bencode::Cursor c(in);
  (void)c.skip_value();
  if (auto t = parse_torrent_file(in); t.ok()) {
    for (const auto& f : t->info.files)
      if (f.offset + f.length > t->info.total_length()) std::abort();
  }
  (void)parse_info_dict(in);
  (void)parse_magnet(as_chars(in));
  return 0;
}
