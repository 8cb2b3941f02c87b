#pragma once
// A mutex for tasks: waiting for it suspends the task instead of blocking its thread, so it may be
// held across `co_await` (unlike std::mutex, which never may).
//
// Fair: the lock goes to waiters in the order they came; unlocking hands it straight to the next.
// Threading: any task may lock; the guard may be released on any thread. The mutex must outlive
// its guards and waiters. Cancellation: a cancelled lock() takes nothing; a lock() whose task is
// cancelled just after the lock was handed to it returns the guard, which unlocks when dropped.

#include <rt/detail/waiter.hpp>
#include <rt/task.hpp>

#include <mutex>
#include <optional>
#include <utility>

namespace rt {

class AsyncMutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    [[nodiscard]] bool owns_lock() const noexcept { return m_ != nullptr; }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock.
  Task<Guard> lock();
  // The lock if it is free and nobody waits for it.
  std::optional<Guard> try_lock();
  [[nodiscard]] bool is_locked() const;

 private:
  struct LockWaiter : detail::Waiter {
    bool granted = false;
  };
  void unlock();

  mutable std::mutex m_;
  // Guarded by m_:
  bool locked_ = false;
  detail::WaitList<LockWaiter> waiters_;
};

}  // namespace rt
