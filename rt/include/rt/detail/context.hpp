#pragma once
// What the run time keeps per execution context (io_context): the clock, the blocking pool and the
// registry of live tasks. Reached from any executor of that context, so code inside the run time
// needs no globals. An io_context not made by a Runtime gets the defaults (the system clock, a pool
// with default limits made on first use). Internal to rt/.

#include <rt/task.hpp>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace rt {
class BlockingPool;
class Clock;
}  // namespace rt

namespace rt::detail {

class TaskStateBase;

// Every task spawned on one execution context that has not finished, so that shutdown can cancel
// them and wait for them. Any thread.
class TaskRegistry {
 public:
  void add(TaskStateBase& t);
  void remove(TaskStateBase& t);
  [[nodiscard]] std::size_t size() const;
  // Posts a cancellation of `type` to every live task.
  void cancel_all(asio::cancellation_type_t type);
  // Blocks until no task is left or `deadline` passes; true when none is left.
  bool wait_empty_until(std::chrono::steady_clock::time_point deadline);
  // Marks every task still registered as abandoned, so handles of it no longer reach its executor.
  void abandon_all();

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  TaskStateBase* head_ = nullptr;  // guarded by m_
  std::size_t size_ = 0;           // guarded by m_
};

// Hand-overs into a context from threads that are not its own (the HTTP client's I/O thread, for
// one). Such a thread may still be inside the post, or still hold a copy of an executor or strand
// of the context, when the work it handed over has already run and the context's owner is ending
// it. The owner closes the gate before it frees the context, and that waits for those inside.
// Shared, so a poster may hold it longer than the context lives. Any thread.
class OutsidePosts {
 public:
  // Admits one poster while the context takes work. Admitted (true): post, let go of every copy
  // of the context's executors, then leave(). Refused (false): the context is ending, and nothing
  // of it may be touched, not even destroyed.
  [[nodiscard]] bool enter();
  void leave();
  // Refuses every later poster and waits for those inside until `deadline`; true when none is left.
  bool close(std::chrono::steady_clock::time_point deadline);

  // enter() and leave() as a scope; declare it before the executor copies it covers.
  class Pass {
   public:
    explicit Pass(std::shared_ptr<OutsidePosts> gate)
        : gate_(std::move(gate)), admitted_(gate_ != nullptr && gate_->enter()) {}
    ~Pass() {
      if (admitted_) gate_->leave();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    [[nodiscard]] bool admitted() const noexcept { return admitted_; }

   private:
    std::shared_ptr<OutsidePosts> gate_;
    bool admitted_;
  };

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t inside_ = 0;  // guarded by m_
  bool closed_ = false;     // guarded by m_
};

class RuntimeContext final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit RuntimeContext(asio::execution_context& owner);
  ~RuntimeContext() override;

  // Set once by the Runtime before any task runs.
  void configure(std::shared_ptr<Clock> clock, std::shared_ptr<BlockingPool> pool);

  [[nodiscard]] asio::execution_context& owner() const noexcept { return owner_; }
  [[nodiscard]] Clock& clock() const noexcept { return *clock_; }
  [[nodiscard]] const std::shared_ptr<Clock>& clock_ptr() const noexcept { return clock_; }
  [[nodiscard]] BlockingPool& blocking_pool();
  // The pool when one exists; null before the first use on a context without a Runtime.
  [[nodiscard]] std::shared_ptr<BlockingPool> blocking_pool_if_any();
  [[nodiscard]] const std::shared_ptr<TaskRegistry>& registry() const noexcept { return registry_; }
  [[nodiscard]] const std::shared_ptr<OutsidePosts>& outside_posts() const noexcept { return outside_posts_; }

 private:
  void shutdown() override;

  asio::execution_context& owner_;
  std::shared_ptr<Clock> clock_;
  std::mutex pool_m_;
  std::shared_ptr<BlockingPool> pool_;  // guarded by pool_m_
  std::shared_ptr<TaskRegistry> registry_;
  std::shared_ptr<OutsidePosts> outside_posts_;
};

// The context service of the context `ex` belongs to.
RuntimeContext& context_of(const Executor& ex);

// Makes `ctx` the quick answer of context_of on this thread (a worker of its Runtime, or a thread
// driving it); returns the one it replaces.
RuntimeContext* set_thread_context(RuntimeContext* ctx) noexcept;

// Keeps `what` until the process ends: work refused by a run time that is ending (a handler and its
// executor), which may no longer be run or even destroyed.
void keep_until_exit(std::shared_ptr<void> what);

// Marks `ctx` as being destroyed by this thread: wakes it sees meanwhile go straight to it, as its
// services may be gone. Returns the one it replaces.
const asio::execution_context* set_thread_ending(const asio::execution_context* ctx) noexcept;

}  // namespace rt::detail
