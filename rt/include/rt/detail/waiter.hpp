#pragma once
// How the primitives of rt/ park a coroutine and wake it again. Internal to rt/.
//
// A `Waiter` lives in the frame of the waiting coroutine. The primitive links it into a list of its
// own, under its own mutex, and wakes it by unlinking it and posting its completion handler to the
// coroutine's executor; nothing of the waiter's coroutine runs on the waking thread. A cancellation
// that finds the waiter still linked unlinks it and completes the wait as cancelled; one that comes
// after the wake finds nothing to do, and the woken coroutine decides (it sees the cancellation in
// its state) whether it still takes what it was woken for.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace rt::detail {

namespace asio = boost::asio;

// Posts `h` to `ex`, the executor of a parked coroutine, from any thread; takes both. A waker
// outside the coroutine's run time passes that run time's gate for outside posters: the woken
// coroutine may end its run time as soon as the wake has run, while this thread still holds a copy
// of its executor, and the io_context must outlive that copy.
void post_wake(asio::any_io_executor ex, asio::any_completion_handler<void()> h);

// A parked coroutine's completion and the executor to resume it on. Move-only.
//
// Boost 1.81's any_completion_handler recurses without end in its move assignment (it rebuilds
// from an lvalue through its converting constructor), so this type only ever move-constructs it.
class WakeHandler {
 public:
  using Handler = asio::any_completion_handler<void()>;

  WakeHandler() = default;
  WakeHandler(asio::any_io_executor ex, Handler h) : ex_(std::move(ex)) { h_.emplace(std::move(h)); }
  WakeHandler(WakeHandler&& o) noexcept : ex_(std::move(o.ex_)) { take_from(o); }
  WakeHandler& operator=(WakeHandler&& o) noexcept {
    if (this != &o) {
      h_.reset();
      ex_ = std::move(o.ex_);
      take_from(o);
    }
    return *this;
  }

  explicit operator bool() const noexcept { return h_.has_value() && static_cast<bool>(*h_); }
  [[nodiscard]] asio::cancellation_slot slot() const { return h_ ? h_->get_cancellation_slot() : asio::cancellation_slot(); }

  // Posts the completion to its executor; nothing of the coroutine runs on the calling thread.
  void post() && {
    if (!*this) return;
    auto h = std::move(*h_);
    h_.reset();
    post_wake(std::move(ex_), std::move(h));
  }

 private:
  void take_from(WakeHandler& o) {
    if (o.h_) {
      h_.emplace(std::move(*o.h_));
      o.h_.reset();
    }
  }

  asio::any_io_executor ex_;
  std::optional<Handler> h_;
};

struct Waiter {
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool linked = false;     // in the owner's list; guarded by the owner's mutex
  bool cancelled = false;  // the wait ended by cancellation, not by a wake
  WakeHandler handler;

  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
};

// Posts a taken handler to the executor of its coroutine. Call without holding the owner's mutex.
inline void resume(WakeHandler w) { std::move(w).post(); }

using WakeList = std::vector<WakeHandler>;

inline void resume_all(WakeList& list) {
  for (auto& w : list) std::move(w).post();
  list.clear();
}

// FIFO of waiters, intrusive; every call needs the owner's mutex held.
template <class W = Waiter>
class WaitList {
 public:
  [[nodiscard]] bool empty() const noexcept { return head_ == nullptr; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] W* front() const noexcept { return static_cast<W*>(head_); }

  void push_back(W& w) noexcept {
    w.prev = tail_;
    w.next = nullptr;
    (tail_ ? tail_->next : head_) = &w;
    tail_ = &w;
    w.linked = true;
    ++size_;
  }
  void remove(W& w) noexcept {
    (w.prev ? w.prev->next : head_) = w.next;
    (w.next ? w.next->prev : tail_) = w.prev;
    w.prev = w.next = nullptr;
    w.linked = false;
    --size_;
  }
  // Unlinks `w` and hands out its handler, to be given to `resume` after unlocking.
  [[nodiscard]] WakeHandler wake(W& w) noexcept {
    remove(w);
    return std::move(w.handler);
  }
  // Applies `f` to every waiter, front first; `f` may remove the one it is given.
  template <class F>
  void for_each(F&& f) {
    for (Waiter* w = head_; w != nullptr;) {
      Waiter* next = w->next;
      f(*static_cast<W*>(w));
      w = next;
    }
  }

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::size_t size_ = 0;
};

template <class Unlink>
struct CancelWait {
  std::mutex* m;
  Waiter* w;
  Unlink unlink;

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    WakeList wake;
    {
      std::lock_guard lock(*m);
      if (!w->linked) return;  // already woken; the coroutine decides on resumption
      bool removed;
      if constexpr (std::is_invocable_v<Unlink&, WakeList&>)
        removed = unlink(wake);
      else
        removed = unlink();
      if (!removed) return;  // the owner cannot let go of this wait (a running blocking job)
      w->linked = false;
      w->cancelled = true;
      wake.push_back(std::move(w->handler));
    }
    resume_all(wake);
  }
};

// An operation to `co_await` that suspends the calling coroutine until `w` is woken or the wait is
// cancelled (then `w.cancelled` is set; the operation itself never throws).
//
// `link` runs under `m` once the coroutine is suspended: it returns false when waiting is not needed
// after all (the coroutine is resumed at once), else it links `w` where the owner will find it and
// returns true. `unlink` runs under `m` when a cancellation finds `w` still linked: it removes `w`
// and returns true, or returns false when the wait cannot be given up and goes on. It may take a
// `WakeList&` to wake others its leaving lets through (resumed after `m` is released). `m`, `w` and whatever the two functions refer
// to must stay alive until the wait ends.
template <class Link, class Unlink>
auto park(std::mutex& m, Waiter& w, Link link, Unlink unlink) {
  w.cancelled = false;
  auto init = [&m, &w, link = std::move(link), unlink = std::move(unlink)](auto handler) mutable {
    {
      std::lock_guard lock(m);
      if (link()) {
        auto ex = asio::get_associated_executor(handler);
        w.handler = WakeHandler(std::move(ex), WakeHandler::Handler(std::move(handler)));
        auto slot = w.handler.slot();
        if (slot.is_connected())
          slot.template emplace<CancelWait<Unlink>>(CancelWait<Unlink>{&m, &w, std::move(unlink)});
        return;
      }
    }
    asio::post(std::move(handler));
  };
  return asio::async_initiate<const asio::deferred_t&, void()>(std::move(init), asio::deferred);
}

}  // namespace rt::detail
