#pragma once
// The async run time: one io_context, the threads that run it, a blocking pool and a clock.
//
// Two flavours. `multi_thread` (the program's): N worker threads run the io_context; N is the
// processor count clamped to 4..8 unless given. `current_thread` (tests): no threads of its own; the
// thread that calls block_on / run_until_idle / advance drives everything, step by step, and with a
// VirtualClock time moves only when that thread moves it.
//
// Threading: any thread may spawn and read the clock; block_on, run_until_idle, advance and
// shutdown are for threads outside the run time. Executors handed out stay valid while the Runtime
// lives.
//
// Shutdown (explicit, or by the destructor) goes in two steps: every live task gets a total
// cancellation, the run time waits up to `shutdown_grace` for them to end, then the rest get a
// terminal cancellation and another bounded wait; the workers then stop. Tasks still alive after
// that are abandoned: their coroutines are destroyed with the io_context where Asio can reach them.
// Last, outside threads still handing work in (detail::OutsidePosts) get a bounded wait of their
// own; work they bring after that is refused, and the io_context is freed only once none is left.

#include <rt/blocking_pool.hpp>
#include <rt/clock.hpp>
#include <rt/detail/context.hpp>
#include <rt/result.hpp>
#include <rt/spawn.hpp>
#include <rt/task.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rt {

struct RuntimeOptions {
  enum class Flavor { multi_thread, current_thread };
  Flavor flavor = Flavor::multi_thread;
  // Worker threads of multi_thread; unset = default_worker_threads(processors the creating thread
  // may run on, from its affinity mask).
  std::optional<unsigned> worker_threads;
  BlockingPool::Options blocking;  // 48 threads, 10 s keep-alive
  std::shared_ptr<Clock> clock;    // unset = the system clock
  std::chrono::milliseconds shutdown_grace{2000};  // each of the two shutdown waits
  std::string thread_name = "rt-worker";
  // current_thread with a VirtualClock: block_on moves the clock to the next timer whenever every
  // task waits and no blocking job runs.
  bool auto_advance = true;
};

// Worker threads for a machine with `processors` logical processors: at least 4, at most 8, and 4
// when the count is unknown (0).
[[nodiscard]] unsigned default_worker_threads(unsigned processors) noexcept;

class Runtime {
 public:
  // Builds the run time and starts its workers. Fails (with the cause) when the io_context or a
  // thread cannot be made; the program then ends with a fatal message.
  [[nodiscard]] static Result<std::unique_ptr<Runtime>> create(RuntimeOptions options = {});

  ~Runtime();  // shutdown(), then frees the io_context
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The handle every task is spawned on. Cheap to copy; any thread.
  [[nodiscard]] Executor executor() const;
  [[nodiscard]] Clock& clock() const noexcept { return *clock_; }
  [[nodiscard]] BlockingPool& blocking_pool() const noexcept { return *pool_; }
  [[nodiscard]] RuntimeOptions::Flavor flavor() const noexcept { return options_.flavor; }
  [[nodiscard]] unsigned worker_count() const noexcept { return static_cast<unsigned>(workers_.size()); }
  // Spawned tasks that have not finished.
  [[nodiscard]] std::size_t live_tasks() const;

  template <class T>
  JoinHandle<T> spawn(Task<T> task) {
    return rt::spawn(executor(), std::move(task));
  }
  template <class T>
  void spawn_detached(Task<T> task) {
    rt::spawn_detached(executor(), std::move(task));
  }

  // Runs `task` to its end and returns its value or rethrows its exception. For main, GUI code and
  // tests; never from inside a task or a worker (throws std::logic_error). multi_thread: the caller
  // blocks while the workers run it. current_thread: the caller drives the run time (auto-advancing
  // a VirtualClock when configured).
  template <class T>
  T block_on(Task<T> task) {
    check_block_on_allowed();
    auto h = spawn(std::move(task));
    if (options_.flavor == RuntimeOptions::Flavor::current_thread) drive_until([&] { return h.is_finished(); });
    return h.join_sync();
  }

  // current_thread only: runs every ready handler until none is left; returns how many ran.
  std::size_t run_until_idle();
  // current_thread with a VirtualClock: moves time forward by `d`, one due deadline after the
  // other, running the woken tasks until idle at each, so they see the time they were due at.
  void advance(Duration d);

  // The two-step shutdown described above, each wait bounded by `grace`. Idempotent; afterwards no
  // task runs. Not from a worker.
  void shutdown(std::chrono::milliseconds grace);
  void shutdown() { shutdown(options_.shutdown_grace); }

 private:
  explicit Runtime(RuntimeOptions options);
  void start();
  void worker_main(unsigned index);
  void check_block_on_allowed() const;
  template <class Done>
  void drive_until(Done done);
  bool drive_step(bool allow_advance);
  bool wait_tasks(std::chrono::milliseconds grace);

  RuntimeOptions options_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<BlockingPool> pool_;
  std::unique_ptr<asio::io_context> io_;
  detail::RuntimeContext* ctx_ = nullptr;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  bool shut_down_ = false;
  bool outside_posts_done_ = true;  // false: a thread outside still used the io_context at shutdown
};

template <class Done>
void Runtime::drive_until(Done done) {
  while (!done()) drive_step(options_.auto_advance);
}

}  // namespace rt
