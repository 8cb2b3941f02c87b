/*
 * Checks how blocking jobs are run on a pool of threads: the thread cap, queueing, errors,
 * cancelling and the virtual clock. Jobs hold a shared Gate and park in pass(), which lets a test
 * wait until a known number are running, look at the pool, and then open the gate. The order
 * matters: wait_running comes before release, because jobs that arrive after the opening no longer
 * stop.
 */
#include "rt/blocking_pool.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"
#include "rt_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rt::Task;

// Jobs park here until the test opens it; the test waits for jobs to arrive. Events, no sleeps.
struct Gate {
  // Guards every field below.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int running = 0;
  int peak = 0;
  int entered = 0;

  // Counts are raised before parking, so a job seen by wait_running is really inside. After
  // release() the wait returns at once, and running falls under the lock that wait has taken
  // again.
  void pass() {
    std::unique_lock lock(m);
    ++entered;
    peak = std::max(peak, ++running);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --running;
  }
  // Waits for exactly n, not at least n; the time limit turns a hang into a failed check.
  bool wait_running(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return running == n; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

std::unique_ptr<rt::Runtime> make_rt(std::size_t max_threads, std::chrono::milliseconds keep_alive) {
  rt::RuntimeOptions o;
  o.worker_threads = 4;
  o.blocking.max_threads = max_threads;
  o.blocking.keep_alive = keep_alive;
  return std::move(rt::Runtime::create(o)).value();
}

TEST(BlockingPool, StressStaysUnderCapCompletesAllAndIdleThreadsLeave) {
  constexpr std::size_t kCap = 8;
  constexpr int kJobs = 400;
  // The 50 ms keep-alive lets idle threads end well within the 10 s allowed by the last check.
  auto rt = make_rt(kCap, 50ms);
  auto gate = std::make_shared<Gate>();
  std::vector<Task<int>> jobs;
  for (int i = 0; i < kJobs; ++i)
    jobs.push_back(rt::spawn_blocking([gate, i] {
      gate->pass();
      return i;
    }));
  // Spawned so that the jobs proceed while this thread waits at the gate.
  auto all = rt->spawn(rt::join_all(std::move(jobs)));

  // The first wave fills every thread and blocks; the rest must queue.
  ASSERT_TRUE(gate->wait_running(kCap));
  EXPECT_EQ(rt->blocking_pool().threads_alive(), kCap);
  gate->release();

  auto results = rt->block_on(all.join());
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kJobs));
  // Results follow the order of the input tasks, not the order in which the jobs finish.
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(results[i], i);
  EXPECT_EQ(gate->entered, kJobs);
  EXPECT_EQ(gate->peak, static_cast<int>(kCap));
  EXPECT_LE(rt->blocking_pool().peak_threads(), kCap);
  EXPECT_EQ(rt->blocking_pool().jobs_in_flight(), 0U);
  EXPECT_TRUE(rt->blocking_pool().wait_threads_at_most(0, 10s));
}

TEST(BlockingPool, ExceptionsCarryOverAndQueuedJobsCanBeCancelled) {
  // With a single thread, the job parked at the gate forces the next one to stay queued.
  auto rt = make_rt(1, 10s);
  // The lambda only throws, so its int result must be spelled out. The exception crosses from the
  // pool thread to the caller of block_on.
  EXPECT_THROW(rt->block_on(rt::spawn_blocking([]() -> int { throw std::runtime_error("disk"); })), std::runtime_error);

  auto gate = std::make_shared<Gate>();
  auto second_ran = std::make_shared<std::atomic<bool>>(false);
  auto first = rt->spawn(rt::spawn_blocking([gate] { gate->pass(); }));
  ASSERT_TRUE(gate->wait_running(1));
  auto second = rt->spawn(rt::spawn_blocking([second_ran] { second_ran->store(true); }));
  while (rt->blocking_pool().jobs_in_flight() < 2) std::this_thread::yield();  // queued behind the first
  // Must happen before the gate opens: the only thread is still taken, so this job cannot have
  // begun, and second_ran stays false.
  second.abort();
  EXPECT_THROW(rt->block_on(second.join()), boost::system::system_error);
  // Cancelling the task that awaits a running job does not stop the job; the await waits for it.
  first.abort();
  gate->release();
  rt->block_on(first.join());
  EXPECT_FALSE(second_ran->load());
  EXPECT_EQ(rt->blocking_pool().jobs_in_flight(), 0U);
}

TEST(BlockingPool, VirtualTimeWaitsForARunningJob) {
  rt_test::VirtualRt v;
  auto gate = std::make_shared<Gate>();
  // block_on occupies the test thread, so another thread has to open the gate, and it does so only
  // once the job is running.
  std::thread opener([gate] {
    if (gate->wait_running(1)) gate->release();
  });
  auto r = v.rt->block_on(rt::select(rt::spawn_blocking([gate] {
                                       gate->pass();
                                       return 1;
                                     }),
                                     rt::sleep(1s)));
  opener.join();
  EXPECT_EQ(r.index(), 0U);  // the clock did not jump to the sleep while the job ran
}

}  // namespace
