#pragma once
// The uTP socket: one UDP socket per engine session, a dispatcher that routes every datagram, and a
// task per stream. connect and accept give streams whose halves work like TCP halves (Asio
// AsyncReadStream / AsyncWriteStream).
//
// Threading: the dispatcher runs on a strand of the given executor and each stream on a strand of
// its own, so the streams of one socket run in parallel on a multi-threaded run time; the handle
// and the halves may be used from any thread. The socket runs until the cancellation token of
// its options fires; dropping the last handle does not stop it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <functional>
#include <optional>

#include "libpeerweave-utp/opts.hpp"
#include "libpeerweave-utp/stream.hpp"
#include "rt/cancellation_token.hpp"
#include "rt/log.hpp"
#include "rt/result.hpp"
#include "rt/task.hpp"

namespace libpeerweave::utp {

namespace detail {
class SocketCore;
}

// Options of one socket; 0 or unset takes the default.
struct SocketOpts {
  std::optional<std::uint64_t> mtu_probe_max_retransmissions;  // 1
  std::optional<Duration> remote_inactivity_timeout;            // 65 s
  std::uint64_t link_mtu = 0;                                   // 1500, valid 49..65535
  std::uint64_t vsock_rx_bufsize = 0;                           // 8 MiB
  std::uint64_t vsock_tx_bufsize = 0;                           // 64 KiB
  std::uint64_t vsock_tx_bufsize_max = 0;                       // 4 MiB
  std::uint64_t max_retransmissions = 0;                        // 5
  std::uint64_t max_active_streams = 0;                         // 128
  bool disable_nagle = false;
  bool congestion_tracing = false;
  bool dont_wait_for_last_ack = false;
  rt::log::Span parent_span;  // the parent of the socket's span; empty: it has none
  // Ends the dispatcher and every stream (each with "task cancelled"). The session puts a child of
  // its own token here.
  rt::CancellationToken cancellation_token;
};

rt::Result<ValidatedOpts> utp_validate_opts(const SocketOpts& o);
// The SO_RCVBUF size asked for: streams × 1.25 × per-stream buffer, at most 16 MiB.
std::uint64_t utp_rcvbuf_request(const SocketOpts& o);
// The per-stream receive buffer after the kernel granted `granted` bytes (unchanged when none).
std::uint64_t utp_rx_bufsize_for_grant(const SocketOpts& o, std::optional<std::uint64_t> granted);
// Reads, sets and reads back SO_RCVBUF; the usable size read back, or the one before when the set or
// the read-back failed, or none when neither could be read.
std::optional<std::uint64_t> utp_set_udp_rcvbuf(int fd, std::uint64_t requested);
// The same over the two socket calls: `read` gives the kernel's figure (Linux reports twice the
// usable size), `set` an errno or 0.
struct RcvbufCalls {
  std::function<std::optional<std::uint64_t>()> read;
  std::function<int(std::uint64_t)> set;
};
std::optional<std::uint64_t> utp_set_udp_rcvbuf(const RcvbufCalls& calls, std::uint64_t requested);

class UtpSocket {
 public:
  // Binds `addr` (an unspecified IPv6 address gets a dual-stack socket, falling back to IPv4 where
  // IPv6 is off), prepares it and starts the dispatcher on `ex`.
  static rt::Result<UtpSocket> utp_socket_bind(const rt::Executor& ex, const Endpoint& addr, SocketOpts o);
  static rt::Result<UtpSocket> utp_socket_new(boost::asio::ip::udp::socket sock, SocketOpts o);

  [[nodiscard]] Endpoint local_addr() const;
  [[nodiscard]] const ValidatedOpts& options() const;
  // Opens a stream to `remote`. Abandoning the await withdraws the attempt. No time limit of its own.
  rt::Task<rt::Result<UtpStream>> utp_connect(Endpoint remote) const;
  // Waits for the next stream opened by a peer.
  rt::Task<rt::Result<UtpStream>> utp_accept() const;
  // Cancels the socket's token: the dispatcher and every stream end with "task cancelled".
  void cancel() const;

 private:
  friend struct UtpSocketTestAccess;
  explicit UtpSocket(std::shared_ptr<detail::SocketCore> c) : core_(std::move(c)) {}
  std::shared_ptr<detail::SocketCore> core_;
};

}  // namespace libpeerweave::utp
