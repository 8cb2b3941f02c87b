#pragma once
// Detached threads for one-off work off the GUI thread: started, their handle dropped at once,
// ended by themselves. When the system refuses a thread the process ends with "failed to spawn
// thread" and the system's error.

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace velmora_anime {

namespace detail {
[[noreturn]] void thread_spawn_failed(const std::system_error& e);
}

// Starts `body` on a detached thread, or ends the process when the system refuses a thread.
template <class F>
void spawn_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error& e) {
    detail::thread_spawn_failed(e);
  }
}

// Joins the stopped session's threads in order, then drops the session reference there, so its
// buffers are freed off the GUI thread.
void player_teardown_thread(std::vector<std::thread> threads, std::shared_ptr<void> session);

// Waits up to `limit` for every teardown started above to end; false when one still runs. A session
// frees its audio device there, which must not race the shell's shut-down of the audio system.
bool wait_player_teardowns(std::chrono::milliseconds limit);

}  // namespace velmora_anime
