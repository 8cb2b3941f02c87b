#pragma once
// A bounded pool of threads for blocking work (disk, hashing, blocking library calls), so that the
// run time's workers never block.
//
// Threads start on demand up to `max_threads`; jobs beyond that wait in a queue, first in first out.
// A thread that finds no job for `keep_alive` leaves. Threads are detached: the pool object may go
// away while a job still runs; the job finishes and its result is dropped.

#include <rt/detail/waiter.hpp>
#include <rt/task.hpp>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace rt {

namespace detail {

struct BlockingPoolState;

// One job and its awaiting task. Fields other than the result are guarded by the pool's mutex.
struct BlockingJob : Waiter {
  enum class Phase { queued, running, done };
  Phase phase = Phase::queued;
  std::list<std::shared_ptr<BlockingJob>>::iterator pos;  // in the queue or the running list

  virtual ~BlockingJob() = default;
  virtual void run() noexcept = 0;
};

template <class F>
struct BlockingJobOf final : BlockingJob {
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;

  explicit BlockingJobOf(F&& g) : f(std::move(g)) {}

  void run() noexcept override {
    try {
      if constexpr (std::is_void_v<R>) {
        (*f)();
        value.emplace(true);
      } else {
        value.emplace((*f)());
      }
    } catch (...) {
      error = std::current_exception();
    }
    f.reset();  // drop the captures on the pool thread, next to where they were used
  }

  std::optional<F> f;
  std::optional<Stored> value;
  std::exception_ptr error;
};

}  // namespace detail

class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 48;
    std::chrono::milliseconds keep_alive{10'000};
    std::string thread_name = "rt-blocking";  // at most 15 characters show in tools
  };

  BlockingPool();
  explicit BlockingPool(Options options);
  ~BlockingPool();  // calls shutdown()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `f` on a pool thread and resumes the awaiting task on its executor with the result, or
  // rethrows what `f` threw. Cancellation: a job that has not started is dropped and the await ends
  // with the cancellation exception; a started job cannot be stopped, so the await waits for it and
  // returns its result (the task sees the cancellation at its next suspension). `f` is moved into the
  // job; what it refers to must outlive the job. After shutdown() the await ends as cancelled.
  template <class F>
  auto run(F f) -> Task<std::invoke_result_t<F&>>;

  // Stops the pool: queued jobs are dropped, idle threads leave, and the tasks awaiting running
  // jobs are let go of (their handlers destroyed, without resuming them). For the run time's
  // shutdown, after its executor stopped. Idempotent.
  void shutdown();

  [[nodiscard]] std::size_t threads_alive() const;
  [[nodiscard]] std::size_t peak_threads() const;
  // Jobs queued or running whose result has not yet been handed back.
  [[nodiscard]] std::size_t jobs_in_flight() const;
  // Blocks until at most `n` threads are alive or `bound` has passed; true when the count was
  // reached. For tests of the keep-alive.
  bool wait_threads_at_most(std::size_t n, std::chrono::milliseconds bound) const;

 private:
  static Task<void> await_job(std::shared_ptr<detail::BlockingPoolState> s,
                              std::shared_ptr<detail::BlockingJob> job);

  std::shared_ptr<detail::BlockingPoolState> s_;
};

// Runs `f` on the blocking pool of the calling task's run time (see BlockingPool::run).
template <class F>
auto spawn_blocking(F f) -> Task<std::invoke_result_t<F&>>;

// ---------------------------------------------------------------------------------------------

template <class F>
auto BlockingPool::run(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto job = std::make_shared<detail::BlockingJobOf<F>>(std::move(f));
  co_await await_job(s_, job);
  if (job->error) std::rethrow_exception(job->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*job->value);
}

namespace detail {
BlockingPool& blocking_pool_of(const Executor& ex);
}

template <class F>
auto spawn_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await detail::blocking_pool_of(ex).run(std::move(f));
}

}  // namespace rt
