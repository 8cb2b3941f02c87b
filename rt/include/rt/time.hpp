#pragma once
// Sleeping, deadlines and periodic ticks, all on the clock of the calling task's run time (see
// rt/clock.hpp), so a Runtime built with a VirtualClock makes them virtual.

#include <rt/clock.hpp>
#include <rt/result.hpp>
#include <rt/select.hpp>
#include <rt/task.hpp>

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace rt {

// The clock of the run time `ex` belongs to (the system clock for an io_context of no Runtime).
// Any thread; the clock lives as long as that run time.
[[nodiscard]] Clock& clock_for(const Executor& ex);
[[nodiscard]] std::shared_ptr<Clock> shared_clock_for(const Executor& ex);

// Suspends the calling task for `d` / until `deadline` on its run time's clock; returns at once
// when the time has passed. Cancellation ends the sleep with the cancellation exception.
Task<void> sleep(Duration d);
Task<void> sleep_until(Instant deadline);

// The monotonic and wall-clock times of the calling task's run time.
Task<Instant> now();
Task<SystemTime> system_now();

// The error a timed-out `timeout` returns.
[[nodiscard]] Error timed_out_error();
[[nodiscard]] bool is_timed_out(const Error& e) noexcept;

// Runs `task` until it ends or the deadline passes. Returns its value, or `timed_out_error()` when
// the deadline came first; the task is then cancelled (terminal) and awaited before this returns.
// An exception of the task is rethrown. A task already done when it starts wins even with no time
// left.
namespace detail {
// The timer branch of a time-out: loses most races, so it ends without an exception when cancelled.
Task<bool> deadline_reached(Instant deadline);
}  // namespace detail

template <class T>
Task<Result<T>> timeout_at(Instant deadline, Task<T> task) {
  auto r = co_await select(std::move(task), detail::deadline_reached(deadline));
  if (r.index() == 1) {
    if (!std::get<1>(r)) throw_cancelled();  // the caller was cancelled, not timed out
    co_return timed_out_error();
  }
  if constexpr (std::is_void_v<T>) {
    co_return Result<void>{};
  } else {
    co_return Result<T>(std::move(std::get<0>(r)));
  }
}

template <class T>
Task<Result<T>> timeout(Duration d, Task<T> task) {
  auto ex = co_await asio::this_coro::executor;
  const Instant deadline = clock_for(ex).now() + d;
  co_return co_await timeout_at(deadline, std::move(task));
}

// What an Interval does when ticks were missed because the task came late.
enum class MissedTick {
  burst,  // fire the missed ticks at once, one per tick() call, then keep the original schedule
  delay,  // next tick one period after the late one
  skip,   // drop the missed ticks; next tick on the original schedule, after now
};

// Ticks every `period`, the first tick at `start`. For one task at a time.
class Interval {
 public:
  Interval(std::shared_ptr<Clock> clock, Duration period, Instant start,
           MissedTick missed = MissedTick::burst);

  // Waits for the next tick and returns the instant it was due at. Cancellation leaves the
  // schedule as it was.
  Task<Instant> tick();
  // Starts the schedule again: the next tick is one period from now.
  void reset();
  [[nodiscard]] Duration period() const noexcept { return period_; }

 private:
  std::shared_ptr<Clock> clock_;
  Duration period_;
  Instant next_;
  MissedTick missed_;
};

// An Interval on the calling task's clock whose first tick is now.
Task<Interval> interval(Duration period, MissedTick missed = MissedTick::burst);

}  // namespace rt
