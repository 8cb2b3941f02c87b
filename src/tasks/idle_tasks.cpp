/*
 * Gives resources back in steps separated by short waits, and the hibernation tasks look at the
 * shared atomics again after waiting. `hibernated` tells whether the sleep still lasts,
 * `generation` whether anything happened since. request_memory_trim and memory_trim_task belong
 * together: a request that returns true has taken the in-flight flag, and the task must run to
 * release it.
 */
#include "tasks/idle_tasks.hpp"

#include "rt/time.hpp"

namespace velmora_anime::tasks {
namespace {

using std::chrono::milliseconds;

// Both checks are needed: after sleep, wake and sleep again `hibernated` is true once more, but
// the generation has moved, so the older task does not trim.
bool still_asleep(const IdleFlags& flags, uint64_t gen) {
  return flags.hibernated->load() && flags.generation->load() == gen;
}

rt::Task<void> pause_and_clear(const IdleSteps& steps) {
  co_await steps.pause_torrents();
  co_await steps.clear_reply_cache();
}

}  // namespace

rt::Task<void> delayed_engine_task(IdleSteps steps, IdleFlags flags, uint64_t gen, std::function<bool()> settled) {
  co_await pause_and_clear(steps);
  const rt::Instant deadline = (co_await rt::now()) + kSettleLimit;
  for (;;) {
    const rt::Instant now = co_await rt::now();
    // Running out of time still leads to the trim; only a wake ends the task here.
    if (now >= deadline) break;
    if (!flags.hibernated->load()) co_return;
    if (settled()) break;
    co_await rt::sleep(milliseconds(25));
  }
  co_await rt::sleep(milliseconds(120));
  if (still_asleep(flags, gen)) steps.trim_memory();
}

rt::Task<void> background_pause_task(IdleSteps steps, IdleFlags flags, uint64_t gen) {
  co_await pause_and_clear(steps);
  co_await rt::sleep(milliseconds(150));
  if (still_asleep(flags, gen)) steps.trim_memory();
}

rt::Task<void> cache_trim_task(IdleSteps steps) {
  co_await steps.clear_reply_cache();
  co_await rt::sleep(milliseconds(100));
  steps.trim_memory();
}

bool request_memory_trim(const IdleFlags& flags) {
  // Advanced before the flag is tried, so a request that finds a task running still restarts its
  // 1.5 s wait.
  flags.generation->fetch_add(1);
  bool idle = false;
  return flags.trim_in_flight->compare_exchange_strong(idle, true);
}

rt::Task<void> memory_trim_task(IdleSteps steps, IdleFlags flags) {
  for (;;) {
    const uint64_t seen = flags.generation->load();
    co_await rt::sleep(milliseconds(1500));
    if (!flags.hibernated->load()) break;
    if (flags.generation->load() != seen) continue;
    steps.trim_memory();
    break;
  }
  flags.trim_in_flight->store(false);
}

}  // namespace velmora_anime::tasks
