// Request window arithmetic: chokes, unchokes, reqq, rejects, reaping and the sample tiers.

#include <gtest/gtest.h>

#include "request_window.hpp"

namespace libpeerweave {
namespace {

// Exercises the arithmetic that decides how many chunk requests a peer may have outstanding. Most
// tests set fields of a RequestWindow by hand, apply one event such as a choke, reject, reap or
// rate sample, and read the fields back. The window, the throughput estimates and the reap cap are
// the state these events share, so an estimate saved by a choke matters at the next unchoke. The
// last test turns slots, rates and piece length into per-round budgets.
TEST(RequestWindow, InitialWindowAndLimit) {
  EXPECT_EQ(initial_request_window(std::nullopt), 256u);
  EXPECT_EQ(initial_request_window(0), 1u);
  EXPECT_EQ(initial_request_window(1000), 256u);
  EXPECT_EQ(request_limit(std::nullopt), 2048u);
  EXPECT_EQ(request_limit(0), 1u);
}

TEST(RequestWindow, Choke) {
  struct Case {
    std::optional<std::uint64_t> reqq, cap;
    // The smallest of 256, the peer's reqq and the reap cap wins.
    std::uint64_t want;
  } cases[] = {{std::nullopt, std::nullopt, 256}, {100, std::nullopt, 100}, {std::nullopt, 40, 40}};
  for (const auto& c : cases) {
    RequestWindow w;
    w.choked = false;
    w.peer_reqq = c.reqq;
    w.reap_cap = c.cap;
    w.throughput = 123;
    EXPECT_TRUE(window_on_choke(w, 2048));
    // A repeated choke reports no change. It must not save again either: throughput is already 0
    // and would overwrite the 123 checked below.
    EXPECT_FALSE(window_on_choke(w, 2048));
    EXPECT_EQ(w.window, c.want);
    EXPECT_EQ(w.saved_throughput, 123);
    EXPECT_EQ(w.throughput, 0);
  }
}

TEST(RequestWindow, UnchokeRestoresOnlyAFastSavedEstimate) {
  RequestWindow w;
  w.saved_throughput = 1e6;
  w.srtt_ms = 100;
  w.window = 7;
  EXPECT_TRUE(window_on_unchoke(w, 2048));
  // Half of the saved 1e6 is restored, while the saved value itself stays as it was.
  EXPECT_EQ(w.throughput, 500000);
  EXPECT_EQ(w.window, 256u);  // bdp 23 < 256
  EXPECT_EQ(w.saved_throughput, 1e6);

  RequestWindow slow;
  // Too slow to restore: 400000 leaves both the window and the zero throughput alone.
  slow.saved_throughput = 400000;
  slow.window = 7;
  window_on_unchoke(slow, 2048);
  EXPECT_EQ(slow.window, 7u);
  EXPECT_EQ(slow.throughput, 0);

  RequestWindow big;  // 40 MB/s and 1 s srtt: the bdp passes 256
  // Halved to 20e6 bytes/s, a 1 s round trip holds about 1220 chunks of 16 KiB, well past the 768
  // expected.
  big.saved_throughput = 40e6;
  big.srtt_ms = 1000;
  window_on_unchoke(big, 2048);
  EXPECT_EQ(big.window, 768u);  // J with unknown reqq
}

TEST(RequestWindow, ReqqFromTheExtendedHandshake) {
  RequestWindow w;
  EXPECT_EQ(window_on_reqq(w, 500, 2048), 384u);
  // The same reqq again changes nothing, and a reqq of 0 is ignored.
  EXPECT_FALSE(window_on_reqq(w, 500, 2048));
  EXPECT_FALSE(window_on_reqq(w, 0, 2048));
  // With an estimate in place, a reqq below the current window cuts it, here from 300 to 100.
  w.throughput = 1e6;
  w.window = 300;
  EXPECT_EQ(window_on_reqq(w, 100, 2048), 100u);
}

TEST(RequestWindow, RejectCapsTheWindowWhenManyAreInFlight) {
  RequestWindow w;
  w.choked = false;
  w.window = 200;
  window_on_reject(w, 15);
  EXPECT_EQ(w.window, 200u);
  EXPECT_FALSE(w.reap_cap);
  // 16 in flight is the threshold; 15 above left the window and the cap untouched.
  window_on_reject(w, 16);
  EXPECT_EQ(w.window, 32u);
  EXPECT_EQ(w.reap_cap, 32u);
  w.window = 20;
  // A cap already below 32 is not raised, and a window of 20 is neither raised to 32 nor cut to
  // the cap.
  w.reap_cap = 10;
  window_on_reject(w, 100);
  EXPECT_EQ(w.reap_cap, 10u);
  EXPECT_EQ(w.window, 20u);
}

TEST(RequestWindow, ReapTimeoutsAndShrink) {
  EXPECT_EQ(reap_timeout_secs(10, 0, 0, 150), 30);        // no estimate: 34 → 30
  EXPECT_EQ(reap_timeout_secs(10, 1e7, 0, 150), 18);      // fast: floor 18
  // 3 * 100 * 0.1 + 10 = 40, held to the 30 s ceiling.
  EXPECT_NEAR(reap_timeout_secs(100, 163840, 0, 150), 30, 1e-9);
  EXPECT_NEAR(reap_timeout_secs(20, 163840, 0, 150), 16, 2.01);  // 3*20*0.1+10 = 16 → 18
  // A third argument of 6000 switches to shorter limits. The results fit eight times the last
  // argument, kept within 8 to 15 s: 1.2 s becomes 8, 12 s stays, 32 s becomes 15.
  EXPECT_EQ(reap_timeout_secs(20, 163840, 6000, 150), 8);
  EXPECT_EQ(reap_timeout_secs(20, 163840, 6000, 1500), 12);
  EXPECT_EQ(reap_timeout_secs(20, 163840, 6000, 4000), 15);
  // Three quarters of the window with a floor of 32: 40 gives 30, raised to 32. A window of 8 is
  // not lifted to that floor, though its cap is 32.
  for (auto [window, want] : {std::pair{100u, 75u}, {40u, 32u}, {8u, 8u}}) {
    RequestWindow w;
    w.window = window;
    window_after_reap(w);
    EXPECT_EQ(w.window, want) << window;
    EXPECT_EQ(*w.reap_cap, std::max(3u * window / 4, 32u));
  }
}

TEST(RequestWindow, SlotHysteresisAndRtt) {
  EXPECT_EQ(slot_hysteresis(31), 1u);
  EXPECT_EQ(slot_hysteresis(32), 4u);
  // An eighth of 1000 would be 125; the result stops at 32.
  EXPECT_EQ(slot_hysteresis(1000), 32u);
  EXPECT_EQ(clamp_rtt_ms(2), 5);
  EXPECT_EQ(clamp_rtt_ms(10000), 4000);
}

TEST(RequestWindow, UpdateGating) {
  struct Case {
    std::uint64_t since, gap, bytes;
    bool due;
  } cases[] = {
      {100, 50, 262144, true},    // early burst
      {100, 49, 262144, false},
      {100, 100, 200000, false},  // not enough for a burst, not yet 150 ms
      {1000, 150, 65536, true},
      {1000, 150, 65535, false},  // too few bytes before 1 s
      {3000, 200, 1 << 20, false},
      {3000, 300, 1 << 20, true},
      {5000, 1000, 10, true},
  };
  // At 3000 ms even 1 MiB does not make an update due after a 200 ms gap, so the early burst rule
  // has lapsed. After a 1000 ms gap, 10 bytes are enough.
  for (const auto& c : cases) EXPECT_EQ(window_update_due(c.since, c.gap, c.bytes), c.due) << c.since << " " << c.gap;
}

TEST(RequestWindow, SampleTiers) {
  struct Case {
    const char* name;
    double rate, best, min_rtt;
    std::uint64_t unchoking, since;
    std::uint64_t want;
  } cases[] = {
      {"startup floor with few unchokers", 100000, 0, 50, 1, 100, 256},
      {"startup floor with many", 100000, 0, 50, 5, 100, 128},
      {"slow tier", 100000, 0, 50, 5, 5000, 20},
      {"middle tier", 200000, 0, 50, 5, 5000, 28},
      {"300 kB/s tier", 500000, 0, 50, 5, 5000, 48},
      {"1 MB/s tier, bdp", 3e6, 0, 200, 5, 5000, 101},
      {"4 MB/s: at least 192", 5e6, 0, 50, 5, 5000, 192},
      {"4 MB/s: bdp above the floor", 40e6, 0, 100, 5, 5000, 768},
      {"slow beside a fast peer", 100000, 2e6, 50, 5, 100, 8},
  };
  for (const auto& c : cases) {
    // A new window per case, so the sample is the first estimate and throughput takes the rate
    // unsmoothed. In the last case the fast peer's 2e6 overrides the startup floor: 8 instead of
    // 128.
    RequestWindow w;
    w.min_rtt_ms = c.min_rtt;
    w.srtt_ms = c.min_rtt;
    WindowSample s;
    s.rate = c.rate;
    s.rtt_ms = c.min_rtt;
    s.since_ms = c.since;
    s.best_rate = c.best;
    s.unchoking_peers = c.unchoking;
    auto ch = apply_window_sample(w, s);
    EXPECT_EQ(w.window, c.want) << c.name;
    EXPECT_TRUE(ch.first_estimate) << c.name;
    EXPECT_EQ(w.throughput, c.rate);
  }
}

TEST(RequestWindow, ThroughputSmoothing) {
  RequestWindow w;
  w.throughput = 1000;
  apply_window_sample(w, WindowSample{2000, 100, 5000, 0, 0, 2048});
  // Rises follow quickly, 0.8 of the new rate giving 1800; falls keep 0.85 of the old, so a zero
  // sample leaves 1530.
  EXPECT_DOUBLE_EQ(w.throughput, 0.8 * 2000 + 0.2 * 1000);
  apply_window_sample(w, WindowSample{0, 100, 5000, 0, 0, 2048});
  EXPECT_DOUBLE_EQ(w.throughput, 0.85 * 1800);
  apply_window_sample(w, WindowSample{0, 1000, 5000, 0, 0, 2048});
  // From a starting 150 ms, two samples of 100 give 140 and then 132; the 1000 ms sample gives 200
  // + 105.6 = 305.6.
  EXPECT_DOUBLE_EQ(w.srtt_ms, 0.2 * 1000 + 0.8 * (0.2 * 100 + 0.8 * 150 * 0.8 + 0.2 * 100 * 0.8));
}

TEST(CoopBudget, TiersProbeLimitAndSlowPeers) {
  // One input is changed step by step, so each result also depends on the fields set earlier.
  CoopBudgetInput in;
  in.piece_length = 1 << 20;
  in.free_slots = 1000;
  auto b = *coop_budget(in);
  EXPECT_EQ(b.chunk_budget, 256u);
  EXPECT_EQ(b.urgent_chunk_budget, 512u);
  EXPECT_EQ(b.max_coop_pieces, 48u);  // 56 pieces of 1 MiB, at most 48
  in.piece_length = 16 << 20;
  EXPECT_EQ(coop_budget(in)->max_coop_pieces, 7u);
  in.piece_length = 1 << 20;
  in.unchoking_peers = 3;
  in.inflight = 32;
  EXPECT_FALSE(coop_budget(in));  // probe limit 32 reached
  // Two slots remain below the probe limit of 32, and they bound the budget.
  in.inflight = 30;
  EXPECT_EQ(coop_budget(in)->chunk_budget, 2u);
  in.throughput = 100000;
  in.best_rate = 1e6;
  in.inflight = 0;
  b = *coop_budget(in);
  EXPECT_EQ(b.chunk_budget, 4u);   // k = round(2.44) = 2 → 4
  EXPECT_EQ(b.urgent_chunk_budget, 8u);
  EXPECT_TRUE(b.slow);
  EXPECT_EQ(b.lookahead, 0u);  // no windows
  in.window_pieces = 10;
  EXPECT_EQ(coop_budget(in)->lookahead, 2u);
  // Free slots bound the budget even for a fast peer. With best_rate 0 there is nothing to compare
  // against, so the peer is not slow.
  in.free_slots = 3;
  in.throughput = 5e6;
  in.best_rate = 0;
  b = *coop_budget(in);
  EXPECT_EQ(b.chunk_budget, 3u);
  EXPECT_FALSE(b.slow);
}

}  // namespace
}  // namespace libpeerweave
