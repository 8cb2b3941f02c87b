/*
 * Fixes one steady-clock instant at the first call, even between racing threads.
 */
#include "platform/process_epoch.hpp"

namespace velmora_anime {

std::chrono::steady_clock::time_point process_epoch() {
  static const auto epoch = std::chrono::steady_clock::now();
  return epoch;
}

}  // namespace velmora_anime
