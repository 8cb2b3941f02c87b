#pragma once
// Starting a worker thread the program can go without. The system may refuse a thread, and
// std::thread's constructor then throws: a caller that lets it escape ends start-up, so the
// callers here carry on without the worker instead.

#include <functional>
#include <optional>
#include <thread>

namespace velmora_anime::platform {

// What starts a thread running `body`; throws std::system_error when the system refuses one.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

// std::thread's own start: the program's starter. Tests pass one that refuses.
std::thread start_std_thread(std::function<void()> body);

// `body` on a thread from `start`; none when the system refused the thread (`body` was not run).
std::optional<std::thread> try_start_thread(const ThreadStarter& start, std::function<void()> body);

}  // namespace velmora_anime::platform
