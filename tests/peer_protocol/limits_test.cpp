/*
 * Checks the pacing of downloads and uploads by token buckets. Each test runs its waits on a
 * virtual clock, so elapsed time is exact and adds up over the successive calls of a test. Buckets
 * start full, so a first chunk passes at once and later ones show the rate.
 */
#include <gtest/gtest.h>

#include <rt/runtime.hpp>
#include <rt/mpsc.hpp>
#include <rt/select.hpp>
#include <rt/time.hpp>

#include "fakes.hpp"
#include "libpeerweave-peer-protocol/limits.hpp"

namespace libpeerweave {
namespace {

using namespace std::chrono_literals;

using test::Virtual;

TEST(RateLimits, WaitsPaceTransfers) {
  Virtual v;
  auto none = new_rate_limits(std::nullopt, 0, *v.clock);
  EXPECT_EQ(none->download.rate(), 0u);
  // Without a limit there is no bucket capacity to exceed, so even a huge request passes.
  EXPECT_TRUE(v.run(limits_wait_n(none->download, 1 << 30)).ok());

  auto l = new_rate_limits(16384, std::nullopt, *v.clock);
  EXPECT_TRUE(v.run(limits_wait_n(l->download, 16384)).ok());
  EXPECT_EQ(v.elapsed(), 0.0);
  // The first call emptied the bucket; refilling 16384 tokens at 16384 a second takes 1 s.
  EXPECT_TRUE(v.run(limits_wait_n(l->download, 16384)).ok());
  EXPECT_NEAR(v.elapsed(), 1.0, 0.001);
}

TEST(RateLimits, RatesBelowOneChunkSlowDownInsteadOfFailing) {
  Virtual v;
  auto slow = new_rate_limits(10000, std::nullopt, *v.clock);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(v.run(limits_wait_n(slow->download, 16384)).ok());
  // The first chunk is free and the other two wait 16384 / 10000 = 1.6384 s each. This works
  // because the capacity is 16384 although the rate is lower.
  EXPECT_NEAR(v.elapsed(), 2 * 1.6384, 0.01);
  auto too_big = v.run(limits_wait_n(slow->download, 20000));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().text(), "rate limiting: insufficient capacity: 20000 cells requested, bucket capacity 16384");
}

TEST(RateLimits, TheSessionLimitHoldsATorrentUnderIt) {
  Virtual v;
  auto torrent = new_rate_limits(1000000, std::nullopt, *v.clock);
  auto session = new_rate_limits(100000, std::nullopt, *v.clock);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(v.run(limits_wait_n(torrent->download, 16384)).ok());
    ASSERT_TRUE(v.run(limits_wait_n(session->download, 16384)).ok());
  }
  // 1638400 bytes take roughly 16 s. The tokens in the session's bucket at the start lift the
  // average above 100000, hence the wide tolerance.
  EXPECT_NEAR(100 * 16384 / v.elapsed(), 100000, 7000);
}

// Waits for the upload limit, then closes the peer's writer queue at 0.5 s.
rt::Task<EngineResult<UploadGrant>> upload_then_leave(const RateLimits& l, rt::mpsc::UnboundedSender<int> writer,
                                                      std::optional<rt::mpsc::UnboundedReceiver<int>> queue) {
  // The queue is passed as a parameter so that the coroutine frame owns it; the lambda object is
  // gone before the body finishes. The hour's sleep keeps this branch from winning the select.
  auto leave = [](std::optional<rt::mpsc::UnboundedReceiver<int>> q) -> rt::Task<void> {
    co_await rt::sleep(500ms);
    q.reset();
    co_await rt::sleep(1h);
  }(std::move(queue));
  auto r = co_await rt::select(limits_prepare_upload(l, 16384, writer), std::move(leave));
  co_return std::move(std::get<0>(r));
}

TEST(RateLimits, UploadWaitEndsWhenThePeerGoes) {
  Virtual v;
  auto l = new_rate_limits(std::nullopt, 16384, *v.clock);
  auto [tx, rx] = rt::mpsc::unbounded_channel<int>();
  EXPECT_EQ(*v.run(limits_prepare_upload(*l, 16384, tx)), UploadGrant::Granted);
  // The bucket is empty now; the peer leaving half a second later ends the wait then, and
  // takes no tokens.
  EXPECT_EQ(*v.run(upload_then_leave(*l, tx, std::move(rx))), UploadGrant::PeerGone);
  EXPECT_NEAR(v.elapsed(), 0.5, 0.001);
  EXPECT_TRUE(v.run(limits_wait_n(l->upload, 16384)).ok());
  // Half the bucket had refilled by 0.5 s and the other half takes until 1.0 s. Tokens taken by
  // the abandoned wait would push this later.
  EXPECT_NEAR(v.elapsed(), 1.0, 0.001);
  // A writer that is gone already: at once.
  EXPECT_EQ(*v.run(limits_prepare_upload(*l, 16384, tx)), UploadGrant::PeerGone);
  EXPECT_NEAR(v.elapsed(), 1.0, 0.001);
}

}  // namespace
}  // namespace libpeerweave
