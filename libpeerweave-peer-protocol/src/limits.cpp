/*
 * Holds an upload and a download rate limit that can be swapped while in use, and lets coroutines
 * wait for permission to move n bytes. Each waiter takes its own reference to the limiter, so
 * replacing it does not disturb a wait in progress.
 */
#include "libpeerweave-peer-protocol/limits.hpp"

#include <rt/select.hpp>
#include <rt/time.hpp>

#include <boost/asio/this_coro.hpp>

namespace libpeerweave {

std::shared_ptr<RateLimiter> RateLimitSlot::limiter() const {
  std::lock_guard lock(mutex_);
  return limiter_;
}

void RateLimitSlot::replace(std::uint32_t rate, rt::Instant start) {
  // Built before taking the lock, so readers are held up only for the pointer swap.
  auto next = new_rate_limiter(rate, start);
  std::lock_guard lock(mutex_);
  limiter_ = std::move(next);
  rate_.store(rate, std::memory_order_relaxed);
}

std::unique_ptr<RateLimits> new_rate_limits(std::optional<std::uint32_t> download, std::optional<std::uint32_t> upload,
                                            const rt::Clock& clock) {
  auto l = std::make_unique<RateLimits>();
  auto now = clock.now();
  // Absent and 0 are treated alike: the slot is left as constructed.
  if (download.value_or(0)) l->download.replace(*download, now);
  if (upload.value_or(0)) l->upload.replace(*upload, now);
  return l;
}

rt::Task<EngineResult<std::monostate>> limits_wait_n(const RateLimitSlot& slot, std::uint32_t n) {
  if (slot.rate() == 0) co_return std::monostate{};
  auto limiter = slot.limiter();
  if (!limiter) co_return std::monostate{};
  rt::Clock& clock = rt::clock_for(co_await boost::asio::this_coro::executor);
  while (true) {
    // Asked again after each sleep, because another waiter may have used the capacity meanwhile.
    auto d = limiter->check_n(n, clock.now());
    if (std::holds_alternative<RateLimiter::Granted>(d)) co_return std::monostate{};
    if (auto* e = std::get_if<RateLimiter::InsufficientCapacity>(&d))
      co_return unexpected(EngineError::rate_limit_insufficient_capacity(e->text()));
    co_await clock.sleep_until(std::get<RateLimiter::NotUntil>(d).at);
  }
}

rt::Task<EngineResult<UploadGrant>> detail::prepare_upload(const RateLimits& limits, std::uint32_t n,
                                                           rt::Task<void> peer_gone) {
  auto r = co_await rt::select(limits_wait_n(limits.upload, n), std::move(peer_gone));
  // Index 1 means peer_gone finished first.
  if (r.index() == 1) co_return UploadGrant::PeerGone;
  auto& granted = std::get<0>(r);
  if (!granted) co_return unexpected(std::move(granted).error());
  co_return UploadGrant::Granted;
}

}  // namespace libpeerweave
