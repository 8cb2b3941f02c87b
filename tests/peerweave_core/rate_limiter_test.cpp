/*
 * Checks a token-bucket limiter that counts bytes per second. The caller passes the current time
 * to check_n, which lets the tests simulate seconds without sleeping. Each request is granted,
 * told the instant at which to try again, or refused because it exceeds the bucket.
 */
#include <gtest/gtest.h>

#include "libpeerweave-core/rate_limiter.hpp"

namespace libpeerweave {
namespace {

using namespace std::chrono_literals;
using Clock = LimiterClock;

TEST(RateLimiter, QuotaFromRate) {
  // A rate of zero gives a null pointer instead of a limiter, so callers must test for it.
  EXPECT_EQ(new_rate_limiter(0), nullptr);
  auto one = new_rate_limiter(1);
  EXPECT_EQ(one->replenish_interval(), 1s);
  // One second divided by three, rounded down to whole nanoseconds.
  EXPECT_EQ(new_rate_limiter(3)->replenish_interval(), 333'333'333ns);
  // Never below one chunk of burst, so small rates slow transfers down instead of refusing them.
  EXPECT_EQ(one->capacity(), 16384u);
  EXPECT_EQ(new_rate_limiter(100000)->capacity(), 100000u);
}

TEST(RateLimiter, GrantsWaitsAndRefuses) {
  const Clock::time_point t0{};
  // The bucket starts full, so the first request empties it and an equal one needs 16384 / 16384 =
  // 1 second of refill.
  RateLimiter l(16384, t0);
  EXPECT_TRUE(std::holds_alternative<RateLimiter::Granted>(l.check_n(16384, t0)));
  auto next = l.check_n(16384, t0);
  ASSERT_TRUE(std::holds_alternative<RateLimiter::NotUntil>(next));
  auto at = std::get<RateLimiter::NotUntil>(next).at;
  EXPECT_NEAR(std::chrono::duration<double>(at - t0).count(), 1.0, 0.001);
  // A refused request takes nothing: asking again at the named instant succeeds.
  EXPECT_TRUE(std::holds_alternative<RateLimiter::Granted>(l.check_n(16384, at)));

  RateLimiter slow(10000, t0);
  EXPECT_TRUE(std::holds_alternative<RateLimiter::Granted>(slow.check_n(16384, t0)));
  // The bucket holds 16384 even at this lower rate, so refilling it takes 16384 / 10000 = 1.6384
  // seconds.
  auto later = std::get<RateLimiter::NotUntil>(slow.check_n(16384, t0)).at;
  EXPECT_NEAR(std::chrono::duration<double>(later - t0).count(), 1.6384, 0.001);

  RateLimiter big(100000, t0);
  // Waiting cannot help a request larger than the bucket, so it gets a separate answer with no
  // instant to retry at.
  auto refused = big.check_n(100001, t0);
  ASSERT_TRUE(std::holds_alternative<RateLimiter::InsufficientCapacity>(refused));
  EXPECT_EQ(std::get<RateLimiter::InsufficientCapacity>(refused).text(), "100001 cells requested, bucket capacity 100000");
}

TEST(RateLimiter, RefillsAtTheRate) {
  const Clock::time_point t0{};
  RateLimiter l(20000, t0);
  std::uint64_t granted = 0;
  // Ten simulated seconds of 1000-byte asks every millisecond.
  for (int ms = 0; ms < 10000; ++ms)
    if (std::holds_alternative<RateLimiter::Granted>(l.check_n(1000, t0 + std::chrono::milliseconds(ms))))
      granted += 1000;
  // The asks add up to 10,000,000 bytes, far above the limit, so the grants show the limiter's own
  // pace: 200000 refilled plus the initial 20000. The tolerance is two requests.
  EXPECT_NEAR(static_cast<double>(granted), 20000.0 * 10 + 20000, 2000);
}

}  // namespace
}  // namespace libpeerweave
