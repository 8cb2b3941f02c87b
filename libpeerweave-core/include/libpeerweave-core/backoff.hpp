#pragma once
// Exponential back-off for retry loops: the delay before each retry grows by a factor up to a
// ceiling, optionally stretched by a random jitter, and the loop may be bounded by a count of
// attempts or by the total time slept.

#include <rt/clock.hpp>

#include <cstdint>
#include <optional>
#include <random>

namespace libpeerweave {

struct BackoffOptions {
  rt::Duration first{std::chrono::seconds(1)};
  double factor = 2.0;
  rt::Duration max{std::chrono::seconds(60)};
  // Each delay is multiplied by 1 plus a uniform random fraction in [0, 1); the growth is always
  // computed from the delay without jitter.
  bool jitter = true;
  std::optional<std::uint32_t> max_attempts;  // retries allowed; none: no limit
  std::optional<rt::Duration> max_total;      // total of the delays handed out, jitter included; none: no limit
  std::optional<std::uint64_t> seed;          // none: a random seed
};

// One retry loop's schedule. Build a fresh one for each loop. Not thread-safe.
class ExponentialBackoff {
 public:
  explicit ExponentialBackoff(BackoffOptions options);

  // The delay to sleep before the next retry, or none when the limits are used up.
  std::optional<rt::Duration> next_delay();
  [[nodiscard]] std::uint32_t retries() const noexcept { return retries_; }

 private:
  BackoffOptions o_;
  rt::Duration current_;
  rt::Duration total_{0};
  std::uint32_t retries_ = 0;
  std::mt19937_64 rng_;
};

}  // namespace libpeerweave
