#pragma once
// A set of tasks of one result type whose results are taken in the order the tasks end. Dropping
// the set (or abort_all) cancels every task still running, with its requests and inner sets.
// Owned by one task; spawned tasks run in parallel on the run time. A task that throws reports no
// value; the exception is logged (WARN, "velmora_anime::torrent::provider"), a cancellation is not.

#include <cstddef>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "rt/clock.hpp"
#include "rt/log.hpp"
#include "rt/mpsc.hpp"
#include "rt/spawn.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace velmora_anime::torrent::provider {

template <class T>
class TaskSet {
 public:
  // What waiting for the next task gave.
  struct Next {
    bool timed_out = false;     // the deadline came first
    bool none_left = false;     // every task had already been taken
    std::optional<T> value;     // the task's value; none when it failed or was cancelled
  };

  explicit TaskSet(rt::Executor ex) : ex_(std::move(ex)) {
    auto [tx, rx] = rt::mpsc::unbounded_channel<std::optional<T>>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  void spawn(rt::Task<T> task) {
    handles_.push_back(rt::spawn(ex_, run(std::move(task), tx_)));
    ++pending_;
  }

  // Tasks whose end has not been taken yet.
  [[nodiscard]] std::size_t pending() const noexcept { return pending_; }
  [[nodiscard]] bool empty() const noexcept { return pending_ == 0; }

  // The next task to end, waiting at most until `deadline` (none: without limit).
  rt::Task<Next> join_next(std::optional<rt::Instant> deadline = std::nullopt) {
    if (pending_ == 0) co_return Next{false, true, std::nullopt};
    std::optional<std::optional<std::optional<T>>> got;
    if (deadline) {
      auto receiving = rx_.recv();
      auto bounded = co_await rt::timeout_at(*deadline, std::move(receiving));
      if (!bounded) co_return Next{true, false, std::nullopt};
      got.emplace(std::move(*bounded));
    } else {
      auto received = co_await rx_.recv();
      got.emplace(std::move(received));
    }
    --pending_;
    if (!*got || !**got) co_return Next{};
    co_return Next{false, false, std::move(**got)};
  }

  // Cancels every task still running; their ends are not reported.
  void abort_all() {
    handles_.clear();
    pending_ = 0;
  }

 private:
  static rt::Task<void> run(rt::Task<T> task, rt::mpsc::UnboundedSender<std::optional<T>> tx) {
    std::optional<T> out;
    try {
      auto v = co_await std::move(task);
      out.emplace(std::move(v));
    } catch (const std::exception& e) {
      // A failed task reports no value; a cancelled one ends quietly.
      if (!rt::is_cancellation(e)) rt::log::warn(kLog, "provider task failed, its results are dropped: {}", e.what());
    } catch (...) {
      rt::log::warn(kLog, "provider task failed with an unknown exception, its results are dropped");
    }
    tx.send(std::move(out));
  }

  static constexpr std::string_view kLog = "velmora_anime::torrent::provider";

  rt::Executor ex_;
  rt::mpsc::UnboundedSender<std::optional<T>> tx_;
  rt::mpsc::Receiver<std::optional<T>> rx_;
  std::vector<rt::JoinHandle<void>> handles_;
  std::size_t pending_ = 0;
};

}  // namespace velmora_anime::torrent::provider
