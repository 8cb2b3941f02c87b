#include "platform/detached_threads.hpp"

#include <cstdio>
#include <cstdlib>

namespace velmora_anime {

namespace detail {
void thread_spawn_failed(const std::system_error& e) {
  std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
  std::abort();
}
}  // namespace detail

void player_teardown_thread(std::vector<std::thread> threads, std::shared_ptr<void> session) {
  spawn_detached([threads = std::move(threads), session = std::move(session)]() mutable {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    threads.clear();
    session.reset();  // the last reference frees the session's buffers here
  });
}

}  // namespace velmora_anime
