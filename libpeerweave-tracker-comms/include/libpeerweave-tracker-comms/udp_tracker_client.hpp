#pragma once
// The engine session's one client for UDP trackers: one UDP socket, one reader task that hands each
// reply to the request waiting for it (matched by transaction id and sender), and the connection
// ids cached per tracker address, shared by every torrent of the session.
//
// Shared by reference counting between the session, the reader task and every UDP monitor. The
// reader runs until the session's cancellation token fires; afterwards every request times out.

#include "libpeerweave-tracker-comms/udp_tracker_codec.hpp"

#include <rt/cancellation_token.hpp>
#include <rt/clock.hpp>
#include <rt/oneshot.hpp>
#include <rt/result.hpp>
#include <rt/task.hpp>

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace libpeerweave {

// The two tries of a request: the datagram is sent, then sent again unchanged after the first
// limit passes; 4 s in all.
inline constexpr std::array<rt::Duration, 2> kUdpTrackerTryLimits = {std::chrono::milliseconds(1500),
                                                                     std::chrono::milliseconds(2500)};

class UdpTrackerClient;

// Holds one transaction id while its request waits; releasing it removes the id.
class [[nodiscard]] TransactionGuard {
 public:
  TransactionGuard(std::shared_ptr<UdpTrackerClient> client, std::uint32_t tid) : client_(std::move(client)), tid_(tid) {}
  TransactionGuard(TransactionGuard&& o) noexcept : client_(std::move(o.client_)), tid_(o.tid_) {}
  TransactionGuard& operator=(TransactionGuard&&) = delete;
  ~TransactionGuard();
  [[nodiscard]] std::uint32_t transaction_id() const noexcept { return tid_; }

 private:
  std::shared_ptr<UdpTrackerClient> client_;
  std::uint32_t tid_;
};

struct UdpTrackerClientOptions {
  bool ipv4_only = false;                 // bind 0.0.0.0 instead of dual-stack [::]
  std::optional<std::string> bind_device;  // network device to bind to
  bool start_reader = true;  // false: the caller runs udp_tracker_socket_reader under its own spawn
};

class UdpTrackerClient : public std::enable_shared_from_this<UdpTrackerClient> {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;
  using ReplySender = rt::oneshot::Sender<UdpTrackerResponse>;

  // Binds the socket (port chosen by the system) and, unless told not to, starts the reader task
  // "udp_tracker" on `ex`, ended by `session_token`. Fails with "error creating UDP socket at {}" over the system error.
  static rt::Result<std::shared_ptr<UdpTrackerClient>> create(const rt::Executor& ex, UdpTrackerClientOptions options,
                                                              rt::CancellationToken session_token);

  ~UdpTrackerClient();
  UdpTrackerClient(const UdpTrackerClient&) = delete;
  UdpTrackerClient& operator=(const UdpTrackerClient&) = delete;

  [[nodiscard]] bool ipv4_only() const noexcept { return ipv4_only_; }
  [[nodiscard]] Endpoint local_endpoint() const;

  // The cached connection id of a tracker and when it was received.
  [[nodiscard]] std::optional<std::pair<std::uint64_t, rt::Instant>> connection_id(const Endpoint& tracker) const;
  void store_connection_id(const Endpoint& tracker, std::uint64_t id, rt::Instant received);

  // Sends one datagram to `to` (an IPv4 destination goes out in its IPv4-mapped form on a
  // dual-stack socket). Any thread.
  [[nodiscard]] rt::Status send_to(std::span<const std::uint8_t> datagram, const Endpoint& to);

  [[nodiscard]] std::size_t transactions_in_flight() const;
  [[nodiscard]] bool has_transaction(std::uint32_t tid) const;

 private:
  friend class TransactionGuard;
  friend rt::Result<std::pair<std::uint32_t, TransactionGuard>> udp_tracker_new_transaction_id(
      const std::shared_ptr<UdpTrackerClient>&, const Endpoint&, ReplySender, const std::function<std::uint32_t()>&);
  friend rt::Task<void> udp_tracker_socket_reader(std::shared_ptr<UdpTrackerClient> client);

  struct Pending {
    Endpoint tracker;  // replies from any other sender are not taken
    ReplySender reply;
  };
  enum class Take { taken, unknown, wrong_sender };

  UdpTrackerClient(boost::asio::ip::udp::socket socket, bool ipv4_only);
  Take take_transaction(std::uint32_t tid, const Endpoint& from, ReplySender& out);
  void release_transaction(std::uint32_t tid);

  boost::asio::ip::udp::socket socket_;
  bool ipv4_only_;
  bool dual_stack_ = false;
  std::mutex send_m_;  // one sender on the socket at a time

  // One lock for both maps, never held across an await; replies are sent after releasing it.
  mutable std::shared_mutex m_;
  std::map<Endpoint, std::pair<std::uint64_t, rt::Instant>> connection_ids_;  // guarded by m_
  std::unordered_map<std::uint32_t, Pending> transactions_;                   // guarded by m_
};

// Chooses a transaction id that no request in flight holds (up to 10 random draws from `draw`, the
// thread's generator when empty) and registers it with `reply` and the tracker the reply must come
// from. Fails with "cant generate transaction id".
rt::Result<std::pair<std::uint32_t, TransactionGuard>> udp_tracker_new_transaction_id(
    const std::shared_ptr<UdpTrackerClient>& client, const UdpTrackerClient::Endpoint& tracker,
    UdpTrackerClient::ReplySender reply, const std::function<std::uint32_t()>& draw = {});

// The reader task's body: receives every datagram and hands each reply to its request. Runs until
// cancelled.
rt::Task<void> udp_tracker_socket_reader(std::shared_ptr<UdpTrackerClient> client);

// Sends `request` to `tracker` and waits for a Connect or Announce reply, with two tries. Errors:
// "cant generate transaction id", "error sending to {}", "sender dead", "timeout connecting",
// "remote errored: {}", "remote replied with something we could not parse". Abandoning the await
// releases the transaction id.
rt::Task<rt::Result<UdpTrackerResponse>> udp_tracker_request(std::shared_ptr<UdpTrackerClient> client,
                                                              UdpTrackerClient::Endpoint tracker,
                                                              UdpTrackerRequest request);

}  // namespace libpeerweave
