#pragma once
// Steps in flight under one owner (a search, a bootstrap round, a pinger): each runs as a task of
// its own, and dropping the set cancels every step still running.

#include <rt/mpsc.hpp>
#include <rt/spawn.hpp>

#include <cstdint>
#include <unordered_map>
#include <utility>

#include "libpeerweave-dht/dht_error.hpp"

namespace libpeerweave::dht {

class StepSet {
 public:
  explicit StepSet(rt::Executor ex) : ex_(std::move(ex)) {
    auto [tx, rx] = rt::mpsc::unbounded_channel<std::pair<std::uint64_t, DhtStatus>>();
    done_tx_ = std::move(tx);
    done_rx_ = std::move(rx);
  }

  void spawn(rt::Task<DhtStatus> step) {
    const std::uint64_t id = next_id_++;
    running_.emplace(id, rt::spawn(ex_, run(std::move(step), done_tx_, id)));
  }

  [[nodiscard]] std::size_t size() const { return running_.size(); }
  [[nodiscard]] bool empty() const { return running_.empty(); }

  // The result of a step that has ended, when one is waiting.
  std::optional<DhtStatus> try_next() {
    auto r = done_rx_.try_recv();
    if (!r) return std::nullopt;
    running_.erase(r->first);
    return std::move(r->second);
  }

  // Waits for a step to end; the set must not be empty.
  rt::Task<DhtStatus> next() {
    auto r = co_await done_rx_.recv();
    running_.erase(r->first);
    co_return std::move(r->second);
  }

 private:
  static rt::Task<void> run(rt::Task<DhtStatus> step, rt::mpsc::UnboundedSender<std::pair<std::uint64_t, DhtStatus>> tx,
                            std::uint64_t id) {
    DhtStatus result;
    try {
      result = co_await std::move(step);
    } catch (const std::exception& e) {
      if (rt::is_cancellation(e)) throw;
      // A step that broke still counts as ended, so its owner never waits for it.
      result = unexpected(DhtError::with_cause(DhtError::Kind::Recv, e.what()));
    }
    tx.send({id, std::move(result)});
  }

  rt::Executor ex_;
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, rt::JoinHandle<void>> running_;
  rt::mpsc::UnboundedSender<std::pair<std::uint64_t, DhtStatus>> done_tx_;
  rt::mpsc::Receiver<std::pair<std::uint64_t, DhtStatus>> done_rx_;
};

}  // namespace libpeerweave::dht
