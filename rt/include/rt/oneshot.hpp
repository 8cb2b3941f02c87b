#pragma once
// A one-shot channel: one value, once, from one sender to one receiver.
//
// Threading: each end belongs to one task or thread at a time; the two ends may be on different
// threads. Cancellation: a cancelled `recv` takes nothing; the value stays for the next call.

#include <rt/detail/checkpoint.hpp>
#include <rt/detail/waiter.hpp>
#include <rt/task.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace rt::oneshot {

namespace detail {

template <class T>
struct Shared {
  std::mutex m;
  // Guarded by m:
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without sending
  bool receiver_alive = true;
  rt::detail::Waiter* waiter = nullptr;

  // Under m: the receiver's parked wait, to be resumed after unlocking.
  rt::detail::WakeHandler take_waiter() {
    if (waiter == nullptr) return {};
    waiter->linked = false;
    auto h = std::move(waiter->handler);
    waiter = nullptr;
    return h;
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      finish();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { finish(); }

  // Sends the value; false when the receiver is gone (the value is dropped) or it was sent before.
  bool send(T value) {
    if (!s_) return false;
    rt::detail::WakeHandler h;
    {
      std::lock_guard lock(s_->m);
      if (!s_->receiver_alive || s_->sender_done) return false;
      s_->value.emplace(std::move(value));
      s_->sender_done = true;
      h = s_->take_waiter();
    }
    rt::detail::resume(std::move(h));
    s_.reset();
    return true;
  }

  // True when the receiver is gone: the result is no longer wanted.
  [[nodiscard]] bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->m);
    return !s_->receiver_alive;
  }

 private:
  void finish() {
    if (!s_) return;
    rt::detail::WakeHandler h;
    {
      std::lock_guard lock(s_->m);
      s_->sender_done = true;
      h = s_->take_waiter();
    }
    rt::detail::resume(std::move(h));
    s_.reset();
  }

  std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The value; none when the sender went away without sending (or it was taken already). The
  // receiver must outlive the await.
  Task<std::optional<T>> recv() {
    for (;;) {
      if (auto v = try_recv()) co_return v;
      if (!s_ || is_closed()) co_return std::nullopt;
      rt::detail::Waiter w;
      co_await rt::detail::park(
          s_->m, w,
          [&] {
            if (s_->sender_done) return false;
            s_->waiter = &w;
            w.linked = true;
            return true;
          },
          [&] {
            s_->waiter = nullptr;
            return true;
          });
      if (w.cancelled) throw_cancelled();
      co_await rt::detail::checkpoint();
    }
  }

  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    std::lock_guard lock(s_->m);
    auto v = std::move(s_->value);
    s_->value.reset();
    return v;
  }

  // True when no value is left to come: sent and taken, or the sender is gone.
  [[nodiscard]] bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->m);
    return s_->sender_done && !s_->value;
  }

 private:
  void close() {
    if (!s_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(s_->m);
      s_->receiver_alive = false;
      dropped = std::move(s_->value);
      s_->value.reset();
    }
    s_.reset();
  }

  std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::Shared<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace rt::oneshot
