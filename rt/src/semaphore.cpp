/*
 * Counts permits and hands them to coroutines strictly in arrival order, with the count, the
 * closed flag and the queue guarded by m_. A permit object gives its count back through
 * add_permits, which passes freed permits to the head of the queue. Waiters are granted by whoever
 * frees the permits, so they wake with the count already deducted. Closing wakes the queue without
 * granting, which acquirers see as an empty optional.
 */
#include <rt/semaphore.hpp>

#include <cassert>

namespace rt {

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    // Permits already held go back before o's are taken over. Without the self check, a self-move
    // would release them and end up empty.
    release();
    sem_ = std::exchange(o.sem_, nullptr);
    keep_ = std::move(o.keep_);
    count_ = std::exchange(o.count_, 0);
  }
  return *this;
}

void SemaphorePermit::release() {
  if (sem_ != nullptr && count_ > 0) sem_->add_permits(count_);
  // Comes after add_permits because keep_ may be the last reference to the semaphore.
  forget();
}

void SemaphorePermit::forget() noexcept {
  sem_ = nullptr;
  count_ = 0;
  keep_.reset();
}

Semaphore::Semaphore(std::size_t permits) : permits_(permits) {}

Semaphore::~Semaphore() { assert(waiters_.empty()); }

bool Semaphore::try_take_locked(std::size_t n) {
  if (closed_ || !waiters_.empty() || permits_ < n) return false;
  permits_ -= n;
  return true;
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(m_);
  if (!try_take_locked(n)) return std::nullopt;
  return SemaphorePermit(this, nullptr, n);
}

std::optional<SemaphorePermit> Semaphore::try_acquire_owned(std::size_t n) {
  // The semaphore must already be owned by a shared_ptr, or this throws std::bad_weak_ptr.
  auto self = shared_from_this();
  std::lock_guard lock(m_);
  if (!try_take_locked(n)) return std::nullopt;
  return SemaphorePermit(this, std::move(self), n);
}

Task<std::optional<SemaphorePermit>> Semaphore::acquire(std::size_t n) {
  const bool taken = co_await wait(n);
  if (!taken) co_return std::nullopt;
  co_return SemaphorePermit(this, nullptr, n);
}

Task<std::optional<SemaphorePermit>> Semaphore::acquire_owned(std::size_t n) {
  // Taken before the wait so that the semaphore outlives the suspension as well as the permit.
  auto self = shared_from_this();
  const bool taken = co_await wait(n);
  if (!taken) co_return std::nullopt;
  co_return SemaphorePermit(this, std::move(self), n);
}

// True when `n` permits were taken for the caller, false when the semaphore is closed.
Task<bool> Semaphore::wait(std::size_t n) {
  {
    std::lock_guard lock(m_);
    if (closed_) co_return false;
    if (try_take_locked(n)) co_return true;
  }
  PermitWaiter w;
  w.want = n;
  co_await detail::park(
      m_, w,
      [&] {
        // Closing or a release may have happened since the check above dropped the mutex, so both
        // are tested again.
        if (closed_) return false;
        if (try_take_locked(n)) {
          w.granted = true;
          return false;
        }
        waiters_.push_back(w);
        return true;
      },
      [&](detail::WakeList& wake) {
        waiters_.remove(w);
        // Removing a large request can unblock smaller ones: with 3 permits and 5, 2 queued,
        // cancelling the 5 lets the 2 through.
        grant_locked(wake);
        return true;
      });
  if (w.cancelled) throw_cancelled();
  co_return w.granted;
}

void Semaphore::grant_locked(detail::WakeList& wake) {
  while (!waiters_.empty()) {
    PermitWaiter& w = *waiters_.front();
    // The head is not overtaken. With 3 permits and 2, 4, 1 queued, the 2 is granted and the loop
    // stops at the 4, although the 1 would fit.
    if (w.want > permits_) return;
    permits_ -= w.want;
    w.granted = true;
    wake.push_back(waiters_.wake(w));
  }
}

void Semaphore::add_permits(std::size_t n) {
  detail::WakeList wake;
  {
    std::lock_guard lock(m_);
    permits_ += n;
    if (!closed_) grant_locked(wake);
  }
  detail::resume_all(wake);
}

void Semaphore::close() {
  detail::WakeList wake;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    // granted stays false here, which is how wait() tells closing from a grant.
    waiters_.for_each([&](PermitWaiter& w) { wake.push_back(waiters_.wake(w)); });
  }
  detail::resume_all(wake);
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(m_);
  return permits_;
}

}  // namespace rt
