#include <rt/blocking_pool.hpp>

#include <rt/log.hpp>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace rt {

namespace detail {

struct BlockingPoolState {
  BlockingPool::Options options;

  mutable std::mutex m;
  std::condition_variable work_cv;          // jobs queued, shutdown
  mutable std::condition_variable exit_cv;  // a thread left
  // All guarded by m:
  std::list<std::shared_ptr<BlockingJob>> queue;
  std::list<std::shared_ptr<BlockingJob>> running;
  std::size_t alive = 0;
  std::size_t peak = 0;
  std::size_t idle = 0;      // threads waiting for work and not yet told to take some
  std::size_t notified = 0;  // wake-ups handed to idle threads and not yet taken
  std::size_t in_flight = 0;
  bool shut_down = false;
};

}  // namespace detail

namespace {

constexpr std::string_view kBlockingPoolTarget = "rt::blocking_pool";

using detail::BlockingJob;
using detail::BlockingPoolState;

void worker_main(std::shared_ptr<BlockingPoolState> s, std::string name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  std::unique_lock lock(s->m);
  for (;;) {
    if (!s->queue.empty()) {
      auto job = std::move(s->queue.front());
      s->queue.pop_front();
      s->running.push_front(job);
      job->pos = s->running.begin();
      job->phase = BlockingJob::Phase::running;
      lock.unlock();
      job->run();
      lock.lock();
      s->running.erase(job->pos);
      job->phase = BlockingJob::Phase::done;
      --s->in_flight;
      if (job->linked) {
        job->linked = false;
        // Posted under the lock: shutdown() takes handlers under it too, so a handler is either
        // posted before the executor goes away or never.
        detail::resume(std::move(job->handler));
      }
      continue;
    }
    if (s->shut_down) break;
    ++s->idle;
    const auto deadline = std::chrono::steady_clock::now() + s->options.keep_alive;
    bool leave = false;
    for (;;) {
      if (s->notified > 0) {
        --s->notified;  // the notifier already took us off `idle`
        break;
      }
      if (s->shut_down) {
        --s->idle;
        break;
      }
      if (s->work_cv.wait_until(lock, deadline) == std::cv_status::timeout && s->notified == 0) {
        --s->idle;
        leave = true;
        break;
      }
    }
    if (leave) break;
  }
  --s->alive;
  s->exit_cv.notify_all();
}

// Under s.m: gets a thread to take the job just queued.
void wake_or_start(const std::shared_ptr<BlockingPoolState>& s) {
  if (s->idle > 0) {
    --s->idle;
    ++s->notified;
    s->work_cv.notify_one();
    return;
  }
  if (s->alive >= s->options.max_threads) return;  // a running thread takes it when done
  std::string name = s->options.thread_name;
  std::thread(worker_main, s, std::move(name)).detach();
  ++s->alive;
  s->peak = std::max(s->peak, s->alive);
}

}  // namespace

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}

BlockingPool::BlockingPool(Options options) : s_(std::make_shared<detail::BlockingPoolState>()) {
  if (options.max_threads == 0) options.max_threads = 1;
  s_->options = std::move(options);
}

BlockingPool::~BlockingPool() { shutdown(); }

Task<void> BlockingPool::await_job(std::shared_ptr<detail::BlockingPoolState> s,
                                   std::shared_ptr<detail::BlockingJob> job) {
  std::exception_ptr start_failure;
  co_await detail::park(
      s->m, *job,
      [&] {
        if (s->shut_down) {
          job->cancelled = true;
          return false;
        }
        s->queue.push_back(job);
        job->pos = std::prev(s->queue.end());
        job->linked = true;
        ++s->in_flight;
        try {
          wake_or_start(s);
        } catch (const std::system_error& e) {
          if (s->alive == 0) {
            // No thread at all to run it: fail the job rather than leave it queued for ever.
            s->queue.erase(job->pos);
            job->linked = false;
            --s->in_flight;
            start_failure = std::make_exception_ptr(e);
            return false;
          }
          rt::log::warn(kBlockingPoolTarget, "could not start a blocking thread: {}", e.what());
        }
        return true;
      },
      [&] {
        if (job->phase != detail::BlockingJob::Phase::queued) return false;  // runs; wait for it
        s->queue.erase(job->pos);
        --s->in_flight;
        return true;
      });
  if (start_failure) std::rethrow_exception(start_failure);
  if (job->cancelled) throw_cancelled();
}

void BlockingPool::shutdown() {
  std::vector<detail::WakeHandler> dropped;
  {
    std::lock_guard lock(s_->m);
    if (s_->shut_down) return;
    s_->shut_down = true;
    for (auto& job : s_->queue) {
      job->linked = false;
      dropped.push_back(std::move(job->handler));
    }
    s_->in_flight -= s_->queue.size();
    s_->queue.clear();
    for (auto& job : s_->running) {
      if (!job->linked) continue;
      job->linked = false;
      dropped.push_back(std::move(job->handler));
    }
    s_->work_cv.notify_all();
  }
  // Destroyed, not resumed: the executor behind them is stopping. Outside the lock, as destroying
  // a coroutine runs its destructors.
  dropped.clear();
}

std::size_t BlockingPool::threads_alive() const {
  std::lock_guard lock(s_->m);
  return s_->alive;
}

std::size_t BlockingPool::peak_threads() const {
  std::lock_guard lock(s_->m);
  return s_->peak;
}

std::size_t BlockingPool::jobs_in_flight() const {
  std::lock_guard lock(s_->m);
  return s_->in_flight;
}

bool BlockingPool::wait_threads_at_most(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(s_->m);
  return s_->exit_cv.wait_for(lock, bound, [&] { return s_->alive <= n; });
}

}  // namespace rt
