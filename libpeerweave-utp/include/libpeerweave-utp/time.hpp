#pragma once
// Time types of the uTP transport: monotonic instants and nanosecond durations. Every stream reads
// the time through an injected clock, so tests run on virtual time.

#include <chrono>

namespace libpeerweave::utp {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

using namespace std::chrono_literals;

// a − b, or zero when b lies after a.
inline Duration saturating_since(Instant a, Instant b) { return a > b ? Duration(a - b) : Duration::zero(); }

}  // namespace libpeerweave::utp
