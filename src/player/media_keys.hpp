#pragma once
// Global media keys: play/pause, next, previous and stop work even when the window does not have
// the keyboard focus. A thread ("velmora-media-keys") polls the keys' global state every 80 ms
// while a player is active and reports each press (an up-to-down change) once; while media keys
// are switched off it sleeps on a condition variable and reads nothing.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/thread_start.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"

namespace velmora_anime::platform {
class GlobalKeys;
class GuiWaker;
}  // namespace velmora_anime::platform

namespace velmora_anime::player {

enum class MediaKey : uint8_t { PlayPause = 0, Next = 1, Prev = 2, Stop = 3 };

inline constexpr std::chrono::milliseconds kMediaKeysPoll{80};

// The switch shared by the application and the thread: on while the built-in player has a
// session or mpv is connected.
struct MediaKeysState {
  // Stores the value and wakes the thread when it changed.
  void set_active(bool on);
  // Ends the thread at its next look (at once when it waits while switched off).
  void stop();
  [[nodiscard]] bool stopped() const;
  // Blocks while switched off and not stopped; true when it had to wait.
  bool wait_active();
  // Threads waiting for the switch (for tests that must know the thread is asleep).
  std::size_t waiting() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool active_ = false;      // guarded by m_
  bool stopped_ = false;     // guarded by m_
  std::size_t waiting_ = 0;  // guarded by m_
};

// Hands a press to the frame loop; false when the receiver is gone (the thread then ends).
using MediaKeySink = std::function<bool(MediaKey)>;

// The thread's body as a task on its own run time: polls on that run time's clock, ends when the
// sink refuses a press or the state is stopped. Waiting while switched off blocks the run time's thread.
rt::Task<void> media_keys_loop(MediaKeySink sink, std::shared_ptr<platform::GuiWaker> gui,
                               std::shared_ptr<MediaKeysState> state, std::shared_ptr<platform::GlobalKeys> keys);

// Runs media_keys_loop on the calling thread with a run time of its own on `clock`.
void media_keys_thread(MediaKeySink sink, std::shared_ptr<platform::GuiWaker> gui, std::shared_ptr<MediaKeysState> state,
                       std::shared_ptr<platform::GlobalKeys> keys, std::shared_ptr<rt::Clock> clock);

// Starts the "velmora-media-keys" thread through `start` on the X display. No thread (not
// joinable) without a display, or when the system refuses the thread: media keys then do nothing
// for the run. It ends after `state` is stopped.
std::thread start_media_keys_thread(MediaKeySink sink, std::shared_ptr<platform::GuiWaker> gui,
                                    std::shared_ptr<MediaKeysState> state,
                                    const platform::ThreadStarter& start = platform::start_std_thread);

}  // namespace velmora_anime::player
