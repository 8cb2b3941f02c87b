#pragma once
// Wakes tasks without passing data.
//
// `notify_one` wakes the task that waits longest, or, when none waits, stores one permit (never
// more than one) that the next wait takes at once. `notify_waiters` wakes every task waiting at
// that moment and stores nothing.
//
// To wait for a condition without missing a `notify_waiters` that comes between checking it and
// starting to wait, arm first:
//   auto armed = notify.arm();
//   if (!ready()) co_await armed.wait();
//
// Threading: any thread may notify; any task may wait. The Notify must outlive its waiters.
// Cancellation: a cancelled wait takes nothing; a wait cancelled just after `notify_one` woke it
// passes that notification on (to the next waiter, or as the stored permit).

#include <rt/detail/waiter.hpp>
#include <rt/task.hpp>

#include <cstdint>
#include <mutex>

namespace rt {

class Notify {
 public:
  class Armed {
   public:
    // Waits for a notification; returns at once when a permit is stored or `notify_waiters` was
    // called since arm().
    Task<void> wait();

   private:
    friend class Notify;
    Armed(Notify& n, std::uint64_t generation) : n_(&n), generation_(generation) {}
    Notify* n_;
    std::uint64_t generation_;
  };

  Notify() = default;
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();

  // Waits for the next notification (or takes the stored permit).
  Task<void> notified();
  // Remembers this moment, so that a later wait also sees a `notify_waiters` from after it.
  [[nodiscard]] Armed arm();

 private:
  struct NotifyWaiter : detail::Waiter {
    bool by_one = false;  // woken by notify_one, or took the permit: passed on if cancelled
  };
  Task<void> wait_from(std::uint64_t generation);

  std::mutex m_;
  // Guarded by m_:
  detail::WaitList<NotifyWaiter> waiters_;
  bool permit_ = false;
  std::uint64_t generation_ = 0;  // count of notify_waiters calls
};

}  // namespace rt
