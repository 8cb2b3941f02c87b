/*
 * Wakes waiting tasks one at a time or all together. notify_one() with nobody waiting leaves a
 * permit for a later waiter, while notify_waiters() raises a generation number that ends waits
 * begun under an older one. The mutex guards the permit, the generation and the waiter list;
 * handlers are resumed after it is released.
 */
#include <rt/notify.hpp>

#include <boost/asio/this_coro.hpp>

#include <cassert>

namespace rt {

Notify::~Notify() {
  // A task still waiting here would wake into freed memory.
  assert(waiters_.empty());
}

void Notify::notify_one() {
  detail::WakeHandler h;
  {
    std::lock_guard lock(m_);
    if (waiters_.empty()) {
      // A flag, not a count: two calls with nobody waiting leave one permit.
      permit_ = true;
      return;
    }
    NotifyWaiter& w = *waiters_.front();
    w.by_one = true;
    h = waiters_.wake(w);
  }
  detail::resume(std::move(h));
}

void Notify::notify_waiters() {
  detail::WakeList wake;
  {
    std::lock_guard lock(m_);
    ++generation_;
    waiters_.for_each([&](NotifyWaiter& w) { wake.push_back(waiters_.wake(w)); });
  }
  detail::resume_all(wake);
}

Notify::Armed Notify::arm() {
  std::lock_guard lock(m_);
  return Armed(*this, generation_);
}

Task<void> Notify::notified() {
  std::uint64_t generation;
  {
    std::lock_guard lock(m_);
    if (permit_) {
      permit_ = false;
      co_return;
    }
    generation = generation_;
  }
  co_await wait_from(generation);
}

Task<void> Notify::Armed::wait() { co_await n_->wait_from(generation_); }

Task<void> Notify::wait_from(std::uint64_t generation) {
  NotifyWaiter w;
  co_await detail::park(
      m_, w,
      [&] {
        if (permit_) {
          permit_ = false;
          w.by_one = true;
          return false;
        }
        // A notify_waiters() between reading the number and parking, say from 4 to 5, ends the
        // wait at once instead of being missed.
        if (generation_ != generation) return false;
        waiters_.push_back(w);
        return true;
      },
      [&] {
        waiters_.remove(w);
        return true;
      });
  if (w.cancelled) throw_cancelled();
  if (w.by_one) {
    // Separate statements: g++ 12 miscompiles co_await inside a condition.
    auto state = co_await asio::this_coro::cancellation_state;
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    if (throws && state.cancelled() != asio::cancellation_type::none) {
      notify_one();  // not ours to keep
      throw_cancelled();
    }
  }
}

}  // namespace rt
