#include "libpeerweave-core/backoff.hpp"
#include "libpeerweave-tracker-comms/tracker_comms.hpp"
#include "tracker_test_support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace libpeerweave;
using namespace tracker_test;

TEST(ExponentialBackoff, DoublesToTheCapWithJitterOnTop) {
  ExponentialBackoff plain({.first = 10s, .factor = 2.0, .max = 600s, .jitter = false});
  std::vector<rt::Duration> got;
  for (int i = 0; i < 9; ++i) got.push_back(*plain.next_delay());
  EXPECT_EQ(got, (std::vector<rt::Duration>{10s, 20s, 40s, 80s, 160s, 320s, 600s, 600s, 600s}));

  // Jitter stretches each wait to [d, 2d) but never feeds into the growth.
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    ExponentialBackoff j({.first = 15s, .factor = 2.0, .max = 600s, .seed = seed});
    rt::Duration d = 15s;
    for (int i = 0; i < 10; ++i) {
      const rt::Duration w = *j.next_delay();
      EXPECT_GE(w, d);
      EXPECT_LT(w, 2 * d);
      d = std::min<rt::Duration>(2 * d, 600s);
    }
  }

  ExponentialBackoff limited({.first = 1s, .jitter = false, .max_attempts = 2});
  EXPECT_TRUE(limited.next_delay());
  EXPECT_TRUE(limited.next_delay());
  EXPECT_FALSE(limited.next_delay());
  ExponentialBackoff total({.first = 1s, .jitter = false, .max_total = 4s});
  EXPECT_EQ(total.next_delay(), 1s);
  EXPECT_EQ(total.next_delay(), 2s);
  EXPECT_FALSE(total.next_delay());  // 1 + 2 + 4 would pass 4 s
  // The limit holds for the delays handed out, jitter included (the DHT's bootstrap: a day).
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    ExponentialBackoff day({.first = 1s, .factor = 2.0, .max = 60s, .max_total = 86400s, .seed = seed});
    rt::Duration slept{0};
    while (auto d = day.next_delay()) slept += *d;
    EXPECT_LE(slept, 86400s);
    EXPECT_GT(slept, 86400s - 120s);  // stops only when the next delay (at most 120 s) would not fit
  }
}

// Runs the wait rule once on a fresh virtual clock; the time it took and when the stats were read.
struct WaitRun {
  rt::Duration took;
  std::vector<rt::Duration> reads;
};
WaitRun run_wait(rt::Duration interval, std::optional<rt::Duration> min_interval,
                 std::function<bool(rt::Duration)> needs_peers_at, std::optional<rt::Duration> forced = std::nullopt) {
  VirtualRt v;
  TestContext t(v.clock);
  const rt::Instant start = v.clock->now();
  t.box->by_time = [&](rt::Instant now) { return live_stats(needs_peers_at(now - start)); };
  t.ctx->forced_interval = forced;
  v.rt->block_on(tracker_wait_next_announce(interval, min_interval, *t.ctx));
  WaitRun run{v.clock->now() - start, {}};
  for (auto r : t.box->reads) run.reads.push_back(r - start);
  return run;
}

TEST(TrackerWaitNextAnnounce, ShortensWhileTheTorrentNeedsPeers) {
  const auto always = [](rt::Duration) { return true; };
  const auto never = [](rt::Duration) { return false; };
  struct Case {
    const char* name;
    rt::Duration interval;
    std::optional<rt::Duration> min_interval;
    std::function<bool(rt::Duration)> needs;
    std::optional<rt::Duration> forced;
    rt::Duration expect;
  };
  const Case cases[] = {
      {"needs peers", 1800s, std::nullopt, always, std::nullopt, 15s},
      {"min interval raises the short one", 1800s, 900s, always, std::nullopt, 900s},
      {"interval below 15 s", 7s, std::nullopt, always, std::nullopt, 7s},
      {"enough peers", 1800s, std::nullopt, never, std::nullopt, 1800s},
      {"forced interval ignores needs", 60s, std::nullopt, always, 60s, 60s},
      {"peers drop at 100 s", 1800s, std::nullopt, [](rt::Duration t) { return t >= 100s; }, std::nullopt, 104s},
  };
  for (const auto& c : cases) {
    auto run = run_wait(c.interval, c.min_interval, c.needs, c.forced);
    EXPECT_EQ(run.took, c.expect) << c.name;
  }
  // Slices of at most 8 s, stats read once a slice; a 7 s wait is one slice.
  auto drop = run_wait(1800s, std::nullopt, [](rt::Duration t) { return t >= 100s; });
  ASSERT_EQ(drop.reads.size(), 14U);
  for (std::size_t i = 0; i < drop.reads.size(); ++i) EXPECT_EQ(drop.reads[i], i * 8s);
  EXPECT_EQ(run_wait(7s, std::nullopt, always).reads.size(), 2U);
  // A forced interval never asks for stats at all.
  EXPECT_TRUE(run_wait(60s, std::nullopt, always, 60s).reads.empty());
}

// A download that finishes while the monitor waits is told at the next look at the stats, not an
// interval later; once told, the wait is the interval again.
TEST(TrackerWaitNextAnnounce, EndsWhenACompletedIsDue) {
  for (const bool told : {false, true}) {
    VirtualRt v;
    TestContext t(v.clock);
    const rt::Instant start = v.clock->now();
    t.box->by_time = [&](rt::Instant now) { return live_stats(false, 100, 100, now - start >= 20s); };
    const AnnounceHistory history{.announced_once = true, .completed_sent = told};
    v.rt->block_on(tracker_wait_next_announce(1800s, std::nullopt, *t.ctx, &history));
    EXPECT_EQ(v.clock->now() - start, told ? 1800s : 24s) << told;
  }
}

}  // namespace
