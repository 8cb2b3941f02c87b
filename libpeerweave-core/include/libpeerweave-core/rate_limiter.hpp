#pragma once
// A token bucket counted in bytes (one cell per byte), lock-free: its state is one atomic
// "theoretical arrival time" (the generic cell rate algorithm). Shared by every task that waits on
// it. Time is passed in, so the arithmetic is testable without waiting.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace libpeerweave {

using LimiterClock = std::chrono::steady_clock;

class RateLimiter {
 public:
  struct Granted {};
  // The request can be granted at `at` at the earliest (other waiters may take the cells first).
  struct NotUntil {
    LimiterClock::time_point at;
  };
  // The request is larger than the bucket and can never be granted.
  struct InsufficientCapacity {
    std::uint32_t requested = 0;
    std::uint32_t capacity = 0;
    // "20000 cells requested, bucket capacity 16384"
    [[nodiscard]] std::string text() const;
  };
  using Decision = std::variant<Granted, NotUntil, InsufficientCapacity>;

  // `rate` cells per second (at least 1); the bucket starts full at `start`.
  RateLimiter(std::uint32_t rate, LimiterClock::time_point start);

  // Takes n cells when they are available at `now`.
  Decision check_n(std::uint32_t n, LimiterClock::time_point now);

  [[nodiscard]] std::uint32_t rate() const { return rate_; }
  [[nodiscard]] std::uint32_t capacity() const { return capacity_; }
  [[nodiscard]] std::chrono::nanoseconds replenish_interval() const { return interval_; }

 private:
  std::uint32_t rate_;
  std::uint32_t capacity_;
  std::chrono::nanoseconds interval_;
  LimiterClock::time_point start_;
  std::atomic<std::int64_t> tat_ns_{0};  // theoretical arrival time, ns after start_
};

// Callers ask for whole 16 KiB chunks; a bucket smaller than that would refuse every request
// instead of slowing the transfer, so the burst never goes below one chunk.
inline constexpr std::uint32_t kMinRateLimiterBurst = 16384;

// The limiter of `rate` bytes per second, or null for 0 (no limit).
std::shared_ptr<RateLimiter> new_rate_limiter(std::uint32_t rate,
                                              LimiterClock::time_point start = LimiterClock::now());

}  // namespace libpeerweave
