#include "rt/async_mutex.hpp"
#include "rt/cancellation_token.hpp"
#include "rt/notify.hpp"
#include "rt/rw_lock.hpp"
#include "rt/select.hpp"
#include "rt/semaphore.hpp"
#include "rt/spawn.hpp"
#include "rt/time.hpp"
#include "rt_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rt::Task;


Task<void> wait_and_log(rt::Notify& n, std::vector<std::string>& log, std::string name) {
  co_await n.notified();
  log.push_back(std::move(name));
}

TEST(Notify, PermitAndWakeAllSemantics) {
  rt_test::VirtualRt v;
  rt::Notify n;
  std::vector<std::string> log;

  // notify_one with nobody waiting stores one permit, not two.
  n.notify_one();
  n.notify_one();
  auto a = rt::spawn(v.ex(), wait_and_log(n, log, "a"));
  auto b = rt::spawn(v.ex(), wait_and_log(n, log, "b"));
  v.idle();
  EXPECT_EQ(log, std::vector<std::string>{"a"});

  // notify_one wakes the longest waiter; notify_waiters wakes all and stores nothing.
  auto c = rt::spawn(v.ex(), wait_and_log(n, log, "c"));
  v.idle();
  n.notify_one();
  v.idle();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  auto d = rt::spawn(v.ex(), wait_and_log(n, log, "d"));
  v.idle();
  n.notify_waiters();
  v.idle();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "d"}));
  auto e = rt::spawn(v.ex(), wait_and_log(n, log, "e"));
  v.idle();
  EXPECT_FALSE(e.is_finished());

  // A waiter woken by notify_one and cancelled (its select lost) before it ran passes the
  // notification on.
  e.abort();
  v.idle();
  rt::Notify other;
  auto racer = rt::spawn(v.ex(), [](rt::Notify& n, rt::Notify& other) -> Task<std::size_t> {
    auto r = co_await rt::select(n.notified(), other.notified());
    co_return r.index();
  }(n, other));
  auto f = rt::spawn(v.ex(), wait_and_log(n, log, "f"));
  v.idle();
  other.notify_one();
  n.notify_one();  // wakes the racer's first branch, which then loses
  EXPECT_EQ(v.rt->block_on(racer.join()), 1U);
  v.idle();
  EXPECT_EQ(log.back(), "f");
}

TEST(Notify, ArmedWaitSeesNotifyWaitersFromBeforeTheWait) {
  rt_test::VirtualRt v;
  rt::Notify n;
  bool done = false;
  auto h = rt::spawn(v.ex(), [](rt::Notify& n, bool& done) -> Task<void> {
    auto armed = n.arm();
    n.notify_waiters();  // as if another thread signalled between the check and the wait
    co_await armed.wait();
    done = true;
  }(n, done));
  v.idle();
  EXPECT_TRUE(done);
}

TEST(AsyncMutex, ExcludesAcrossSuspensionsOnManyThreads) {
  auto rt = rt_test::make_multi(4);
  rt::AsyncMutex m;
  int inside = 0;
  int total = 0;
  std::vector<rt::JoinHandle<void>> tasks;
  for (int t = 0; t < 16; ++t)
    tasks.push_back(rt->spawn([](rt::AsyncMutex& m, int& inside, int& total) -> Task<void> {
      for (int i = 0; i < 200; ++i) {
        auto g = co_await m.lock();
        EXPECT_EQ(++inside, 1);
        co_await rt::yield_now();  // held across a suspension on purpose
        ++total;
        --inside;
      }
    }(m, inside, total)));
  for (auto& t : tasks) rt->block_on(t.join());
  EXPECT_EQ(total, 16 * 200);
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, FifoHandOverAndCancelledWaiter) {
  rt_test::VirtualRt v;
  rt::AsyncMutex m;
  std::vector<int> order;
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  auto locker = [](rt::AsyncMutex& m, std::vector<int>& order, int id) -> Task<void> {
    auto g = co_await m.lock();
    order.push_back(id);
  };
  auto a = rt::spawn(v.ex(), locker(m, order, 1));
  auto b = rt::spawn(v.ex(), locker(m, order, 2));
  auto c = rt::spawn(v.ex(), locker(m, order, 3));
  v.idle();
  b.abort();  // leaves the queue without the lock
  v.idle();
  EXPECT_FALSE(m.try_lock());  // held, and others wait
  g->unlock();
  v.idle();
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncRwLock, ReadersShareWritersExcludeAndAreNotStarved) {
  rt_test::VirtualRt v;
  rt::AsyncRwLock l;
  std::vector<std::string> log;
  auto r1 = l.try_read();
  auto r2 = l.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(l.try_write());
  auto w = rt::spawn(v.ex(), [](rt::AsyncRwLock& l, std::vector<std::string>& log) -> Task<void> {
    auto g = co_await l.write();
    log.push_back("w");
  }(l, log));
  auto r3 = rt::spawn(v.ex(), [](rt::AsyncRwLock& l, std::vector<std::string>& log) -> Task<void> {
    auto g = co_await l.read();
    log.push_back("r3");
  }(l, log));
  v.idle();
  EXPECT_FALSE(l.try_read());  // a writer waits: new readers queue behind it
  r1->unlock();
  v.idle();
  EXPECT_TRUE(log.empty());
  r2->unlock();
  v.idle();
  EXPECT_EQ(log, (std::vector<std::string>{"w", "r3"}));

  // A waiting writer that is cancelled lets the readers behind it in.
  auto r4 = l.try_read();
  auto w2 = rt::spawn(v.ex(), [](rt::AsyncRwLock& l) -> Task<void> { auto g = co_await l.write(); }(l));
  auto r5 = rt::spawn(v.ex(), [](rt::AsyncRwLock& l, std::vector<std::string>& log) -> Task<void> {
    auto g = co_await l.read();
    log.push_back("r5");
  }(l, log));
  v.idle();
  EXPECT_EQ(log.size(), 2U);
  w2.abort();
  v.idle();
  EXPECT_EQ(log.back(), "r5");
}

TEST(Semaphore, FairAcquireOwnedPermitsTravelAndClose) {
  rt_test::VirtualRt v;
  auto sem = std::make_shared<rt::Semaphore>(3);
  auto p2 = sem->try_acquire(2);
  ASSERT_TRUE(p2);
  EXPECT_EQ(sem->available_permits(), 1U);
  std::vector<std::string> log;
  auto big = rt::spawn(v.ex(), [](std::shared_ptr<rt::Semaphore> s, std::vector<std::string>& log) -> Task<void> {
    auto p = co_await s->acquire(3);
    log.push_back("big");
  }(sem, log));
  v.idle();
  // One permit is free, but the big waiter came first: later ones wait behind it.
  EXPECT_FALSE(sem->try_acquire(1));
  auto small = rt::spawn(v.ex(), [](std::shared_ptr<rt::Semaphore> s, std::vector<std::string>& log) -> Task<void> {
    auto p = co_await s->acquire(1);
    log.push_back("small");
  }(sem, log));
  v.idle();
  EXPECT_TRUE(log.empty());
  p2->release();
  v.idle();
  EXPECT_EQ(log, (std::vector<std::string>{"big", "small"}));
  EXPECT_EQ(sem->available_permits(), 3U);

  // An owned permit moves into another task and comes back when that task drops it.
  auto owned = sem->try_acquire_owned(3);
  ASSERT_TRUE(owned);
  std::weak_ptr<rt::Semaphore> weak = sem;
  auto holder = rt::spawn(v.ex(), [](rt::SemaphorePermit p) -> Task<void> {
    co_await rt::sleep(5s);
  }(std::move(*owned)));
  v.idle();
  EXPECT_EQ(sem->available_permits(), 0U);
  v.rt->advance(5s);
  EXPECT_TRUE(holder.is_finished());
  EXPECT_EQ(sem->available_permits(), 3U);

  // A waiter handed permits whose select is lost before it ran gives them back.
  auto p3 = sem->try_acquire(3);
  rt::Notify other;
  auto racer = rt::spawn(v.ex(), [](std::shared_ptr<rt::Semaphore> s, rt::Notify& other) -> Task<std::size_t> {
    auto r = co_await rt::select(s->acquire(2), other.notified());
    co_return r.index();
  }(sem, other));
  v.idle();
  other.notify_one();
  p3->release();  // 2 handed to the racer, which then loses
  EXPECT_EQ(v.rt->block_on(racer.join()), 1U);
  EXPECT_EQ(sem->available_permits(), 3U);

  // A cancelled big waiter at the head lets a smaller one behind it through.
  auto p1 = sem->try_acquire(1);
  auto head = rt::spawn(v.ex(), [](std::shared_ptr<rt::Semaphore> s) -> Task<void> { auto p = co_await s->acquire(3); }(sem));
  auto behind = rt::spawn(v.ex(), [](std::shared_ptr<rt::Semaphore> s) -> Task<void> { auto p = co_await s->acquire(2); }(sem));
  v.idle();
  head.abort();
  v.idle();
  EXPECT_TRUE(behind.is_finished());
  p1->release();

  // Closing fails waiters and later acquires; permits out stay valid.
  sem->add_permits(1);
  auto all = sem->try_acquire(4);
  ASSERT_TRUE(all);
  auto waiter = rt::spawn(v.ex(), [](std::shared_ptr<rt::Semaphore> s) -> Task<bool> { auto r = co_await s->acquire(1);
    co_return r.has_value(); }(sem));
  v.idle();
  sem->close();
  EXPECT_FALSE(v.rt->block_on(waiter.join()));
  EXPECT_FALSE(sem->try_acquire(1));
  all->release();
  EXPECT_EQ(sem->available_permits(), 4U);
}

TEST(CancellationToken, ParentCancelsChildrenNotTheOtherWay) {
  rt_test::VirtualRt v;
  rt::CancellationToken root;
  auto child = root.child_token();
  auto grandchild = child.child_token();
  auto sibling = root.child_token();
  sibling.cancel();
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());

  auto waiting = rt::spawn(v.ex(), [](rt::CancellationToken t) -> Task<void> { co_await t.cancelled(); }(grandchild));
  auto guarded = rt::spawn(v.ex(), [](rt::CancellationToken t) -> Task<bool> {
    auto r = co_await t.run_until_cancelled(rt::sleep(1h));
    co_return r.has_value();
  }(child));
  v.idle();
  EXPECT_FALSE(waiting.is_finished());
  root.cancel();
  v.idle();
  EXPECT_TRUE(waiting.is_finished());
  EXPECT_FALSE(v.rt->block_on(guarded.join()));
  EXPECT_EQ(v.clock->pending_timers(), 0U);  // the sleep was cancelled, not left behind
  EXPECT_TRUE(root.child_token().is_cancelled());

  rt::CancellationToken other;
  { auto guard = other.drop_guard(); }
  EXPECT_TRUE(other.is_cancelled());
}

}  // namespace
