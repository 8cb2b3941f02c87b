#pragma once
// Multi-producer, single-consumer channels, unbounded and bounded. Values arrive in the order they
// were sent (per sender; senders interleave).
//
// Threading: senders may be copied to and used from any thread or task at once; the receiver
// belongs to one task or thread at a time. No lock is held while a task is suspended, and values
// are never destroyed under the channel's lock.
//
// Closing: when every sender is gone, the receiver gets the queued values and then "none". When the
// receiver is gone, sending fails and queued values are dropped.
//
// Cancellation: a cancelled `recv` takes nothing, so a value that arrives as it is cancelled stays
// queued for the next call; a cancelled bounded `send` queues nothing and gives its reserved place
// to the next waiting sender.

#include <rt/detail/channel_core.hpp>
#include <rt/task.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace rt::mpsc {

template <class T>
class UnboundedSender {
 public:
  UnboundedSender() = default;  // belongs to no channel; every send fails
  explicit UnboundedSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  UnboundedSender(const UnboundedSender& o) : core_(o.core_) {
    if (core_) core_->add_sender();
  }
  UnboundedSender(UnboundedSender&&) noexcept = default;
  UnboundedSender& operator=(UnboundedSender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~UnboundedSender() {
    if (core_) core_->drop_sender();
  }

  // Queues `value` without waiting; false when the receiver is gone (the value is dropped).
  bool send(T value) const { return core_ && core_->push(std::move(value)); }
  // True when the receiver is gone.
  [[nodiscard]] bool is_closed() const { return !core_ || !core_->receiver_alive(); }
  // Completes once the receiver is gone (at once when it is); cancelling it changes nothing.
  Task<void> closed() const {
    auto core = core_;
    if (!core) co_return;
    co_await core->receiver_gone();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Sender {
 public:
  Sender() = default;  // belongs to no channel; every send fails
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Sender(const Sender& o) : core_(o.core_) {
    if (core_) core_->add_sender();
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() {
    if (core_) core_->drop_sender();
  }

  // Waits for room, in the order senders came, then queues `value`. False when the receiver is gone
  // (before or while waiting). Runs on the caller's executor; see above for cancellation.
  Task<bool> send(T value) const {
    auto core = core_;
    if (!core) co_return false;
    co_return co_await core->send(std::move(value));
  }

  using TrySend = typename detail::ChannelCore<T>::TryPush;  // sent, full, closed
  // Queues `value` when there is room right now; moves from it only when it was sent.
  TrySend try_send(T& value) const { return core_ ? core_->try_push(value) : TrySend::closed; }
  TrySend try_send(T&& value) const { return try_send(value); }

  [[nodiscard]] bool is_closed() const { return !core_ || !core_->receiver_alive(); }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// The receiving end of either kind. Move-only.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next value; none once every sender is gone and the queue is empty. Suspends while the queue
  // is empty. The receiver must outlive the await.
  Task<std::optional<T>> recv() {
    auto core = core_;
    if (!core) co_return std::nullopt;
    co_return co_await core->recv();
  }

  // The next value if one is queued, without waiting. For the GUI frame loop, which drains the
  // channel once per frame.
  std::optional<T> try_recv() { return core_ ? core_->try_pop() : std::nullopt; }

  // Blocks the calling thread for the next value; none once every sender is gone. For plain
  // threads only, never inside a task.
  std::optional<T> blocking_recv() { return core_ ? core_->blocking_recv() : std::nullopt; }

  // True when every sender is gone and nothing is left to receive.
  [[nodiscard]] bool is_closed() const { return !core_ || core_->closed_and_empty(); }
  [[nodiscard]] std::size_t size() const { return core_ ? core_->size() : 0; }

 private:
  void close() {
    if (core_) core_->close_receiver();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
using UnboundedReceiver = Receiver<T>;

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>(0);
  return {UnboundedSender<T>(core), Receiver<T>(core)};
}

// A channel holding at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace rt::mpsc
