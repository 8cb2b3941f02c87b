#pragma once
// The shared state of one spawned task, between its coroutine, its JoinHandle and the registry of
// its context. Internal to rt/.

#include <rt/detail/context.hpp>
#include <rt/detail/waiter.hpp>
#include <rt/task.hpp>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace rt::detail {

// A thread (not a task) waiting for a task: Runtime::block_on.
struct SyncWaiter {
  std::condition_variable cv;
  bool done = false;  // guarded by the task state's mutex
};

class TaskStateBase : public std::enable_shared_from_this<TaskStateBase> {
 public:
  TaskStateBase(Executor strand, std::shared_ptr<TaskRegistry> registry);
  virtual ~TaskStateBase();
  TaskStateBase(const TaskStateBase&) = delete;
  TaskStateBase& operator=(const TaskStateBase&) = delete;

  // Asks the task to stop; it sees the cancellation at its current or next suspension. Any thread;
  // does nothing once the task has finished.
  void request_cancel(asio::cancellation_type_t type);

  // From the task's completion (on its strand): the result is in place.
  void finish(std::exception_ptr e);
  // The task's coroutine was destroyed without finishing (its executor went away).
  void abandon();
  // The handle let go of the task (detach or drop): a failure is then logged, not kept.
  void release_handle();

  [[nodiscard]] bool finished() const;
  // True once a cancellation was requested; a task that has not started yet then never starts.
  [[nodiscard]] bool cancel_requested() const noexcept { return cancel_requested_.load(std::memory_order_acquire); }
  // Waits on the calling thread until the task has finished. Not from a worker of its run time.
  void wait_sync();

  // Waits in a coroutine until the task has finished; throws the cancellation exception when the
  // waiting task is cancelled first (the awaited task runs on).
  Task<void> wait();

  const Executor strand;
  asio::cancellation_signal signal;  // emitted only on `strand`

  // Registry links, guarded by the registry's mutex.
  TaskStateBase* reg_prev = nullptr;
  TaskStateBase* reg_next = nullptr;
  bool registered = false;

 protected:
  mutable std::mutex m_;
  bool finished_ = false;     // guarded by m_
  bool abandoned_ = false;    // guarded by m_
  bool handle_alive_ = true;  // guarded by m_
  std::exception_ptr error_;  // guarded by m_; set before finished_
  Waiter* joiner_ = nullptr;  // guarded by m_
  SyncWaiter* sync_ = nullptr;  // guarded by m_
  std::shared_ptr<TaskRegistry> registry_;
  std::atomic<bool> cancel_requested_{false};
};

template <class T>
class TaskState final : public TaskStateBase {
 public:
  using TaskStateBase::TaskStateBase;
  using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;

  // On the task's strand, before finish().
  template <class... A>
  void set_value(A&&... a) {
    value_.emplace(std::forward<A>(a)...);
  }
  void set_error(std::exception_ptr e) {
    std::lock_guard lock(m_);
    error_ = std::move(e);
  }

  // After finished(): the value, or the task's exception rethrown. Once. The exception moves out
  // with it, so that the thread that catches it also frees it: the count of an exception_ptr lives
  // in the uninstrumented C++ library, where the thread sanitizer sees no order between a catch on
  // one thread and a free on the task's.
  T take() {
    std::exception_ptr e;
    {
      std::lock_guard lock(m_);
      e = std::move(error_);
    }
    if (e) std::rethrow_exception(e);
    if constexpr (!std::is_void_v<T>) return std::move(*value_);
  }

 private:
  std::optional<Stored> value_;
};

// Called first inside every spawned task: ends a task cancelled before it started, and lets total
// and partial cancellation through (Asio's default lets only terminal through), so that the run
// time's polite first shutdown step reaches the task.
Task<void> enter_task(const TaskStateBase& st);

template <class T>
Task<void> run_task(std::shared_ptr<TaskState<T>> st, Task<T> task) {
  try {
    co_await enter_task(*st);
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      st->set_value(true);
    } else {
      auto v = co_await std::move(task);
      st->set_value(std::move(v));
    }
  } catch (...) {
    st->set_error(std::current_exception());
  }
}

// Completion handler of a spawned task's coroutine. When the coroutine is destroyed without
// finishing, its destructor marks the task abandoned.
class TaskCompletion {
 public:
  explicit TaskCompletion(std::shared_ptr<TaskStateBase> st) : st_(std::move(st)) {}
  TaskCompletion(TaskCompletion&&) noexcept = default;
  TaskCompletion& operator=(TaskCompletion&&) noexcept = default;
  ~TaskCompletion() {
    if (st_) st_->abandon();
  }
  void operator()(std::exception_ptr e) {
    auto st = std::move(st_);
    st->finish(std::move(e));
  }

 private:
  std::shared_ptr<TaskStateBase> st_;
};

// The executor below a strand, so that a task spawned from inside another task gets a strand of
// its own instead of one nested in its parent's.
Executor unwrap_strand(const Executor& ex);
Executor make_task_strand(const Executor& ex);

}  // namespace rt::detail
