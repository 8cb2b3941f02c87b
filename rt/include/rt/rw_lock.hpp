#pragma once
// A readers-writer lock for tasks: many readers or one writer; waiting suspends the task.
//
// Fair, first come first served: a waiting writer holds back readers that come after it, so
// writers never starve; consecutive waiting readers get in together. Threading, lifetime and
// cancellation as for AsyncMutex (rt/async_mutex.hpp).

#include <rt/detail/waiter.hpp>
#include <rt/task.hpp>

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace rt {

class AsyncRwLock {
 public:
  template <bool Write>
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    [[nodiscard]] bool owns_lock() const noexcept { return l_ != nullptr; }
    void unlock() {
      if (l_) std::exchange(l_, nullptr)->release(Write);
    }

   private:
    friend class AsyncRwLock;
    explicit Guard(AsyncRwLock* l) : l_(l) {}
    AsyncRwLock* l_ = nullptr;
  };
  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

  AsyncRwLock() = default;
  ~AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  Task<ReadGuard> read();
  Task<WriteGuard> write();
  // Without waiting: only when the lock is free for it and nobody waits.
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  struct RwWaiter : detail::Waiter {
    bool write = false;
    bool granted = false;
  };
  bool try_take_locked(bool write);
  Task<void> wait(bool write);
  void release(bool write);
  void grant_locked(detail::WakeList& wake);

  std::mutex m_;
  // Guarded by m_:
  std::size_t readers_ = 0;
  bool writer_ = false;
  detail::WaitList<RwWaiter> waiters_;
};

}  // namespace rt
