/*
 * Counts the processors the calling thread may run on, else the hardware's, which may be 0.
 */
#include <rt/processors.hpp>

#include <sched.h>

#include <thread>

namespace rt {

unsigned usable_processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

}  // namespace rt
