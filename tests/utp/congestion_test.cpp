// The arithmetic behind a stream's sending: the CUBIC window, the RTT estimator, the transmit
// queue's acknowledgement handling and pipe estimate, and the loss-recovery state machine, each
// against the numbers it must give.
#include <gtest/gtest.h>

#include <cmath>

#include "libpeerweave-utp/congestion.hpp"
#include "libpeerweave-utp/recovery.hpp"
#include "libpeerweave-utp/rtte.hpp"
#include "libpeerweave-utp/stream_tx_segments.hpp"
#include "support/log_capture.hpp"

namespace libpeerweave::utp {
namespace {

const Instant kT0 = Instant{} + std::chrono::hours(1);

TEST(UtpCongestion, CubicWindows) {
  Cubic c(kT0, 1000);
  RttEstimator rtt;
  EXPECT_EQ(c.window(), 0u);  // capped at the peer's window, which nobody has told yet
  c.set_remote_window(1'000'000);
  EXPECT_EQ(c.window(), 20'000u);
  c.on_ack(kT0, 0, rtt);
  EXPECT_DOUBLE_EQ(c.cwnd, 20.0);
  c.on_ack(kT0, 1500, rtt);  // slow start
  EXPECT_DOUBLE_EQ(c.cwnd, 21.5);

  Cubic d(kT0, 1000);
  d.set_remote_window(1'000'000);
  d.on_enter_recovery(kT0);
  EXPECT_DOUBLE_EQ(d.cwnd, 14.0);
  EXPECT_DOUBLE_EQ(d.ssthresh, 14.0);
  EXPECT_DOUBLE_EQ(d.w_max, 20.0);
  EXPECT_NEAR(d.k, std::cbrt(15.0), 1e-12);
  d.on_enter_recovery(kT0);  // below the previous maximum: fast convergence
  EXPECT_NEAR(d.w_max, 11.9, 1e-12);

  Cubic e(kT0, 1000);
  e.set_remote_window(1'000'000);
  e.cwnd = 2.0;
  e.on_rto(kT0);
  EXPECT_DOUBLE_EQ(e.ssthresh, 2.0);
  EXPECT_DOUBLE_EQ(e.cwnd, 1.0);
  EXPECT_EQ(e.window(), 2000u);  // never below two segments
  e.on_recovered(3000, 3000);
  EXPECT_DOUBLE_EQ(e.cwnd, 3.0);
  EXPECT_DOUBLE_EQ(e.ssthresh, 3.0);
  e.set_remote_window(5000);
  e.cwnd = 20.0;
  EXPECT_EQ(e.window(), 5000u);

  Cubic fresh(kT0, 1000);
  fresh.set_mss(1400);  // a larger segment in slow start keeps at least 28 of them
  EXPECT_DOUBLE_EQ(fresh.cwnd, 28.0);
  Cubic after_loss(kT0, 1000);
  after_loss.ssthresh = 10.0;
  after_loss.set_mss(1400);
  EXPECT_NEAR(after_loss.cwnd, 20.0 * 1000 / 1400, 1e-12);
}

TEST(UtpCongestion, RetransmissionTimeout) {
  struct Case {
    Duration first_sample, srtt, rttvar, rto;
  };
  const Case cases[] = {
      {100ms, 100ms, 50ms, 300ms},
      {20ms, 20ms, 10ms, 200ms},  // 60 ms raised to the floor
      {40s, 40s, 20s, 60s},       // 120 s lowered to the cap
      {2ms, 2ms, 1ms, 200ms},     // the 10 ms granularity term wins over 4 ms
  };
  for (const auto& c : cases) {
    RttEstimator r;
    EXPECT_EQ(r.rto(), 300ms);
    r.utp_rtt_update(c.first_sample);
    EXPECT_EQ(r.srtt(), c.srtt);
    EXPECT_EQ(r.rttvar(), c.rttvar);
    EXPECT_EQ(r.rto(), c.rto);
  }
  RttEstimator r;
  r.utp_rtt_update(100ms);
  r.utp_rtt_update(200ms);  // rttvar from the old srtt: (3 * 50 + 100) / 4; srtt (7 * 100 + 200) / 8
  EXPECT_EQ(r.rttvar(), Duration(62'500'000));
  EXPECT_EQ(r.srtt(), Duration(112'500'000));
  RttEstimator b;
  b.utp_rtt_update(20ms);
  b.utp_rto_backoff();
  EXPECT_EQ(b.rto(), 400ms);
  b.utp_rtt_update(40s);
  b.utp_rto_backoff();
  EXPECT_EQ(b.rto(), 60s);

  // The log form: each duration in the largest unit it reaches, decimals only where needed.
  EXPECT_EQ(RttEstimator().to_string(), "rtt:300ms,rto:300ms");
  EXPECT_EQ(r.to_string(), "rtt:112.5ms,rto:362.5ms");
  EXPECT_EQ(b.to_string(), "rtt:5.0175s,rto:60s");
}

// Queue 10..14 of 1000-byte segments, each sent once at kT0.
UserTxSegments sent_queue() {
  UserTxSegments q(10);
  for (int i = 0; i < 5; ++i) {
    q.utp_tx_segments_push(1000, false);
    q.at(static_cast<std::size_t>(i)).mark_sent(kT0);
  }
  return q;
}

UtpHeader ack(std::uint16_t ack_nr, std::initializer_list<unsigned> sack_bits = {}, bool with_sack = false) {
  UtpHeader h;
  h.htype = UtpPacketType::ST_STATE;
  h.ack_nr = ack_nr;
  h.wnd_size = 1 << 20;
  if (with_sack || sack_bits.size() > 0) {
    SelectiveAck s;
    for (unsigned b : sack_bits) s.set_bit(b);
    h.extensions.selective_ack = s;
  }
  return h;
}

TEST(UtpTxSegments, AcknowledgementsRemoveAndMark) {
  struct Case {
    std::uint16_t ack_nr;
    std::uint64_t removed;
  };
  for (const Case c : {Case{12, 3}, Case{9, 0}, Case{20, 5}}) {
    auto q = sent_queue();
    EXPECT_EQ(q.utp_tx_segments_on_ack(kT0 + 50ms, ack(c.ack_nr)).removed_segments, c.removed) << c.ack_nr;
  }

  auto q = sent_queue();
  q.utp_tx_segments_on_ack(kT0, ack(12));
  auto r = q.utp_tx_segments_on_ack(kT0, ack(12, {0}));  // bit 0 stands for 14
  EXPECT_EQ(r.newly_sacked_segments, 1u);
  EXPECT_TRUE(q.at(1).is_sacked);
  r = q.utp_tx_segments_on_ack(kT0, ack(12, {0}));
  EXPECT_EQ(r.newly_sacked_segments, 0u);
  r = q.utp_tx_segments_on_ack(kT0, ack(13));  // 13 cumulatively, and 14 with it
  EXPECT_EQ(r.removed_segments, 2u);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.acked_bytes(), 5000u);
  EXPECT_EQ(q.utp_tx_segments_unsacked_bytes_upto(9), 0u);

  // Only segments sent once give a sample, the smallest of the call.
  UserTxSegments s(0);
  for (int i = 0; i < 3; ++i) s.utp_tx_segments_push(1000, false);
  s.at(0).mark_sent(kT0);
  s.at(0).mark_sent(kT0 + 10ms);  // retransmitted
  s.at(1).mark_sent(kT0 + 20ms);
  s.at(2).mark_sent(kT0 + 50ms);
  r = s.utp_tx_segments_on_ack(kT0 + 100ms, ack(2));
  ASSERT_TRUE(r.rtt_sample);
  EXPECT_EQ(*r.rtt_sample, 50ms);

  EXPECT_EQ(utp_segment_expiry(60ms), 100ms);
  EXPECT_EQ(utp_segment_expiry(200ms), 300ms);
}

TEST(UtpTxSegments, PipeCountsWhatIsStillInFlight) {
  auto q = sent_queue();
  // No selective ACK, nothing expired: every sent segment below high_data, and again those at or
  // before high_rxt.
  auto pe = q.calc_pipe(10, 15, 100ms, kT0 + 10ms);
  EXPECT_EQ(pe.pipe, 6000u);
  ASSERT_TRUE(pe.recalc_timer);
  EXPECT_EQ(*pe.recalc_timer, kT0 + 150ms);

  // Three newer segments selectively acknowledged: the oldest is lost and not counted.
  auto l = sent_queue();
  l.utp_tx_segments_on_ack(kT0, ack(10, {0, 1, 2}));  // 12, 13, 14
  pe = l.calc_pipe(10, 15, 100ms, kT0 + 10ms);
  EXPECT_TRUE(l.at(0).is_lost);
  EXPECT_EQ(pe.pipe, 0u);
}

struct RecoveryCase {
  RecoveryRecord rec;
  UserTxSegments tx = sent_queue();
  Cubic cc{kT0, 1000};
  RecoveryCase() { cc.set_remote_window(1 << 20); }
  void on(const UtpHeader& h) { utp_recovery_on_ack(rec, h, tx, 14, cc, kT0 + 20ms, 80ms); }
  [[nodiscard]] bool recovering() const { return std::holds_alternative<Recovering>(rec.state); }
};

TEST(UtpRecovery, DuplicatesStartRecovery) {
  {  // A peer without selective ACKs: the first ACK is recorded, the third duplicate counts.
    RecoveryCase c;
    for (int i = 0; i < 3; ++i) c.on(ack(9));
    EXPECT_FALSE(c.recovering());
    UtpHeader data = ack(9);
    data.htype = UtpPacketType::ST_DATA;  // not a duplicate, and it resets the count
    c.on(data);
    for (int i = 0; i < 2; ++i) c.on(ack(9));
    EXPECT_FALSE(c.recovering());
    UtpHeader window = ack(9);
    window.wnd_size = 1000;  // a changed window is a new last ACK
    c.on(window);
    for (int i = 0; i < 3; ++i) c.on(window);
    EXPECT_TRUE(c.recovering());
  }
  {  // One selective ACK of three segments starts it at once.
    RecoveryCase c;
    c.on(ack(9, {0, 5, 9}));
    ASSERT_TRUE(c.recovering());
    const auto& r = std::get<Recovering>(c.rec.state);
    EXPECT_EQ(r.recovery_point, 14);
    EXPECT_EQ(r.high_rxt, 9);
    EXPECT_EQ(r.cwnd, 14'000u);
  }
  {  // Three of one bit each, none in between; an ACK without one resets the count.
    RecoveryCase c;
    c.on(ack(9, {0}));
    c.on(ack(9, {0}));
    c.on(ack(9));
    c.on(ack(9, {0}));
    c.on(ack(9, {0}));
    EXPECT_FALSE(c.recovering());
    c.on(ack(9, {0}));
    EXPECT_TRUE(c.recovering());
  }
  {  // Nothing in flight: nothing is a duplicate.
    RecoveryCase c;
    c.tx = UserTxSegments(10);
    for (int i = 0; i < 4; ++i) c.on(ack(9, {0, 1, 2}));
    EXPECT_FALSE(c.recovering());
  }
}

TEST(UtpRecovery, ExitsAndTimeouts) {
  test_support::LogCapture log(rt::log::Level::trace);
  RecoveryCase c;
  c.on(ack(9, {0, 1, 2}));
  ASSERT_TRUE(c.recovering());
  EXPECT_EQ(log.count("entered recovery rec.recovery_point=14 high_ack=9 high_data=14 ack_nr=9"), 1u) << log.text();
  EXPECT_TRUE(log.contains(" cwnd=14000 rtt=80000µs")) << log.text();
  std::get<Recovering>(c.rec.state).cwnd = 3000;
  c.on(ack(14));  // the recovery point: the window comes back as at least 4 segments
  EXPECT_FALSE(c.recovering());
  EXPECT_DOUBLE_EQ(c.cc.cwnd, 4.0);
  EXPECT_DOUBLE_EQ(c.cc.ssthresh, 4.0);
  EXPECT_TRUE(log.contains("rec.total_retransmitted_segments=0 rtt=80000µs")) << log.text();

  // A time-out during recovery ignores duplicates until the new point, across the wrap.
  RecoveryCase t;
  t.on(ack(9, {0, 1, 2}));
  on_rto_timeout(t.rec, 65530, kT0);
  EXPECT_TRUE(log.contains("recovery_point=65530 recovery_state=Recovering { recovery_point: 14, high_rxt: 9,"))
      << log.text();
  ASSERT_TRUE(std::holds_alternative<IgnoringUntilRecoveryPoint>(t.rec.state));
  t.on(ack(65529, {0, 1, 2}));
  EXPECT_TRUE(std::holds_alternative<IgnoringUntilRecoveryPoint>(t.rec.state));
  t.on(ack(3, {0, 1, 2}));  // 3 is 9 past 65530: reached, and not itself counted
  EXPECT_TRUE(std::holds_alternative<NotRecovering>(t.rec.state));
  on_rto_timeout(t.rec, 100, kT0);  // outside recovery nothing changes
  EXPECT_TRUE(std::holds_alternative<NotRecovering>(t.rec.state));
}

}  // namespace
}  // namespace libpeerweave::utp
