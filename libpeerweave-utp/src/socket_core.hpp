#pragma once
// The dispatcher of one uTP socket and its stream tasks. The dispatcher runs on the socket's strand,
// each stream on a strand of its own; what they share is named where it is kept.

#include <sys/uio.h>

#include <rt/cancellation_token.hpp>
#include <rt/log.hpp>
#include <rt/spawn.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <random>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "halves.hpp"
#include "libpeerweave-utp/socket.hpp"
#include "rate_limit.hpp"
#include "libpeerweave-utp/virtual_socket.hpp"

namespace libpeerweave::utp::detail {

namespace asio = boost::asio;

// "ip:port", "[ip6]:port".
std::string ep_str(const Endpoint& e);
using udp = asio::ip::udp;

struct StreamKey {
  Endpoint remote;
  std::uint16_t id = 0;
  friend bool operator==(const StreamKey&, const StreamKey&) = default;
};
struct EndpointHash {
  std::size_t operator()(const Endpoint& e) const;
};
struct StreamKeyHash {
  std::size_t operator()(const StreamKey& k) const { return EndpointHash{}(k.remote) * 31 + k.id; }
};

using StreamHandler = Completion<boost::system::error_code, UtpStream>;

// Accept calls queued at the dispatcher; further callers wait for room.
inline constexpr std::size_t kAcceptQueue = 32;

// A waiting connect or accept call; completed once, on the strand.
struct PendingCall {
  StreamHandler handler;
  rt::log::Span span;  // the caller's: parent of the stream's span
  bool done = false;
  std::uint64_t id = 0;
  // Where a connect's failing I/O error goes, for the caller's error text.
  std::shared_ptr<std::error_code> io;
};

struct PendingConnect {
  std::shared_ptr<PendingCall> reply;
  std::uint64_t id = 0;
  std::array<std::uint8_t, 20> syn{};
  std::uint16_t seq_nr = 0;
  Instant last_sent_at{};
  std::uint8_t retransmissions = 0;
};
struct PendingConnects {
  std::array<std::optional<PendingConnect>, 4> slots;
  std::size_t used = 0;
};

// One of the socket's tasks, its dispatcher or a stream, as utp_spawn_logged starts it. Its life
// shows in its span (target libpeerweave_utp::spawn_utils): TRACE "started" at the first run,
// "still running" at once and every 5 s, then one end: "finished", "task cancelled", or DEBUG
// "finished with error: {}". It ends with "task cancelled" when its token fires first. Everything
// here runs on the task's strand.
class SpawnedTask : public std::enable_shared_from_this<SpawnedTask> {
 public:
  static constexpr auto kStillRunningEvery = std::chrono::seconds(5);
  struct Body {
    std::function<void(SpawnedTask&)> run;  // the first run, after "started"
    std::function<void()> cut_short;  // cancelled before it ended: drop the body's state
  };
  SpawnedTask(asio::strand<asio::any_io_executor> strand, rt::log::Span span, rt::CancellationToken token, Body body);
  // The body ended, with success or an error (TaskCancelled shows as a cancellation). Only the
  // first end counts.
  void end(const std::optional<UtpError>& error);
  // Cuts the body short: it ends with TaskCancelled, unless it has ended already.
  void cancel();
  [[nodiscard]] bool started() const { return started_; }
  [[nodiscard]] bool ended() const { return ended_; }
  [[nodiscard]] bool token_fired() const { return token_.is_cancelled(); }

 private:
  friend std::shared_ptr<SpawnedTask> utp_spawn_logged(asio::strand<asio::any_io_executor> strand, rt::log::Span span,
                                                       rt::CancellationToken token, SpawnedTask::Body body);
  void first_run();
  void arm_beat();
  void finish();
  asio::strand<asio::any_io_executor> strand_;
  rt::log::Span span_;
  Body body_;
  rt::CancellationToken token_;
  asio::steady_timer beat_;
  bool started_ = false;
  bool ended_ = false;
  rt::JoinHandle<void> token_wait_;  // dropped at the end, which withdraws the wait
};

// Starts `body` on `strand` inside `span`, cancelled by `token`: its first run is posted, never
// made inside this call.
std::shared_ptr<SpawnedTask> utp_spawn_logged(asio::strand<asio::any_io_executor> strand, rt::log::Span span,
                                              rt::CancellationToken token, SpawnedTask::Body body);

class SocketCore;

// Held by the socket's stream table; it sees the socket only weakly, so a socket dropped with streams
// still in its table frees them instead of keeping them and itself alive.
class StreamTask : public StreamLink, public std::enable_shared_from_this<StreamTask> {
 public:
  StreamTask(const std::shared_ptr<SocketCore>& core, StreamKey key);
  ~StreamTask() override;
  void init(const SocketCore& core, StreamCreation c);
  void schedule();  // any thread
  // The dispatcher is gone: the stream closes as on a dropped channel, sending its FIN.
  void close_incoming();
  // The dispatcher's side (any thread): packets and the channel's close go through the inbox.
  void push(UtpMessage m);
  // True once the stream's state is gone (any thread).
  [[nodiscard]] bool dead() const { return dead_.load(std::memory_order_acquire); }
  // Starts the stream's task, cancelled by `token`; the first poll follows.
  void spawn(rt::CancellationToken token);
  // The stream's span `utp_stream{remote=}`, a child of the connecting or accepting caller's span.
  void set_span(const rt::log::Span& parent);
  Instant now() override;
  SendOutcome send(const Endpoint& to, std::span<const std::span<const std::uint8_t>> parts, std::size_t total,
                   bool is_control) override;

  std::unique_ptr<VirtualSocket> vs;

 private:
  void run();
  void run_scheduled();  // the posted passes, on the stream's strand
  // The stream's state goes: both halves are woken and the dispatcher forgets the stream. A
  // cancelled stream's reader learns of the cancellation.
  void drop_state(bool cancelled);
  // Moves what the dispatcher handed over into the stream.
  void take_inbox();
  std::weak_ptr<SocketCore> core_;
  asio::strand<asio::any_io_executor> strand_;
  StreamKey key_;
  asio::steady_timer timer_;
  std::optional<Instant> armed_;
  std::atomic<bool> scheduled_{false};  // a pass is posted or running
  std::atomic<bool> again_{false};      // woken since the current pass began
  std::atomic<bool> dead_{false};
  rt::log::Span span_;
  std::shared_ptr<SpawnedTask> life_;  // set by its first run, on the stream's strand
  std::mutex inbox_m_;
  // Guarded by inbox_m_:
  std::vector<UtpMessage> inbox_;
  bool inbox_closed_ = false;
  std::vector<UtpMessage> taken_;  // the stream's side of the swap, kept for its capacity
};

class SocketCore : public std::enable_shared_from_this<SocketCore> {
 public:
  SocketCore(udp::socket sock, ValidatedOpts opts, bool v6, bool dual, const rt::log::Span& parent = {},
             rt::CancellationToken token = {});

  void start();
  // Cancels the socket's token.
  void cancel();

  // Datagram I/O (strand).
  // The streams' send, with its log lines; `full_log` is the call site's limit for the "socket full" line.
  StreamLink::SendOutcome send_msg(const Endpoint& to, iovec* iov, std::size_t niov, std::size_t total,
                                   const std::shared_ptr<StreamTask>& waiter, RateLimit& full_log);
  StreamLink::SendOutcome send_datagram(const Endpoint& to, std::span<const std::span<const std::uint8_t>> parts,
                                        std::size_t total, const std::shared_ptr<StreamTask>& waiter,
                                        bool is_control);
  // The dispatcher's own packets (SYN, SYN retransmission, reset) wait for a full socket: they are
  // kept in order and go before anything is received again. A failed send of a reset is logged; one
  // of a connect call's first SYN fails that call (`connect_id`); a retransmission's is ignored.
  enum class Own { Syn, SynRetransmission, Reset };
  void send_awaiting(const Endpoint& to, std::span<const std::uint8_t> bytes, Own kind,
                     std::uint64_t connect_id = 0);

  // Dispatcher procedures (strand).
  void utp_process_datagram(std::span<const std::uint8_t> bytes, const Endpoint& from);
  void utp_socket_on_recv(UtpMessage m, const Endpoint& from);
  void on_connect_request(std::shared_ptr<PendingCall> reply, const Endpoint& remote, std::uint64_t id);
  void on_connect_dropped(const Endpoint& remote, std::uint64_t id);
  // Answers a pending connect call with `kind` and forgets its attempt.
  void fail_connect(const Endpoint& remote, std::uint64_t id, UtpError::Kind kind, std::error_code io = {});
  void on_accept_request(std::shared_ptr<PendingCall> call);
  void on_accept_dropped();
  void on_shutdown(const StreamKey& k);
  // An ended dispatcher takes no requests: a stream that ends after it only leaves the table.
  void forget_stream(const StreamKey& k) { streams_.erase(k); }
  void utp_retransmit_syns(Instant now);
  void cleanup_accept_queue();

  std::uint32_t timestamp_us(Instant t) const;
  // Accept calls the dispatcher keeps, queued or waiting for room in the queue.
  [[nodiscard]] std::size_t accept_calls_held() const { return acceptors_.size() + accept_overflow_.size(); }
  // The first connection id the next connect call tries.
  [[nodiscard]] std::uint16_t next_connection_id() const { return next_conn_id_; }
  [[nodiscard]] std::size_t write_waiter_count() const {
    std::lock_guard lock(write_waiters_m_);
    return write_waiters_.size();
  }
  // The connect ids of the attempts the dispatcher still answers.
  [[nodiscard]] std::vector<std::uint64_t> pending_connect_ids() const;

  // The send system call; tests put a socket that refuses datagrams here.
  std::function<ssize_t(int, const msghdr*, int)> sys_sendmsg = [](int fd, const msghdr* m, int flags) {
    return ::sendmsg(fd, m, flags);
  };
  // The receive system call; tests make it fail here.
  std::function<int(int, mmsghdr*, unsigned, int)> sys_recvmmsg = [](int fd, mmsghdr* m, unsigned n, int flags) {
    return ::recvmmsg(fd, m, n, flags, nullptr);
  };

  // The time of the dispatcher and its streams (SYN retransmission, handshake RTT, stream timers).
  // Tests put a virtual clock here; the strand's timers still wake on real time.
  std::function<Instant()> clock = [] { return std::chrono::steady_clock::now(); };

  asio::any_io_executor base_ex;
  asio::strand<asio::any_io_executor> strand;
  udp::socket sock;
  ValidatedOpts opts;
  Instant created_at;
  Endpoint local;
  bool is_v6;
  bool dual_stack;
  bool cancelled = false;  // the dispatcher has ended
  // The token the socket was given, kept so that the chain from its giver stays whole (a token
  // holds its children only weakly), and the socket's own child of it: cancelling the socket stops
  // the socket alone; the dispatcher and every stream run with the child.
  rt::CancellationToken given_token;
  rt::CancellationToken token;

 private:
  enum class SynOutcome { Consumed, Clash, AcceptorGone, Full };
  SynOutcome utp_on_syn(const UtpHeader& s, const Endpoint& a, const std::shared_ptr<PendingCall>& acceptor);
  void utp_on_syn_ack(const Endpoint& a, const UtpMessage& m);
  std::shared_ptr<PendingCall> take_acceptor();
  void deliver(const std::shared_ptr<PendingCall>& call, const Endpoint& remote, const std::shared_ptr<StreamTask>& t);
  void wait_readable();
  void on_readable();
  void arm_syn_timer();
  void wait_writable();
  void arm_write_wait();  // strand; write_wait_armed_ is already set
  void refill_acceptors();
  // Ends the cancelled dispatcher: stops its timers and reception, fails the calls still waiting
  // and closes the socket. Its streams end on the same token.
  void shutdown();
  // A fatal receive error: the dispatcher stops and fails its calls, but its streams close
  // themselves over the still open socket.
  void end_on_recv_error();
  void shutdown_calls();  // stops the timers and reception, fails the waiting calls
  // A control request runs in TRACE `on_control{msg=}` (`msg()` its display form) inside the
  // dispatcher's span, whoever sent it; made only when TRACE is on.
  template <class Msg>
  rt::log::SpanScope on_control_span(Msg msg) const;

  std::unordered_map<StreamKey, std::shared_ptr<StreamTask>, StreamKeyHash> streams_;
  std::unordered_map<Endpoint, PendingConnects, EndpointHash> pending_connects_;
  // Attempts past the four an address may have, by connect id: answered once their SYN went out.
  std::unordered_map<std::uint64_t, std::shared_ptr<PendingCall>> unregistered_connects_;
  std::deque<std::shared_ptr<PendingCall>> acceptors_;         // at most kAcceptQueue, oldest first
  std::deque<std::shared_ptr<PendingCall>> accept_overflow_;   // callers waiting for room in acceptors_
  std::deque<std::pair<UtpHeader, Endpoint>> syn_cache_;
  // Streams send from their own strands: the socket's descriptor is closed only under the unique
  // lock, and a send holds it shared.
  std::shared_mutex sock_m_;
  mutable std::mutex write_waiters_m_;
  std::vector<std::weak_ptr<StreamTask>> write_waiters_;  // guarded by write_waiters_m_
  // Set while the dispatcher waits for room, or a stream asked it to: one wait however many ask.
  std::atomic<bool> write_wait_armed_{false};
  // One non-blocking send, without a log line or a wait.
  StreamLink::SendOutcome try_send(const Endpoint& to, iovec* iov, std::size_t niov, std::size_t& sent_len);
  bool flush_awaiting();  // false while the socket still refuses the oldest
  void give_back_connection_id(const Endpoint& to, std::uint64_t connect_id, const std::array<std::uint8_t, 20>& syn);
  [[nodiscard]] bool first_syn_held(std::uint64_t connect_id) const;  // still in awaiting_

  // Received datagrams, read kRecvBatch at a time.
  static constexpr std::size_t kRecvBatch = 32;
  static constexpr std::size_t kRecvSize = 16384;
  std::vector<std::uint8_t> rbuf_;
  struct AwaitingSend {
    Endpoint to;
    std::array<std::uint8_t, 20> bytes{};
    std::size_t len = 0;
    Own kind = Own::Reset;
    std::uint64_t connect_id = 0;
  };
  std::deque<AwaitingSend> awaiting_;
  bool read_paused_ = false;  // reception waits for awaiting_ to drain
  asio::steady_timer syn_timer_;
  std::chrono::steady_clock::time_point syn_tick_at_{};
  std::uint64_t syn_timer_gen_ = 0;  // a restart leaves the older wait's tick unacted on
  void wait_syn_tick(std::uint64_t gen);
  rt::log::Span span_;  // DEBUG `utp_socket{addr=}`: the dispatcher and the control requests it runs
  std::shared_ptr<SpawnedTask> life_;  // the dispatcher's task, set by its first run (strand)
  std::uint16_t next_conn_id_;
  std::mt19937 rng_;
};

}  // namespace libpeerweave::utp::detail
