/*
 * Hands out shared or exclusive holds in arrival order, with the counters and the waiter queue
 * guarded by m_. read() and write() first try to take the lock at once and otherwise park a waiter
 * that lives in the coroutine frame. A release or a cancelled wait runs grant_locked, which books
 * the hold for each waiter it wakes, so a resumed coroutine builds its guard without touching the
 * counters again.
 */
#include <rt/rw_lock.hpp>

#include <cassert>

namespace rt {

AsyncRwLock::~AsyncRwLock() { assert(readers_ == 0 && !writer_ && waiters_.empty()); }

bool AsyncRwLock::try_take_locked(bool write) {
  // A non-empty queue turns newcomers away even while readers hold the lock; otherwise a steady
  // stream of readers could starve a queued writer.
  if (writer_ || !waiters_.empty()) return false;
  if (write) {
    if (readers_ > 0) return false;
    writer_ = true;
  } else {
    ++readers_;
  }
  return true;
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lock(m_);
  if (!try_take_locked(false)) return std::nullopt;
  return ReadGuard(this);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(m_);
  if (!try_take_locked(true)) return std::nullopt;
  return WriteGuard(this);
}

Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  if (auto g = try_read()) co_return std::move(*g);
  co_await wait(false);
  co_return ReadGuard(this);
}

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  if (auto g = try_write()) co_return std::move(*g);
  co_await wait(true);
  co_return WriteGuard(this);
}

Task<void> AsyncRwLock::wait(bool write) {
  RwWaiter w;
  w.write = write;
  co_await detail::park(
      m_, w,
      [&] {
        // Tried again because the lock may have been released since the first attempt dropped m_.
        if (try_take_locked(write)) return false;
        waiters_.push_back(w);
        return true;
      },
      [&](detail::WakeList& wake) {
        waiters_.remove(w);
        grant_locked(wake);  // a writer leaving the head may let readers behind it in
        return true;
      });
  if (w.cancelled) throw_cancelled();
}

void AsyncRwLock::grant_locked(detail::WakeList& wake) {
  // With the lock free and R, R, W, R queued, both leading readers are granted, then the writer
  // stops the loop because readers_ is 2.
  while (!waiters_.empty()) {
    RwWaiter& w = *waiters_.front();
    if (w.write) {
      if (writer_ || readers_ > 0) return;
      writer_ = true;
      w.granted = true;
      wake.push_back(waiters_.wake(w));
      return;
    }
    if (writer_) return;
    ++readers_;
    w.granted = true;
    wake.push_back(waiters_.wake(w));
  }
}

void AsyncRwLock::release(bool write) {
  detail::WakeList wake;
  {
    std::lock_guard lock(m_);
    if (write)
      writer_ = false;
    else
      --readers_;
    grant_locked(wake);
  }
  // Resumed after m_ is dropped, since a woken coroutine may use this lock again.
  detail::resume_all(wake);
}

}  // namespace rt
