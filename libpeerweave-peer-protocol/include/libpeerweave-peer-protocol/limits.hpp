#pragma once
// Download and upload rate limits of a torrent or of the whole session: two token buckets in
// bytes per second. A chunk waits on its torrent's bucket, then on the session's.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "libpeerweave-core/rate_limiter.hpp"
#include "libpeerweave-peer-protocol/engine_error.hpp"
#include "rt/task.hpp"

namespace libpeerweave {

// How the waits read time and sleep; tests put a virtual clock here.
struct LimitsClock {
  std::function<LimiterClock::time_point()> now;
  std::function<rt::Task<void>(LimiterClock::time_point)> sleep_until;
  // steady_clock and an Asio steady timer on the waiting task's executor.
  static std::shared_ptr<const LimitsClock> real();
};

// One direction: the configured rate (0 = none) and its limiter. The limiter can be replaced while
// waits run; a wait keeps the limiter it started with.
class RateLimitSlot {
 public:
  RateLimitSlot() = default;
  explicit RateLimitSlot(std::uint32_t rate, LimiterClock::time_point start = LimiterClock::now());
  [[nodiscard]] std::uint32_t rate() const { return rate_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::shared_ptr<RateLimiter> limiter() const;
  void replace(std::uint32_t rate, LimiterClock::time_point start = LimiterClock::now());

 private:
  std::atomic<std::uint32_t> rate_{0};
  mutable std::mutex mutex_;  // guards limiter_ only
  std::shared_ptr<RateLimiter> limiter_;
};

struct RateLimits {
  RateLimitSlot download;
  RateLimitSlot upload;
  std::shared_ptr<const LimitsClock> clock = LimitsClock::real();
};

// Absent or 0 rates give empty slots.
std::unique_ptr<RateLimits> new_rate_limits(std::optional<std::uint32_t> download, std::optional<std::uint32_t> upload,
                                            std::shared_ptr<const LimitsClock> clock = LimitsClock::real());

// Waits until n bytes may pass. Cancelling the wait takes no tokens.
rt::Task<EngineResult<std::monostate>> limits_wait_n(const RateLimitSlot& slot, std::uint32_t n,
                                                     const LimitsClock& clock);

enum class UploadGrant { Granted, PeerGone };
// Waits for the upload slot, or for `peer_gone` (the peer's writer queue closing) to finish first;
// the loser is cancelled.
rt::Task<EngineResult<UploadGrant>> limits_prepare_upload(const RateLimits& limits, std::uint32_t n,
                                                          rt::Task<void> peer_gone);

}  // namespace libpeerweave
