#pragma once
// Process-wide limit for log lines that could flood: a line passes when more than `ms` of wall-clock
// time went by since the last one; it then reports how many were suppressed in between.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace libpeerweave::utp {

class RateLimit {
 public:
  // The number of suppressed lines when this caller may log now, else none.
  std::optional<std::uint64_t> check(std::int64_t ms) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    std::int64_t last = last_.load(std::memory_order_relaxed);
    const std::uint64_t counted = count_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (now - last <= ms) return std::nullopt;
    if (!last_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return std::nullopt;
    const std::uint64_t taken = count_.exchange(0, std::memory_order_relaxed);
    (void)counted;
    return taken > 0 ? taken - 1 : 0;
  }

 private:
  std::atomic<std::int64_t> last_{0};
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace libpeerweave::utp
