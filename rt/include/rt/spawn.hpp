#pragma once
// Starting tasks. Every task runs on a strand of its own over the given executor: its code and the
// branches of its `select`/`join_all` never run at the same time, while different tasks run in
// parallel on the run time's workers.
//
// A task started with `spawn` belongs to its `JoinHandle`: dropping or `abort()`ing the handle
// cancels the task (terminal), later, on its strand: it stops at its current or next suspension,
// running its destructors on the way out. The cancel goes through the handler of the operation it
// awaits, which points into the socket or timer: that must outlive the task, not just the handle.
// `detach()` or `spawn_detached` lets it run on its own; the run time's shutdown still cancels it.
// Pass what a task needs as parameters of its coroutine (they are copied into its frame): the
// captures of a lambda written in place die with the lambda, before the task runs.

#include <rt/detail/checkpoint.hpp>
#include <rt/detail/task_state.hpp>
#include <rt/span.hpp>
#include <rt/task.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include <memory>
#include <utility>

namespace rt {

// Owns one spawned task. Move-only; one thread or task uses a handle at a time, while the task
// itself runs on its own strand.
template <class T>
class [[nodiscard]] JoinHandle {
 public:
  JoinHandle() = default;  // owns no task
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  JoinHandle(JoinHandle&& o) noexcept = default;
  JoinHandle& operator=(JoinHandle&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle() { drop(); }

  // True while the handle owns a task (not yet joined or detached).
  [[nodiscard]] bool valid() const noexcept { return st_ != nullptr; }
  explicit operator bool() const noexcept { return valid(); }

  // True once the task has ended (with a value, an exception or cancelled). Any thread.
  [[nodiscard]] bool is_finished() const { return st_ && st_->finished(); }

  // Cancels the task (terminal); it stops at its current or next suspension. Any thread; does not
  // wait. The handle keeps the task, so join() can still see how it ended.
  void abort() {
    if (st_) st_->request_cancel(asio::cancellation_type::terminal);
  }

  // Lets the task run on without a handle. A failure it ends with is logged.
  void detach() {
    if (!st_) return;
    st_->release_handle();
    st_.reset();
  }

  // Waits for the task and returns its value, or rethrows the exception it ended with (a cancelled
  // task usually ends with the cancellation exception). Afterwards the handle is empty. When the
  // awaiting task is cancelled first, this throws the cancellation exception and the handle still
  // owns the running task. The handle must outlive the await.
  Task<T> join() {
    auto st = st_;
    co_await st->wait();
    co_await detail::checkpoint();  // cancelled after the task ended: the result stays for a retry
    st_.reset();
    co_return st->take();
  }

  // For Runtime::block_on: waits on this thread, then as join().
  T join_sync() {
    auto st = std::move(st_);
    st->wait_sync();
    return st->take();
  }

 private:
  void drop() {
    if (!st_) return;
    st_->request_cancel(asio::cancellation_type::terminal);
    st_->release_handle();
    st_.reset();
  }

  std::shared_ptr<detail::TaskState<T>> st_;
};

// Starts `task` on a new strand over `ex` (a strand given is unwrapped first, so a child does not
// run inside its parent's strand), inside `span` (rt/span.hpp). The task starts by a post, never
// inside this call.
template <class T>
JoinHandle<T> spawn(const Executor& ex, Task<T> task, const log::Span& span) {
  Executor strand = detail::make_task_strand(ex);
  Executor task_ex = detail::with_span(span, strand);
  auto& ctx = detail::context_of(strand);
  auto st = std::make_shared<detail::TaskState<T>>(strand, ctx.registry());
  ctx.registry()->add(*st);
  // The coroutine is launched on its strand: Asio's entry point sets up its cancellation state
  // where it is launched, and a cancel is emitted on the strand, so launching it here could race
  // with an abort() right after this returns. Never run, the handler's completion marks the task
  // abandoned.
  asio::post(strand, [st, task_ex, task = std::move(task), done = detail::TaskCompletion(st)]() mutable {
    asio::co_spawn(task_ex, detail::run_task<T>(st, std::move(task)),
                   asio::bind_cancellation_slot(st->signal.slot(), std::move(done)));
  });
  return JoinHandle<T>(std::move(st));
}

// As above, inside the span current where it is called: a task's children inherit its span.
template <class T>
JoinHandle<T> spawn(const Executor& ex, Task<T> task) {
  return spawn(ex, std::move(task), log::Span::current());
}

// Lets the other tasks queued on the run time go first, then continues: for loops that could
// otherwise keep a worker for a long stretch.
Task<void> yield_now();

// Starts `task` with no handle; as spawn(...).detach().
template <class T>
void spawn_detached(const Executor& ex, Task<T> task) {
  spawn(ex, std::move(task)).detach();
}

}  // namespace rt
