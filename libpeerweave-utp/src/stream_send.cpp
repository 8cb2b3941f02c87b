// Timers, acknowledgements, retransmission, segmentation and transmission of one stream.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "libpeerweave-utp/virtual_socket.hpp"
#include "rate_limit.hpp"
#include "rt/log.hpp"

namespace libpeerweave::utp {
namespace {

constexpr std::string_view kStreamSendTarget = "libpeerweave_utp::stream_dispatch";

bool trace_on() { return rt::log::enabled(rt::log::Level::trace, kStreamSendTarget); }

bool is_emsgsize(const std::error_code& ec) { return ec == std::errc::message_size; }

std::int64_t ms(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// ---- timers ----

void VirtualSocket::utp_arm_timer(Timer& t, Duration d, bool rearm, const char* reason) {
  const Instant n = now_ + d;
  // Without rearm a running timer can only move earlier: with 50 ms left, a request for 100 ms
  // changes nothing and one for 20 ms takes effect. With rearm the new deadline replaces the old
  // one, even if it is later.
  if (!t.deadline || rearm) {
    t.deadline = n;
    if (trace_on()) rt::log::trace(kStreamSendTarget, "arming {} timer delay={}ms reason={}", t.name, ms(d), reason);
  } else if (n < *t.deadline) {
    t.deadline = n;
    if (trace_on()) rt::log::trace(kStreamSendTarget, "rearming {} timer, expires in {}ms reason={}", t.name, ms(d), reason);
  }
}

void VirtualSocket::utp_disarm_timer(Timer& t, const char* reason) {
  if (!t.deadline) return;
  if (trace_on()) rt::log::trace(kStreamSendTarget, "turning off {} timer reason={}", t.name, reason);
  t.deadline.reset();
}

std::optional<Instant> VirtualSocket::earliest_deadline() const {
  std::optional<Instant> best;
  for (const Timer* t : {&t_ack_delay_, &t_retransmit_, &t_inactivity_, &t_recovery_pipe_, &t_syn_ack_,
                         &t_zero_window_}) {
    if (t->deadline && (!best || *t->deadline < *best)) best = t->deadline;
  }
  return best;
}

// Gives the time of the next pass and uses up the recovery timer in doing so. That timer has no
// expiry step of its own here; it just brings the stream back, and recovery_retransmit sets it
// again if it is still needed.
std::optional<Instant> VirtualSocket::utp_next_wakeup() {
  // Saved before the reset, so the deadline still counts towards this wakeup.
  const std::optional<Instant> pipe = t_recovery_pipe_.deadline;
  t_recovery_pipe_.deadline.reset();
  std::optional<Instant> best = earliest_deadline();
  if (pipe && (!best || *pipe < *best)) best = pipe;
  if (best && trace_on()) rt::log::trace(kStreamSendTarget, "will repoll in duration={}ms", ms(saturating_since(*best, now_)));
  return best;
}

// ---- control packets and acknowledgements ----

std::uint32_t VirtualSocket::timestamp_us(Instant t) const {
  // The cast drops the high bits, so the value wraps after about 71 minutes. Differences between
  // two stamps are taken in unsigned 32-bit arithmetic and stay right across the wrap.
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(saturating_since(t, created_at_)).count());
}

// Tells how much the peer may send: the free queue space less the bytes still held in the
// assembler, rounded down to whole segments. With 10000 free, 2000 stored and an mss of 1400, 8000
// becomes 7000. Less than one segment is reported as 0, which utp_maybe_window_update relies on.
std::uint32_t VirtualSocket::advertised_window() {
  if (utp_user_rx_reader_dead(*assembler_.user_rx())) return 0;
  const std::uint64_t rem = assembler_.remaining_rx_window();
  const std::uint64_t stored = assembler_.stored_bytes();
  std::uint64_t w = rem > stored ? rem - stored : 0;
  if (w < mss_) return 0;
  w -= w % mss_;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(w, std::numeric_limits<std::uint32_t>::max()));
}

// Builds a plain acknowledgement. It carries next_seq_nr_ without using it up. The FIN, the window
// probe and the data packets start from this header too and replace type and sequence number.
UtpHeader VirtualSocket::utp_ack_header() {
  UtpHeader h;
  h.htype = UtpPacketType::ST_STATE;
  h.connection_id = conn_id_send_;
  h.timestamp_microseconds = timestamp_us(now_);
  h.timestamp_difference_microseconds = h.timestamp_microseconds - last_remote_timestamp_;
  h.wnd_size = advertised_window();
  h.seq_nr = next_seq_nr_;
  h.ack_nr = last_consumed_remote_seq_nr_;
  return h;
}

// FIN and data packets carry an acknowledgement and a window as well, so any of them settles a
// pending ACK. Call it only after a send that succeeded, or the peer would miss an ACK that is
// counted as sent.
void VirtualSocket::after_send_bookkeeping(const UtpHeader& h) {
  last_sent_ack_nr_ = h.ack_nr;
  last_sent_window_ = h.wnd_size;
  consumed_but_unacked_bytes_ = 0;
  utp_disarm_timer(t_ack_delay_, "ACK sent");
}

// Returns true when the packet went out and false when the socket was full, in which case the
// caller must leave its state unchanged and try again in a later pass. A failure also fills err,
// which callers return as their own error.
rt::Result<bool> VirtualSocket::utp_send_control(const UtpHeader& h, UtpError& err,
                                                 std::span<const std::uint8_t> payload) {
  if (socket_full_) return false;
  if (trace_on())
    rt::log::trace(kStreamSendTarget, "sending seq_nr={} ack_nr={} wnd_size={} type={}", h.seq_nr, h.ack_nr, h.wnd_size,
                   packet_type_name(h.htype));
  auto len = utp_serialize_header(h, out_buf_);
  if (!len) {
    err = UtpError(UtpError::Kind::SerializeTooSmallBuffer);
    return err.to_error();
  }
  const std::span<const std::uint8_t> parts[2] = {std::span<const std::uint8_t>(out_buf_.data(), *len), payload};
  auto res = link_->send(remote_, std::span(parts, payload.empty() ? 1 : 2), *len + payload.size(), true);
  if (res.kind == StreamLink::SendOutcome::Kind::Error) {
    err = UtpError::with_io(UtpError::Kind::Send, res.error);
    return err.to_error();
  }
  if (res.kind == StreamLink::SendOutcome::Kind::SocketFull) {
    // Stops further sends by this stream while the flag is set, as the send steps test it first.
    socket_full_ = true;
    return false;
  }
  after_send_bookkeeping(h);
  return true;
}

rt::Result<bool> VirtualSocket::utp_send_ack_now(UtpError& err) {
  UtpHeader h = utp_ack_header();
  // Lists packets received beyond the first gap, so the peer can resend just what is missing.
  h.extensions.selective_ack = assembler_.utp_assembler_sack();
  return utp_send_control(h, err);
}

// Sends nothing itself: the largest count passes the threshold test in utp_delayed_ack_step, which
// then acknowledges without waiting for the timer.
void VirtualSocket::utp_force_immediate_ack(const char* reason) {
  if (trace_on()) rt::log::trace(kStreamSendTarget, "forcing immedaite ACK reason={}", reason);
  consumed_but_unacked_bytes_ = std::numeric_limits<std::uint64_t>::max();
}

// Reports only a change between closed and open. Going from 0 to 14000 asks for an update, since
// the peer may be waiting for it; going from 28000 to 14000 doesn't, and the next packet will
// tell.
bool VirtualSocket::utp_maybe_window_update() {
  if (std::holds_alternative<LastAck>(state_) || std::holds_alternative<Closed>(state_)) return false;
  const std::uint32_t current = advertised_window();
  if ((last_sent_window_ == 0) != (current == 0)) {
    if (trace_on())
      rt::log::trace(kStreamSendTarget, "need to send a window update self.last_sent_window={} current={}", last_sent_window_,
                     current);
    return true;
  }
  return false;
}

// Acknowledges at once when enough bytes were consumed or the window opened or closed, otherwise
// within 10 ms. If the socket is full, the counter isn't reset, so a later pass finds the same
// reason again.
VirtualSocket::Err VirtualSocket::utp_delayed_ack_step() {
  const std::uint64_t u = consumed_but_unacked_bytes_;
  UtpError err;
  if (u >= ack_threshold() || utp_maybe_window_update()) {
    if (!utp_send_ack_now(err)) return err;
    return std::nullopt;
  }
  if (!t_ack_delay_.deadline || *t_ack_delay_.deadline > now_) {
    // Not rearmed by later packets, so a steady trickle of data can't push the ACK back beyond 10
    // ms from the first.
    if (u > 0) utp_arm_timer(t_ack_delay_, 10ms, false, "delayed ACK");
    return std::nullopt;
  }
  // True when the newest consumed packet was already acknowledged, for instance with both numbers
  // at 100.
  if (utp_seq_cmp(last_consumed_remote_seq_nr_, last_sent_ack_nr_) < 1) {
    utp_disarm_timer(t_ack_delay_, "delayed ACK expired but nothing to send");
    return std::nullopt;
  }
  rt::log::trace(kStreamSendTarget, "delayed ack expired, sending ACK");
  if (!utp_send_ack_now(err)) return err;
  return std::nullopt;
}

// Answers the peer's SYN with an ACK packet and repeats it every 200 ms until the state moves on.
// The first send sets the count to 1, so a limit of 5 allows five packets in all, and the next
// expiry ends in an error.
VirtualSocket::Err VirtualSocket::utp_syn_ack_step() {
  UtpError err;
  if (std::holds_alternative<SynReceived>(state_)) {
    auto sent = utp_send_ack_now(err);
    if (!sent) return err;
    // On a full socket the state stays SynReceived, so the next pass makes the first attempt
    // again.
    if (*sent) {
      set_state(SynAckSent{1});
      utp_arm_timer(t_syn_ack_, 200ms, true, "retransmitted SYN-ACK");
    }
    return std::nullopt;
  }
  if (auto* s = std::get_if<SynAckSent>(&state_)) {
    if (!t_syn_ack_.deadline || *t_syn_ack_.deadline > now_) return std::nullopt;
    if (s->count == opts_.max_retransmissions) return UtpError(UtpError::Kind::MaxSynAckRetransmissionsReached);
    auto sent = utp_send_ack_now(err);
    if (!sent) return err;
    if (*sent) {
      std::get<SynAckSent>(state_).count += 1;
      utp_arm_timer(t_syn_ack_, 200ms, true, "retransmitted SYN-ACK");
    }
    return std::nullopt;
  }
  utp_disarm_timer(t_syn_ack_, "past SYN-ACK");
  return std::nullopt;
}

// Sends our FIN if the state has one and its turn has come. The optional flag tells the caller
// whether a packet really left, which a return without error doesn't show.
VirtualSocket::Err VirtualSocket::utp_fin_step(bool* sent_out) {
  if (sent_out) *sent_out = false;
  if (socket_full_) return std::nullopt;
  std::uint16_t our_fin;
  if (auto* f = std::get_if<FinWait1>(&state_)) {
    our_fin = f->our_fin;
  } else if (auto* l = std::get_if<LastAck>(&state_)) {
    our_fin = l->our_fin;
  } else {
    return std::nullopt;
  }
  // A FIN already sent equals last_sent_seq_nr_ and is not repeated here. To resend it, callers
  // first set last_sent_seq_nr_ back by one.
  if (utp_seq_cmp(our_fin, last_sent_seq_nr_) != 1) return std::nullopt;
  UtpHeader h = utp_ack_header();
  h.htype = UtpPacketType::ST_FIN;
  h.seq_nr = our_fin;
  UtpError err;
  auto sent = utp_send_control(h, err);
  if (!sent) return err;
  if (*sent) {
    utp_arm_timer(t_retransmit_, rtte_.rto(), false, "rfc6298 5.1");
    last_sent_seq_nr_ = our_fin;
    if (sent_out) *sent_out = true;
  }
  return std::nullopt;
}

// Applies the summed result of the received ACKs to timers, send buffer and recovery. An ACK that
// neither removes nor newly marks a segment leaves the timers alone.
VirtualSocket::Err VirtualSocket::batch_ack_effects(const AckResult& sums) {
  if (sums.removed_segments > 0 || sums.newly_sacked_segments > 0) {
    // Ends the hold that utp_retransmit_on_rto places on sending after a timeout.
    rto_retransmissions_ = 0;
    // A closing stream keeps both timers even without segments, because its FIN may still be
    // unanswered.
    if (!user_tx_segments_.empty() || is_closing_state()) {
      utp_arm_timer(t_retransmit_, rtte_.rto(), true, "rfc6298 5.3");
      utp_arm_timer(t_inactivity_, opts_.remote_inactivity_timeout, true, "remote advanced");
    } else {
      utp_disarm_timer(t_retransmit_, "rfc6298 5.2");
      utp_disarm_timer(t_inactivity_, "TX is empty");
    }
    if (sums.removed_bytes > 0) {
      // The ring must shrink by just the acknowledged bytes, since send_segment finds a segment in
      // it by its offset less the acknowledged total.
      if (auto e = utp_user_tx_consume(*user_tx_, sums.removed_bytes)) return e;
      Waker writer;
      {
        std::lock_guard lock(user_tx_->mu);
        writer = std::move(user_tx_->writer_waker);
        user_tx_->writer_waker = nullptr;
      }
      // The writer may be waiting for the space just freed. It is woken with the mutex released,
      // so it can lock the buffer right away.
      wake(writer);
      if (trace_on()) rt::log::trace(kStreamSendTarget, "removed ACKed tx messages result.on_ack_result={}", sums.to_string());
    }
  }
  if (auto* rec = recovery_.recovering()) {
    rec->pipe_estimate =
        user_tx_segments_.calc_pipe(rec->high_rxt, last_sent_seq_nr_, rtte_.current_rtt(), now_);
  }
  return std::nullopt;
}

// ---- retransmission ----

VirtualSocket::Err VirtualSocket::utp_retransmit_on_rto() {
  // Works in a fixed order: an expired timer first, then the resends of loss recovery, then new
  // segments. Each stage can end the pass, so new data doesn't overtake a repair that still has to
  // go out.
  if (socket_full_) return std::nullopt;
  const UtpHeader t = utp_ack_header();
  UtpError err;
  std::error_code io;
  if (t_retransmit_.deadline && *t_retransmit_.deadline <= now_) {
    rt::log::trace(kStreamSendTarget, "retransmit timer expired");
    std::optional<std::size_t> idx;
    // The oldest segment the peer hasn't reported is the one that holds up its stream; sacked ones
    // are passed over as already received.
    for (std::size_t i = 0; i < user_tx_segments_.size(); ++i) {
      if (!user_tx_segments_.at(i).is_sacked) {
        idx = i;
        break;
      }
    }
    if (idx) {
      auto sent = send_segment(*idx, t, err, io);
      if (!sent) return err;
      // The deadline is left expired, so the next pass comes here again and retries.
      if (*sent == SegmentSend::Full) return std::nullopt;
      if (*sent == SegmentSend::IoError) return UtpError::with_io(UtpError::Kind::Send, io);
      const TxSegment& s = user_tx_segments_.at(*idx);
      const std::uint16_t seq = user_tx_segments_.seq_of(*idx);
      if (trace_on())
        rt::log::trace(kStreamSendTarget, "RTO expired: sent ST_DATA header.seq_nr={} header.ack_nr={} payload_size={}", seq,
                       t.ack_nr, s.payload_size);
      // A lost MTU probe says that the packet was too large, not that the path is congested, so
      // the window and the timeout aren't changed for it.
      if (!s.is_mtu_probe) {
        cc_->on_rto(now_);
        rtte_.utp_rto_backoff();
        on_rto_timeout(recovery_, last_sent_seq_nr_, now_);
      }
      // Set after the backoff, so that it runs with the lengthened timeout.
      utp_arm_timer(t_retransmit_, rtte_.rto(), true, "rfc6298 5.6");
      // Steps back so that sending resumes right behind this segment: with 110 sent last and 105
      // resent, later sends continue at 106. The recovery state above was given the old value, so
      // this must come after it.
      last_sent_seq_nr_ = seq;
      ++rto_retransmissions_;
    } else {
      std::optional<std::uint16_t> our_fin;
      if (auto* f = std::get_if<FinWait1>(&state_)) our_fin = f->our_fin;
      if (auto* l = std::get_if<LastAck>(&state_)) our_fin = l->our_fin;
      // No data is left to resend, but the FIN itself may have been lost. The step back by one
      // makes utp_fin_step treat it as unsent.
      if (our_fin && last_sent_seq_nr_ == *our_fin) {
        rt::log::trace(kStreamSendTarget, "RTO: rewinding self.last_sent_seq_nr to retransmit FIN");
        --last_sent_seq_nr_;
        bool sent = false;
        if (auto e = utp_fin_step(&sent)) return e;
        if (sent) {
          cc_->on_rto(now_);
          rtte_.utp_rto_backoff();
          on_rto_timeout(recovery_, last_sent_seq_nr_, now_);
          utp_arm_timer(t_retransmit_, rtte_.rto(), true, "rfc6298 5.6");
        }
      } else {
        rt::log::trace(kStreamSendTarget, "retransmit timer expired, but nothing to send");
        utp_disarm_timer(t_retransmit_, "RTO expired, but nothing to send");
      }
    }
  }
  // After a timeout one resent segment is out as a test of the path. Nothing more follows until
  // batch_ack_effects sees progress and sets the count to 0.
  if (rto_retransmissions_ > 0) {
    if (trace_on())
      rt::log::trace(kStreamSendTarget, "not sending anything while in RTO processing rto_retransmissions={}",
                     rto_retransmissions_);
    return std::nullopt;
  }
  if (user_tx_segments_.empty() || socket_full_) return std::nullopt;
  if (recovery_.recovering()) {
    bool fin_next = false;
    if (auto e = recovery_retransmit(t, fin_next)) return e;
    // With the FIN due next, new segments have no place before it; with a full socket they would
    // fail anyway.
    if (fin_next || socket_full_ || repoll_) return std::nullopt;
  }
  return send_new_segments(t);
}

// Data waits, none of ours is in flight and the peer's window is too small for the next segment:
// only the peer's window update can restart the stream, and it is sent once.
bool VirtualSocket::waiting_for_window() const {
  if (!std::holds_alternative<Established>(state_) && !std::holds_alternative<FinWait1>(state_)) return false;
  // A running retransmission timer will bring the stream back by itself, so no probe is needed
  // then.
  if (socket_full_ || t_retransmit_.deadline || rto_retransmissions_ > 0) return false;
  if (user_tx_segments_.utp_tx_segments_unsacked_bytes_upto(last_sent_seq_nr_) > 0) return false;
  // Looks at the next segment already cut, or else at the size the next one would have. With a
  // window of 500, a waiting segment of 1400 counts as blocked, while 300 loose bytes don't.
  const std::size_t i = user_tx_segments_.index_from(static_cast<std::uint16_t>(last_sent_seq_nr_ + 1));
  std::uint64_t next = 0;
  if (i < user_tx_segments_.size())
    next = user_tx_segments_.at(i).payload_size;
  else if (unsegmented_bytes_ > 0)
    next = std::min<std::uint64_t>(unsegmented_bytes_, mss_);
  return next > 0 && last_remote_window_ < next;
}

// While the stream waits for the peer's window, it probes now and then with a copy of a packet the
// peer already has; the peer answers a duplicate at once, with its current window. A lost window
// update thus delays the stream instead of stalling it for good.
VirtualSocket::Err VirtualSocket::utp_zero_window_step() {
  if (!waiting_for_window()) {
    utp_disarm_timer(t_zero_window_, "window open or nothing to send");
    // Zero marks "not waiting", so the next wait starts again with a short interval.
    zero_window_interval_ = Duration{};
    return std::nullopt;
  }
  // The first wait lasts at least one second. After each probe it doubles, so from 1 s it goes 2,
  // 4, 8, 16, 32 and then stays at 60.
  if (zero_window_interval_ == Duration{}) zero_window_interval_ = std::max<Duration>(rtte_.rto(), 1s);
  if (!t_zero_window_.deadline) {
    utp_arm_timer(t_zero_window_, zero_window_interval_, true, "remote window closed");
    return std::nullopt;
  }
  if (*t_zero_window_.deadline > now_) return std::nullopt;
  UtpHeader h = utp_ack_header();
  h.htype = UtpPacketType::ST_DATA;
  // Reuses the last number sent, so the peer takes the packet for a duplicate and the sequence
  // doesn't advance.
  h.seq_nr = last_sent_seq_nr_;
  // The payload can't be empty, as a data packet without bytes is an error to a receiver like
  // Assembler. The value of the byte is of no interest, since a duplicate isn't delivered.
  static constexpr std::uint8_t kFiller[1] = {0};
  UtpError err;
  auto sent = utp_send_control(h, err, kFiller);
  if (!sent) return err;
  // The timer stays expired and the interval isn't doubled, so the next pass tries the same probe
  // again.
  if (!*sent) return std::nullopt;
  rt::log::trace(kStreamSendTarget, "probed closed remote window remote_window={} seq_nr={}", last_remote_window_, h.seq_nr);
  zero_window_interval_ = std::min<Duration>(2 * zero_window_interval_, 60s);
  utp_arm_timer(t_zero_window_, zero_window_interval_, true, "remote window closed");
  return std::nullopt;
}

// Resends lost segments, oldest first, while the recovery window exceeds the estimate of bytes in
// flight. Call it only while recovery_.recovering() is not null. It sets fin_next when the FIN is
// the next thing to send.
VirtualSocket::Err VirtualSocket::recovery_retransmit(const UtpHeader& t, bool& fin_next) {
  Recovering& rec = *recovery_.recovering();
  const std::uint64_t pipe = rec.pipe_estimate.pipe;
  std::uint64_t remaining = rec.cwnd > pipe ? rec.cwnd - pipe : 0;
  std::uint64_t sent = 0;
  std::uint64_t visited = 0;
  UtpError err;
  std::error_code io;
  for (std::size_t i = 0; i < user_tx_segments_.size(); ++i) {
    TxSegment& s = user_tx_segments_.at(i);
    if (s.is_sacked) continue;
    // Bounds the walk by what the last selective ACK could cover: with last_sack_bits() at 3, at
    // most four unsacked segments are looked at.
    if (visited++ > user_tx_segments_.last_sack_bits()) break;
    const std::uint16_t seq = user_tx_segments_.seq_of(i);
    // high_rxt is the highest number resent in this recovery, so a segment isn't sent twice by
    // repeated passes.
    if (utp_seq_cmp(seq, rec.high_rxt) <= 0) continue;
    // Past the recovery point lie segments that don't belong to this loss episode.
    if (utp_seq_cmp(seq, rec.recovery_point) > 0) break;
    // The first resend goes out whatever the window says, since recovery couldn't begin otherwise.
    // Later ones need more than one mss of room.
    if (!(remaining > mss_ || rec.total_retransmitted_segments == 0)) break;
    if (rec.total_retransmitted_segments != 0) {
      // Applies from the second resend on; the first segment needs neither the lost mark nor later
      // sacks.
      if (!s.is_lost) {
        rt::log::trace(kStreamSendTarget, "skipping segment that is not lost");
        continue;
      }
      if (!s.has_sacks_after) {
        rt::log::trace(kStreamSendTarget, "stopping iteration. has no sacks after it seq_nr={}", seq);
        break;
      }
    }
    // Copied before the send, so the log shows the flags as they stood when the segment was
    // chosen.
    const bool was_lost = s.is_lost;
    const bool was_expired = s.is_expired;
    auto r = send_segment(i, t, err, io);
    if (!r) return err;
    if (*r == SegmentSend::Full) return std::nullopt;
    if (*r == SegmentSend::IoError) return UtpError::with_io(UtpError::Kind::Send, io);
    const std::uint64_t size = user_tx_segments_.at(i).payload_size;
    rec.high_rxt = seq;
    rec.total_retransmitted_segments += 1;
    // Resent bytes are in flight again, so estimate and room move in opposite directions: a cwnd
    // of 10000 and a pipe of 6000 leave 4000, and after 1400 bytes 2600 with a pipe of 7400.
    rec.pipe_estimate.pipe += size;
    remaining = remaining > size ? remaining - size : 0;
    ++sent;
    if (trace_on())
      rt::log::trace(kStreamSendTarget,
                     "RECOVERY: sent ST_DATA header.seq_nr={} header.ack_nr={} payload_size={} pipe={} cwnd={} "
                     "is_lost={} is_expired={}",
                     seq, t.ack_nr, size, rec.pipe_estimate.pipe, rec.cwnd, was_lost, was_expired);
  }
  if (trace_on())
    rt::log::trace(kStreamSendTarget, "recovery sending sent={} pipe={} remaining_cwnd={}", sent, rec.pipe_estimate.pipe,
                   remaining);
  // With no room for a full segment, sending can go on once the estimate drops. A wakeup is set
  // for the moment the estimate itself names, or else, after a send, for the expiry time of a
  // segment.
  if (remaining < mss_) {
    if (rec.pipe_estimate.recalc_timer) {
      t_recovery_pipe_.deadline = rec.pipe_estimate.recalc_timer;
    } else if (sent > 0) {
      utp_arm_timer(t_recovery_pipe_, utp_segment_expiry(rtte_.current_rtt()), true, "cwnd < mss && sent > 0");
    }
  }
  std::optional<std::uint16_t> our_fin;
  if (auto* f = std::get_if<FinWait1>(&state_)) our_fin = f->our_fin;
  if (auto* l = std::get_if<LastAck>(&state_)) our_fin = l->our_fin;
  // Everything before the FIN went out again: nothing new lies beyond it, and the FIN step of
  // this pass resends the FIN.
  if (our_fin && rec.high_rxt == static_cast<std::uint16_t>(*our_fin - 1)) {
    // Puts the FIN directly after the last number sent, which is what utp_fin_step looks for.
    // Raising high_rxt to the FIN keeps the next pass from entering this branch again.
    last_sent_seq_nr_ = static_cast<std::uint16_t>(*our_fin - 1);
    rec.high_rxt = *our_fin;
    rec.total_retransmitted_segments += 1;
    fin_next = true;
  }
  return std::nullopt;
}

// ---- segmentation and transmission ----

std::uint16_t VirtualSocket::utp_mtu_probe_size(std::uint64_t wanted) {
  // Chooses the size of the next segment, now and then a larger one to test the path. Without
  // enough data to exceed mss_ no probe is possible, and the countdown isn't spent.
  if (wanted <= mss_) return mss_;
  if (probe_.countdown > 0) {
    --probe_.countdown;
    return mss_;
  }
  // Restarts the pause, so that this many oversized requests get the plain size before the next
  // probe.
  probe_.countdown = probe_.interval;
  // The first guess is the largest size. Once a probe has failed, the search turns to midpoints.
  if (max_mss_ > mss_ && !probe_.probe_failed) return max_mss_;
  // The extra 1 makes the result larger than mss_ even when the gap is 1. With 1000 and 1400 the
  // probe is 1201; when both limits are equal, the min below returns mss_ and probing is over.
  const auto mid = static_cast<std::uint16_t>(mss_ + (max_mss_ - mss_) / 2 + 1);
  return std::min(max_mss_, mid);
}

// Cuts the written bytes that have no segment yet into segments and queues them without sending.
// On the way it may enlarge the send buffer, and it takes back an MTU probe that got no answer.
VirtualSocket::Err VirtualSocket::split_tx_queue_into_segments() {
  std::uint64_t held;
  std::uint64_t cap;
  std::uint64_t limit;
  {
    std::lock_guard lock(user_tx_->mu);
    held = user_tx_->ring.size();
    // Every write, close or shutdown of the writer wakes this stream.
    user_tx_->stream_waker = self_waker_;
    if (held == 0) {
      unsegmented_bytes_ = 0;
      return std::nullopt;
    }
    cap = user_tx_->ring.capacity();
    // The buffer needn't be larger than the peer's window, twice the congestion window or the
    // configured maximum, whichever is smallest.
    limit = std::min<std::uint64_t>(last_remote_window_, 2 * cc_->window());
    limit = std::min<std::uint64_t>(limit, opts_.vsock_tx_bufsize_max);
  }
  // Grows once more than 65 percent is used: 700 bytes of 1000 qualify, 650 don't.
  if (static_cast<double>(held) / static_cast<double>(cap) > 0.65 && cap < limit) {
    if (auto grown = utp_grow_user_tx(*user_tx_, opts_.vsock_tx_bufsize_max)) {
      rt::log::debug(kStreamSendTarget, "grew send buffer new_cap={} tx_len={} grow_limit={}", *grown, held, limit);
      Waker writer;
      {
        std::lock_guard lock(user_tx_->mu);
        writer = std::move(user_tx_->writer_waker);
        user_tx_->writer_waker = nullptr;
      }
      // A writer blocked on a full buffer can go on with the added space.
      wake(writer);
    }
  }
  if (std::holds_alternative<LastAck>(state_) || std::holds_alternative<Closed>(state_)) {
    rt::log::trace(kStreamSendTarget, "there is still unsent data, but the remote closed, so not segmenting further "
                   "self.state={}", fmt_state_debug(state_));
    return std::nullopt;
  }
  const bool expired = t_retransmit_.deadline && *t_retransmit_.deadline <= now_;
  // An expired retransmission timer is needed for the probe to be given up; until then it may be
  // reported as Kept.
  auto probe = user_tx_segments_.utp_tx_segments_pop_expired_probe(expired, opts_.mtu_probe_max_retransmissions);
  bool probe_outstanding = false;
  using PK = UserTxSegments::ExpiredProbe::Kind;
  if (probe.kind == PK::Popped) {
    rt::log::debug(kStreamSendTarget, "MTU probe expired payload_size={} self.last_sent_seq_nr={} rewind_to={}",
                   probe.probe_size, last_sent_seq_nr_, probe.new_last_seq);
    // Keeps utp_retransmit_on_rto from treating this expiry as congestion.
    utp_disarm_timer(t_retransmit_, "MTU probe is not real RTO");
    rto_retransmissions_ = 0;
    // The probe's bytes will be cut again under the same number, so sending has to step back
    // behind it.
    if (utp_seq_cmp(last_sent_seq_nr_, probe.new_last_seq) > 0) last_sent_seq_nr_ = probe.new_last_seq;
    probe_.probe_failed = true;
    const std::uint64_t p1 = probe.probe_size > 0 ? probe.probe_size - 1 : 0;
    // The failed size is ruled out: after a probe of 1400 the upper limit becomes 1399. It doesn't
    // fall below mss_, which keeps the subtraction in utp_mtu_probe_size from going negative.
    max_mss_ = static_cast<std::uint16_t>(std::max<std::uint64_t>(std::min<std::uint64_t>(p1, max_mss_), mss_));
  } else if (probe.kind == PK::Kept) {
    rt::log::trace(kStreamSendTarget, "MTU probe hasnt expired yet; continuing normal non-probe segmentation");
    probe_outstanding = true;
  }
  const std::uint64_t in_queue = user_tx_segments_.bytes_in_queue();
  // The ring holds the segmented bytes as well as the loose ones, so it can't hold fewer than the
  // segments claim. The test also protects the unsigned subtraction below: 5000 held and 3000
  // segmented leave 2000.
  if (held < in_queue) return UtpError(UtpError::Kind::BugInBufferComputations, held, in_queue);
  std::uint64_t unsegmented = held - in_queue;
  std::uint64_t window = last_remote_window_;
  if (trace_on())
    rt::log::trace(kStreamSendTarget,
                   "remote_window_remaining={} congestion_controller_window={} remaining={} self.last_remote_window={}",
                   window, cc_->window(), unsegmented, last_remote_window_);
  while (window > 0 && unsegmented > 0) {
    // One probe at a time: while one is unanswered, further segments keep the plain size.
    const std::uint64_t size = probe_outstanding ? mss_ : utp_mtu_probe_size(unsegmented);
    const std::uint64_t max_payload = std::min(size, window);
    const std::uint64_t n = std::min(max_payload, unsegmented);
    // Holds back a short tail while earlier segments are still queued, so that more data can join
    // it: 300 bytes wait if 1400 would fit. With an empty queue they go out at once.
    if (!user_tx_segments_.empty() && unsegmented < max_payload && opts_.nagle) {
      rt::log::trace(kStreamSendTarget, "nagle: buffering more data max_payload_size={}", max_payload);
      break;
    }
    // A segment above mss_ is marked as a probe, which changes how its loss is handled later.
    user_tx_segments_.utp_tx_segments_push(n, n > mss_);
    unsegmented -= n;
    window -= n;
    if (trace_on()) rt::log::trace(kStreamSendTarget, "segmented bytes={}", n);
    if (n > mss_) {
      rt::log::trace(kStreamSendTarget, "MTU probing, not segmenting more data payload_size={}", n);
      break;
    }
  }
  if (trace_on())
    rt::log::trace(kStreamSendTarget,
                   "split_tx_queue_into_segments finished remaining={} remote_window_remaining={} "
                   "user_tx_segments_segments={} user_tx_segments_bytes={} segment_sizes=min_ss={}:max_ss={}",
                   unsegmented, window, user_tx_segments_.size(), user_tx_segments_.bytes_in_queue(), mss_, max_mss_);
  // Kept for waiting_for_window, which has to know of data that the closed window left without a
  // segment.
  unsegmented_bytes_ = unsegmented;
  return std::nullopt;
}

// Sends one queued segment, new or old. A full socket and an I/O error come back as values and not
// through err, because send_new_segments treats one I/O error, an oversized probe, as something to
// recover from.
rt::Result<VirtualSocket::SegmentSend> VirtualSocket::send_segment(std::size_t index, const UtpHeader& t,
                                                                   UtpError& err, std::error_code& io) {
  TxSegment& s = user_tx_segments_.at(index);
  // Checked before sending, so a segment that has used up its retransmissions ends the stream with
  // an error.
  if (s.send_state == TxSegment::SendState::Retransmitted && s.retransmissions >= opts_.max_retransmissions) {
    err = UtpError(UtpError::Kind::MaxRetransmissionsReached);
    return err.to_error();
  }
  const std::uint16_t k = user_tx_segments_.seq_of(index);
  UtpHeader h = t;
  h.htype = UtpPacketType::ST_DATA;
  h.seq_nr = k;
  // Without extensions the header fits the 20 bytes allowed below, so the packet size depends on
  // the payload alone.
  h.extensions = {};
  // Many segments can go out in one pass, so each takes the clock anew instead of using the time
  // in the template.
  const Instant fresh = link_->now();
  h.timestamp_microseconds = timestamp_us(fresh);
  h.timestamp_difference_microseconds = h.timestamp_microseconds - last_remote_timestamp_;
  auto len = utp_serialize_header(h, std::span(out_buf_.data(), 20));
  if (!len) {
    err = UtpError(UtpError::Kind::SerializeTooSmallBuffer);
    return err.to_error();
  }
  StreamLink::SendOutcome res;
  {
    // The parts point straight into the ring, so the lock is held until the send returns;
    // otherwise the writer could change or move those bytes.
    std::lock_guard lock(user_tx_->mu);
    auto slices = user_tx_->ring.slices();
    // Offsets count on from the stream's beginning while the ring starts at the first
    // unacknowledged byte: offset 5000 with 3600 acknowledged is position 1400. The range may wrap
    // around the ring's end, hence a second part.
    auto range = utp_user_tx_range(slices, s.offset - user_tx_segments_.acked_bytes(), s.payload_size, &err);
    if (!range) return err.to_error();
    const std::span<const std::uint8_t> parts[3] = {std::span<const std::uint8_t>(out_buf_.data(), *len),
                                                    range->first, range->second};
    const std::size_t nparts = range->second.empty() ? 2 : 3;
    res = link_->send(remote_, std::span(parts, nparts), *len + s.payload_size, false);
  }
  if (res.kind == StreamLink::SendOutcome::Kind::SocketFull) {
    socket_full_ = true;
    return SegmentSend::Full;
  }
  if (res.kind == StreamLink::SendOutcome::Kind::Error) {
    io = res.error;
    return SegmentSend::IoError;
  }
  s.mark_sent(fresh);
  after_send_bookkeeping(h);
  // A segment sent for the first time moves both numbers on. Resending an older one leaves them as
  // they are.
  if (utp_seq_cmp(k, last_sent_seq_nr_) > 0) {
    last_sent_seq_nr_ = k;
    next_seq_nr_ = static_cast<std::uint16_t>(k + 1);
  }
  // Not rearmed, so the timer keeps running for the earliest unanswered segment and isn't pushed
  // back by each new one.
  utp_arm_timer(t_retransmit_, rtte_.rto(), false, "rfc6298 5.1");
  utp_arm_timer(t_inactivity_, opts_.remote_inactivity_timeout, false, "expecting reply on ST_DATA");
  return SegmentSend::Sent;
}

// Sends queued segments behind the last one sent, as long as both the peer's window and the
// congestion window allow.
VirtualSocket::Err VirtualSocket::send_new_segments(const UtpHeader& t) {
  std::uint64_t allowance;
  const std::uint64_t remote = last_remote_window_;
  if (auto* rec = recovery_.recovering()) {
    const std::uint64_t a = std::min(remote, rec->cwnd);
    allowance = a > rec->pipe_estimate.pipe ? a - rec->pipe_estimate.pipe : 0;
  } else {
    const std::uint64_t a = std::min(remote, cc_->window());
    // Outside recovery, what is unacknowledged and unsacked counts as in flight. With a remote
    // window of 20000, a congestion window of 14000 and 9800 in flight, 4200 are left, enough for
    // three segments of 1400.
    const std::uint64_t in_flight = user_tx_segments_.utp_tx_segments_unsacked_bytes_upto(last_sent_seq_nr_);
    allowance = a > in_flight ? a - in_flight : 0;
  }
  const auto probe = user_tx_segments_.utp_tx_segments_probe_seq();
  std::size_t sent = 0;
  UtpError err;
  std::error_code io;
  // The cast wraps the number after 65535 to 0, as the sequence numbers do.
  for (std::size_t i = user_tx_segments_.index_from(static_cast<std::uint16_t>(last_sent_seq_nr_ + 1));
       i < user_tx_segments_.size(); ++i) {
    const std::uint16_t k = user_tx_segments_.seq_of(i);
    // Nothing goes out behind an outstanding probe, so if it is taken back, the numbers after it
    // are still unused.
    if (probe && utp_seq_cmp(k, *probe) > 0) break;
    const std::uint64_t size = user_tx_segments_.at(i).payload_size;
    // Segments aren't split to fit; one that is too large waits until the allowance grows.
    if (allowance < size) {
      static RateLimit limit;
      if (trace_on()) {
        if (auto skipped = limit.check(100))
          rt::log::trace(kStreamSendTarget, "remote recv window exhausted skipped_logs={}", *skipped);
      }
      break;
    }
    auto r = send_segment(i, t, err, io);
    if (!r) return err;
    if (*r == SegmentSend::Full) break;
    if (*r == SegmentSend::IoError) {
      // A message that is too long is expected from a probe and just means that the size doesn't
      // fit. Other I/O errors end the stream.
      if (!is_emsgsize(io)) return UtpError::with_io(UtpError::Kind::Send, io);
      rt::log::debug(kStreamSendTarget, "got message too long (EMSGSIZE): {} seq_nr={} payload_size={}", io.message(), k, size);
      // If the oversized segment isn't a probe, cutting it smaller isn't possible here, so this is
      // reported as a bug.
      if (!user_tx_segments_.utp_tx_segments_pop_probe(k)) return UtpError(UtpError::Kind::BugEmsgSizeNoProbe);
      rt::log::debug(kStreamSendTarget, "popped too large MTU probe, will retry");
      probe_.probe_failed = true;
      const std::uint64_t s1 = size > 0 ? size - 1 : 0;
      max_mss_ = static_cast<std::uint16_t>(std::max<std::uint64_t>(std::min<std::uint64_t>(s1, max_mss_), mss_));
      // Allows the next probe at once, at the midpoint below the lowered limit.
      probe_.countdown = 0;
      // The bytes of the removed probe are without a segment again, so the stream needs another
      // pass to cut and send them.
      repoll_ = true;
      return std::nullopt;
    }
    if (trace_on())
      rt::log::trace(kStreamSendTarget, "sent ST_DATA header.seq_nr={} header.ack_nr={} payload_size={} remaining_cwnd={}", k,
                     t.ack_nr, size, allowance - size);
    allowance -= size;
    ++sent;
    // Ends the pass at the probe, as the test at the loop's top would for the segment after it.
    if (user_tx_segments_.at(i).is_mtu_probe) break;
  }
  if (trace_on()) {
    if (sent == 0)
      rt::log::trace(kStreamSendTarget, "did not send anything remaining_cwnd={}", allowance);
    else if (recovery_.recovering())
      rt::log::trace(kStreamSendTarget, "sent in recovery sent_count={} remaining_cwnd={}", sent, allowance);
    else
      rt::log::trace(kStreamSendTarget, "remaining recv_wnd after sending remaining_cwnd={}", allowance);
  }
  return std::nullopt;
}

}  // namespace libpeerweave::utp
