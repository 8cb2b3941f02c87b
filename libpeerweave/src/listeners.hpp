#pragma once
// The session's listener tasks, one per bound transport (the TCP listening socket, the uTP socket).
// A listener accepts connections while fewer than its limit of incoming checks are in flight, runs
// the check of each accepted connection as a task of its own and hands every connection that
// passes to the live torrent its handshake names. TCP and uTP connections take the same road; only
// the accept step and the connection kind differ.
//
// A listener ends when its session's token fires (the spawn drops it: checks in flight are
// cancelled and their connections closed) or when a connection arrives after the session is gone
// ("session is dead"). An accept error is logged and pauses accepting for 10 s.
//
// Events go to "libpeerweave::session".

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>

#include "libpeerweave-utp/socket.hpp"
#include "libpeerweave/ev_result.hpp"
#include "libpeerweave/session_services.hpp"
#include "libpeerweave/stream_connect.hpp"
#include "rt/task.hpp"

namespace libpeerweave {

class Session;

// One accepted connection: the remote address (IPv4 peers of a dual-stack socket in their plain
// IPv4 form) and the connection's halves.
struct AcceptedConnection {
  SocketAddr addr;
  PeerHalves halves;
};

// Where a listener's connections come from.
class IncomingSource {
 public:
  virtual ~IncomingSource() = default;
  [[nodiscard]] virtual ConnectionKind kind() const = 0;
  // The next connection. Errors carry the context "error accepting TCP" or "error accepting uTP".
  // Dropping the await abandons the accept.
  virtual rt::Task<EvResult<AcceptedConnection>> accept() = 0;
};

std::unique_ptr<IncomingSource> tcp_incoming_source(boost::asio::ip::tcp::acceptor acceptor);
std::unique_ptr<IncomingSource> utp_incoming_source(utp::UtpSocket socket);

// What runs on each accepted connection, inside its own task: the check, then the handover. The
// session handle is the listener's strong handle for this one connection.
class IncomingHandover {
 public:
  virtual ~IncomingHandover() = default;
  virtual rt::Task<void> run(std::shared_ptr<Session> session, ConnectionKind kind, AcceptedConnection conn) = 0;
};

// The session's own: `check_incoming_connection` against the session's torrent table, block and
// allow lists and peer id, then `add_incoming_peer` of the live torrent. A failed check logs DEBUG
// "error checking incoming connection: " with the error, and the connection is closed.
std::shared_ptr<IncomingHandover> session_incoming_handover();

// The listener task body. `limit` is the number of checks allowed in flight (0 counts as 1).
rt::Task<EvStatus> listen_loop(std::weak_ptr<Session> session, std::unique_ptr<IncomingSource> source,
                               std::size_t limit, std::shared_ptr<IncomingHandover> handover);

// The session's listener runner; `handover` null means session_incoming_handover().
std::shared_ptr<ListenerRunner> session_listeners(std::shared_ptr<IncomingHandover> handover = nullptr);

}  // namespace libpeerweave
