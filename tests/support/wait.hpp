#pragma once
// Real-time waits with a deadline, for what a test cannot be woken by: another process, a server
// thread, the workers of a multi-threaded run time. They wait for something to happen, never to
// show that nothing does; work on a run time with a virtual clock waits on that clock instead.
//
//   ASSERT_TRUE(test_support::wait_until([&] { return server.requests().size() >= 3; }, 10s,
//                                        "three announces"));

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <thread>

namespace test_support {

// Polls `pred` and runs `between` after each miss until `pred` holds; a failure naming `what` once
// `limit` has passed. `between` may drive a single-threaded run time, or just sleep.
template <class Pred, class Between>
::testing::AssertionResult drive_until(Pred&& pred, std::chrono::milliseconds limit, std::string_view what,
                                       Between&& between) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= deadline)
      return ::testing::AssertionFailure() << "gave up after " << limit.count() << " ms waiting for " << what;
    between();
  }
}

// drive_until that sleeps `every` between polls.
template <class Pred>
::testing::AssertionResult wait_until(Pred&& pred, std::chrono::milliseconds limit, std::string_view what,
                                      std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  return drive_until(pred, limit, what, [every] { std::this_thread::sleep_for(every); });
}

}  // namespace test_support
