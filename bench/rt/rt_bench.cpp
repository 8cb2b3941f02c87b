// Costs of the run time's primitives: spawning and joining, a channel under a producer on another
// task, a wake-up round trip between two tasks (without and inside a span), and a select with a
// time-out that never fires.

#include "rt/log.hpp"
#include "rt/mpsc.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/spawn.hpp"
#include "rt/time.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

using namespace std::chrono_literals;

std::unique_ptr<rt::Runtime> make_rt(rt::RuntimeOptions::Flavor flavor) {
  rt::RuntimeOptions o;
  o.flavor = flavor;
  o.worker_threads = 4;
  return std::move(rt::Runtime::create(o)).value();
}

void BM_SpawnJoin(benchmark::State& state) {
  auto rt = make_rt(rt::RuntimeOptions::Flavor::multi_thread);
  const int batch = 256;
  for (auto _ : state) {
    rt->block_on([](rt::Executor ex, int n) -> rt::Task<void> {
      std::vector<rt::JoinHandle<int>> hs;
      hs.reserve(n);
      for (int i = 0; i < n; ++i) hs.push_back(rt::spawn(ex, [](int v) -> rt::Task<int> { co_return v; }(i)));
      for (auto& h : hs) benchmark::DoNotOptimize(co_await h.join());
    }(rt->executor(), batch));
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SpawnJoin)->UseRealTime();

void BM_UnboundedChannel(benchmark::State& state) {
  auto rt = make_rt(rt::RuntimeOptions::Flavor::multi_thread);
  const int count = 10000;
  for (auto _ : state) {
    auto [tx, rx] = rt::mpsc::unbounded_channel<int>();
    auto producer = rt->spawn([](rt::mpsc::UnboundedSender<int> tx, int n) -> rt::Task<void> {
      for (int i = 0; i < n; ++i) tx.send(i);
      co_return;
    }(std::move(tx), count));
    rt->block_on([](rt::mpsc::Receiver<int> rx) -> rt::Task<void> {
      for (;;) {
        auto v = co_await rx.recv();
        if (!v) break;
        benchmark::DoNotOptimize(*v);
      }
    }(std::move(rx)));
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_UnboundedChannel)->UseRealTime();

// Two tasks wake each other in turn: the cost of one park, wake and resume on another thread.
// The span form runs both tasks in a span, which each resumption makes current and restores.
void ping_pong(benchmark::State& state, const rt::log::Span& span) {
  auto rt = make_rt(rt::RuntimeOptions::Flavor::multi_thread);
  const int rounds = 2000;
  for (auto _ : state) {
    auto ping = std::make_shared<rt::Notify>();
    auto pong = std::make_shared<rt::Notify>();
    auto other = rt::spawn(rt->executor(), [](std::shared_ptr<rt::Notify> ping, std::shared_ptr<rt::Notify> pong, int n) -> rt::Task<void> {
      for (int i = 0; i < n; ++i) {
        co_await ping->notified();
        pong->notify_one();
      }
    }(ping, pong, rounds), span);
    auto main = rt::spawn(rt->executor(), [](std::shared_ptr<rt::Notify> ping, std::shared_ptr<rt::Notify> pong, int n) -> rt::Task<void> {
      for (int i = 0; i < n; ++i) {
        ping->notify_one();
        co_await pong->notified();
      }
    }(ping, pong, rounds), span);
    rt->block_on(main.join());
    rt->block_on(other.join());
  }
  state.SetItemsProcessed(state.iterations() * rounds);
}
void BM_NotifyPingPong(benchmark::State& state) { ping_pong(state, rt::log::Span()); }
BENCHMARK(BM_NotifyPingPong)->UseRealTime();
void BM_NotifyPingPongInSpan(benchmark::State& state) {
  ping_pong(state, rt::log::Span(rt::log::Level::debug, "bench", "ping_pong", "n=2000"));
}
BENCHMARK(BM_NotifyPingPongInSpan)->UseRealTime();

// A receive raced against a time-out that never fires, as a peer loop reads under a deadline.
void BM_RecvWithTimeout(benchmark::State& state) {
  auto rt = make_rt(rt::RuntimeOptions::Flavor::current_thread);
  const int count = 2000;
  for (auto _ : state) {
    auto [tx, rx] = rt::mpsc::unbounded_channel<int>();
    for (int i = 0; i < count; ++i) tx.send(i);
    rt->block_on([](rt::mpsc::Receiver<int> rx, int n) -> rt::Task<void> {
      for (int i = 0; i < n; ++i) {
        auto r = co_await rt::timeout(30s, rx.recv());
        benchmark::DoNotOptimize(r);
      }
    }(std::move(rx), count));
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_RecvWithTimeout)->UseRealTime();

}  // namespace
