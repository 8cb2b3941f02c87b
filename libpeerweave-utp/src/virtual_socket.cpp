// The stream record, its poll pass, start of closing, end of life and incoming packet processing.
#include "libpeerweave-utp/virtual_socket.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "rate_limit.hpp"
#include "rt/log.hpp"

namespace libpeerweave::utp {
namespace {

// Drives one uTP stream from handshake to close. utp_accept_creation and utp_connect_creation turn
// a handshake packet into the starting numbers for the constructor, and from then on
// utp_stream_poll runs its steps in a fixed order. Queued packets pass through
// incoming_transition, incoming_ack and then incoming_data or incoming_fin, which share state_,
// the sequence counters and mss_. Errors travel back to the poll as return values, and there
// just_before_death closes both user sides. Two flags steer a pass: repoll_ restarts it with a
// fresh clock reading, socket_full_ ends it early.
constexpr std::string_view kVirtualSocketTarget = "libpeerweave_utp::stream_dispatch";

// Payload sizes in bytes, headers already taken off: mss is the cautious starting size, max_mss
// the most the link MTU allows.
struct Sizes {
  std::uint16_t mss;
  std::uint16_t max_mss;
};

// The overhead is the IP header (20 bytes for IPv4, 40 for IPv6) plus 8 for UDP and 20 for uTP.
// With a link MTU of 1500, IPv4 gives mss 576 - 48 = 528 and max_mss 1452; IPv6 gives 1212 and
// 1432. An IPv4-mapped IPv6 address counts as IPv4.
Sizes segment_sizes(const Endpoint& remote, std::uint16_t link_mtu) {
  const bool v4 = remote.address().is_v4() ||
                  (remote.address().is_v6() && remote.address().to_v6().is_v4_mapped());
  const unsigned min_mtu = v4 ? 49 : 69;
  const unsigned safe = v4 ? 576 : 1280;
  const unsigned overhead = v4 ? 48 : 68;
  // The minimum is one byte above the overhead, so a tiny or zero link_mtu still yields a payload
  // of 1 and the subtractions below cannot wrap.
  const unsigned m = std::max<unsigned>(link_mtu, min_mtu);
  return {static_cast<std::uint16_t>(std::min(m, safe) - overhead), static_cast<std::uint16_t>(m - overhead)};
}

// Clamps at the maximum instead of wrapping. Comparing a with max - b keeps the test itself from
// overflowing.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

template <class T>
bool is(const VirtualSocketState& s) {
  return std::holds_alternative<T>(s);
}

}  // namespace

// The name is picked by variant index, so the array must keep the order of the alternatives in
// VirtualSocketState; a new alternative needs an entry here and in fmt_state_debug.
std::string_view state_log_name(const VirtualSocketState& s) {
  static constexpr std::string_view names[] = {"syn-received", "syn-ack-sent", "established", "fin-wait-1",
                                               "fin-wait-2",   "last-ack",     "closed"};
  return names[s.index()];
}

// set_state also compares these texts to notice a change inside one alternative, so a field left
// out here would change without a log line.
std::string fmt_state_debug(const VirtualSocketState& s) {
  if (auto* a = std::get_if<SynAckSent>(&s)) return fmt::format("SynAckSent {{ count: {} }}", a->count);
  if (auto* f = std::get_if<FinWait1>(&s)) return fmt::format("FinWait1 {{ our_fin: {} }}", f->our_fin);
  if (auto* l = std::get_if<LastAck>(&s))
    return fmt::format("LastAck {{ our_fin: {}, remote_fin: {} }}", l->our_fin, l->remote_fin);
  static constexpr std::string_view names[] = {"SynReceived", "SynAckSent", "Established", "FinWait1",
                                               "FinWait2",    "LastAck",    "Closed"};
  return std::string(names[s.index()]);
}

// For a stream opened by a remote SYN. We send with the SYN's connection id and receive on that id
// plus one. The SYN counts as consumed, so the next packet expected is s.seq_nr + 1. Our own
// numbers start at r; with r = 0, last_sent_seq_nr wraps to 65535. No round-trip sample is set,
// which makes the constructor arm the inactivity timer.
StreamCreation utp_accept_creation(const Endpoint& remote, const UtpHeader& s, std::uint16_t r) {
  StreamCreation c;
  c.remote = remote;
  c.conn_id_recv = static_cast<std::uint16_t>(s.connection_id + 1);
  c.conn_id_send = s.connection_id;
  c.state = SynReceived{};
  c.next_seq_nr = r;
  c.last_sent_seq_nr = static_cast<std::uint16_t>(r - 1);
  c.last_consumed_remote_seq_nr = s.seq_nr;
  c.last_sent_ack_nr = s.seq_nr;
  c.remote_timestamp = s.timestamp_microseconds;
  c.remote_window = s.wnd_size;
  return c;
}

// For a stream we opened, built from the remote's reply h. Our numbering goes on after the number
// h acknowledges: ack_nr 500 gives next_seq_nr 501.
StreamCreation utp_connect_creation(const Endpoint& remote, const UtpHeader& h, Duration rtt) {
  StreamCreation c;
  c.remote = remote;
  c.conn_id_recv = h.connection_id;
  c.conn_id_send = static_cast<std::uint16_t>(h.connection_id + 1);
  c.state = Established{};
  c.next_seq_nr = static_cast<std::uint16_t>(h.ack_nr + 1);
  c.last_sent_seq_nr = h.ack_nr;
  // One less than the reply's own number, because the reply takes up none: if h.seq_nr is 900, the
  // first data packet is expected to carry 900 as well, which gives offset 0 in
  // utp_process_incoming.
  c.last_consumed_remote_seq_nr = static_cast<std::uint16_t>(h.seq_nr - 1);
  c.last_sent_ack_nr = static_cast<std::uint16_t>(h.seq_nr - 1);
  c.rtt_sample = rtt;
  c.remote_timestamp = h.timestamp_microseconds;
  c.remote_window = h.wnd_size;
  return c;
}

VirtualSocket::VirtualSocket(const ValidatedOpts& opts, Instant created_at, StreamCreation c, StreamLink* link,
                             Waker self_waker)
    : opts_(opts), link_(link), self_waker_(std::move(self_waker)), remote_(c.remote), conn_id_recv_(c.conn_id_recv),
      assembler_(opts.vsock_rx_bufsize, segment_sizes(c.remote, opts.link_mtu).mss),
      user_tx_segments_(c.next_seq_nr), user_tx_(utp_new_user_tx(opts.vsock_tx_bufsize)), created_at_(created_at),
      state_(c.state), last_remote_timestamp_(c.remote_timestamp), last_remote_window_(c.remote_window),
      conn_id_send_(c.conn_id_send), next_seq_nr_(c.next_seq_nr), last_sent_seq_nr_(c.last_sent_seq_nr),
      last_consumed_remote_seq_nr_(c.last_consumed_remote_seq_nr), last_sent_ack_nr_(c.last_sent_ack_nr) {
  const Sizes sz = segment_sizes(c.remote, opts.link_mtu);
  mss_ = sz.mss;
  max_mss_ = sz.max_mss;
  now_ = link_->now();
  cc_ = utp_new_cubic(opts.congestion_tracing, now_, mss_);
  cc_->set_remote_window(last_remote_window_);
  // Only utp_connect_creation fills in a round-trip sample, so this arms the timer for accepted
  // streams, whose handshake is still open.
  if (!c.rtt_sample) utp_arm_timer(t_inactivity_, opts_.remote_inactivity_timeout, true, "initial");
  if (c.rtt_sample) rtte_.utp_rtt_update(*c.rtt_sample);
  // Room for a 20-byte uTP header in front of the largest payload the link MTU allows.
  out_buf_.assign(static_cast<std::size_t>(max_mss_) + 20, 0);
  if (is<Established>(state_)) last_sent_window_ = static_cast<std::uint32_t>(opts_.vsock_rx_bufsize);
}

// Runs for streams dropped without a final poll too, so the user's reader and writer ends are
// closed in either case.
VirtualSocket::~VirtualSocket() {
  assembler_.utp_user_rx_close();
  utp_user_tx_mark_dead(*user_tx_);
}

// Unacknowledged bytes that make an ACK due: two segments for the first 256 KiB received, four
// after that. With mss_ 528 this is 1056, then 2112. It grows along with mss_.
std::uint64_t VirtualSocket::ack_threshold() const {
  return consumed_bytes_ < 262144 ? std::uint64_t{mss_} * 2 : std::uint64_t{mss_} * 4;
}

// The states in which our FIN has a number but is not acknowledged yet; in FinWait2 the remote has
// acknowledged it.
bool VirtualSocket::is_closing_state() const { return is<FinWait1>(state_) || is<LastAck>(state_); }

// Logs a move to another alternative as well as a changed field, such as a new SynAckSent count.
// The assignment replaces the held alternative, so pointers obtained from std::get_if on state_
// must not be used afterwards.
void VirtualSocket::set_state(VirtualSocketState s) {
  if (s.index() != state_.index() || fmt_state_debug(s) != fmt_state_debug(state_)) {
    rt::log::debug(kVirtualSocketTarget, "state changed before={} after={}", fmt_state_debug(state_), fmt_state_debug(s));
  }
  state_ = s;
}

void VirtualSocket::rearm_inactivity() {
  utp_arm_timer(t_inactivity_, opts_.remote_inactivity_timeout, true, "remote advanced");
}

// Reserves the next sequence number for our FIN; utp_fin_step deals with the FIN later. With
// next_seq_nr_ 100, our_fin becomes 100 and the counter 101. In a state that is already closing it
// does nothing, so a repeated call cannot use up a second number.
void VirtualSocket::start_closing() {
  if (is<SynReceived>(state_) || is<SynAckSent>(state_) || is<Established>(state_)) {
    rt::log::trace(kVirtualSocketTarget, "state {} -> fin-wait-1", state_log_name(state_));
    set_state(FinWait1{next_seq_nr_});
    ++next_seq_nr_;
  }
}

// Ends the stream once; dead_ turns later calls into no-ops. The error goes to the reader before
// the receive side is closed.
void VirtualSocket::just_before_death(const std::optional<UtpError>& e) {
  if (dead_) return;
  dead_ = true;
  if (e) {
    rt::log::trace(kVirtualSocketTarget, "just_before_death: {}", e->message());
    utp_user_rx_push_error(*assembler_.user_rx(), *e);
  } else {
    rt::log::trace(kVirtualSocketTarget, "just_before_death: no error");
  }
  assembler_.utp_user_rx_close();
  utp_user_tx_mark_dead(*user_tx_);
  // A failing stream that has not begun to close tells the remote with one FIN. This is a single
  // attempt: state_ stays as it is and a send error is only logged, because the stream is already
  // dead.
  if (e && (is<SynReceived>(state_) || is<SynAckSent>(state_) || is<Established>(state_))) {
    UtpHeader h = utp_ack_header();
    h.htype = UtpPacketType::ST_FIN;
    h.seq_nr = next_seq_nr_;
    ++next_seq_nr_;
    socket_full_ = false;
    UtpError err;
    auto r = utp_send_control(h, err);
    if (!r) rt::log::trace(kVirtualSocketTarget, "error sending FIN: {}", err.message());
  }
}

PollResult VirtualSocket::utp_stream_poll() {
  // Every error leaves the poll through here, so the user's ends are closed before the caller sees
  // Failed.
  auto fail = [this](UtpError e) {
    just_before_death(e);
    PollResult r;
    r.kind = PollResult::Kind::Failed;
    r.error = std::move(e);
    return r;
  };
  // A full socket wakes the stream when it can send again; a timer already past would only
  // re-run the pass against the same full socket.
  auto stopped = [] { return PollResult{}; };
  // A poll after Finished or Failed ends up here. just_before_death returns at once in that case,
  // so no second FIN goes out.
  if (dead_) return fail(UtpError(UtpError::Kind::BugUnreachable));
  for (;;) {
    // Both flags are cleared for each round, so the checks between the steps react only to what
    // this round has set.
    socket_full_ = false;
    repoll_ = false;
    now_ = link_->now();
    if (auto e = utp_syn_ack_step()) return fail(*e);
    if (repoll_) continue;
    if (socket_full_) return stopped();
    // 1. an acknowledgement that is due
    if (consumed_but_unacked_bytes_ >= ack_threshold()) {
      UtpError err;
      if (!utp_send_ack_now(err)) return fail(err);
    }
    if (repoll_) continue;
    if (socket_full_) return stopped();
    // 2. incoming packets
    if (auto e = process_incoming_queue()) return fail(*e);
    if (repoll_) continue;
    if (socket_full_) return stopped();
    // 3. in-order data to the reader
    assembler_.utp_flush_out_of_order(self_waker_);
    if (repoll_) continue;
    // 4. inactivity
    if (t_inactivity_.deadline && *t_inactivity_.deadline <= now_) {
      rt::log::trace(kVirtualSocketTarget, "remote was inactive for too long state={}", state_log_name(state_));
      return fail(UtpError(UtpError::Kind::RemoteInactiveForTooLong));
    }
    // 5. segmentation
    if (auto e = split_tx_queue_into_segments()) return fail(*e);
    if (repoll_) continue;
    // 6. sending
    if (auto e = utp_retransmit_on_rto()) return fail(*e);
    if (repoll_) continue;
    if (socket_full_) return stopped();
    if (auto e = utp_zero_window_step()) return fail(*e);
    if (socket_full_) return stopped();
    // 7. consumer gone and nothing left to send
    {
      // Comes after segmentation and sending, so data that left in this pass no longer holds up
      // the close, and before the FIN step, so the FIN can follow in the same pass. It needs both
      // user ends gone or an explicit shutdown request.
      const bool reader_dead = utp_user_rx_reader_dead(*assembler_.user_rx());
      const bool writer_closed = utp_user_tx_writer_closed(*user_tx_);
      const bool shutdown = utp_user_tx_shutdown_requested(*user_tx_);
      if ((reader_dead && writer_closed) || shutdown) {
        bool unsent = false;
        for (std::size_t i = 0; i < user_tx_segments_.size() && !unsent; ++i) {
          const TxSegment& s = user_tx_segments_.at(i);
          // Segments in flight do not delay the FIN; only one that was neither sent nor
          // selectively acknowledged does.
          unsent = !s.sent() && !s.is_sacked;
        }
        if (unsegmented_bytes_ == 0 && !unsent &&
            (is<SynReceived>(state_) || is<SynAckSent>(state_) || is<Established>(state_))) {
          rt::log::debug(kVirtualSocketTarget, "consumer closed and no data to send, shutting down");
          start_closing();
        }
      }
    }
    // 8. FIN
    if (auto e = utp_fin_step()) return fail(*e);
    if (repoll_) continue;
    if (socket_full_) return stopped();
    // 9. delayed ACK
    if (auto e = utp_delayed_ack_step()) return fail(*e);
    if (repoll_) continue;
    if (socket_full_) return stopped();
    // 10. by state
    if (is<Closed>(state_) || (is<LastAck>(state_) && !opts_.linger_last_ack)) {
      just_before_death(std::nullopt);
      PollResult r;
      r.kind = PollResult::Kind::Finished;
      return r;
    }
    if (is<FinWait1>(state_) || is<FinWait2>(state_) || is<LastAck>(state_)) {
      utp_arm_timer(t_inactivity_, 1s, false, "both reader and writer are dead");
    }
    // 11. sleep until the earliest deadline
    PollResult r;
    r.wake_at = utp_next_wakeup();
    return r;
  }
}

// Handles the queued packets in order and applies their summed acknowledgement results once at the
// end through batch_ack_effects. immediate_acks starts at zero for each batch and limits the ACKs
// that incoming_data sends.
VirtualSocket::Err VirtualSocket::process_incoming_queue() {
  std::uint64_t immediate_acks = 0;
  AckResult sums;
  for (;;) {
    if (incoming_.empty()) {
      // A closed channel matters only once the queue is empty, so packets that arrived before the
      // closing are still processed.
      if (!incoming_closed_) break;
      rt::log::trace(kVirtualSocketTarget, "can't receive messages anymore. Transitioning to Closed");
      start_closing();
      if (auto e = utp_fin_step()) return e;
      if (!is<Closed>(state_)) set_state(Closed{});
      return std::nullopt;
    }
    UtpMessage m = std::move(incoming_.front());
    incoming_.pop_front();
    UtpError err;
    auto r = utp_process_incoming(m, immediate_acks, err);
    if (!r) return err;
    sums.add(*r);
    // Keeps a long batch from holding back ACKs: with mss_ 528, two full packets reach the
    // threshold of 1056 and are acknowledged before the third is read. The second condition
    // requires that there is a newer number to acknowledge.
    if (consumed_but_unacked_bytes_ >= ack_threshold() &&
        utp_seq_cmp(last_consumed_remote_seq_nr_, last_sent_ack_nr_) >= 1) {
      if (!utp_send_ack_now(err)) return err;
    }
    // Packets not yet handled stay in incoming_. Going on after Closed would turn the next one
    // into a BugRecvInClosed error.
    if (is<Closed>(state_) || (is<LastAck>(state_) && !opts_.linger_last_ack) || socket_full_) break;
  }
  return batch_ack_effects(sums);
}

rt::Result<AckResult> VirtualSocket::utp_process_incoming(UtpMessage& m, std::uint64_t& immediate_acks,
                                                           UtpError& err) {
  // Copied before the transition below, because incoming_fin must know whether the remote's FIN
  // had been accepted before this packet.
  const VirtualSocketState before = state_;
  const bool tracing = rt::log::enabled(rt::log::Level::trace, kVirtualSocketTarget);
  std::optional<rt::log::SpanScope> scope;
  if (tracing) {
    scope.emplace(rt::log::Span(rt::log::Level::trace, std::string(kVirtualSocketTarget), "msg",
                                fmt::format("seq_nr={} ack_nr={} len={} msgtype={}", m.header.seq_nr, m.header.ack_nr,
                                            m.payload.size(), packet_type_name(m.header.htype))));
    rt::log::trace(kVirtualSocketTarget, "processing message");
  }
  auto failed = [&](UtpError e) -> rt::Result<AckResult> {
    err = e;
    return e.to_error();
  };
  // 1. Resets, stray SYNs and the move of the connection state; some packets end here.
  const Transition t = incoming_transition(m.header);
  // A dropped packet contributes nothing: its acknowledgement, window and payload are all ignored.
  if (t.kind == Transition::Kind::Drop) return AckResult{};
  if (t.kind == Transition::Kind::Fail) return failed(t.error);
  // 2. What the packet acknowledges: sent segments, round-trip time, congestion, loss recovery.
  const AckResult r = incoming_ack(m.header);
  // 3. Data for the reader, or the remote's FIN.
  const std::int64_t offset =
      utp_seq_cmp(m.header.seq_nr, static_cast<std::uint16_t>(last_consumed_remote_seq_nr_ + 1));
  if (m.header.htype == UtpPacketType::ST_DATA) {
    if (auto e = incoming_data(m, offset, immediate_acks)) return failed(*e);
  } else if (m.header.htype == UtpPacketType::ST_FIN) {
    if (auto e = incoming_fin(m, offset, before)) return failed(*e);
  }
  return r;
}

// Moves state_ and decides whether the packet goes on. Drop ends it quietly, Fail ends the stream,
// and the default result lets acknowledgement and payload handling continue, even when the state
// has just become Closed.
VirtualSocket::Transition VirtualSocket::incoming_transition(const UtpHeader& h) {
  const auto drop = Transition{Transition::Kind::Drop, {}};
  const auto fail = [](UtpError::Kind k) { return Transition{Transition::Kind::Fail, UtpError(k)}; };
  // A FIN that arrives ahead of missing data is dropped whole and leaves the state unchanged, so
  // the stream cannot close over a gap; a later copy is accepted once the gap is filled.
  const auto fin_in_order = [&] {
    const auto expected = static_cast<std::uint16_t>(last_consumed_remote_seq_nr_ + 1);
    if (h.seq_nr == expected) return true;
    rt::log::trace(kVirtualSocketTarget, "dropping FIN, expected seq_nr to be {} hdr={}", expected, fmt_utp_header(h));
    return false;
  };
  if (h.htype == UtpPacketType::ST_RESET) {
    auto* la = std::get_if<LastAck>(&state_);
    // Worked out before set_state, which replaces the alternative la points into. A reset that
    // acknowledges our FIN in LastAck is a normal end; in other cases the stream fails with
    // StResetReceived.
    const bool acks_fin = la && h.ack_nr == la->our_fin;
    set_state(Closed{});
    return acks_fin ? drop : fail(UtpError::Kind::StResetReceived);
  }
  if (h.htype == UtpPacketType::ST_SYN) {
    rt::log::trace(kVirtualSocketTarget, "unexpected ST_SYN, ignoring");
    return drop;
  }
  const bool is_fin = h.htype == UtpPacketType::ST_FIN;
  if (is<SynReceived>(state_)) return fail(UtpError::Kind::BugUnexpectedPacketInSynReceived);
  if (is<Closed>(state_)) return fail(UtpError::Kind::BugRecvInClosed);
  if (is<SynAckSent>(state_)) {
    if (is_fin) {
      rt::log::trace(kVirtualSocketTarget, "state: syn-ack-sent -> closed");
      // A FIN ends the handshake without a check of its acknowledgement or sequence number.
      set_state(Closed{});
    } else if (h.ack_nr == static_cast<std::uint16_t>(next_seq_nr_ - 1)) {
      rt::log::trace(kVirtualSocketTarget, "state: syn-ack-sent -> established");
      rearm_inactivity();
      set_state(Established{});
    } else {
      rt::log::trace(kVirtualSocketTarget, "dropping packet, we expected a different ack_nr");
      return drop;
    }
  } else if (is<Established>(state_)) {
    if (is_fin) {
      if (!fin_in_order()) return drop;
      rt::log::trace(kVirtualSocketTarget, "state: established -> last-ack");
      // The remote's FIN makes us close too, so our FIN gets its number right here. With
      // next_seq_nr_ 200 and a remote FIN numbered 101, the state is LastAck{200, 101} and the
      // counter moves to 201.
      set_state(LastAck{next_seq_nr_, h.seq_nr});
      ++next_seq_nr_;
    }
  } else if (const auto* f1 = std::get_if<FinWait1>(&state_)) {
    const std::uint16_t our_fin = f1->our_fin;
    if (is_fin) {
      if (!fin_in_order()) return drop;
      if (h.ack_nr == our_fin) {
        rt::log::trace(kVirtualSocketTarget, "state: fin-wait-1 -> closed");
        set_state(Closed{});
      } else {
        rt::log::trace(kVirtualSocketTarget, "state: fin-wait-1 -> last-ack");
        // Our FIN keeps the number it got in start_closing, so next_seq_nr_ is not advanced again.
        set_state(LastAck{our_fin, h.seq_nr});
      }
    } else if (h.ack_nr == our_fin) {
      rt::log::trace(kVirtualSocketTarget, "state: fin-wait-1 -> fin-wait-2");
      rearm_inactivity();
      set_state(FinWait2{});
      // A plain ST_STATE numbered one past the last consumed packet counts as the remote's end:
      // with 300 consumed, 301 closes the stream directly instead of leaving it waiting in
      // FinWait2.
      if (h.htype == UtpPacketType::ST_STATE && utp_seq_cmp(h.seq_nr, last_consumed_remote_seq_nr_) == 1) {
        rt::log::trace(kVirtualSocketTarget, "treating ST_STATE as FIN");
        set_state(Closed{});
      }
    }
  } else if (is<FinWait2>(state_)) {
    if (is_fin) {
      if (!fin_in_order()) return drop;
      rt::log::trace(kVirtualSocketTarget, "state: fin-wait-2 -> closed");
      rearm_inactivity();
      set_state(Closed{});
    }
  } else if (const auto* la = std::get_if<LastAck>(&state_)) {
    if (h.ack_nr == la->our_fin) {
      rt::log::trace(kVirtualSocketTarget, "state: last-ack -> closed");
      rearm_inactivity();
      set_state(Closed{});
    } else if (utp_seq_cmp(h.seq_nr, la->remote_fin) >= 1) {
      // No data may follow the remote's FIN, so such a packet is dropped. Other types go on, and
      // what they acknowledge still counts.
      if (h.htype == UtpPacketType::ST_DATA) {
        rt::log::trace(kVirtualSocketTarget, "received higher seq nr than remote FIN, dropping packet hdr={} remote_fin={}",
                       fmt_utp_header(h), la->remote_fin);
        return drop;
      }
      rt::log::trace(kVirtualSocketTarget, "received higher seq nr than remote FIN, ignoring this hdr={} remote_fin={}",
                     fmt_utp_header(h), la->remote_fin);
    }
  }
  return {};
}

// Applies the acknowledgement to the sent segments first, since the steps after it use that
// result. The congestion controller gets the new segment size, round-trip estimate and window
// before on_ack, and loss recovery comes last, on the updated segments and controller.
AckResult VirtualSocket::incoming_ack(const UtpHeader& h) {
  AckResult r = user_tx_segments_.utp_tx_segments_on_ack(now_, h);
  // This can only raise mss_: from 528, a result of 1000 gives 1000 and a result of 0 keeps 528.
  // The limit of 65535 keeps the cast from cutting off high bits.
  mss_ = static_cast<std::uint16_t>(std::max<std::uint64_t>(std::min<std::uint64_t>(r.max_segment_bytes, 65535), mss_));
  max_mss_ = std::max(max_mss_, mss_);
  cc_->set_mss(mss_);
  // Samples are ignored while loss recovery is running, judged by the recovery state from before
  // this packet.
  if (!recovery_.recovering() && r.rtt_sample) {
    const RttEstimator prev = rtte_;
    rtte_.utp_rtt_update(*r.rtt_sample);
    if (!(prev == rtte_)) {
      // Static, so all streams share one limit on this log line.
      static RateLimit limit;
      if (rt::log::enabled(rt::log::Level::trace, kVirtualSocketTarget)) {
        if (auto skipped = limit.check(500))
          rt::log::trace(kVirtualSocketTarget, "rtte:sample changed skipped_logs={} before={} after={}", *skipped,
                         prev.to_string(), rtte_.to_string());
      }
    }
  }
  cc_->set_remote_window(h.wnd_size);
  cc_->on_ack(now_, r.removed_bytes, rtte_);
  last_remote_timestamp_ = h.timestamp_microseconds;
  last_remote_window_ = h.wnd_size;
  utp_recovery_on_ack(recovery_, h, user_tx_segments_, last_sent_seq_nr_, *cc_, now_, rtte_.current_rtt());
  return r;
}

// Hands the payload to the assembler, advances the receive counters by what became contiguous, and
// sends or requests an ACK at once when packets are out of order. Plain in-order data leaves the
// ACK to the threshold or the delayed ACK step.
VirtualSocket::Err VirtualSocket::incoming_data(UtpMessage& m, std::int64_t offset, std::uint64_t& immediate_acks) {
  const UtpHeader& h = m.header;
  // Our earlier ACK may have been lost, so a repeated packet asks for a new one. It does not rearm
  // the inactivity timer.
  if (offset < 0) {
    rt::log::trace(kVirtualSocketTarget,
                   "ignoring message, we already processed it. There might be packet loss, resending ACK. "
                   "self.last_consumed_remote_seq_nr={}",
                   last_consumed_remote_seq_nr_);
    utp_force_immediate_ack("duplicate ST_DATA");
    return std::nullopt;
  }
  const bool tracing = rt::log::enabled(rt::log::Level::trace, kVirtualSocketTarget);
  if (tracing) {
    rt::log::trace(kVirtualSocketTarget, "received ST_DATA payload_size={}", m.payload.size());
    rt::log::trace(kVirtualSocketTarget, "adding ST_DATA message to assember offset={} self.last_consumed_remote_seq_nr={}",
                   offset, last_consumed_remote_seq_nr_);
  }
  // Read before the add, because comparing it with the state afterwards shows whether this packet
  // opened, kept or filled a gap.
  const bool was_empty = !assembler_.has_out_of_order();
  // Segment growth from the peer's payloads stops at our own link-MTU bound: bigger segments
  // would not pass a don't-fragment path.
  const auto grown = std::min<std::uint64_t>(std::min<std::uint64_t>(m.payload.size(), 65535), max_mss_);
  // With max_mss_ 1452, a 1400-byte payload raises 528 to 1400 and a 2000-byte one to 1452.
  // Smaller payloads change nothing.
  if (grown > mss_) {
    mss_ = static_cast<std::uint16_t>(grown);
    cc_->set_mss(mss_);
  }
  auto add = assembler_.utp_assembler_add(m, static_cast<std::uint64_t>(offset), self_waker_);
  using K = Assembler::AddResult::Kind;
  static RateLimit not_taken_limit, dup_limit, ooo_limit;
  switch (add.kind) {
    case K::Error: return add.error;
    case K::NotTaken:
      if (auto s = not_taken_limit.check(500))
        rt::log::debug(kVirtualSocketTarget, "cannot reassemble message, ignoring it skipped_logs={} header={} offset={} self.last_consumed_remote_seq_nr={}", *s,
                       fmt_utp_header(h), offset,
                       last_consumed_remote_seq_nr_);
      break;
    case K::Duplicate:
      if (auto s = dup_limit.check(500))
        rt::log::debug(kVirtualSocketTarget, "already present in assembler skipped_logs={} header={} offset={} self.last_consumed_remote_seq_nr={}", *s,
                       fmt_utp_header(h), offset,
                       last_consumed_remote_seq_nr_);
      break;
    case K::Stored:
      // Zero means the packet was kept behind a gap: it is stored, but the consumed number stays
      // where it is.
      if (add.in_order_packets == 0) {
        if (rt::log::enabled(rt::log::Level::debug, kVirtualSocketTarget)) {
          if (auto s = ooo_limit.check(500))
            rt::log::debug(kVirtualSocketTarget, "out of order skipped_logs={} header={} offset={} self.last_consumed_remote_seq_nr={}", *s,
                           fmt_utp_header(h), offset, last_consumed_remote_seq_nr_);
        }
      }
      if (tracing && add.in_order_packets > 0)
        rt::log::trace(kVirtualSocketTarget, "consumed messages sequence_numbers={}..={}",
                       static_cast<std::uint16_t>(last_consumed_remote_seq_nr_ + 1),
                       static_cast<std::uint16_t>(last_consumed_remote_seq_nr_ + add.in_order_packets));
      // Only newly stored data rearms the timer here; duplicates and packets not taken do not keep
      // the stream alive.
      rearm_inactivity();
      // One packet can release several. With 10 consumed and 12 and 13 held, the arrival of 11
      // reports three in-order packets and moves this to 13.
      last_consumed_remote_seq_nr_ = static_cast<std::uint16_t>(last_consumed_remote_seq_nr_ + add.in_order_packets);
      consumed_but_unacked_bytes_ = sat_add(consumed_but_unacked_bytes_, add.in_order_bytes);
      consumed_bytes_ = sat_add(consumed_bytes_, add.in_order_bytes);
      if (tracing)
        rt::log::trace(kVirtualSocketTarget, "self.consumed_but_unacked_bytes={}", consumed_but_unacked_bytes_);
      break;
  }
  const bool not_empty = assembler_.has_out_of_order();
  // Nothing was held before or after, so there is no gap to report to the remote.
  if (was_empty && !not_empty) return std::nullopt;
  if (tracing)
    rt::log::trace(kVirtualSocketTarget,
                   "forcing immediate ACK assembler_not_empty={} assembler_was_empty={} immediate_ack_to_transmit={}",
                   not_empty, was_empty, consumed_but_unacked_bytes_ >= ack_threshold());
  utp_force_immediate_ack("out of order or filled gap");
  immediate_acks =
      immediate_acks == std::numeric_limits<std::uint64_t>::max() ? immediate_acks : immediate_acks + 1;
  // Within a batch the first four of these ACKs are sent, then every fourth: counts 1, 2, 3, 4, 8
  // and 12 send, while 5, 6 and 7 rely on the request made above.
  if (!(immediate_acks >= 4 && immediate_acks % 4 != 0)) {
    UtpError err;
    if (!utp_send_ack_now(err)) return err;
  }
  return std::nullopt;
}

VirtualSocket::Err VirtualSocket::incoming_fin(UtpMessage& m, std::int64_t offset, const VirtualSocketState& before) {
  const UtpHeader& h = m.header;
  if (h.extensions.close_reason) rt::log::debug(kVirtualSocketTarget, "remote closed with {}", fmt_close_reason(*h.extensions.close_reason));
  // Requested before the early return, so a repeated FIN is acknowledged again too.
  utp_force_immediate_ack("ST_FIN received");
  // Tests the state from before this packet: state_ itself may already be LastAck or Closed
  // because of this very FIN, which still has to be recorded.
  if (offset < 0 || is<LastAck>(before) || is<Closed>(before)) return std::nullopt;
  // The FIN takes up a sequence number like a data packet, so later ACKs cover it.
  last_consumed_remote_seq_nr_ = h.seq_nr;
  auto add = assembler_.utp_assembler_add(m, static_cast<std::uint64_t>(offset), self_waker_);
  if (add.kind == Assembler::AddResult::Kind::Error) return add.error;
  // The writer is shut off as soon as the remote's FIN is accepted, while data already received
  // stays with the assembler for the reader.
  utp_user_tx_mark_dead(*user_tx_);
  return std::nullopt;
}

}  // namespace libpeerweave::utp
