/*
 * Gives each thread its own generator, seeded on first use from two random_device draws.
 */
#include "libpeerweave-core/thread_rng.hpp"

namespace libpeerweave {

std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng{(std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()};
  return rng;
}

}  // namespace libpeerweave
