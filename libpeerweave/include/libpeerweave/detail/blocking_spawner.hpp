#pragma once
// Runs blocking calls (file reads and writes, hashing) made from network tasks. On the
// multi-threaded run time a call waits for one of the spawner's permits and runs on the blocking
// pool, so at most `permits` such calls block threads at once; otherwise it runs directly on the
// calling task. A cheap handle: copies share the permits.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>

#include "rt/blocking_pool.hpp"
#include "rt/semaphore.hpp"
#include "rt/task.hpp"

namespace libpeerweave {

class BlockingSpawner {
 public:
  // At least one permit. `allow_blocking`: the run time is multi-threaded.
  BlockingSpawner(std::size_t permits, bool allow_blocking)
      : sem_(std::make_shared<rt::Semaphore>(std::max<std::size_t>(permits, 1))), allow_blocking_(allow_blocking) {}

  [[nodiscard]] bool allows_blocking() const { return allow_blocking_; }
  [[nodiscard]] std::size_t available_permits() const { return sem_->available_permits(); }

  // Runs `f` as described above and returns its result. Cancelling the await while it waits for a
  // permit takes nothing; once `f` runs it finishes, and its result is dropped.
  // Pass `f` as a named object: g++ 12 miscompiles a lambda temporary given to a coroutine
  // inside a co_await expression.
  template <class F>
  rt::Task<std::invoke_result_t<F&>> run(F f) const {
    using R = std::invoke_result_t<F&>;
    if (!allow_blocking_) co_return f();
    auto sem = sem_;
    auto permit = co_await sem->acquire();
    if constexpr (std::is_void_v<R>) {
      co_await rt::spawn_blocking(std::move(f));
    } else {
      R r = co_await rt::spawn_blocking(std::move(f));
      co_return r;
    }
  }

  // One permit for a caller that runs blocking work under it with `block_in_place`; it keeps the
  // permit until it drops the result. None without the multi-threaded flag (nothing to bound).
  rt::Task<std::optional<rt::SemaphorePermit>> acquire() const {
    if (!allow_blocking_) co_return std::nullopt;
    auto sem = sem_;
    auto permit = co_await sem->acquire_owned();
    co_return permit;
  }

  // Runs `f` like `run`, under a permit the caller holds already (`acquire`), so it takes none.
  template <class F>
  rt::Task<std::invoke_result_t<F&>> block_in_place(F f) const {
    using R = std::invoke_result_t<F&>;
    if (!allow_blocking_) co_return f();
    if constexpr (std::is_void_v<R>) {
      co_await rt::spawn_blocking(std::move(f));
    } else {
      R r = co_await rt::spawn_blocking(std::move(f));
      co_return r;
    }
  }

  // The limited form: waits for a permit like `run`, then runs `f` on the calling worker thread
  // instead of handing it to the pool. For the short reads and writes of peer blocks, which mostly
  // meet the page cache: there the two thread switches of a hand-off cost more than the call, and
  // on a busy machine each switch waits for a free core. The permit bounds the workers blocked.
  template <class F>
  rt::Task<std::invoke_result_t<F&>> run_in_place(F f) const {
    if (!allow_blocking_) co_return f();
    auto sem = sem_;
    auto permit = co_await sem->acquire();
    co_return f();
  }

 private:
  std::shared_ptr<rt::Semaphore> sem_;
  bool allow_blocking_;
};

}  // namespace libpeerweave
