// Peer wire messages, handshakes and extended bodies from arbitrary bytes, with the ring buffer's
// seam at a position the input chooses: no crash, and every decoded message encodes back to bytes
// that decode to the same message.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "libpeerweave-peer-protocol/messages.hpp"

using namespace libpeerweave;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t seam = data[0];
  ByteSpan in(data + 1, size - 1);
  seam = std::min(seam, in.size());
  TwoPartBuffer buf(in.first(seam), in.subspan(seam));
  if (auto m = deserialize_peer_message(buf); m.ok()) {
    if (m->second > in.size()) std::abort();
    std::vector<std::uint8_t> out(m->second + 64);
    auto n = serialize_peer_message(m->first, out, PeerExtendedMessageIds{3, 1});
    if (n.ok()) {
      if (std::holds_alternative<ExtendedMessage>(m->first.v)) {
        // Extended bodies are re-encoded canonically (sorted keys, unknown keys dropped).
        auto back = deserialize_peer_message(TwoPartBuffer(ByteSpan(out).first(*n)));
        if (!back.ok() || back->first.record_form() != m->first.record_form()) std::abort();
      } else if (*n != m->second || !std::equal(out.begin(), out.begin() + *n, in.begin())) {
        // Every other message is written back byte for byte.
        std::abort();
      }
    }
  }
  (void)deserialize_handshake(in);
  (void)deserialize_extended_message(buf);
  return 0;
}
