/*
 * Limits a rate with a single atomic timestamp in place of a token count: each grant pushes it
 * forward by one interval per cell, and a request is refused while that would run more than a full
 * bucket ahead of now.
 */
#include "libpeerweave-core/rate_limiter.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace libpeerweave {

std::string RateLimiter::InsufficientCapacity::text() const {
  return fmt::format("{} cells requested, bucket capacity {}", requested, capacity);
}

RateLimiter::RateLimiter(std::uint32_t rate, LimiterClock::time_point start)
    : rate_(std::max<std::uint32_t>(rate, 1)),
      capacity_(std::max(rate_, kMinRateLimiterBurst)),
      interval_(rate_ == 1 ? std::chrono::nanoseconds(1'000'000'000) : std::chrono::nanoseconds(1'000'000'000 / rate_)),
      start_(start) {}

RateLimiter::Decision RateLimiter::check_n(std::uint32_t n, LimiterClock::time_point now) {
  if (n > capacity_) return InsufficientCapacity{n, capacity_};
  const std::int64_t t = interval_.count();
  const std::int64_t tolerance = t * capacity_;
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count();
  std::int64_t tat = tat_ns_.load(std::memory_order_relaxed);
  while (true) {
    // At 400 cells per second an interval is 2.5 ms, so 4 cells advance the time by 10 ms. After
    // an idle spell counting restarts from now, so unused time earns no more than one full bucket.
    std::int64_t next = std::max(tat, now_ns) + t * n;
    std::int64_t allowed_at = next - tolerance;
    if (allowed_at > now_ns) return NotUntil{start_ + std::chrono::nanoseconds(allowed_at)};
    // A failed exchange reloads tat, so the next round decides afresh on what another thread
    // stored.
    if (tat_ns_.compare_exchange_weak(tat, next, std::memory_order_acq_rel, std::memory_order_relaxed)) return Granted{};
  }
}

std::shared_ptr<RateLimiter> new_rate_limiter(std::uint32_t rate, LimiterClock::time_point start) {
  if (rate == 0) return nullptr;
  return std::make_shared<RateLimiter>(rate, start);
}

}  // namespace libpeerweave
