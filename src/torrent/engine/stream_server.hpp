#pragma once
// The small HTTP/1.1 server behind each stream's loopback listener: one task per connection, one
// request per connection, the gate, the wait until the stream is ready, then the torrent file's
// bytes (ranges, HEAD, a whole-file download mode) or the proxy of a direct link.
//
// Seeks: every tracked GET of an entry takes the next generation of the entry's seek counter and
// wakes the entry's other requests; an older tracked request stops before its next read or while
// it waits for a piece, so only the newest keeps a read-ahead window in the engine. Whole-file
// downloads and reads of the file's tail are not tracked.

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "rt/http_client.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "torrent/engine/stream_registry.hpp"
#include "torrent/stream_limits.hpp"

namespace velmora_anime::torrent::engine {

inline constexpr std::string_view kLogTarget = "velmora_anime::torrent::engine";

// What every connection of one entry shares.
struct ConnectionContext {
  rt::watch::Receiver<bool> stop;  // the entry's; any change ends every connection
  rt::watch::Receiver<StreamStatus> status;
  rt::http::Client http;  // for direct links
  std::shared_ptr<std::atomic<uint64_t>> seek_counter;
  std::shared_ptr<rt::Notify> seek_notifier;             // woken for every tracked request
  std::shared_ptr<rt::watch::Sender<bool>> seek_signal;  // true once a request seeks far into the file
  std::shared_ptr<std::atomic<bool>> read_ahead_to_end;
  std::shared_ptr<const StreamLimits> limits;
};

// Accepts connections until the stop signal is set (or its sender goes) or accepting fails
// (WARN "Stream accept error: {}"); each connection runs as a detached task. Ending closes the
// listener; running connections go on until the stop signal.
rt::Task<void> stream_accept_loop(boost::asio::ip::tcp::acceptor listener, ConnectionContext ctx);

// Serves one connection until its request is done or the stop signal changes.
rt::Task<void> stream_connection_task(boost::asio::ip::tcp::socket connection, ConnectionContext ctx);

}  // namespace velmora_anime::torrent::engine
