#pragma once
// The queue behind the unbounded and bounded MPSC channels. Internal to rt/.

#include <rt/detail/checkpoint.hpp>
#include <rt/detail/waiter.hpp>
#include <rt/task.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace rt::detail {

struct SendWaiter : Waiter {
  bool granted = false;  // a queue place is reserved for this sender
};

template <class T>
class ChannelCore {
 public:
  explicit ChannelCore(std::size_t capacity) : capacity_(capacity) {}

  // --- senders -------------------------------------------------------------------------------

  void add_sender() {
    std::lock_guard lock(m_);
    ++senders_;
  }
  void drop_sender() {
    WakeHandler h;
    {
      std::lock_guard lock(m_);
      if (--senders_ > 0) return;
      h = take_receiver_locked();
    }
    resume(std::move(h));
  }
  [[nodiscard]] bool receiver_alive() const {
    std::lock_guard lock(m_);
    return receiver_alive_;
  }
  // Completes once the receiver is gone: at once when it already is.
  Task<void> receiver_gone() {
    Waiter w;
    co_await park(
        m_, w,
        [&] {
          if (!receiver_alive_) return false;
          gone_waiters_.push_back(w);
          return true;
        },
        [&] {
          gone_waiters_.remove(w);
          return true;
        });
    if (w.cancelled) throw_cancelled();
  }

  // Queues `v` whatever the capacity; false when the receiver is gone (`v` is then dropped after
  // the lock is released, since its destructor may touch this channel).
  bool push(T&& v) {
    WakeHandler h;
    {
      std::lock_guard lock(m_);
      if (!receiver_alive_) return false;
      queue_.push_back(std::move(v));
      h = take_receiver_locked();
    }
    resume(std::move(h));
    return true;
  }

  enum class TryPush { sent, full, closed };
  // Queues `v` only when there is room and nobody waits before it; moves from `v` only then.
  TryPush try_push(T& v) {
    WakeHandler h;
    {
      std::lock_guard lock(m_);
      if (!receiver_alive_) return TryPush::closed;
      if (!send_waiters_.empty() || !room_locked()) return TryPush::full;
      queue_.push_back(std::move(v));
      h = take_receiver_locked();
    }
    resume(std::move(h));
    return TryPush::sent;
  }

  // Waits for room, first come first served, then queues `v`. False when the receiver is gone.
  // Cancellation: nothing is queued and a place reserved for this sender goes to the next one.
  Task<bool> send(T v) {
    for (;;) {
      if (auto r = try_push(v); r != TryPush::full) co_return r == TryPush::sent;
      SendWaiter w;
      co_await park(
          m_, w,
          [&] {
            if (!receiver_alive_ || (send_waiters_.empty() && room_locked())) return false;
            send_waiters_.push_back(w);
            return true;
          },
          [&] {
            // An ungranted sender waits only while the queue is full, so its leaving frees nothing.
            send_waiters_.remove(w);
            return true;
          });
      if (w.cancelled) throw_cancelled();
      if (!w.granted) continue;  // woken because the receiver went away
      auto state = co_await asio::this_coro::cancellation_state;
      const bool throws = co_await asio::this_coro::throw_if_cancelled();
      const bool cancelled = throws && state.cancelled() != asio::cancellation_type::none;
      std::vector<WakeHandler> wake;
      WakeHandler rx;
      bool sent = false;
      {
        std::lock_guard lock(m_);
        --reserved_;
        if (!cancelled && receiver_alive_) {
          queue_.push_back(std::move(v));
          rx = take_receiver_locked();
          sent = true;
        } else {
          grant_locked(wake);  // hand the place on
        }
      }
      resume(std::move(rx));
      for (auto& h : wake) resume(std::move(h));
      if (cancelled) throw_cancelled();
      co_return sent;
    }
  }

  // --- the receiver --------------------------------------------------------------------------

  std::optional<T> try_pop() {
    std::vector<WakeHandler> wake;
    std::optional<T> out;
    {
      std::lock_guard lock(m_);
      if (queue_.empty()) return std::nullopt;
      out.emplace(std::move(queue_.front()));
      queue_.pop_front();
      grant_locked(wake);
    }
    for (auto& h : wake) resume(std::move(h));
    return out;
  }

  [[nodiscard]] bool closed_and_empty() const {
    std::lock_guard lock(m_);
    return senders_ == 0 && queue_.empty();
  }
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(m_);
    return queue_.size();
  }

  Task<std::optional<T>> recv() {
    for (;;) {
      if (auto v = try_pop()) co_return v;
      if (closed_and_empty()) co_return std::nullopt;
      Waiter w;
      co_await park(
          m_, w,
          [&] {
            if (!queue_.empty() || senders_ == 0) return false;
            rx_waiter_ = &w;
            w.linked = true;
            return true;
          },
          [&] {
            rx_waiter_ = nullptr;
            return true;
          });
      if (w.cancelled) throw_cancelled();
      co_await checkpoint();  // cancelled after the wake: the value stays queued
    }
  }

  std::optional<T> blocking_recv() {
    std::condition_variable cv;
    std::optional<T> out;
    std::vector<WakeHandler> wake;
    {
      std::unique_lock lock(m_);
      for (;;) {
        if (!queue_.empty()) {
          out.emplace(std::move(queue_.front()));
          queue_.pop_front();
          grant_locked(wake);
          break;
        }
        if (senders_ == 0) break;
        blocking_ = &cv;
        cv.wait(lock);
        blocking_ = nullptr;
      }
    }
    for (auto& h : wake) resume(std::move(h));
    return out;
  }

  // The receiver is gone: senders fail from now on; queued values are dropped.
  void close_receiver() {
    std::deque<T> dropped;
    std::vector<WakeHandler> wake;
    {
      std::lock_guard lock(m_);
      receiver_alive_ = false;
      dropped.swap(queue_);
      send_waiters_.for_each([&](SendWaiter& w) { wake.push_back(send_waiters_.wake(w)); });
      gone_waiters_.for_each([&](Waiter& w) { wake.push_back(gone_waiters_.wake(w)); });
    }
    for (auto& h : wake) resume(std::move(h));
  }

 private:
  bool room_locked() const { return capacity_ == 0 || queue_.size() + reserved_ < capacity_; }

  WakeHandler take_receiver_locked() {
    if (blocking_ != nullptr) blocking_->notify_one();
    if (rx_waiter_ == nullptr) return {};
    rx_waiter_->linked = false;
    auto h = std::move(rx_waiter_->handler);
    rx_waiter_ = nullptr;
    return h;
  }

  // Reserves free places for waiting senders, front first.
  void grant_locked(std::vector<WakeHandler>& wake) {
    while (!send_waiters_.empty() && room_locked()) {
      SendWaiter& w = *send_waiters_.front();
      w.granted = true;
      ++reserved_;
      wake.push_back(send_waiters_.wake(w));
    }
  }

  mutable std::mutex m_;
  const std::size_t capacity_;  // 0: unbounded
  // All guarded by m_:
  std::deque<T> queue_;
  std::size_t reserved_ = 0;  // places granted to woken senders, not yet filled
  std::size_t senders_ = 1;
  bool receiver_alive_ = true;
  Waiter* rx_waiter_ = nullptr;
  std::condition_variable* blocking_ = nullptr;
  WaitList<SendWaiter> send_waiters_;
  WaitList<> gone_waiters_;  // senders waiting for the receiver to go
};

}  // namespace rt::detail
