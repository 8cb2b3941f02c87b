/*
 * Runs the given starter and turns the std::system_error of a refused thread into an empty result;
 * any other exception still reaches the caller.
 */
#include "platform/thread_start.hpp"

#include <system_error>
#include <utility>

namespace velmora_anime::platform {

std::thread start_std_thread(std::function<void()> body) { return std::thread(std::move(body)); }

std::optional<std::thread> try_start_thread(const ThreadStarter& start, std::function<void()> body) {
  try {
    return start(std::move(body));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace velmora_anime::platform
