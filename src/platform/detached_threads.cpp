#include "platform/detached_threads.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <cstdlib>

namespace velmora_anime {

namespace detail {
void thread_spawn_failed(const std::system_error& e) {
  std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
  std::abort();
}
}  // namespace detail

namespace {
struct Teardowns {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

// Never destroyed: a detached teardown can still be finishing while the process exits, after the
// destructors of static objects ran.
Teardowns& teardowns() {
  static auto* t = new Teardowns;
  return *t;
}
}  // namespace

void player_teardown_thread(std::vector<std::thread> threads, std::shared_ptr<void> session) {
  auto& td = teardowns();
  {
    std::lock_guard lock(td.mu);
    ++td.running;
  }
  spawn_detached([&td, threads = std::move(threads), session = std::move(session)]() mutable {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    threads.clear();
    session.reset();  // the last reference frees the session's buffers here
    std::lock_guard lock(td.mu);
    if (--td.running == 0) td.cv.notify_all();
  });
}

bool wait_player_teardowns(std::chrono::milliseconds limit) {
  auto& td = teardowns();
  std::unique_lock lock(td.mu);
  return td.cv.wait_for(lock, limit, [&] { return td.running == 0; });
}

}  // namespace velmora_anime
