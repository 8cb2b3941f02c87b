/*
 * Waiting suspends the task, not its thread: `m_` is held only briefly to guard `locked_` and the
 * queue, and unlock() hands ownership straight to the front waiter, so tasks get the lock in the
 * order they queued.
 */
#include <rt/async_mutex.hpp>

#include <cassert>

namespace rt {

AsyncMutex::~AsyncMutex() { assert(!locked_ && waiters_.empty()); }

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(m_);
  if (locked_ || !waiters_.empty()) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(m_);
  return locked_;
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto g = try_lock()) co_return std::move(*g);
  LockWaiter w;
  co_await detail::park(
      m_, w,
      [&] {
        // The holder may have unlocked since try_lock() failed; queueing without this second look
        // could leave the task waiting with nobody left to wake it.
        if (!locked_ && waiters_.empty()) {
          locked_ = true;
          w.granted = true;
          return false;
        }
        waiters_.push_back(w);
        return true;
      },
      [&] {
        waiters_.remove(w);
        return true;
      });
  if (w.cancelled) throw_cancelled();
  co_return Guard(this);  // handed over by unlock(), or taken in the link step
}

void AsyncMutex::unlock() {
  detail::WakeHandler h;
  {
    std::lock_guard lock(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    LockWaiter& w = *waiters_.front();
    w.granted = true;  // stays locked: ownership moves to the waiter
    h = waiters_.wake(w);
  }
  detail::resume(std::move(h));
}

}  // namespace rt
