#pragma once
// A watch channel: one sender keeps a latest value; receivers read it and wait for it to change.
// Values in between may be skipped; a receiver only learns that the value changed since it last
// looked.
//
// Threading: the sender and each receiver belong to one task or thread at a time; receivers may be
// copied (a copy starts with the same "seen" mark). Reads copy the value out under the lock.
// Cancellation: a cancelled `changed` marks nothing as seen.

#include <rt/detail/checkpoint.hpp>
#include <rt/detail/waiter.hpp>
#include <rt/task.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace rt::watch {

namespace detail {

template <class T>
struct Shared {
  explicit Shared(T v) : value(std::move(v)) {}

  std::mutex m;
  // Guarded by m:
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  rt::detail::WaitList<> waiters;

  // Under m: every waiting receiver, to be resumed after unlocking.
  void wake_all(rt::detail::WakeList& wake) {
    waiters.for_each([&](rt::detail::Waiter& w) { wake.push_back(waiters.wake(w)); });
  }
};

}  // namespace detail

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(std::shared_ptr<detail::Shared<T>> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {
    std::lock_guard lock(s_->m);
    ++s_->receivers;
  }
  Receiver(const Receiver& o) : Receiver(o.s_, o.seen_) {}
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(s_, o.s_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~Receiver() {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    --s_->receivers;
  }

  // A copy of the latest value; does not mark it seen.
  [[nodiscard]] T borrow() const {
    std::lock_guard lock(s_->m);
    return s_->value;
  }
  // A copy of the latest value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(s_->m);
    seen_ = s_->version;
    return s_->value;
  }
  // True when a value came that this receiver has not marked seen.
  [[nodiscard]] bool has_changed() const {
    std::lock_guard lock(s_->m);
    return s_->version != seen_;
  }

  // Waits until a value this receiver has not seen is there and marks it seen; true then. False
  // when the sender is gone and nothing new is left. The receiver must outlive the await.
  Task<bool> changed() {
    for (;;) {
      {
        std::lock_guard lock(s_->m);
        if (s_->version != seen_) {
          seen_ = s_->version;
          co_return true;
        }
        if (!s_->sender_alive) co_return false;
      }
      rt::detail::Waiter w;
      co_await rt::detail::park(
          s_->m, w,
          [&] {
            if (s_->version != seen_ || !s_->sender_alive) return false;
            s_->waiters.push_back(w);
            return true;
          },
          [&] {
            s_->waiters.remove(w);
            return true;
          });
      if (w.cancelled) throw_cancelled();
      co_await rt::detail::checkpoint();
    }
  }

 private:
  std::shared_ptr<detail::Shared<T>> s_;
  std::uint64_t seen_ = 0;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // Replaces the value and wakes the receivers; false when there is no receiver (the value is
  // kept all the same, for receivers subscribed later).
  bool send(T value) {
    // Swapped, so the old value is destroyed here after the lock is released.
    return send_modify([&](T& v) {
      using std::swap;
      swap(v, value);
    });
  }

  // Changes the value in place with `f(T&)`, under the channel's lock (so `f` must be short and
  // must not touch this channel), then wakes the receivers.
  template <class F>
  bool send_modify(F&& f) {
    rt::detail::WakeList wake;
    bool any;
    {
      std::lock_guard lock(s_->m);
      f(s_->value);
      ++s_->version;
      s_->wake_all(wake);
      any = s_->receivers > 0;
    }
    rt::detail::resume_all(wake);
    return any;
  }

  [[nodiscard]] T borrow() const {
    std::lock_guard lock(s_->m);
    return s_->value;
  }
  // A receiver that has seen the current value.
  [[nodiscard]] Receiver<T> subscribe() const {
    std::uint64_t version;
    {
      std::lock_guard lock(s_->m);
      version = s_->version;
    }
    return Receiver<T>(s_, version);
  }
  [[nodiscard]] std::size_t receiver_count() const {
    std::lock_guard lock(s_->m);
    return s_->receivers;
  }

 private:
  void close() {
    if (!s_) return;
    rt::detail::WakeList wake;
    {
      std::lock_guard lock(s_->m);
      s_->sender_alive = false;
      s_->wake_all(wake);
    }
    rt::detail::resume_all(wake);
    s_.reset();
  }

  std::shared_ptr<detail::Shared<T>> s_;
};

// A channel holding `initial`; the first receiver has seen it.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto s = std::make_shared<detail::Shared<T>>(std::move(initial));
  Receiver<T> rx(s, 0);
  return {Sender<T>(s), std::move(rx)};
}

}  // namespace rt::watch
