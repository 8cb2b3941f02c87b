// Peer wire messages, handshakes and extended bodies from arbitrary bytes, with the ring buffer's
// seam at a position the input chooses: no crash, and every decoded message encodes back to bytes
// that decode to the same message.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "libpeerweave-peer-protocol/messages.hpp"

using namespace libpeerweave;

namespace {

// A ut_metadata piece's data, whichever side of the ring's seam it lay on.
std::vector<std::uint8_t> metadata_bytes(const PeerMessage& m) {
  std::vector<std::uint8_t> out;
  const auto* e = std::get_if<ExtendedMessage>(&m.v);
  const auto* u = e ? std::get_if<UtMetadata>(&e->v) : nullptr;
  if (const auto* d = u ? std::get_if<UtMetadataData>(&u->v) : nullptr) {
    out.resize(d->len());
    d->copy_to(out);
  }
  return out;
}

}  // namespace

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
        // The record form tells where the seam split a piece's data: it is compared with the
        // input read whole.
        auto whole = deserialize_peer_message(TwoPartBuffer(in));
        if (!whole.ok() || whole->second != m->second) std::abort();
        if (!back.ok() || back->first.record_form() != whole->first.record_form()) std::abort();
        if (metadata_bytes(back->first) != metadata_bytes(m->first)) std::abort();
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
