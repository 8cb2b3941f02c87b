/*
 * Hashes bytes to 64 bits, one round per 8-byte word and three to finish. Words are built by
 * shifts, so host byte order does not matter.
 */
#include "platform/siphash.hpp"

#include <bit>

namespace velmora_anime {
namespace {
uint64_t rotl(uint64_t x, int b) { return std::rotl(x, b); }
}  // namespace

uint64_t siphash13(std::span<const uint8_t> m) {
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
           v3 = 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const size_t n = m.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w = 0;
    for (size_t k = 0; k < 8; ++k) w |= uint64_t{m[i + k]} << (8 * k);
    v3 ^= w;
    round();
    v0 ^= w;
  }
  // The top byte is the length modulo 256, the rest the 0 to 7 leftover bytes: 11 bytes leave
  // three low bytes under 0x0b.
  uint64_t last = uint64_t{n & 0xff} << 56;
  for (size_t k = 0; i + k < n; ++k) last |= uint64_t{m[i + k]} << (8 * k);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace velmora_anime
