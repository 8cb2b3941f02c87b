#pragma once
// The calling thread's random generator, seeded once per thread: for shuffles, samples, jitter and
// the seeds of generators owned by objects. Building a std::random_device is a system call or a
// hardware draw, too slow for code that runs per piece or per connection.

#include <random>

namespace libpeerweave {

std::mt19937_64& thread_rng();

}  // namespace libpeerweave
