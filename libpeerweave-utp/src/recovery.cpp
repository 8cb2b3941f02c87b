/*
 * Decides from incoming ACKs when a uTP sender has lost data, and tracks the recovery that
 * follows. RecoveryRecord is in one of three states: NotRecovering counts duplicate ACKs, three of
 * them start Recovering, and a retransmission timeout during recovery leads to
 * IgnoringUntilRecoveryPoint. The latter two go back to NotRecovering once an ACK reaches the
 * recovery point. The congestion controller is told when recovery starts and ends.
 */
#include "libpeerweave-utp/recovery.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>

#include "rt/log.hpp"

namespace libpeerweave::utp {
namespace {
constexpr std::string_view kRecoveryTarget = "libpeerweave_utp::recovery";

// Durations in the form the estimator prints them.
std::chrono::microseconds us(Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d); }
}  // namespace

std::string fmt_recovery_state(const RecoveryState& s, Instant now) {
  if (auto* n = std::get_if<NotRecovering>(&s)) return fmt::format("NotRecovering {{ dup_acks: {} }}", n->dup_acks);
  if (auto* i = std::get_if<IgnoringUntilRecoveryPoint>(&s))
    return fmt::format("IgnoringUntilRecoveryPoint {{ recovery_point: {} }}", i->recovery_point);
  const auto& r = std::get<Recovering>(s);
  return fmt::format(
      "Recovering {{ recovery_point: {}, high_rxt: {}, total_retransmitted_segments: {}, pipe_estimate: {}, cwnd: {} "
      "}}",
      r.recovery_point, r.high_rxt, r.total_retransmitted_segments, fmt_pipe_estimate(r.pipe_estimate, now), r.cwnd);
}

void utp_recovery_on_ack(RecoveryRecord& rec, const UtpHeader& h, UserTxSegments& tx, std::uint16_t high_data,
                         CongestionController& cc, Instant now, Duration rtt) {
  const auto& sack = h.extensions.selective_ack;
  // Nothing here clears the flag: after one selective ack the record stays in sack mode, and the
  // comparison with last_ack is no longer used.
  if (sack) rec.sack_seen = true;
  if (auto* ig = std::get_if<IgnoringUntilRecoveryPoint>(&rec.state)) {
    // Compared with utp_seq_cmp and not with <, because 16-bit sequence numbers wrap. The ACK that
    // ends this state is not itself counted as a duplicate.
    if (utp_seq_cmp(h.ack_nr, ig->recovery_point) < 0) return;
    rt::log::trace(kRecoveryTarget, "exiting IgnoringUntilRecoveryPoint recovery_point={} header.ack_nr={}",
                   ig->recovery_point, h.ack_nr);
    rec.state = NotRecovering{};
    return;
  }
  if (auto* r = std::get_if<Recovering>(&rec.state)) {
    if (utp_seq_cmp(h.ack_nr, r->recovery_point) < 0) return;
    const std::uint64_t prev = cc.window();
    // The window after recovery is the one recovery ran with, but at least four segments: with an
    // mss of 1400, a cwnd of 4000 becomes 5600.
    const std::uint64_t w = std::max<std::uint64_t>(r->cwnd, 4 * cc.mss());
    cc.on_recovered(w, w);
    rt::log::trace(kRecoveryTarget,
                   "exited recovery rec.recovery_point={} header.ack_nr={} prev_cwnd={} congestion_controller={} "
                   "rec.total_retransmitted_segments={} rtt={}",
                   r->recovery_point, h.ack_nr, prev, cc.to_string(), r->total_retransmitted_segments, us(rtt));
    rec.state = NotRecovering{};
    return;
  }
  auto& nr = std::get<NotRecovering>(rec.state);
  if (tx.empty()) {
    nr.dup_acks = 0;
    return;
  }
  if (rec.sack_seen) {
    if (!sack) {
      nr.dup_acks = 0;
    } else {
      const unsigned n = sack->count_ones();
      // One or two packets past the gap may be mere reordering and count as a single duplicate.
      // Three or more meet the threshold at once.
      if (n <= 2) {
        nr.dup_acks = static_cast<std::uint8_t>(std::min(nr.dup_acks + 1, 255));
      } else {
        rt::log::trace(kRecoveryTarget, "too many segments past first ACKed prev_dup_acks={} segments_past_first={} "
                       "header.ack_nr={}", nr.dup_acks, n, h.ack_nr);
        nr.dup_acks = 3;
      }
    }
  } else {
    // Without sacks, a duplicate is an ST_STATE that repeats both the window and the ack_nr of the
    // last ACK. The first ACK only seeds last_ack, so the fourth identical one brings dup_acks to
    // 3. A changed window starts the count again.
    if (h.htype == UtpPacketType::ST_STATE && rec.last_ack && rec.last_ack->first == h.wnd_size &&
        rec.last_ack->second == h.ack_nr) {
      nr.dup_acks = static_cast<std::uint8_t>(std::min(nr.dup_acks + 1, 255));
      rt::log::trace(kRecoveryTarget, "counted duplicate ACK in non-sack mode header.ack_nr={} high_ack={} dup_acks={}",
                     h.ack_nr, rec.last_ack->second, nr.dup_acks);
    } else {
      rec.last_ack = std::make_pair(h.wnd_size, h.ack_nr);
      nr.dup_acks = 0;
      return;
    }
  }
  if (nr.dup_acks < 3) return;
  // tx is not empty here, so the last acknowledged number is the one before its first segment; a
  // first_seq_nr of 0 gives 65535.
  const auto high_ack = static_cast<std::uint16_t>(tx.first_seq_nr() - 1);
  // Must come before sshthresh() is read below, since that value becomes the cwnd of the whole
  // recovery.
  cc.on_enter_recovery(now);
  PipeEstimate pe = tx.calc_pipe(high_ack, high_data, rtt, now);
  const std::uint64_t c = cc.sshthresh();
  rt::log::trace(kRecoveryTarget,
                 "entered recovery rec.recovery_point={} high_ack={} high_data={} ack_nr={} pipe_estimate={} cwnd={} "
                 "rtt={}",
                 high_data, high_ack, high_data, h.ack_nr, fmt_pipe_estimate(pe, now), c, us(rtt));
  rec.state = Recovering{high_data, high_ack, 0, pe, c};
}

// A timeout matters here only while Recovering; p then becomes the point an ACK must reach before
// duplicates are counted again.
void on_rto_timeout(RecoveryRecord& rec, std::uint16_t p, Instant now) {
  if (std::holds_alternative<Recovering>(rec.state)) {
    rt::log::trace(kRecoveryTarget,
                   "on_rto_timeout: RTO during recovery. Ignoring duplicate acks until new recovery point. "
                   "recovery_point={} recovery_state={}",
                   p, fmt_recovery_state(rec.state, now));
    rec.state = IgnoringUntilRecoveryPoint{p};
  }
}

}  // namespace libpeerweave::utp
