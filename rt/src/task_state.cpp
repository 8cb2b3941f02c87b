/*
 * Tracks a task's cancellation, outcome and waiters, and prepares the executors it runs on.
 * finish() or abandon() records the end under m_, wakes a blocked thread and leaves the registry;
 * only finish() also resumes a waiting coroutine. A cancel request sets a flag that enter_task
 * checks before the body, then emits the signal on the task's strand. The executor helpers strip
 * span and strand wrappers so that these do not pile up from task to task.
 */
#include <rt/detail/task_state.hpp>
#include <rt/span.hpp>
#include <rt/spawn.hpp>

#include <rt/log.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <string>

namespace rt::detail {

namespace {

constexpr std::string_view kTarget = "rt::task";

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

TaskStateBase::TaskStateBase(Executor strand, std::shared_ptr<TaskRegistry> registry)
    : strand(std::move(strand)), registry_(std::move(registry)) {}

TaskStateBase::~TaskStateBase() {
  if (registry_) registry_->remove(*this);
}

void TaskStateBase::request_cancel(asio::cancellation_type_t type) {
  cancel_requested_.store(true, std::memory_order_release);
  std::lock_guard lock(m_);
  if (finished_) return;
  // The signal and the slots behind it belong to the task's strand.
  asio::post(strand, [self = shared_from_this(), type] {
    {
      // The task may have finished while this handler was queued.
      std::lock_guard lock(self->m_);
      if (self->finished_) return;
    }
    // Emitted with m_ released, because emit runs the slot inline and a slot that locked m_ would
    // deadlock.
    self->signal.emit(type);
  });
}

void TaskStateBase::finish(std::exception_ptr e) {
  WakeHandler joiner;
  bool log_failure = false;
  std::exception_ptr err;
  {
    std::lock_guard lock(m_);
    // The first error recorded wins.
    if (e && !error_) error_ = std::move(e);
    finished_ = true;
    if (joiner_ != nullptr) {
      joiner_->linked = false;
      // Moved out under the lock but resumed after it, so the joiner can call finished() at once
      // without deadlocking.
      joiner = std::move(joiner_->handler);
      joiner_ = nullptr;
    }
    if (sync_ != nullptr) {
      sync_->done = true;
      // Notified while m_ is held: the SyncWaiter sits on the waiting thread's stack and may be
      // gone as soon as that thread can take the lock.
      sync_->cv.notify_all();
    }
    // Whichever comes second, the end of the task or the release of its handle, does the logging.
    // While the handle is alive, the error is left for its owner.
    log_failure = !handle_alive_ && error_ && !is_cancellation(error_);
    if (log_failure) err = error_;
  }
  registry_->remove(*this);
  resume(std::move(joiner));
  if (log_failure) rt::log::error(kTarget, "task ended with an error: {}", describe(err));
}

void TaskStateBase::abandon() {
  {
    std::lock_guard lock(m_);
    if (finished_) return;
    finished_ = true;
    abandoned_ = true;
    if (!error_) error_ = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
    // A joiner is not resumed: its executor is most likely going away with this one.
    if (sync_ != nullptr) {
      sync_->done = true;
      sync_->cv.notify_all();
    }
  }
  registry_->remove(*this);
}

void TaskStateBase::release_handle() {
  bool log_failure = false;
  std::exception_ptr err;
  {
    std::lock_guard lock(m_);
    handle_alive_ = false;
    log_failure = finished_ && !abandoned_ && error_ && !is_cancellation(error_);
    err = error_;
  }
  if (log_failure) rt::log::error(kTarget, "task ended with an error: {}", describe(err));
}

bool TaskStateBase::finished() const {
  std::lock_guard lock(m_);
  return finished_;
}

void TaskStateBase::wait_sync() {
  SyncWaiter w;
  std::unique_lock lock(m_);
  if (finished_) return;
  // The finished_ check and this registration share one lock, so finish() cannot slip between them
  // and leave the thread asleep. The single slot allows one blocked thread at a time.
  sync_ = &w;
  w.cv.wait(lock, [&] { return w.done; });
  sync_ = nullptr;
}

Task<void> TaskStateBase::wait() {
  Waiter w;
  co_await park(
      m_, w,
      [&] {
        if (finished_) return false;
        joiner_ = &w;
        w.linked = true;
        return true;
      },
      [&] {
        joiner_ = nullptr;
        return true;
      });
  if (w.cancelled) throw_cancelled();
}

Task<void> enter_task(const TaskStateBase& st) {
  // The task's start was posted to its strand before any cancellation, so the signal itself would
  // only reach its first suspension; the flag stops it before its body runs.
  if (st.cancel_requested()) throw_cancelled();
  // Asio coroutines react only to terminal cancellation by default; this lets partial and total
  // requests through too.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
}

}  // namespace rt::detail

namespace rt {

Task<void> yield_now() {
  auto ex = co_await asio::this_coro::executor;
  // Posting puts the continuation behind work already queued on the executor, instead of running
  // on inline.
  co_await asio::post(ex, asio::deferred);
}

}  // namespace rt

namespace rt::detail {

Executor unwrap_span(const Executor& ex) {
  if (const auto* s = ex.target<SpanExecutor<Executor>>()) return s->inner();
  return ex;
}

Executor with_span(const log::Span& span, const Executor& ex) {
  if (span.empty()) return ex;
  // The new span replaces an existing one rather than wrapping it.
  return SpanExecutor<Executor>(span, unwrap_span(ex));
}

Executor unwrap_strand(const Executor& given) {
  Executor ex = unwrap_span(given);
  // target() matches exact types only, so each strand type has to be asked for separately.
  if (const auto* s = ex.target<asio::strand<Executor>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
    return s->get_inner_executor();
  return ex;
}

// Built over the bare executor, so a child task is not serialised with the strand it was spawned
// from.
Executor make_task_strand(const Executor& ex) { return asio::make_strand(unwrap_strand(ex)); }

}  // namespace rt::detail
