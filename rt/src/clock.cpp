/*
 * Gives tasks a time to sleep on, taken either from the system's clocks or from a virtual clock
 * moved by hand. Tasks waiting on the virtual clock park in a map ordered by deadline; advance_to
 * moves the time, takes out the waiters now due and resumes them. One mutex guards the virtual
 * time and that map, so both change together.
 */
#include <rt/clock.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>
#include <vector>

namespace rt {

Instant SystemClock::now() const { return std::chrono::steady_clock::now(); }

SystemTime SystemClock::system_now() const { return std::chrono::system_clock::now(); }

Task<void> Clock::sleep_until(Instant deadline) {
  const bool reached = co_await wait_until(deadline);
  if (!reached) throw_cancelled();
}

Task<bool> SystemClock::wait_until(Instant deadline) {
  if (deadline <= now()) co_return true;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // as_tuple delivers the timer's error as a value, so an aborted wait ends in false rather than
  // an exception.
  co_return !ec;
}

std::shared_ptr<SystemClock> SystemClock::shared() {
  static const auto instance = std::make_shared<SystemClock>();
  return instance;
}

VirtualClock::VirtualClock()
    : VirtualClock(std::chrono::steady_clock::now(), std::chrono::system_clock::now()) {}

VirtualClock::VirtualClock(Instant start, SystemTime system_start)
    : now_(start), start_(start), system_start_(system_start) {}

VirtualClock::~VirtualClock() {
  // A timer still pending here belongs to a task that outlived its clock.
  assert(timers_.empty());
}

Instant VirtualClock::now() const {
  std::lock_guard lock(m_);
  return now_;
}

SystemTime VirtualClock::system_now() const {
  std::lock_guard lock(m_);
  // System time is derived from the steady one: a clock started at 10:00:00 and advanced by 90 s
  // reads 10:01:30.
  return system_start_ + std::chrono::duration_cast<SystemTime::duration>(now_ - start_);
}

Task<bool> VirtualClock::wait_until(Instant deadline) {
  if (deadline <= now()) co_return true;  // as the system clock: no suspension for a passed deadline
  TimerWaiter w;
  co_await detail::park(
      m_, w,
      [&] {
        // Compared again because advance_to may have run since now() released the lock; a timer
        // queued late would sleep until the next advance.
        if (deadline <= now_) return false;
        // The sequence number keeps equal deadlines apart as keys and wakes them in the order they
        // were queued.
        w.pos = timers_.emplace(Key{deadline, seq_++}, &w).first;
        w.linked = true;
        return true;
      },
      [&] {
        timers_.erase(w.pos);
        return true;
      });
  co_return !w.cancelled;
}

void VirtualClock::advance(Duration d) {
  Instant target;
  {
    std::lock_guard lock(m_);
    target = now_ + d;
  }
  advance_to(target);
}

void VirtualClock::advance_to(Instant t) {
  std::vector<detail::WakeHandler> due;
  {
    std::lock_guard lock(m_);
    // Time never runs backwards: an earlier t leaves now_ as it is.
    if (t > now_) now_ = t;
    while (!timers_.empty() && timers_.begin()->first.first <= now_) {
      TimerWaiter* w = timers_.begin()->second;
      timers_.erase(timers_.begin());
      w->linked = false;
      // Only collected here and resumed after the lock is released, since a woken task may use
      // this clock at once.
      due.push_back(std::move(w->handler));
    }
  }
  // Posted in deadline order.
  for (auto& h : due) detail::resume(std::move(h));
}

std::optional<Instant> VirtualClock::next_deadline() const {
  std::lock_guard lock(m_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

std::size_t VirtualClock::pending_timers() const {
  std::lock_guard lock(m_);
  return timers_.size();
}

}  // namespace rt
