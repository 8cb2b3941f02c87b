/*
 * Checks sleeping, select, join_all, intervals and timeouts, nearly all on a virtual clock so that
 * hours pass without waiting. Tasks are either spawned and then driven by idle and advance, or
 * handed to block_on, under which virtual time moves on by itself. The count of pending timers
 * shows whether cancelled sleeps were really removed. Only the last test uses real threads and
 * real time.
 */
#include "rt/select.hpp"
#include "rt/spawn.hpp"
#include "rt/time.hpp"
#include "rt_test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rt::Duration;
using rt::Task;

struct Stamp {
  std::string name;
  // Counted from the start passed to sleeper, not an absolute instant.
  Duration at;
};

// The time is read after the sleep, so the stamp shows when the task really resumed. A clock that
// jumped straight to its target would stamp 25 s here instead of 10 s.
Task<void> sleeper(std::string name, Duration d, std::vector<Stamp>& log, rt::Instant start) {
  co_await rt::sleep(d);
  const auto now = co_await rt::now();
  log.push_back({std::move(name), now - start});
}

TEST(VirtualClock, TimersFireInDeadlineOrderAtTheirOwnTime) {
  rt_test::VirtualRt v;
  const auto start = v.clock->now();
  std::vector<Stamp> log;
  auto a = rt::spawn(v.ex(), sleeper("a", 30s, log, start));
  auto b = rt::spawn(v.ex(), sleeper("b", 10s, log, start));
  auto c = rt::spawn(v.ex(), sleeper("c", 20s, log, start));
  auto d = rt::spawn(v.ex(), sleeper("d", 10s, log, start));
  // Lets every task reach its sleep first, so that the deadlines are counted from start and not
  // from a clock that has already moved.
  v.idle();
  EXPECT_EQ(v.clock->pending_timers(), 4U);
  // Passes the deadlines at 10, 10 and 20 s and leaves the one at 30 s pending.
  v.rt->advance(25s);
  ASSERT_EQ(log.size(), 3U);
  EXPECT_EQ(log[0].name, "b");
  EXPECT_EQ(log[1].name, "d");  // same deadline: in the order they were set
  EXPECT_EQ(log[2].name, "c");
  EXPECT_EQ(log[0].at, 10s);
  EXPECT_EQ(log[2].at, 20s);
  EXPECT_EQ(v.clock->now() - start, 25s);
  v.rt->advance(5s);
  ASSERT_EQ(log.size(), 4U);
  EXPECT_EQ(log[3].at, 30s);

  // Wall-clock time moves with it; an earlier target changes nothing.
  const auto sys = v.clock->system_now();
  v.clock->advance(1s);
  EXPECT_EQ(v.clock->system_now() - sys, 1s);
  // The target lies 31 s in the past, and the clock must not run backwards: 25 + 5 + 1 stays 31.
  v.clock->advance_to(start);
  EXPECT_EQ(v.clock->now() - start, 31s);
}

TEST(Select, FirstWinsAndLosersAreCancelledAndAwaited) {
  rt_test::VirtualRt v;
  auto loser_cleaned = std::make_shared<bool>(false);
  auto r = v.rt->block_on([](std::shared_ptr<bool> cleaned) -> Task<std::variant<int, std::string, std::monostate>> {
    auto slow = [](std::shared_ptr<bool> cleaned) -> Task<std::string> {
      // Lives in the coroutine's frame, so its destructor runs when the cancelled sleep unwinds
      // the branch. That makes the cleanup visible from outside.
      struct Flag {
        std::shared_ptr<bool> f;
        ~Flag() { *f = true; }
      } flag{cleaned};
      co_await rt::sleep(10s);
      co_return "slow";
    };
    auto fast = []() -> Task<int> {
      co_await rt::sleep(2s);
      co_return 7;
    };
    // The variant's index is the branch's position: fast ends at 2 s, before the sleeps of 5 s and
    // 10 s, so index 0 holds its 7.
    auto r = co_await rt::select(fast(), slow(cleaned), rt::sleep(5s));
    EXPECT_TRUE(*cleaned);  // awaited before select returned
    co_return r;
  }(loser_cleaned));
  ASSERT_EQ(r.index(), 0U);
  EXPECT_EQ(std::get<0>(r), 7);
  EXPECT_EQ(v.clock->pending_timers(), 0U);

  // The winner's exception comes out of select.
  EXPECT_THROW(v.rt->block_on(rt::select(
                   []() -> Task<void> {
                     co_await rt::sleep(1s);
                     throw std::runtime_error("first");
                   }(),
                   rt::sleep(2s))),
               std::runtime_error);

  // Cancelling the task that selects cancels every branch.
  auto h = rt::spawn(v.ex(), rt::select(rt::sleep(1h), rt::sleep(2h)));
  // Both sleeps must be registered before the abort, or there would be no timers whose removal
  // could be checked.
  v.idle();
  EXPECT_EQ(v.clock->pending_timers(), 2U);
  h.abort();
  v.idle();
  EXPECT_TRUE(h.is_finished());
  EXPECT_EQ(v.clock->pending_timers(), 0U);
}

TEST(JoinAll, WaitsForAllAndKeepsOrder) {
  rt_test::VirtualRt v;
  const auto start = v.clock->now();
  auto after = [](Duration d, int value) -> Task<int> {
    co_await rt::sleep(d);
    co_return value;
  };
  // Results follow the order of the arguments, not of completion. The branches run side by side,
  // so the whole takes the longest 3 s, not the sum of 6 s.
  auto [x, y, z] = v.rt->block_on(rt::join_all(after(3s, 1), after(1s, 2), rt::sleep(2s)));
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 2);
  (void)z;
  EXPECT_EQ(v.clock->now() - start, 3s);

  std::vector<Task<int>> list;
  // Task i sleeps 5 - i seconds, so the tasks finish in reverse and the result must still read 0
  // to 4.
  for (int i = 0; i < 5; ++i) list.push_back(after(std::chrono::seconds(5 - i), i));
  EXPECT_EQ(v.rt->block_on(rt::join_all(std::move(list))), (std::vector<int>{0, 1, 2, 3, 4}));

  // A failure is rethrown only after the others ended.
  auto finished = std::make_shared<bool>(false);
  EXPECT_THROW(v.rt->block_on(rt::join_all(
                   []() -> Task<void> {
                     throw std::runtime_error("early");
                     // Never reached, but it makes the lambda a coroutine. Without it the
                     // exception would leave the lambda while the arguments are built, before
                     // join_all had run.
                     co_return;
                   }(),
                   [](std::shared_ptr<bool> f) -> Task<void> {
                     co_await rt::sleep(1s);
                     *f = true;
                   }(finished))),
               std::runtime_error);
  EXPECT_TRUE(*finished);
}

TEST(Interval, MissedTickBehaviours) {
  struct Case {
    rt::MissedTick missed;
    std::vector<Duration> expected;  // due instants of ticks 2..5, from start, when the task is 25 s late after tick 1
  };
  // At 25 s the ticks due at 10 and 20 s are both late. Burst delivers each of them, delay starts
  // a new 10 s rhythm from now, and skip goes on with the next multiple of 10 s, which is 30.
  const Case cases[] = {
      {rt::MissedTick::burst, {10s, 20s, 30s, 40s}},
      {rt::MissedTick::delay, {10s, 35s, 45s, 55s}},  // "due" of 2nd is 10s; then now (25s)+10s
      {rt::MissedTick::skip, {10s, 30s, 40s, 50s}},
  };
  for (const auto& c : cases) {
    rt_test::VirtualRt v;
    const auto start = v.clock->now();
    auto due = v.rt->block_on([](rt::MissedTick missed, rt::VirtualClock& clock, rt::Instant start) -> Task<std::vector<Duration>> {
      auto iv = co_await rt::interval(10s, missed);
      const auto first = co_await iv.tick();
      EXPECT_EQ(first, start);  // the first tick is at once
      // Moves time without suspending the task, so no tick can be taken in between.
      clock.advance(25s);       // the task was busy
      std::vector<Duration> out;
      for (int i = 0; i < 4; ++i) {
        // tick returns the instant it was due, not the current one: the second gives 10 s although
        // the clock reads 25 s.
        const auto due = co_await iv.tick();
        out.push_back(due - start);
      }
      co_return out;
    }(c.missed, *v.clock, start));
    EXPECT_EQ(due, c.expected) << static_cast<int>(c.missed);
  }
}

TEST(Time, SystemClockSleepAndTimeoutOnRealThreads) {
  auto rt = rt_test::make_multi(2);
  auto r = rt->block_on(rt::timeout(5s, []() -> Task<int> {
    co_await rt::sleep(1ms);
    co_return 3;
  }()));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 3);
  // The sleep of an hour can only end in time if the limit cuts it off.
  auto t = rt->block_on(rt::timeout(1ms, rt::sleep(1h)));
  EXPECT_FALSE(t.ok());
}

}  // namespace
