/*
 * Tests how values, back-pressure and end-of-channel signals pass through the mpsc, broadcast,
 * oneshot and watch channels. Most waiting cases spawn coroutines on a single-threaded run time,
 * let idle() run them until they park, then send, receive or drop one end from the test body and
 * check what the tasks saw. Without that idle() the tasks would not have started and the waiting
 * paths would go untested. An end is usually dropped by moving it into a local that dies with its
 * own block. Lost and reordered values are looked for with real threads, on a multi-worker run
 * time.
 */
#include "rt/broadcast.hpp"
#include "rt/mpsc.hpp"
#include "rt/notify.hpp"
#include "rt/oneshot.hpp"
#include "rt/select.hpp"
#include "rt/spawn.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"
#include "rt_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rt::Task;


// The race select creates: another branch wins while the receive has already been woken but has
// not run yet. The receive must then leave the value queued.
TEST(Mpsc, RecvWokenThenCancelledBySelectLeavesValueQueued) {
  rt_test::VirtualRt v;
  auto [tx, rx] = rt::mpsc::unbounded_channel<int>();
  rt::Notify other;
  // State is passed as coroutine parameters, not captures: the frame keeps parameters, while the
  // temporary lambda and its captures die at the end of this statement.
  auto h = rt::spawn(v.ex(), [](rt::mpsc::Receiver<int>& rx, rt::Notify& other) -> Task<std::size_t> {
    auto r = co_await rt::select(rx.recv(), other.notified());
    co_return r.index();
  }(rx, other));
  v.idle();             // both branches parked
  other.notify_one();   // the other branch's wake-up runs first...
  EXPECT_TRUE(tx.send(1));  // ...the receive's is queued behind it
  // Index 1 is the notified() branch; 0 would mean the receive had won and taken the value with
  // it.
  EXPECT_EQ(v.rt->block_on(h.join()), 1U);
  EXPECT_EQ(rx.try_recv(), 1);
}

// Many races of recv against another wake-up on a multi-threaded run time: nothing is lost or
// reordered.
TEST(Mpsc, RecvInSelectLosesNothingUnderRaces) {
  auto rt = rt_test::make_multi(4);
  constexpr int kCount = 20000;
  auto [tx, rx] = rt::mpsc::unbounded_channel<int>();
  auto notify = std::make_shared<rt::Notify>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Keeps waking the notified() branch so that it often competes with an arriving value. The
  // handle must stay alive, because dropping it cancels the task.
  auto ticker = rt->spawn([](std::shared_ptr<rt::Notify> n, std::shared_ptr<std::atomic<bool>> stop) -> Task<void> {
    while (!stop->load()) {
      n->notify_waiters();
      co_await rt::yield_now();
    }
  }(notify, stop));
  // The only sender moves into the task, so the channel closes when the producer ends. A sender
  // left outside would keep the consumer's loop waiting for ever.
  auto producer = rt->spawn([](rt::mpsc::UnboundedSender<int> tx) -> Task<void> {
    for (int i = 0; i < kCount; ++i) {
      tx.send(i);
      // Yields after i = 0, 64, 128 and so on, so values arrive in bursts with other tasks running
      // in between.
      if (i % 64 == 0) co_await rt::yield_now();
    }
  }(std::move(tx)));
  auto [received, lost_races] = rt->block_on([](rt::mpsc::Receiver<int> rx, std::shared_ptr<rt::Notify> n) -> Task<std::pair<std::vector<int>, int>> {
    std::vector<int> out;
    int races = 0;
    for (;;) {
      auto r = co_await rt::select(rx.recv(), n->notified());
      // The receive lost this round. Its value, if one had arrived, must still be queued, so going
      // round again is enough; a value taken here would show up as a gap below.
      if (r.index() == 1) {
        ++races;
        continue;
      }
      auto v = std::get<0>(r);
      if (!v) break;
      out.push_back(*v);
    }
    co_return std::pair{out, races};
  }(std::move(rx), notify));
  stop->store(true);
  // Stops the test on a mismatch, since the loop below would index past the end of a shorter
  // vector.
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(received[i], i);
  // The count depends on scheduling, so it is recorded and not checked.
  RecordProperty("lost_races", lost_races);
}

TEST(Mpsc, BoundedSendWaitsForRoomInOrder) {
  rt_test::VirtualRt v;
  auto [tx, rx] = rt::mpsc::channel<int>(2);
  EXPECT_EQ(tx.try_send(1), rt::mpsc::Sender<int>::TrySend::sent);
  EXPECT_EQ(tx.try_send(2), rt::mpsc::Sender<int>::TrySend::sent);
  int keep = 3;
  EXPECT_EQ(tx.try_send(keep), rt::mpsc::Sender<int>::TrySend::full);
  EXPECT_EQ(keep, 3);  // not moved from
  std::vector<int> done;
  auto a = rt::spawn(v.ex(), [](rt::mpsc::Sender<int> tx, std::vector<int>& done) -> Task<void> {
    const bool sent = co_await tx.send(3);
    EXPECT_TRUE(sent);
    done.push_back(3);
  }(tx, done));
  auto b = rt::spawn(v.ex(), [](rt::mpsc::Sender<int> tx, std::vector<int>& done) -> Task<void> {
    const bool sent = co_await tx.send(4);
    EXPECT_TRUE(sent);
    done.push_back(4);
  }(tx, done));
  v.idle();
  EXPECT_TRUE(done.empty());
  // Frees one of the two places. It goes to the first waiter, so only 3 gets in and the queue then
  // holds 2, 3.
  EXPECT_EQ(rx.try_recv(), 1);
  v.idle();
  EXPECT_EQ(done, std::vector<int>{3});
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
  v.idle();
  EXPECT_EQ(done, (std::vector<int>{3, 4}));
  EXPECT_EQ(rx.try_recv(), 4);

  // A sender given a place and cancelled (by losing a select) before it used it passes the place on.
  EXPECT_EQ(tx.try_send(5), rt::mpsc::Sender<int>::TrySend::sent);
  EXPECT_EQ(tx.try_send(6), rt::mpsc::Sender<int>::TrySend::sent);
  rt::Notify other;
  // c starts waiting before d, so the next free place is offered to c first.
  auto c = rt::spawn(v.ex(), [](rt::mpsc::Sender<int> tx, rt::Notify& other) -> Task<std::size_t> {
    auto r = co_await rt::select(tx.send(7), other.notified());
    co_return r.index();
  }(tx, other));
  auto d = rt::spawn(v.ex(), [](rt::mpsc::Sender<int> tx) -> Task<void> { co_await tx.send(8); }(tx));
  v.idle();
  // Must come before the try_recv: c's notified() wake-up is then queued ahead of the one for its
  // granted place.
  other.notify_one();
  EXPECT_EQ(rx.try_recv(), 5);  // place granted to c, whose other branch wins first
  EXPECT_EQ(v.rt->block_on(c.join()), 1U);
  v.idle();
  // Just one place was freed, so d can only have finished by getting the one c gave up.
  EXPECT_TRUE(d.is_finished());
  EXPECT_EQ(rx.try_recv(), 6);
  EXPECT_EQ(rx.try_recv(), 8);
  // The cancelled send left no 7 behind.
  EXPECT_FALSE(rx.try_recv());

  // The receiver going away fails waiting and later senders.
  EXPECT_EQ(tx.try_send(9), rt::mpsc::Sender<int>::TrySend::sent);
  // Fills the second place, so the send of 11 has to wait.
  EXPECT_EQ(tx.try_send(10), rt::mpsc::Sender<int>::TrySend::sent);
  auto e = rt::spawn(v.ex(), [](rt::mpsc::Sender<int> tx) -> Task<bool> { co_return co_await tx.send(11); }(tx));
  v.idle();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(v.rt->block_on(e.join()));
  // Reports closed, not full, although 9 and 10 were never received.
  EXPECT_EQ(tx.try_send(12), rt::mpsc::Sender<int>::TrySend::closed);
}

// A sender can wait for the receiver to go: the wait ends when it goes, at once when it is gone,
// and a wait given up in a select leaves nothing behind.
TEST(Mpsc, SenderWaitsForTheReceiverToGo) {
  rt_test::VirtualRt v;
  auto channel = rt::mpsc::unbounded_channel<int>();
  auto tx = channel.first;
  // The optional lets reset() destroy the receiver at a chosen moment.
  auto rx = std::make_optional(std::move(channel.second));
  auto waiting = rt::spawn(v.ex(), [](rt::mpsc::UnboundedSender<int> tx) -> Task<int> {
    co_await tx.closed();
    co_return 1;
  }(tx));
  rt::Notify other;
  auto given_up = rt::spawn(v.ex(), [](rt::mpsc::UnboundedSender<int> tx, rt::Notify& other) -> Task<std::size_t> {
    auto r = co_await rt::select(tx.closed(), other.notified());
    co_return r.index();
  }(tx, other));
  v.idle();
  EXPECT_FALSE(waiting.is_finished());
  other.notify_one();
  EXPECT_EQ(v.rt->block_on(given_up.join()), 1U);
  EXPECT_TRUE(tx.send(5));
  rx.reset();
  EXPECT_EQ(v.rt->block_on(waiting.join()), 1);
  // Here closed() is first called after the receiver went; if it parked, block_on would never
  // return.
  EXPECT_EQ(v.rt->block_on([](rt::mpsc::UnboundedSender<int> tx) -> Task<int> {
    co_await tx.closed();
    co_return 2;
  }(tx)), 2);
}

TEST(Mpsc, BlockingRecvForPlainThreads) {
  auto [tx, rx] = rt::mpsc::unbounded_channel<std::string>();
  std::thread worker([rx = std::move(rx)]() mutable {
    std::vector<std::string> got;
    while (auto v = rx.blocking_recv()) got.push_back(*v);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  });
  tx.send("a");
  tx.send("b");
  { auto last = std::move(tx); }
  // Returns because the last sender is gone: blocking_recv hands out "a" and "b", then comes back
  // empty and ends the worker's loop.
  worker.join();
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItLostThenGetsOldestKept) {
  auto [tx, rx] = rt::broadcast::channel<int>(4);
  auto late = tx.subscribe();
  // send returns the number of receivers, here rx and late.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(tx.send(i), 2U);
  auto r = rx.try_recv();
  ASSERT_TRUE(r.is_lagged());
  // Ten values went into four places: 0 to 5 were overwritten, 6 to 9 remain.
  EXPECT_EQ(r.skipped(), 6U);
  for (int i = 6; i < 10; ++i) {
    auto v = rx.try_recv();
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v.value(), i);
  }
  EXPECT_TRUE(rx.try_recv().is_empty());
  auto fresh = tx.subscribe();
  EXPECT_TRUE(fresh.try_recv().is_empty());  // sees only what comes after subscribing
  tx.send(10);
  EXPECT_EQ(fresh.try_recv().value(), 10);
  { auto gone = std::move(tx); }
  // A value sent before the sender went is still delivered; closed is reported only after it.
  EXPECT_EQ(rx.try_recv().value(), 10);
  EXPECT_TRUE(rx.try_recv().is_closed());
  // late has read nothing, so it hears of its loss first, even on a closed channel.
  EXPECT_TRUE(late.try_recv().is_lagged());
}

TEST(Broadcast, RecvWaitsAndEveryReceiverSeesEachValue) {
  rt_test::VirtualRt v;
  auto [tx, rx] = rt::broadcast::channel<std::string>(8);
  // Both receivers must exist before the first send, as a subscriber sees only later values.
  auto rx2 = rx.resubscribe();
  auto collect = [](rt::broadcast::Receiver<std::string> rx) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    for (;;) {
      auto r = co_await rx.recv();
      if (r.is_closed()) co_return out;
      // Two values cannot overrun a capacity of 8, so a result that is not closed holds a value.
      out.push_back(std::move(r).value());
    }
  };
  auto a = rt::spawn(v.ex(), collect(std::move(rx)));
  auto b = rt::spawn(v.ex(), collect(std::move(rx2)));
  v.idle();
  tx.send("x");
  v.idle();
  tx.send("y");
  { auto gone = std::move(tx); }
  EXPECT_EQ(v.rt->block_on(a.join()), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(v.rt->block_on(b.join()), (std::vector<std::string>{"x", "y"}));
}

TEST(Oneshot, ValueDropAndClose) {
  rt_test::VirtualRt v;
  {
    auto [tx, rx] = rt::oneshot::channel<std::unique_ptr<int>>();
    auto h = rt::spawn(v.ex(), [](rt::oneshot::Receiver<std::unique_ptr<int>> rx) -> Task<int> {
      auto p = co_await rx.recv();
      // The first dereference opens the optional, the second the pointer; -1 would mean the sender
      // went without sending.
      co_return p ? **p : -1;
    }(std::move(rx)));
    v.idle();
    EXPECT_TRUE(tx.send(std::make_unique<int>(5)));
    EXPECT_EQ(v.rt->block_on(h.join()), 5);
  }
  {
    auto [tx, rx] = rt::oneshot::channel<int>();
    auto h = rt::spawn(v.ex(), [](rt::oneshot::Receiver<int> rx) -> Task<bool> { auto r = co_await rx.recv();
    co_return r.has_value(); }(std::move(rx)));
    v.idle();
    { auto gone = std::move(tx); }
    EXPECT_FALSE(v.rt->block_on(h.join()));
  }
  {
    auto [tx, rx] = rt::oneshot::channel<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(Watch, ChangedSeesLatestAndEndsWithSender) {
  rt_test::VirtualRt v;
  auto [tx, rx] = rt::watch::channel<int>(0);
  // The initial value counts as already seen.
  EXPECT_FALSE(rx.has_changed());
  tx.send(1);
  tx.send(2);  // 1 is skipped: only the latest counts
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(v.rt->block_on(rx.changed()));
  EXPECT_EQ(rx.borrow(), 2);
  EXPECT_FALSE(rx.has_changed());

  auto copy = rx;  // shares the seen mark
  auto h = rt::spawn(v.ex(), [](rt::watch::Receiver<int> rx) -> Task<int> {
    int last = -1;
    for (;;) {
      const bool changed = co_await rx.changed();
      if (!changed) break;
      last = rx.borrow();
    }
    co_return last;
  }(copy));
  v.idle();
  // Edits the stored value in place: 2 + 40 = 42. The idle() after it lets the task read 42 before
  // the sender goes.
  tx.send_modify([](int& x) { x += 40; });
  v.idle();
  { auto gone = std::move(tx); }
  EXPECT_EQ(v.rt->block_on(h.join()), 42);
  EXPECT_EQ(rx.borrow_and_update(), 42);
  // False means that the sender is gone and nothing unseen is left, which is also what ends the
  // task's loop above.
  EXPECT_FALSE(v.rt->block_on(rx.changed()));
}

}  // namespace
