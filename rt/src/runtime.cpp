#include <rt/runtime.hpp>

#include <rt/log.hpp>
#include <rt/processors.hpp>

#include <pthread.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace rt {

namespace {

constexpr std::string_view kRuntimeTarget = "rt::runtime";

// The Runtime whose worker, or whose driving call, is running on this thread.
thread_local const Runtime* t_runtime = nullptr;

class ThreadScope {
 public:
  ThreadScope(const Runtime* rt, detail::RuntimeContext* ctx)
      : prev_rt_(t_runtime), prev_ctx_(detail::set_thread_context(ctx)) {
    t_runtime = rt;
  }
  ~ThreadScope() {
    t_runtime = prev_rt_;
    detail::set_thread_context(prev_ctx_);
  }
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

 private:
  const Runtime* prev_rt_;
  detail::RuntimeContext* prev_ctx_;
};

}  // namespace

unsigned default_worker_threads(unsigned processors) noexcept {
  if (processors == 0) return 4;
  return std::clamp(processors, 4U, 8U);
}

Result<std::unique_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
  std::unique_ptr<Runtime> runtime;
  try {
    runtime.reset(new Runtime(std::move(options)));
    runtime->start();
  } catch (const std::exception& e) {
    runtime.reset();
    return fail(std::string("failed to build the async run time: ") + e.what());
  }
  return runtime;
}

Runtime::Runtime(RuntimeOptions options) : options_(std::move(options)) {
  clock_ = options_.clock ? options_.clock : SystemClock::shared();
  pool_ = std::make_shared<BlockingPool>(options_.blocking);
  const bool multi = options_.flavor == RuntimeOptions::Flavor::multi_thread;
  unsigned threads = 1;
  if (multi) {
    threads = options_.worker_threads ? std::max(1U, *options_.worker_threads)
                                      : default_worker_threads(usable_processors());
  }
  io_ = std::make_unique<asio::io_context>(static_cast<int>(threads));
  ctx_ = &asio::use_service<detail::RuntimeContext>(*io_);
  ctx_->configure(clock_, pool_);
  workers_.reserve(multi ? threads : 0);
}

void Runtime::start() {
  if (options_.flavor != RuntimeOptions::Flavor::multi_thread) return;
  work_.emplace(io_->get_executor());
  const auto threads = static_cast<unsigned>(workers_.capacity());
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this, i] { worker_main(i); });
}

Runtime::~Runtime() {
  shutdown();
  if (!outside_posts_done_) {
    // An outside thread is still using the io_context: leaking it beats freeing it under that thread.
    (void)io_.release();
    return;
  }
  // Destroys the handlers it still holds while the pool and the clock exist; what they wake on the
  // way goes straight to it.
  const auto* before = detail::set_thread_ending(io_.get());
  io_.reset();
  detail::set_thread_ending(before);
}

Executor Runtime::executor() const { return io_->get_executor(); }

std::size_t Runtime::live_tasks() const { return ctx_->registry()->size(); }

void Runtime::worker_main(unsigned index) {
  const std::string name = options_.thread_name + "-" + std::to_string(index);
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  ThreadScope scope(this, ctx_);
  for (;;) {
    try {
      io_->run();
      return;
    } catch (const std::exception& e) {
      // Only code spawned around rt::spawn can get here; the worker keeps serving.
      rt::log::error(kRuntimeTarget, "a handler threw out of the run time: {}", e.what());
    } catch (...) {
      rt::log::error(kRuntimeTarget, "a handler threw out of the run time: unknown exception");
    }
  }
}

void Runtime::check_block_on_allowed() const {
  if (t_runtime != nullptr) throw std::logic_error("block_on called from inside a run time");
}

std::size_t Runtime::run_until_idle() {
  if (options_.flavor != RuntimeOptions::Flavor::current_thread)
    throw std::logic_error("run_until_idle needs a current_thread run time");
  ThreadScope scope(this, ctx_);
  std::size_t ran = 0;
  for (;;) {
    if (io_->stopped()) io_->restart();
    const std::size_t n = io_->poll();
    ran += n;
    if (n == 0) return ran;
  }
}

bool Runtime::drive_step(bool allow_advance) {
  // Read before polling: a job that ends between the poll and a later read would leave its
  // completion queued while the clock jumps past the timers it was meant to beat.
  const auto jobs_before_poll = pool_->jobs_in_flight();
  if (run_until_idle() > 0) return true;
  if (allow_advance) {
    auto* virtual_clock = dynamic_cast<VirtualClock*>(clock_.get());
    // A running blocking job may still wake a task in real time; time waits for it.
    if (virtual_clock != nullptr && jobs_before_poll == 0) {
      if (auto next = virtual_clock->next_deadline()) {
        virtual_clock->advance_to(*next);
        return true;
      }
    }
  }
  // Everything waits for the outside world (sockets, blocking jobs, other threads).
  ThreadScope scope(this, ctx_);
  if (io_->stopped()) io_->restart();
  return io_->run_one_for(std::chrono::milliseconds(20)) > 0;
}

void Runtime::advance(Duration d) {
  auto* virtual_clock = dynamic_cast<VirtualClock*>(clock_.get());
  if (virtual_clock == nullptr || options_.flavor != RuntimeOptions::Flavor::current_thread)
    throw std::logic_error("advance needs a current_thread run time with a VirtualClock");
  const Instant target = virtual_clock->now() + d;
  run_until_idle();
  for (;;) {
    auto next = virtual_clock->next_deadline();
    if (!next || *next > target) break;
    virtual_clock->advance_to(*next);
    run_until_idle();
  }
  virtual_clock->advance_to(target);
  run_until_idle();
}

bool Runtime::wait_tasks(std::chrono::milliseconds grace) {
  auto& registry = *ctx_->registry();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  if (options_.flavor == RuntimeOptions::Flavor::multi_thread) return registry.wait_empty_until(deadline);
  for (;;) {
    run_until_idle();
    if (registry.size() == 0) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    ThreadScope scope(this, ctx_);
    if (io_->stopped()) io_->restart();
    io_->run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(20)));
  }
}

void Runtime::shutdown(std::chrono::milliseconds grace) {
  if (shut_down_) return;
  if (t_runtime == this) throw std::logic_error("shutdown called from inside its own run time");
  shut_down_ = true;
  auto& registry = *ctx_->registry();
  if (registry.size() > 0) {
    // Polite first: tasks that take total cancellation can end cleanly.
    registry.cancel_all(asio::cancellation_type::total);
    if (!wait_tasks(grace)) {
      registry.cancel_all(asio::cancellation_type::terminal);
      if (!wait_tasks(grace))
        rt::log::warn(kRuntimeTarget, "{} tasks did not stop at shutdown and are abandoned", registry.size());
    }
  }
  work_.reset();
  io_->stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  pool_->shutdown();
  registry.abandon_all();
  // Threads outside the run time that handed it work (replies of the HTTP client) may still be
  // inside that hand-over although the work itself has run; the io_context must outlive them.
  outside_posts_done_ = ctx_->outside_posts()->close(std::chrono::steady_clock::now() + grace);
  if (!outside_posts_done_) rt::log::error(kRuntimeTarget, "an outside thread is still handing work to the run time");
}

}  // namespace rt
