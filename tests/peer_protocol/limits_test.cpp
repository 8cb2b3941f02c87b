#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "fakes.hpp"
#include "libpeerweave-peer-protocol/limits.hpp"

namespace libpeerweave {
namespace {

using namespace std::chrono_literals;

// Virtual time: sleeping jumps the clock to the deadline.
struct VirtualClock {
  LimiterClock::time_point now{};
  std::shared_ptr<const LimitsClock> clock() {
    return std::make_shared<const LimitsClock>(LimitsClock{
        [this] { return now; },
        [this](LimiterClock::time_point at) -> rt::Task<void> {
          now = std::max(now, at);
          co_return;
        }});
  }
};

rt::Task<void> forever() {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(boost::asio::use_awaitable);
}
rt::Task<void> at_once() { co_return; }

TEST(RateLimits, WaitsPaceTransfers) {
  VirtualClock vc;
  auto none = new_rate_limits(std::nullopt, 0, vc.clock());
  EXPECT_EQ(none->download.rate(), 0u);
  EXPECT_TRUE(test::run(limits_wait_n(none->download, 1 << 30, *none->clock)).ok());

  auto l = new_rate_limits(16384, std::nullopt, vc.clock());
  EXPECT_TRUE(test::run(limits_wait_n(l->download, 16384, *l->clock)).ok());
  EXPECT_EQ(vc.now, LimiterClock::time_point{});
  EXPECT_TRUE(test::run(limits_wait_n(l->download, 16384, *l->clock)).ok());
  EXPECT_NEAR(std::chrono::duration<double>(vc.now.time_since_epoch()).count(), 1.0, 0.001);

  // A rate below one chunk slows chunks down instead of refusing them.
  VirtualClock vc2;
  auto slow = new_rate_limits(10000, std::nullopt, vc2.clock());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(test::run(limits_wait_n(slow->download, 16384, *slow->clock)).ok());
  EXPECT_NEAR(std::chrono::duration<double>(vc2.now.time_since_epoch()).count(), 2 * 1.6384, 0.01);
  auto too_big = test::run(limits_wait_n(slow->download, 20000, *slow->clock));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().text(), "rate limiting: insufficient capacity: 20000 cells requested, bucket capacity 16384");

  // A torrent limit above the session's: the session's decides.
  VirtualClock vc3;
  auto torrent = new_rate_limits(1000000, std::nullopt, vc3.clock());
  auto session = new_rate_limits(100000, std::nullopt, vc3.clock());
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(test::run(limits_wait_n(torrent->download, 16384, *torrent->clock)).ok());
    ASSERT_TRUE(test::run(limits_wait_n(session->download, 16384, *session->clock)).ok());
  }
  double secs = std::chrono::duration<double>(vc3.now.time_since_epoch()).count();
  EXPECT_NEAR(100 * 16384 / secs, 100000, 7000);
}

TEST(RateLimits, UploadWaitEndsWhenThePeerGoes) {
  auto l = new_rate_limits(std::nullopt, 16384, LimitsClock::real());
  EXPECT_EQ(*test::run(limits_prepare_upload(*l, 16384, forever())), UploadGrant::Granted);
  // The bucket is empty now; the peer leaving ends the wait without taking tokens.
  EXPECT_EQ(*test::run(limits_prepare_upload(*l, 16384, at_once())), UploadGrant::PeerGone);
}

}  // namespace
}  // namespace libpeerweave
