// The idle clean-up on the virtual clock: which wake-ups cancel a trim, and the debounce of trim
// requests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "tasks/idle_tasks.hpp"

namespace {

using namespace velmora_anime::tasks;
using namespace std::chrono_literals;

// The steps, each written into `log` with the virtual time it ran at, in milliseconds.
struct Recorder {
  std::unique_ptr<rt::Runtime> rt = [] {
    rt::RuntimeOptions o;
    o.flavor = rt::RuntimeOptions::Flavor::current_thread;
    o.clock = std::make_shared<rt::VirtualClock>();
    return std::move(rt::Runtime::create(o)).value();
  }();
  const rt::Instant start = rt->clock().now();
  std::vector<std::string> log;
  IdleFlags flags;

  Recorder() { flags.hibernated->store(true); }
  std::string at(const char* what) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rt->clock().now() - start).count();
    return std::string(what) + "@" + std::to_string(ms);
  }
  IdleSteps steps() {
    IdleSteps s;
    s.pause_torrents = [this]() -> rt::Task<void> {
      log.push_back(at("pause"));
      co_return;
    };
    s.clear_reply_cache = [this]() -> rt::Task<void> {
      log.push_back(at("clear"));
      co_return;
    };
    s.trim_memory = [this] { log.push_back(at("trim")); };
    return s;
  }
  void spawn(rt::Task<void> t) { rt::spawn_detached(rt->executor(), std::move(t)); }
};

TEST(IdleTasks, DelayedEngineTrimWaitsForTheSettledPlayerAndAWake) {
  struct Case {
    const char* name;
    int settled_after_ms;  // the player lets go after this long (-1: never)
    int wake_at_ms;        // the window comes back (-1: never)
    bool bump;             // another hibernate or a trim request happens at 50 ms
    std::vector<std::string> log;
  };
  const std::vector<Case> cases{
      {"settled at once", 0, -1, false, {"pause@0", "clear@0", "trim@120"}},
      {"settled after 100 ms", 100, -1, false, {"pause@0", "clear@0", "trim@220"}},
      {"never settled: the limit", -1, -1, false, {"pause@0", "clear@0", "trim@720"}},
      {"woken within 600 ms", -1, 300, false, {"pause@0", "clear@0"}},
      {"woken during the last 120 ms", 0, 60, false, {"pause@0", "clear@0"}},
      {"a newer generation", 0, -1, true, {"pause@0", "clear@0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    const uint64_t gen = r.flags.generation->load();
    auto settled = [&] {
      return c.settled_after_ms >= 0 && r.rt->clock().now() - r.start >= std::chrono::milliseconds(c.settled_after_ms);
    };
    r.spawn(delayed_engine_task(r.steps(), r.flags, gen, settled));
    for (int ms = 0; ms < 1000; ms += 10) {
      r.rt->advance(10ms);
      if (ms + 10 == c.wake_at_ms) r.flags.hibernated->store(false);
      if (c.bump && ms + 10 == 50) r.flags.generation->fetch_add(1);
    }
    EXPECT_EQ(r.log, c.log);
  }
}

TEST(IdleTasks, BackgroundPauseAndCacheTrim) {
  Recorder r;
  r.spawn(background_pause_task(r.steps(), r.flags, r.flags.generation->load()));
  r.rt->advance(1s);
  r.spawn(cache_trim_task(r.steps()));
  r.rt->advance(1s);
  EXPECT_EQ(r.log, (std::vector<std::string>{"pause@0", "clear@0", "trim@150", "clear@1000", "trim@1100"}));

  // Woken before the 150 ms are up: no trim.
  Recorder woken;
  woken.spawn(background_pause_task(woken.steps(), woken.flags, woken.flags.generation->load()));
  woken.rt->advance(100ms);
  woken.flags.hibernated->store(false);
  woken.rt->advance(1s);
  EXPECT_EQ(woken.log, (std::vector<std::string>{"pause@0", "clear@0"}));
}

// Ten requests within a second start one task, which trims once, at the end of the first full
// 1.5 s without a request; after a wake, a request trims nothing.
TEST(IdleTasks, TrimRequestsAreDebounced) {
  Recorder r;
  int tasks = 0;
  for (int i = 0; i < 10; ++i) {
    if (request_memory_trim(r.flags)) {
      ++tasks;
      r.spawn(memory_trim_task(r.steps(), r.flags));
    }
    r.rt->advance(100ms);
  }
  EXPECT_EQ(tasks, 1);
  r.rt->advance(5s);
  EXPECT_EQ(r.log, std::vector<std::string>{"trim@3000"});
  EXPECT_FALSE(r.flags.trim_in_flight->load());

  r.flags.hibernated->store(false);
  ASSERT_TRUE(request_memory_trim(r.flags));
  r.spawn(memory_trim_task(r.steps(), r.flags));
  r.rt->advance(5s);
  EXPECT_EQ(r.log.size(), 1u);
  EXPECT_FALSE(r.flags.trim_in_flight->load());
}

}  // namespace
