#pragma once
// Time as the program sees it. Every timer, deadline and "now" of the program goes through a
// `Clock`, so tests can swap in a `VirtualClock` and check timing rules without real waiting.
//
// Inside the run time the clock is reached through the executor (`clock_for`, rt/time.hpp), never a
// global: a Runtime built with a VirtualClock makes every `rt::sleep`, `rt::timeout` and `rt::now` of
// its tasks virtual. Synchronous code (the GUI frame loop) is handed a `Clock&`.

#include <rt/detail/waiter.hpp>
#include <rt/task.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace rt {

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;     // monotonic
using SystemTime = std::chrono::system_clock::time_point;  // wall clock

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time: never goes back, unrelated to the calendar. Any thread.
  [[nodiscard]] virtual Instant now() const = 0;
  // Wall-clock time. Any thread.
  [[nodiscard]] virtual SystemTime system_now() const = 0;

  // Suspends the calling task until `now() >= deadline`; returns at once, without suspending, when
  // the deadline has passed. Runs on the caller's executor. Cancellation ends the wait with the
  // cancellation exception.
  [[nodiscard]] Task<void> sleep_until(Instant deadline);

  // As sleep_until, but a cancelled wait returns false instead of throwing (true: the deadline was
  // reached). For timers that lose races as a matter of course, where an exception per loss would
  // cost more than the wait.
  [[nodiscard]] virtual Task<bool> wait_until(Instant deadline) = 0;
};

// The real clocks: std::chrono::steady_clock and system_clock, timers on Asio's steady_timer.
class SystemClock final : public Clock {
 public:
  [[nodiscard]] Instant now() const override;
  [[nodiscard]] SystemTime system_now() const override;
  [[nodiscard]] Task<bool> wait_until(Instant deadline) override;

  // The one shared instance, used when nothing else is configured.
  [[nodiscard]] static std::shared_ptr<SystemClock> shared();
};

// A clock whose time moves only when the test moves it. Timers fire when an advance reaches their
// deadline, in deadline order (equal deadlines in the order they were set). Any thread may read or
// advance it; the woken tasks run on their own executors, not inside `advance`.
//
// With a single-threaded Runtime, prefer `Runtime::advance` (it runs the woken tasks after each
// deadline, so they observe the time they were due at) or let `Runtime::block_on` advance the
// clock by itself whenever every task waits.
class VirtualClock final : public Clock {
 public:
  // Starts at the real current times unless told otherwise.
  VirtualClock();
  VirtualClock(Instant start, SystemTime system_start);
  ~VirtualClock() override;

  [[nodiscard]] Instant now() const override;
  [[nodiscard]] SystemTime system_now() const override;
  [[nodiscard]] Task<bool> wait_until(Instant deadline) override;

  // Moves time forward by `d` (to `t`) and fires every timer due by then. Time never goes back: an
  // earlier `t` changes nothing.
  void advance(Duration d);
  void advance_to(Instant t);

  // The earliest deadline of a pending timer.
  [[nodiscard]] std::optional<Instant> next_deadline() const;
  [[nodiscard]] std::size_t pending_timers() const;

 private:
  using Key = std::pair<Instant, std::uint64_t>;
  struct TimerWaiter : detail::Waiter {
    std::map<Key, TimerWaiter*>::iterator pos;
  };

  mutable std::mutex m_;
  Instant now_;                              // guarded by m_
  Instant start_;                            // fixed
  SystemTime system_start_;                  // fixed
  std::uint64_t seq_ = 0;                    // guarded by m_
  std::map<Key, TimerWaiter*> timers_;       // guarded by m_
};

}  // namespace rt
