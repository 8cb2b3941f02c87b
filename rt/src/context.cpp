/*
 * Holds what the runtime keeps per io_context, as an asio service: the clock, the blocking pool,
 * the task registry and the gate for posts from outside threads. Code finds it from an executor
 * through context_of, which tries the thread's own context before the service lookup. Wakes from
 * other threads must pass the gate; shutdown closes it first and then stops the pool, so that late
 * posts are turned away while the context is being taken down.
 */
#include <rt/detail/context.hpp>

#include <rt/blocking_pool.hpp>
#include <rt/clock.hpp>
#include <rt/detail/task_state.hpp>
#include <rt/detail/waiter.hpp>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <utility>
#include <vector>

namespace rt::detail {

asio::execution_context::id RuntimeContext::id;

namespace {
thread_local RuntimeContext* t_context = nullptr;
thread_local const asio::execution_context* t_ending = nullptr;
}

// Links the task in at the head in constant time. The links live in the task itself, so it must
// not be in the list already.
void TaskRegistry::add(TaskStateBase& t) {
  std::lock_guard lock(m_);
  t.reg_prev = nullptr;
  t.reg_next = head_;
  if (head_) head_->reg_prev = &t;
  head_ = &t;
  t.registered = true;
  ++size_;
}

void TaskRegistry::remove(TaskStateBase& t) {
  std::lock_guard lock(m_);
  // Makes a second remove harmless; without it size_ would be counted down twice for one task.
  if (!t.registered) return;
  (t.reg_prev ? t.reg_prev->reg_next : head_) = t.reg_next;
  if (t.reg_next) t.reg_next->reg_prev = t.reg_prev;
  t.reg_prev = t.reg_next = nullptr;
  t.registered = false;
  if (--size_ == 0) cv_.notify_all();
}

std::size_t TaskRegistry::size() const {
  std::lock_guard lock(m_);
  return size_;
}

namespace {
// Strong references to the registered tasks; a task being destroyed right now is skipped.
std::vector<std::shared_ptr<TaskStateBase>> snapshot(TaskStateBase* head) {
  std::vector<std::shared_ptr<TaskStateBase>> out;
  // The list holds bare pointers, so the caller must hold the registry's mutex during this walk.
  for (TaskStateBase* t = head; t != nullptr; t = t->reg_next)
    if (auto sp = t->weak_from_this().lock()) out.push_back(std::move(sp));
  return out;
}
}  // namespace

void TaskRegistry::cancel_all(asio::cancellation_type_t type) {
  std::vector<std::shared_ptr<TaskStateBase>> tasks;
  {
    std::lock_guard lock(m_);
    tasks = snapshot(head_);
  }
  // Runs without the lock, as a task that ends on being cancelled may call remove, which takes the
  // same mutex. The strong references keep the tasks alive meanwhile.
  for (auto& t : tasks) t->request_cancel(type);
}

bool TaskRegistry::wait_empty_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(m_);
  // False means that the deadline passed with tasks still registered.
  return cv_.wait_until(lock, deadline, [&] { return size_ == 0; });
}

void TaskRegistry::abandon_all() {
  std::vector<std::shared_ptr<TaskStateBase>> tasks;
  {
    std::lock_guard lock(m_);
    tasks = snapshot(head_);
  }
  for (auto& t : tasks) t->abandon();
}

bool OutsidePosts::enter() {
  std::lock_guard lock(m_);
  // Checked under the same lock that counts the entry: a thread is either refused or seen by
  // close, never missed between the two.
  if (closed_) return false;
  ++inside_;
  return true;
}

void OutsidePosts::leave() {
  std::lock_guard lock(m_);
  if (--inside_ == 0) cv_.notify_all();
}

bool OutsidePosts::close(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(m_);
  closed_ = true;
  // The gate stays closed even when this times out and returns false; threads admitted earlier may
  // then still be inside.
  return cv_.wait_until(lock, deadline, [&] { return inside_ == 0; });
}

RuntimeContext::RuntimeContext(asio::execution_context& owner)
    : asio::execution_context::service(owner),
      owner_(owner),
      clock_(SystemClock::shared()),
      registry_(std::make_shared<TaskRegistry>()),
      outside_posts_(std::make_shared<OutsidePosts>()) {}

RuntimeContext::~RuntimeContext() = default;

void RuntimeContext::configure(std::shared_ptr<Clock> clock, std::shared_ptr<BlockingPool> pool) {
  // A null clock keeps the present one, while a null pool clears pool_, so that blocking_pool
  // makes a default one when first asked.
  if (clock) clock_ = std::move(clock);
  std::lock_guard lock(pool_m_);
  pool_ = std::move(pool);
}

BlockingPool& RuntimeContext::blocking_pool() {
  std::lock_guard lock(pool_m_);
  if (!pool_) pool_ = std::make_shared<BlockingPool>();
  return *pool_;
}

std::shared_ptr<BlockingPool> RuntimeContext::blocking_pool_if_any() {
  std::lock_guard lock(pool_m_);
  return pool_;
}

void RuntimeContext::shutdown() {
  // Called while the io_context goes away, before it destroys the handlers it still holds: jobs of
  // the pool must no longer post into it, nor other outside threads. A Runtime has closed the gate
  // already; this covers io_contexts made elsewhere as far as it still can.
  (void)outside_posts_->close(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  // Uses the lookup that creates nothing, so that no pool is started merely to be stopped.
  if (auto pool = blocking_pool_if_any()) pool->shutdown();
}

void keep_until_exit(std::shared_ptr<void> what) {
  static std::mutex m;
  // Allocated and never deleted, so that static destruction at exit does not destroy the kept
  // objects either.
  static auto* const kept = new std::vector<std::shared_ptr<void>>();
  std::lock_guard lock(m);
  kept->push_back(std::move(what));
}

void post_wake(asio::any_io_executor ex, asio::any_completion_handler<void()> h) {
  auto& owner = asio::query(ex, asio::execution::context);
  // The context's own thread and the one ending it need no pass, so their wakes are still posted
  // after the gate has closed.
  if (&owner == t_ending || (t_context != nullptr && &t_context->owner() == &owner)) {
    asio::post(ex, [h = std::move(h)]() mutable { std::move(h)(); });
    return;
  }
  OutsidePosts::Pass pass(asio::use_service<RuntimeContext>(owner).outside_posts());
  if (!pass.admitted()) {
    struct Refused {
      asio::any_io_executor ex;
      asio::any_completion_handler<void()> h;
    };
    // Dropping the handler here could reach into a context that is going away, so it is kept
    // together with its executor.
    return keep_until_exit(std::make_shared<Refused>(Refused{std::move(ex), std::move(h)}));
  }
  // Declared after the pass: the last copy of the executor goes before the gate is left.
  const asio::any_io_executor target = std::move(ex);
  asio::post(target, [h = std::move(h)]() mutable { std::move(h)(); });
}

RuntimeContext& context_of(const Executor& ex) {
  auto& owner = asio::query(ex, asio::execution::context);
  if (t_context != nullptr && &t_context->owner() == &owner) return *t_context;
  return asio::use_service<RuntimeContext>(owner);
}

// Hands back the previous value, so that a caller can restore it after a nested use.
RuntimeContext* set_thread_context(RuntimeContext* ctx) noexcept { return std::exchange(t_context, ctx); }

const asio::execution_context* set_thread_ending(const asio::execution_context* ctx) noexcept {
  return std::exchange(t_ending, ctx);
}

BlockingPool& blocking_pool_of(const Executor& ex) { return context_of(ex).blocking_pool(); }

}  // namespace rt::detail
