#pragma once
// The process's own zero on the monotonic clock.

#include <chrono>

namespace velmora_anime {

// The monotonic instant of the first call; every later call gives the same instant.
std::chrono::steady_clock::time_point process_epoch();

}  // namespace velmora_anime
