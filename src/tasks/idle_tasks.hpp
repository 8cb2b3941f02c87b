#pragma once
// Tidying up while the window or the playback sleeps: torrents paused, the AniList reply cache
// emptied and memory given back to the system, each only while nothing woke up meanwhile.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "rt/clock.hpp"
#include "rt/task.hpp"

namespace velmora_anime::tasks {

// The shared values the App keeps for these tasks.
struct IdleFlags {
  std::shared_ptr<std::atomic<bool>> hibernated = std::make_shared<std::atomic<bool>>(false);
  // Advanced at every hibernate, every wake and every trim request: a task that finds it moved
  // knows something happened since it started.
  std::shared_ptr<std::atomic<uint64_t>> generation = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> trim_in_flight = std::make_shared<std::atomic<bool>>(false);
};

// What the tasks do, from the App's neighbours.
struct IdleSteps {
  std::function<rt::Task<void>()> pause_torrents;     // every torrent of the session
  std::function<rt::Task<void>()> clear_reply_cache;  // the AniList client's
  std::function<void()> trim_memory;                  // blocking, a few milliseconds
};

// How long the built-in player may take to release its decoding resources before the trim.
inline constexpr rt::Duration kSettleLimit = std::chrono::milliseconds(600);

// The built-in player went to sleep: torrents pause and the reply cache empties at once; the trim
// follows once `settled` says the player let go of its resources (polled every 25 ms, at most
// kSettleLimit) and 120 ms more, and only while still hibernated at generation `gen`. A wake
// during the wait ends the task without a trim.
rt::Task<void> delayed_engine_task(IdleSteps steps, IdleFlags flags, uint64_t gen, std::function<bool()> settled);

// mpv's playback went to sleep: torrents pause, the reply cache empties, and after 150 ms memory
// is trimmed while still hibernated at generation `gen`.
rt::Task<void> background_pause_task(IdleSteps steps, IdleFlags flags, uint64_t gen);

// Nothing plays and the window was minimised: the reply cache empties and 100 ms later memory is
// trimmed.
rt::Task<void> cache_trim_task(IdleSteps steps);

// A trim request: advances the generation; true when no trim task runs, in which case the caller
// starts memory_trim_task (the flag is taken for it).
bool request_memory_trim(const IdleFlags& flags);
// Trims once 1.5 s pass without a new request while hibernated; no trim after a wake. Clears the
// in-flight flag at its end.
rt::Task<void> memory_trim_task(IdleSteps steps, IdleFlags flags);

}  // namespace velmora_anime::tasks
