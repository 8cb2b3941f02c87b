#include "rt/runtime.hpp"
#include "rt/detail/context.hpp"
#include "rt_test_support.hpp"
#include "rt/mpsc.hpp"
#include "rt/time.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rt_test::make_multi;
using rt_test::make_virtual;

TEST(Runtime, WorkerCountIsClampedProcessorCount) {
  struct Case {
    unsigned processors, workers;
  };
  for (auto c : {Case{0, 4}, Case{1, 4}, Case{2, 4}, Case{4, 4}, Case{6, 6}, Case{8, 8}, Case{32, 8}})
    EXPECT_EQ(rt::default_worker_threads(c.processors), c.workers) << c.processors;
}

// A process pinned to a few cores (taskset, a cgroup's CPU set) runs as many workers as it has
// cores, not as many as the machine has.
TEST(Runtime, WorkerCountFollowsTheAffinityMask) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  // Five cores where there are: between the clamp's bounds, so the count shows in the workers.
  const int want = std::min(CPU_COUNT(&allowed), 5);
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < want; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &pinned);
    ++n;
  }
  unsigned workers = 0;
  std::thread t([&] {
    if (sched_setaffinity(0, sizeof pinned, &pinned) != 0) return;
    auto rt = rt::Runtime::create();
    if (rt.ok()) workers = (*rt)->worker_count();
  });
  t.join();
  EXPECT_EQ(workers, rt::default_worker_threads(static_cast<unsigned>(want)));
}

TEST(Runtime, BlockOnReturnsValuesAndRethrows) {
  for (auto flavor : {rt::RuntimeOptions::Flavor::multi_thread, rt::RuntimeOptions::Flavor::current_thread}) {
    rt::RuntimeOptions o;
    o.flavor = flavor;
    auto rt = std::move(rt::Runtime::create(o)).value();
    EXPECT_EQ(rt->block_on([]() -> rt::Task<int> { co_return 42; }()), 42);
    // Values need no default constructor.
    auto r = rt->block_on([]() -> rt::Task<rt::Result<int>> { co_return rt::fail("no"); }());
    EXPECT_EQ(r.error().message, "no");
    EXPECT_THROW(rt->block_on([]() -> rt::Task<void> {
                   throw std::runtime_error("boom");
                   co_return;
                 }()),
                 std::runtime_error);
    // Not from inside a task: that would deadlock the run time.
    auto* self = rt.get();
    EXPECT_THROW(rt->block_on([](rt::Runtime* r) -> rt::Task<void> {
                   r->block_on([]() -> rt::Task<void> { co_return; }());
                   co_return;
                 }(self)),
                 std::logic_error);
  }
}

// A task that records whether its cleanup ran.
rt::Task<void> wait_forever(std::shared_ptr<std::atomic<int>> cleaned, std::shared_ptr<std::atomic<bool>> started) {
  struct Cleanup {
    std::shared_ptr<std::atomic<int>> c;
    ~Cleanup() { ++*c; }
  } cleanup{cleaned};
  started->store(true);
  co_await rt::sleep(24h);
  ADD_FAILURE() << "the sleep should have been cancelled";
}

// Shutdown asks politely first (total cancellation), waits a bounded time, then insists (terminal).
TEST(Runtime, ShutdownCancelsInTwoSteps) {
  rt::RuntimeOptions o;
  o.worker_threads = 2;
  auto rt = std::move(rt::Runtime::create(o)).value();
  auto [tx, rx] = rt::mpsc::unbounded_channel<std::string>();
  auto [started_tx, started_rx] = rt::mpsc::unbounded_channel<int>();
  // Ends cleanly at the first step, saying goodbye on the way out.
  rt->spawn_detached([](rt::mpsc::UnboundedSender<std::string> tx, rt::mpsc::UnboundedSender<int> started) -> rt::Task<void> {
    started.send(1);
    try {
      co_await rt::sleep(1h);
    } catch (const std::exception& e) {
      tx.send(rt::is_cancellation(e) ? "polite done" : "unexpected");
      throw;
    }
  }(tx, started_tx));
  // Keeps going after the first step; only the second one stops it.
  rt->spawn_detached([](rt::mpsc::UnboundedSender<std::string> tx, rt::mpsc::UnboundedSender<int> started) -> rt::Task<void> {
    started.send(2);
    try {
      co_await rt::sleep(1h);
    } catch (const std::exception&) {
    }
    auto first = (co_await boost::asio::this_coro::cancellation_state).cancelled();
    tx.send(first == boost::asio::cancellation_type::total ? "stubborn saw total" : "stubborn saw other");
    co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::enable_total_cancellation());
    try {
      co_await rt::sleep(1h);
    } catch (const std::exception&) {
    }
    auto second = (co_await boost::asio::this_coro::cancellation_state).cancelled();
    tx.send(second == boost::asio::cancellation_type::terminal ? "stubborn saw terminal" : "stubborn saw other");
  }(tx, started_tx));
  { auto drop = std::move(tx); }
  // Both bodies run (a task cancelled before it starts never runs at all).
  EXPECT_TRUE(started_rx.blocking_recv());
  EXPECT_TRUE(started_rx.blocking_recv());
  const auto t0 = std::chrono::steady_clock::now();
  rt->shutdown(100ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);  // the stubborn task used the whole grace
  EXPECT_EQ(rt->live_tasks(), 0U);
  std::vector<std::string> said;
  while (auto m = rx.try_recv()) said.push_back(*m);
  std::sort(said.begin(), said.end());
  EXPECT_EQ(said, (std::vector<std::string>{"polite done", "stubborn saw terminal", "stubborn saw total"}));
}

// A thread outside the run time that is still handing work in holds up the end of shutdown, so the
// io_context is not freed under it; after shutdown no such thread gets in.
TEST(Runtime, ShutdownWaitsForOutsidePostersThenRefusesThem) {
  auto rt = make_multi(2);
  auto gate = rt::detail::context_of(rt->executor()).outside_posts();
  ASSERT_TRUE(gate->enter());
  std::atomic<bool> finished{false};
  std::thread stopper([&] {
    rt->shutdown(30s);
    finished = true;
  });
  while (gate->enter()) gate->leave();  // until shutdown has closed the gate
  EXPECT_FALSE(finished.load());
  gate->leave();
  stopper.join();
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(gate->enter());
}

// A waker on another thread that lets a run time end: the woken task ends its loop and its thread
// destroys the run time at once, while the waker may still hold a copy of the task's executor.
// Under the address sanitizer a copy let go after the io_context was freed is caught.
TEST(Runtime, AWakeFromOutsideMayEndTheRunTimeItWakes) {
  for (int i = 0; i < 200; ++i) {
    auto [tx, rx] = rt::mpsc::unbounded_channel<int>();
    std::atomic<bool> parked{false};
    std::thread owner([rx = std::move(rx), &parked]() mutable {
      rt::RuntimeOptions o;
      o.flavor = rt::RuntimeOptions::Flavor::current_thread;
      auto rt = std::move(rt::Runtime::create(o)).value();
      rt->block_on([](rt::mpsc::UnboundedReceiver<int> rx, std::atomic<bool>& parked) -> rt::Task<void> {
        parked = true;
        while (co_await rx.recv()) {
        }
      }(std::move(rx), parked));
    });
    while (!parked) std::this_thread::yield();
    { auto drop = std::move(tx); }  // the last sender: wakes the receiver from this thread
    owner.join();
  }
}

TEST(JoinHandle, DropCancelsTaskAtItsSuspensionAndRunsCleanup) {
  auto clock = std::make_shared<rt::VirtualClock>();
  auto rt = make_virtual(clock);
  auto cleaned = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::atomic<bool>>(false);
  {
    auto h = rt->spawn(wait_forever(cleaned, started));
    rt->run_until_idle();
    EXPECT_TRUE(started->load());
    EXPECT_EQ(clock->pending_timers(), 1U);
  }  // dropped
  rt->run_until_idle();
  EXPECT_EQ(cleaned->load(), 1);
  EXPECT_EQ(clock->pending_timers(), 0U);
  EXPECT_EQ(rt->live_tasks(), 0U);

  // Aborted before it ever ran: its body never starts, and nothing throws out of the run time.
  started->store(false);
  auto h = rt->spawn(wait_forever(cleaned, started));
  h.abort();
  rt->run_until_idle();
  EXPECT_FALSE(started->load());
  EXPECT_EQ(rt->live_tasks(), 0U);
}

TEST(JoinHandle, JoinGivesValueExceptionOrCancellation) {
  auto rt = make_multi();
  auto value = rt->block_on([](rt::Executor ex) -> rt::Task<std::string> {
    auto h = rt::spawn(ex, []() -> rt::Task<std::string> { co_return "done"; }());
    co_return co_await h.join();
  }(rt->executor()));
  EXPECT_EQ(value, "done");

  auto cancelled = rt->block_on([](rt::Executor ex) -> rt::Task<bool> {
    auto h = rt::spawn(ex, rt::sleep(1h));
    h.abort();
    co_return true;
  }(rt->executor()));
  EXPECT_TRUE(cancelled);

  // Aborted and then joined: the join shows how the task ended.
  auto cleaned = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::atomic<bool>>(false);
  bool saw_cancellation = rt->block_on([](rt::Executor ex, auto cleaned, auto started) -> rt::Task<bool> {
    auto h = rt::spawn(ex, wait_forever(cleaned, started));
    while (!started->load()) co_await rt::sleep(1ms);  // a task aborted before it starts cleans nothing
    h.abort();
    try {
      co_await h.join();
    } catch (const std::exception& e) {
      co_return rt::is_cancellation(e);
    }
    co_return false;
  }(rt->executor(), cleaned, started));
  EXPECT_TRUE(saw_cancellation);
  EXPECT_EQ(cleaned->load(), 1);

  EXPECT_THROW(rt->block_on([](rt::Executor ex) -> rt::Task<void> {
                 auto h = rt::spawn(ex, []() -> rt::Task<int> {
                   throw std::runtime_error("inner");
                   co_return 1;
                 }());
                 co_await h.join();
               }(rt->executor())),
               std::runtime_error);
}

// Threads outside the run time spawn tasks and abort them at once: each ends cancelled, with its
// cleanup run when its body had started. Under the thread sanitizer this also shows that starting a
// task does not race with the cancel that lands on its strand right after.
TEST(JoinHandle, AbortRightAfterSpawnFromOtherThreads) {
  auto rt = make_multi();
  constexpr int kThreads = 4;
  constexpr int kTasks = 100;
  auto cleaned = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> started{0};
  std::atomic<int> cancelled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kTasks; ++i) {
        auto s = std::make_shared<std::atomic<bool>>(false);
        auto h = rt->spawn(wait_forever(cleaned, s));
        h.abort();
        try {
          h.join_sync();
        } catch (const std::exception& e) {
          if (rt::is_cancellation(e)) ++cancelled;
        }
        if (s->load()) ++started;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cancelled.load(), kThreads * kTasks);
  EXPECT_EQ(cleaned->load(), started.load());

  // The same from inside tasks, each child on a strand of its own.
  auto inner = [](rt::Executor ex, std::shared_ptr<std::atomic<int>> cleaned) -> rt::Task<int> {
    int n = 0;
    for (int i = 0; i < kTasks; ++i) {
      auto h = rt::spawn(ex, wait_forever(cleaned, std::make_shared<std::atomic<bool>>(false)));
      h.abort();
      try {
        co_await h.join();
      } catch (const std::exception& e) {
        if (rt::is_cancellation(e)) ++n;
      }
    }
    co_return n;
  };
  std::vector<rt::JoinHandle<int>> parents;
  for (int t = 0; t < kThreads; ++t) parents.push_back(rt->spawn(inner(rt->executor(), cleaned)));
  for (auto& p : parents) EXPECT_EQ(p.join_sync(), kTasks);
}

TEST(Time, TimeoutUnderVirtualClockNeedsNoRealTime) {
  auto clock = std::make_shared<rt::VirtualClock>();
  auto rt = make_virtual(clock);
  const auto real_start = std::chrono::steady_clock::now();
  const auto start = clock->now();

  auto timed_out = rt->block_on(rt::timeout(10s, rt::sleep(1h)));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(rt::is_timed_out(timed_out.error()));
  EXPECT_EQ(clock->now() - start, 10s);
  EXPECT_EQ(clock->pending_timers(), 0U);  // the inner sleep was cancelled, not left behind

  auto in_time = rt->block_on(rt::timeout(10s, []() -> rt::Task<int> {
    co_await rt::sleep(3s);
    co_return 7;
  }()));
  ASSERT_TRUE(in_time.ok());
  EXPECT_EQ(*in_time, 7);
  EXPECT_EQ(clock->now() - start, 13s);

  // A task that returns a result of its own keeps it apart from the time-out.
  auto nested = rt->block_on(rt::timeout(1s, []() -> rt::Task<rt::Result<int>> { co_return rt::fail("inner"); }()));
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(nested->error().message, "inner");
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 5s);
}

TEST(Mpsc, UnboundedDeliversInOrderAndEndsWhenSendersGone) {
  auto rt = make_multi();
  auto [tx, rx] = rt::mpsc::unbounded_channel<int>();
  auto got = rt->block_on([](rt::Executor ex, rt::mpsc::UnboundedSender<int> tx,
                             rt::mpsc::Receiver<int> rx) -> rt::Task<std::vector<int>> {
    auto producer = rt::spawn(ex, [](rt::mpsc::UnboundedSender<int> tx) -> rt::Task<void> {
      for (int i = 0; i < 1000; ++i) EXPECT_TRUE(tx.send(i));
      co_return;
    }(std::move(tx)));
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }(rt->executor(), std::move(tx), std::move(rx)));
  ASSERT_EQ(got.size(), 1000U);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);

  auto [tx2, rx2] = rt::mpsc::unbounded_channel<std::string>();
  EXPECT_FALSE(rx2.try_recv());
  EXPECT_TRUE(tx2.send("a"));
  EXPECT_EQ(rx2.try_recv(), "a");
  { auto dropped = std::move(rx2); }
  EXPECT_FALSE(tx2.send("b"));
  EXPECT_TRUE(tx2.is_closed());
}

}  // namespace
