#pragma once
// A counting semaphore for tasks, with permits that give themselves back when dropped.
//
// Fair, first come first served: a waiter asking for many permits holds back later ones asking
// for fewer, so no waiter starves. A permit is a move-only value that may travel into another task
// or thread; it returns its count when destroyed. `acquire` borrows the semaphore (it must outlive
// the permit); `acquire_owned` needs a semaphore held by std::shared_ptr and keeps it alive.
//
// Closing: waiters and later acquires get none; permits already out stay valid.
// Threading: any thread or task. Cancellation: a cancelled acquire takes nothing (and lets the
// waiters behind it through when it was the one holding them back); an acquire whose task is
// cancelled just after permits were handed to it returns them as a permit, which gives them back
// when dropped.

#include <rt/detail/waiter.hpp>
#include <rt/task.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace rt {

class Semaphore;

class [[nodiscard]] SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& o) noexcept
      : sem_(std::exchange(o.sem_, nullptr)), keep_(std::move(o.keep_)), count_(std::exchange(o.count_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  ~SemaphorePermit() { release(); }

  [[nodiscard]] std::size_t count() const noexcept { return count_; }
  // Gives the permits back now.
  void release();
  // Drops the permits without giving them back (the semaphore shrinks for good).
  void forget() noexcept;

 private:
  friend class Semaphore;
  SemaphorePermit(Semaphore* sem, std::shared_ptr<Semaphore> keep, std::size_t count)
      : sem_(sem), keep_(std::move(keep)), count_(count) {}

  Semaphore* sem_ = nullptr;
  std::shared_ptr<Semaphore> keep_;  // set by the owned forms
  std::size_t count_ = 0;
};

class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for `n` permits; none once the semaphore is closed.
  Task<std::optional<SemaphorePermit>> acquire(std::size_t n = 1);
  // `n` permits if they are free now and nobody waits before; none otherwise or when closed.
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);
  // As above, for a semaphore held by std::shared_ptr: the permit keeps it alive.
  Task<std::optional<SemaphorePermit>> acquire_owned(std::size_t n = 1);
  std::optional<SemaphorePermit> try_acquire_owned(std::size_t n = 1);

  void add_permits(std::size_t n);
  void close();
  [[nodiscard]] bool is_closed() const;
  [[nodiscard]] std::size_t available_permits() const;

 private:
  friend class SemaphorePermit;
  struct PermitWaiter : detail::Waiter {
    std::size_t want = 0;
    bool granted = false;
  };
  bool try_take_locked(std::size_t n);
  Task<bool> wait(std::size_t n);
  void grant_locked(detail::WakeList& wake);

  mutable std::mutex m_;
  // Guarded by m_:
  std::size_t permits_;
  bool closed_ = false;
  detail::WaitList<PermitWaiter> waiters_;
};

}  // namespace rt
