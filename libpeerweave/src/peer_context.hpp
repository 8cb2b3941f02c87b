#pragma once
// What one live peer's connection handler and chunk requester share: the peer's address and
// torrent, its writer queue, the request window under its own short lock, and the throughput
// sampling stamps. Created by the peer's task.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "live_torrent.hpp"
#include "request_window.hpp"
#include "rt/notify.hpp"

namespace libpeerweave {

struct PeerContext {
  PeerContext(LiveHandle live, SocketAddr addr, WriterQueueSender writer, std::shared_ptr<PeerCounters> counters,
              bool incoming, rt::CancellationToken token);

  // Milliseconds since the context was made.
  [[nodiscard]] std::uint64_t ms_since_start() const;
  // A copy of the window, taken under its lock.
  [[nodiscard]] RequestWindow window() const {
    std::lock_guard l(window_lock);
    return request_window;
  }

  const rt::Instant started_at;
  const SocketAddr addr;
  const LiveHandle live;
  const WriterQueueSender writer;
  const std::shared_ptr<PeerCounters> counters;
  const bool incoming;
  const rt::CancellationToken token;

  // Guards request_window only; never held with a peer-table shard or the live lock.
  mutable std::mutex window_lock;
  RequestWindow request_window;

  rt::Notify availability_notify;       // the peer's availability may be known now
  std::atomic<bool> peer_spoke{false};  // a message other than a bitfield arrived
  std::atomic<bool> dht_port_hinted{false};  // the peer's DHT port went to the DHT (once per connection)
  std::atomic<bool> pex_started{false};      // the peer-exchange sender runs (once per connection)
  std::atomic<std::uint64_t> interval_bytes{0};
  std::atomic<std::uint64_t> last_window_update_ms{0};
  std::atomic<std::uint64_t> first_sample_ms{0};
  std::atomic<std::uint64_t> last_chunk_ms{0};
  // Our answers to the peer's requests that wait for the upload limits or its writer: chunks and
  // metadata pieces, and the rejects of requests past our request queue length.
  QueuedAnswer::Count queued_answers = std::make_shared<std::atomic<std::uint64_t>>(0);
  QueuedAnswer::Count queued_rejects = std::make_shared<std::atomic<std::uint64_t>>(0);
  bool peer_fast = false;  // the peer's handshake announced the fast extension
  std::atomic<bool> told_request_cap{false};  // the first request past our queue length was logged
};

using PeerContextHandle = std::shared_ptr<PeerContext>;

}  // namespace libpeerweave
