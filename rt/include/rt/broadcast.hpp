#pragma once
// A broadcast channel: every receiver sees every value sent after it subscribed, in order.
//
// The channel keeps the last `capacity` values. A receiver that falls further behind loses the
// oldest ones: its next receive reports "lagged by n" (the number it lost) and the one after that
// returns the oldest value still kept. Once every sender is gone, receivers get what is left and
// then "closed".
//
// Threading: senders may be copied to and used from any thread; each receiver belongs to one task
// or thread at a time (copy it with `resubscribe`). Values are copied out to each receiver (T must
// be copyable); values are never destroyed under the channel's lock.
// Cancellation: a cancelled `recv` takes nothing; the receiver's place stays where it was.

#include <rt/detail/checkpoint.hpp>
#include <rt/detail/waiter.hpp>
#include <rt/task.hpp>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace rt::broadcast {

template <class T>
class RecvResult {
 public:
  enum class Kind { value, lagged, closed, empty };

  static RecvResult of(T v) { return RecvResult(Kind::value, std::move(v), 0); }
  static RecvResult lagged_by(std::uint64_t n) { return RecvResult(Kind::lagged, std::nullopt, n); }
  static RecvResult closed() { return RecvResult(Kind::closed, std::nullopt, 0); }
  static RecvResult empty() { return RecvResult(Kind::empty, std::nullopt, 0); }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] bool ok() const noexcept { return kind_ == Kind::value; }
  [[nodiscard]] bool is_lagged() const noexcept { return kind_ == Kind::lagged; }
  [[nodiscard]] bool is_closed() const noexcept { return kind_ == Kind::closed; }
  [[nodiscard]] bool is_empty() const noexcept { return kind_ == Kind::empty; }  // try_recv only
  // Values lost by falling behind (when lagged).
  [[nodiscard]] std::uint64_t skipped() const noexcept { return skipped_; }
  T& value() & {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }

 private:
  RecvResult(Kind k, std::optional<T> v, std::uint64_t n) : kind_(k), value_(std::move(v)), skipped_(n) {}
  Kind kind_;
  std::optional<T> value_;
  std::uint64_t skipped_;
};

namespace detail {

template <class T>
struct Shared {
  explicit Shared(std::size_t cap) : capacity(cap) {}

  std::mutex m;
  const std::size_t capacity;
  // Guarded by m:
  std::deque<T> buffer;   // the kept values; buffer[i] has sequence number head + i
  std::uint64_t head = 0;
  std::size_t senders = 1;
  std::size_t receivers = 1;
  rt::detail::WaitList<> waiters;

  std::uint64_t tail() const { return head + buffer.size(); }
};

}  // namespace detail

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(std::shared_ptr<detail::Shared<T>> s, std::uint64_t next) : s_(std::move(s)), next_(next) {}
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      leave();
      s_ = std::move(o.s_);
      next_ = o.next_;
    }
    return *this;
  }
  ~Receiver() { leave(); }

  // A new receiver on the same channel that sees the values sent from now on.
  [[nodiscard]] Receiver resubscribe() const {
    std::lock_guard lock(s_->m);
    ++s_->receivers;
    return Receiver(s_, s_->tail());
  }

  // The next value, "lagged by n", or "closed"; suspends while there is nothing new. The receiver
  // must outlive the await.
  Task<RecvResult<T>> recv() {
    for (;;) {
      if (auto r = poll(); !r.is_empty()) co_return r;
      rt::detail::Waiter w;
      co_await rt::detail::park(
          s_->m, w,
          [&] {
            if (next_ < s_->tail() || s_->senders == 0) return false;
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

  // As recv() without waiting: "empty" when nothing new has come.
  RecvResult<T> try_recv() { return poll(); }

 private:
  RecvResult<T> poll() {
    if (!s_) return RecvResult<T>::closed();
    std::lock_guard lock(s_->m);
    if (next_ < s_->head) {
      const std::uint64_t skipped = s_->head - next_;
      next_ = s_->head;
      return RecvResult<T>::lagged_by(skipped);
    }
    if (next_ < s_->tail()) {
      T v = s_->buffer[static_cast<std::size_t>(next_ - s_->head)];
      ++next_;
      return RecvResult<T>::of(std::move(v));
    }
    if (s_->senders == 0) return RecvResult<T>::closed();
    return RecvResult<T>::empty();
  }

  void leave() {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    --s_->receivers;
  }

  std::shared_ptr<detail::Shared<T>> s_;
  std::uint64_t next_ = 0;  // sequence number of the next value for this receiver
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->m);
      ++s_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() {
    if (!s_) return;
    rt::detail::WakeList wake;
    {
      std::lock_guard lock(s_->m);
      if (--s_->senders == 0) s_->waiters.for_each([&](rt::detail::Waiter& w) { wake.push_back(s_->waiters.wake(w)); });
    }
    rt::detail::resume_all(wake);
  }

  // Sends `value` to every current receiver; returns how many there are. With none, the value is
  // dropped and 0 returned. Never waits: the oldest kept value makes room.
  std::size_t send(T value) const {
    if (!s_) return 0;
    std::optional<T> evicted;
    rt::detail::WakeList wake;
    std::size_t receivers;
    {
      std::lock_guard lock(s_->m);
      receivers = s_->receivers;
      if (receivers == 0) return 0;
      if (s_->buffer.size() == s_->capacity) {
        evicted.emplace(std::move(s_->buffer.front()));
        s_->buffer.pop_front();
        ++s_->head;
      }
      s_->buffer.push_back(std::move(value));
      s_->waiters.for_each([&](rt::detail::Waiter& w) { wake.push_back(s_->waiters.wake(w)); });
    }
    rt::detail::resume_all(wake);
    return receivers;
  }

  // A receiver that sees the values sent from now on.
  [[nodiscard]] Receiver<T> subscribe() const {
    std::lock_guard lock(s_->m);
    ++s_->receivers;
    return Receiver<T>(s_, s_->tail());
  }

  [[nodiscard]] std::size_t receiver_count() const {
    std::lock_guard lock(s_->m);
    return s_->receivers;
  }

 private:
  std::shared_ptr<detail::Shared<T>> s_;
};

// A channel keeping the last `capacity` values (at least 1), with one receiver to start with.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::Shared<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace rt::broadcast
