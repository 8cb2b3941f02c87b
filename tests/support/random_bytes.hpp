#pragma once
// Reproducible filler data: the same `seed` gives the same bytes on every run and machine.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace test_support {

// `n` bytes from a 64-bit Mersenne Twister seeded with `seed`, into a std::string or a byte vector.
template <class Bytes = std::string>
Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n, 0);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, n - i < 8 ? n - i : 8);
  }
  return out;
}

}  // namespace test_support
