// Feeds arbitrary bytes to the tracker reply readers: the HTTP announce reply (failure dictionary
// and response) and the UDP reply datagram as sent from an IPv4 and from an IPv6 address. Whatever
// is read must also print.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "libpeerweave-tracker-comms/http_tracker_reply.hpp"
#include "libpeerweave-tracker-comms/udp_tracker_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace libpeerweave;
  const std::span<const std::uint8_t> in(data, size);

  if (auto reason = decode_tracker_failure(in)) (void)failure_reason_text(*reason);
  if (auto r = decode_tracker_response(in)) {
    const auto all = tracker_response_peers(*r, false);
    const auto v4 = tracker_response_peers(*r, true);
    if (v4.size() > all.size() || all.size() != r->peers.size() + r->peers6.size()) std::abort();
  }

  for (const bool from_v6 : {false, true}) {
    auto parsed = udp_tracker_parse_response(in, from_v6);
    if (!parsed) {
      if (size >= 8) std::abort();  // a readable header always gives a reply
      continue;
    }
    if (size < 8) std::abort();
    (void)to_string(parsed->response);
    if (const auto* a = std::get_if<AnnounceResponse>(&parsed->response)) {
      if (20 + a->addrs.size() * (from_v6 ? 18 : 6) != size) std::abort();
    }
  }
  return 0;
}
