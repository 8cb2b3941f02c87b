// Feeds arbitrary bytes to the KRPC datagram reader. Whatever it reads must print, write back and
// read again as the same message; node lists must walk without reading past their bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "libpeerweave-dht/bprotocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace libpeerweave::dht;
  auto m = krpc_decode_message(std::span<const std::uint8_t>(data, size));
  if (!m) {
    if (m.error().message.empty()) std::abort();
    return 0;
  }
  (void)to_string(*m);
  if (const auto* r = std::get_if<Response>(&m->kind)) {
    if (r->nodes && r->nodes->entries().size() * 26 != r->nodes->bytes.size()) std::abort();
    if (r->nodes6 && r->nodes6->entries().size() * 38 != r->nodes6->bytes.size()) std::abort();
  }
  std::string out;
  if (!krpc_encode_message(*m, out).ok()) std::abort();
  auto again = krpc_decode_message(libpeerweave::as_bytes(out));
  if (!again || !(*again == *m)) std::abort();
  return 0;
}
