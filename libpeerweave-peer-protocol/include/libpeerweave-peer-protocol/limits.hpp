#pragma once
// Download and upload rate limits of a torrent or of the whole session: two token buckets in
// bytes per second. A chunk waits on its torrent's bucket, then on the session's. Waits sleep on
// the waiting task's run-time clock.

#include <rt/clock.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "libpeerweave-core/rate_limiter.hpp"
#include "libpeerweave-peer-protocol/engine_error.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"

namespace libpeerweave {

// One direction: the configured rate (0 = none) and its limiter. The limiter can be replaced while
// waits run; a wait keeps the limiter it started with.
class RateLimitSlot {
 public:
  RateLimitSlot() = default;
  [[nodiscard]] std::uint32_t rate() const { return rate_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::shared_ptr<RateLimiter> limiter() const;
  // A new limiter with a full bucket at `start` (the clock of the tasks that will wait on it).
  void replace(std::uint32_t rate, rt::Instant start);

 private:
  std::atomic<std::uint32_t> rate_{0};
  mutable std::mutex mutex_;  // guards limiter_ only
  std::shared_ptr<RateLimiter> limiter_;
};

struct RateLimits {
  RateLimitSlot download;
  RateLimitSlot upload;
};

// Absent or 0 rates give empty slots. `clock` is the one the waits will run on.
std::unique_ptr<RateLimits> new_rate_limits(std::optional<std::uint32_t> download, std::optional<std::uint32_t> upload,
                                            const rt::Clock& clock = *rt::SystemClock::shared());

// Waits until n bytes may pass. Cancelling the wait takes no tokens.
rt::Task<EngineResult<std::monostate>> limits_wait_n(const RateLimitSlot& slot, std::uint32_t n);

enum class UploadGrant { Granted, PeerGone };

namespace detail {
// Waits for the upload slot, or for `peer_gone` to finish first; the loser is cancelled.
rt::Task<EngineResult<UploadGrant>> prepare_upload(const RateLimits& limits, std::uint32_t n, rt::Task<void> peer_gone);
}  // namespace detail

// Waits until n bytes may go up to the peer whose writer queue `writer` feeds, or until that queue
// closes (the peer's connection ended): then PeerGone, and no tokens are taken.
template <class T>
rt::Task<EngineResult<UploadGrant>> limits_prepare_upload(const RateLimits& limits, std::uint32_t n,
                                                          rt::mpsc::UnboundedSender<T> writer) {
  co_return co_await detail::prepare_upload(limits, n, writer.closed());
}

}  // namespace libpeerweave
