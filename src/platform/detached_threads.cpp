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
std::mutex g_teardown_mu;
std::condition_variable g_teardown_cv;
int g_teardowns = 0;
}  // namespace

void player_teardown_thread(std::vector<std::thread> threads, std::shared_ptr<void> session) {
  {
    std::lock_guard lock(g_teardown_mu);
    ++g_teardowns;
  }
  spawn_detached([threads = std::move(threads), session = std::move(session)]() mutable {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    threads.clear();
    session.reset();  // the last reference frees the session's buffers here
    std::lock_guard lock(g_teardown_mu);
    if (--g_teardowns == 0) g_teardown_cv.notify_all();
  });
}

bool wait_player_teardowns(std::chrono::milliseconds limit) {
  std::unique_lock lock(g_teardown_mu);
  return g_teardown_cv.wait_for(lock, limit, [] { return g_teardowns == 0; });
}

}  // namespace velmora_anime
