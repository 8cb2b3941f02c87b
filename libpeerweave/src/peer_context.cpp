/*
 * Starts a peer's context with a clock stamp and a first request window, and measures elapsed time
 * from that stamp.
 */
#include "peer_context.hpp"

namespace libpeerweave {

// started_at is declared before live, so l is read before it is moved from.
PeerContext::PeerContext(LiveHandle l, SocketAddr a, WriterQueueSender w, std::shared_ptr<PeerCounters> c, bool in,
                         rt::CancellationToken t)
    : started_at(l->now()),
      addr(a),
      live(std::move(l)),
      writer(std::move(w)),
      counters(std::move(c)),
      incoming(in),
      token(std::move(t)) {
  request_window.window = initial_request_window(live->max_requests_per_peer());
}

std::uint64_t PeerContext::ms_since_start() const {
  const auto d = live->now() - started_at;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

}  // namespace libpeerweave
