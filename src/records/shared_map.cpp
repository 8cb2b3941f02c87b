/*
 * Builds each 64-bit hash seed from two 32-bit random_device draws.
 */
#include "records/shared_map.hpp"

#include <random>

namespace velmora_anime {

uint64_t fresh_hash_seed() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace velmora_anime
