// Feeds arbitrary datagrams to the uTP packet parser; whatever parses must write back and parse again
// to the same header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "libpeerweave-utp/message.hpp"
#include "libpeerweave-utp/raw.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace libpeerweave::utp;
  const std::span<const std::uint8_t> in(data, size);
  auto parsed = utp_deserialize_header(in);
  auto msg = utp_deserialize_message(in);
  if (!parsed) {
    if (msg) std::abort();
    return 0;
  }
  if (parsed->header_len > size) std::abort();
  UtpHeader h = parsed->header;
  if (h.extensions.selective_ack) h.extensions.selective_ack->bit_len = 64;
  std::vector<std::uint8_t> out(36);
  auto n = utp_serialize_header(h, out);
  if (!n) std::abort();
  auto again = utp_deserialize_header(std::span(out.data(), *n));
  if (!again || !(again->header == h)) std::abort();
  (void)fmt_utp_header(h);
  if (msg) (void)fmt_utp_message(*msg);
  return 0;
}
