#pragma once
// One uTP connection as a synchronous state machine: packets in, datagrams out through a link,
// timers as deadlines. The stream task (or a test) feeds it packets and calls poll() whenever it is
// woken; poll() says when to wake it next. Only one thread touches a VirtualSocket at a time; the
// read and write halves reach it through the shared UserRx and UserTx records.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "libpeerweave-utp/congestion.hpp"
#include "libpeerweave-utp/message.hpp"
#include "libpeerweave-utp/opts.hpp"
#include "libpeerweave-utp/recovery.hpp"
#include "libpeerweave-utp/rtte.hpp"
#include "libpeerweave-utp/stream_rx.hpp"
#include "libpeerweave-utp/stream_tx.hpp"
#include "libpeerweave-utp/stream_tx_segments.hpp"

namespace libpeerweave::utp {

using Endpoint = boost::asio::ip::udp::endpoint;

// What a stream needs of the world: a clock and the UDP socket.
class StreamLink {
 public:
  struct SendOutcome {
    enum class Kind { Sent, SocketFull, Error } kind = Kind::Sent;
    std::error_code error;
  };
  virtual ~StreamLink() = default;
  virtual Instant now() = 0;
  // Sends one datagram made of `parts` without waiting. SocketFull: the link wakes the stream once
  // the socket can take more.
  virtual SendOutcome send(const Endpoint& to, std::span<const std::span<const std::uint8_t>> parts,
                           std::size_t total_len, bool is_control) = 0;
};

struct SynReceived {};
struct SynAckSent {
  std::uint64_t count = 0;
};
struct Established {};
struct FinWait1 {
  std::uint16_t our_fin = 0;
};
struct FinWait2 {};
struct LastAck {
  std::uint16_t our_fin = 0;
  std::uint16_t remote_fin = 0;
};
struct Closed {};
using VirtualSocketState = std::variant<SynReceived, SynAckSent, Established, FinWait1, FinWait2, LastAck, Closed>;
std::string_view state_log_name(const VirtualSocketState& s);
std::string fmt_state_debug(const VirtualSocketState& s);

// What connect or accept hands to a new stream.
struct StreamCreation {
  Endpoint remote;
  std::uint16_t conn_id_recv = 0;
  std::uint16_t conn_id_send = 0;
  VirtualSocketState state = SynReceived{};
  std::uint16_t next_seq_nr = 0;
  std::uint16_t last_sent_seq_nr = 0;
  std::uint16_t last_consumed_remote_seq_nr = 0;
  std::uint16_t last_sent_ack_nr = 0;
  std::optional<Duration> rtt_sample;
  std::uint32_t remote_timestamp = 0;
  std::uint32_t remote_window = 0;
};

// The record of the accepting side, from the peer's SYN and our random sequence number r.
StreamCreation utp_accept_creation(const Endpoint& remote, const UtpHeader& syn, std::uint16_t r);
// The record of the connecting side, from the peer's SYN-ACK and the time since our SYN went out.
StreamCreation utp_connect_creation(const Endpoint& remote, const UtpHeader& syn_ack, Duration rtt);

struct PollResult {
  enum class Kind { Pending, Finished, Failed } kind = Kind::Pending;
  std::optional<Instant> wake_at;  // Pending: poll again at this instant at the latest
  UtpError error;
};

struct Timer {
  const char* name;
  std::optional<Instant> deadline;
};

class VirtualSocket {
 public:
  // `self_waker` asks the owner to poll again soon; it may be called from any thread.
  VirtualSocket(const ValidatedOpts& opts, Instant created_at, StreamCreation c, StreamLink* link,
                Waker self_waker);
  VirtualSocket(const VirtualSocket&) = delete;
  VirtualSocket& operator=(const VirtualSocket&) = delete;
  ~VirtualSocket();

  void push_incoming(UtpMessage m) { incoming_.push_back(std::move(m)); }
  void close_incoming() { incoming_closed_ = true; }

  PollResult utp_stream_poll();
  void just_before_death(const std::optional<UtpError>& e);

  [[nodiscard]] const std::shared_ptr<UserRx>& user_rx() const { return assembler_.user_rx(); }
  [[nodiscard]] const std::shared_ptr<UserTx>& user_tx() const { return user_tx_; }
  [[nodiscard]] const VirtualSocketState& state() const { return state_; }
  [[nodiscard]] const Endpoint& remote() const { return remote_; }
  [[nodiscard]] std::uint16_t conn_id_recv() const { return conn_id_recv_; }
  [[nodiscard]] std::uint16_t mss() const { return mss_; }
  [[nodiscard]] std::uint16_t max_mss() const { return max_mss_; }
  [[nodiscard]] const RttEstimator& rtte() const { return rtte_; }
  [[nodiscard]] const CongestionController& congestion() const { return *cc_; }
  [[nodiscard]] const Timer& timer_inactivity() const { return t_inactivity_; }
  [[nodiscard]] const Timer& timer_retransmit() const { return t_retransmit_; }
  [[nodiscard]] const Timer& timer_ack_delay() const { return t_ack_delay_; }
  [[nodiscard]] const Timer& timer_syn_ack() const { return t_syn_ack_; }
  [[nodiscard]] const Timer& timer_zero_window() const { return t_zero_window_; }
  [[nodiscard]] std::uint64_t rto_retransmissions() const { return rto_retransmissions_; }

 private:
  friend struct VirtualSocketTestAccess;
  using Err = std::optional<UtpError>;

  // Poll pass and incoming packets.
  Err process_incoming_queue();
  rt::Result<AckResult> utp_process_incoming(UtpMessage& m, std::uint64_t& immediate_acks, UtpError& err);
  // What the connection state makes of an incoming packet: go on with it, drop it, or fail.
  struct Transition {
    enum class Kind { Go, Drop, Fail } kind = Kind::Go;
    UtpError error;
  };
  Transition incoming_transition(const UtpHeader& h);
  AckResult incoming_ack(const UtpHeader& h);
  Err incoming_data(UtpMessage& m, std::int64_t offset, std::uint64_t& immediate_acks);
  Err incoming_fin(UtpMessage& m, std::int64_t offset, const VirtualSocketState& before);
  void start_closing();
  void set_state(VirtualSocketState s);
  void rearm_inactivity();
  [[nodiscard]] std::uint64_t ack_threshold() const;
  [[nodiscard]] bool is_closing_state() const;

  // Timers, acknowledgements and retransmission.
  void utp_arm_timer(Timer& t, Duration d, bool rearm, const char* reason);
  void utp_disarm_timer(Timer& t, const char* reason);
  std::optional<Instant> utp_next_wakeup();
  [[nodiscard]] std::optional<Instant> earliest_deadline() const;
  [[nodiscard]] UtpHeader utp_ack_header();
  [[nodiscard]] std::uint32_t advertised_window();
  rt::Result<bool> utp_send_control(const UtpHeader& h, UtpError& err, std::span<const std::uint8_t> payload = {});
  rt::Result<bool> utp_send_ack_now(UtpError& err);
  void utp_force_immediate_ack(const char* reason);
  bool utp_maybe_window_update();
  Err utp_syn_ack_step();
  Err utp_fin_step(bool* sent = nullptr);
  Err utp_delayed_ack_step();
  Err batch_ack_effects(const AckResult& sums);
  Err utp_retransmit_on_rto();
  [[nodiscard]] bool waiting_for_window() const;
  Err utp_zero_window_step();
  Err recovery_retransmit(const UtpHeader& t, bool& fin_next);  // fin_next: the sending step ends
  void after_send_bookkeeping(const UtpHeader& h);
  [[nodiscard]] std::uint32_t timestamp_us(Instant t) const;

  // Segmentation and transmission.
  Err split_tx_queue_into_segments();
  std::uint16_t utp_mtu_probe_size(std::uint64_t wanted);
  enum class SegmentSend { Sent, Full, IoError };
  rt::Result<SegmentSend> send_segment(std::size_t index, const UtpHeader& t, UtpError& err,
                                       std::error_code& io);
  Err send_new_segments(const UtpHeader& t);

  ValidatedOpts opts_;
  StreamLink* link_;
  Waker self_waker_;
  Endpoint remote_;
  std::uint16_t conn_id_recv_;
  std::deque<UtpMessage> incoming_;
  bool incoming_closed_ = false;

  std::uint16_t mss_ = 0;
  std::uint16_t max_mss_ = 0;
  struct {
    std::uint16_t countdown = 0;
    std::uint16_t interval = 3;
    bool probe_failed = false;
  } probe_;

  Assembler assembler_;
  UserTxSegments user_tx_segments_;
  std::shared_ptr<UserTx> user_tx_;
  RecoveryRecord recovery_;
  RttEstimator rtte_;
  std::unique_ptr<CongestionController> cc_;
  std::vector<std::uint8_t> out_buf_;

  Instant now_{};
  Instant created_at_;
  std::uint64_t unsegmented_bytes_ = 0;
  bool socket_full_ = false;
  bool repoll_ = false;

  Timer t_inactivity_{"inactivity", std::nullopt};
  Timer t_recovery_pipe_{"recovery pipe", std::nullopt};
  Timer t_retransmit_{"retransmit", std::nullopt};
  Timer t_ack_delay_{"ack delay", std::nullopt};
  Timer t_syn_ack_{"syn ack resend", std::nullopt};
  Timer t_zero_window_{"zero window", std::nullopt};
  Duration zero_window_interval_{};

  VirtualSocketState state_;
  std::uint64_t rto_retransmissions_ = 0;
  std::uint64_t consumed_but_unacked_bytes_ = 0;
  std::uint64_t consumed_bytes_ = 0;
  std::uint32_t last_remote_timestamp_;
  std::uint32_t last_remote_window_;
  std::uint32_t last_sent_window_ = 0;
  std::uint16_t conn_id_send_;
  std::uint16_t next_seq_nr_;
  std::uint16_t last_sent_seq_nr_;
  std::uint16_t last_consumed_remote_seq_nr_;
  std::uint16_t last_sent_ack_nr_;
  bool dead_ = false;
};

}  // namespace libpeerweave::utp
