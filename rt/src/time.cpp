/*
 * Provides sleeps, deadline checks, the current time and periodic ticks, all measured by the clock
 * of the executor's context. The free coroutines look that clock up on each call from the executor
 * they run on. An Interval instead keeps a shared pointer to its clock and carries its next due
 * time from tick to tick.
 */
#include <rt/time.hpp>

#include <rt/detail/context.hpp>

#include <stdexcept>

namespace rt {

namespace {

// now + d without running past the end of the clock.
Instant saturating_add(Instant t, Duration d) {
  // Compared by subtraction, because t + d itself could overflow.
  if (d > Duration::zero() && t > Instant::max() - d) return Instant::max();
  return t + d;
}

}  // namespace

Clock& clock_for(const Executor& ex) { return detail::context_of(ex).clock(); }

std::shared_ptr<Clock> shared_clock_for(const Executor& ex) { return detail::context_of(ex).clock_ptr(); }

Task<void> sleep(Duration d) {
  auto ex = co_await asio::this_coro::executor;
  auto& clock = clock_for(ex);
  co_await clock.sleep_until(saturating_add(clock.now(), d));
}

Task<void> sleep_until(Instant deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto& clock = clock_for(ex);
  co_await clock.sleep_until(deadline);
}

namespace detail {
Task<bool> deadline_reached(Instant deadline) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await clock_for(ex).wait_until(deadline);
}
}  // namespace detail

Task<Instant> now() {
  auto ex = co_await asio::this_coro::executor;
  co_return clock_for(ex).now();
}

Task<SystemTime> system_now() {
  auto ex = co_await asio::this_coro::executor;
  co_return clock_for(ex).system_now();
}

Error timed_out_error() {
  return Error("deadline has elapsed", std::make_error_code(std::errc::timed_out));
}

bool is_timed_out(const Error& e) noexcept { return e.code == std::errc::timed_out; }

Interval::Interval(std::shared_ptr<Clock> clock, Duration period, Instant start, MissedTick missed)
    : clock_(std::move(clock)), period_(period), next_(start), missed_(missed) {
  // A zero period would also divide by zero in the skip case of tick().
  if (period_ <= Duration::zero()) throw std::invalid_argument("an interval needs a positive period");
}

Task<Instant> Interval::tick() {
  // next_ moves only after the sleep, so if the sleep throws, the same tick stays due.
  const Instant due = next_;
  co_await clock_->sleep_until(due);
  const Instant now = clock_->now();
  switch (missed_) {
    case MissedTick::burst:
      // Take a period of 10, a tick due at 100 and a wake-up at 135. This gives 110, so the
      // overdue ticks follow without a pause.
      next_ = saturating_add(due, period_);
      break;
    case MissedTick::delay:
      // Same case: 145, a full period after the late wake-up.
      next_ = saturating_add(now > due ? now : due, period_);
      break;
    case MissedTick::skip: {
      const auto missed = now > due ? (now - due) / period_ : 0;
      // Same case: missed is 3, so the next tick is 140, back on the original grid and later than
      // now.
      next_ = saturating_add(due, period_ * (missed + 1));
      break;
    }
  }
  co_return due;
}

void Interval::reset() { next_ = saturating_add(clock_->now(), period_); }

Task<Interval> interval(Duration period, MissedTick missed) {
  auto ex = co_await asio::this_coro::executor;
  auto clock = shared_clock_for(ex);
  // Starting at the current time makes the first tick due immediately.
  const Instant start = clock->now();
  co_return Interval(std::move(clock), period, start, missed);
}

}  // namespace rt
