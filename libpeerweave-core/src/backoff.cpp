#include "libpeerweave-core/backoff.hpp"

#include <algorithm>

#include "libpeerweave-core/thread_rng.hpp"

namespace libpeerweave {

ExponentialBackoff::ExponentialBackoff(BackoffOptions options)
    : o_(options), current_(std::min(o_.first, o_.max)), rng_(o_.seed ? *o_.seed : thread_rng()()) {}

std::optional<rt::Duration> ExponentialBackoff::next_delay() {
  if (o_.max_attempts && retries_ >= *o_.max_attempts) return std::nullopt;
  const rt::Duration base = current_;
  rt::Duration used = base;
  if (o_.jitter) {
    std::uniform_real_distribution<double> frac(0.0, 1.0);
    used = rt::Duration(static_cast<rt::Duration::rep>(static_cast<double>(base.count()) * (1.0 + frac(rng_))));
  }
  // The limit is on the time actually slept: with jitter that is up to twice the base delays.
  if (o_.max_total && total_ + used > *o_.max_total) return std::nullopt;
  total_ += used;
  ++retries_;
  // Grow in floating point so a large factor cannot overflow the tick count before the cap.
  const double grown = static_cast<double>(base.count()) * o_.factor;
  current_ = grown >= static_cast<double>(o_.max.count()) ? o_.max : rt::Duration(static_cast<rt::Duration::rep>(grown));
  return used;
}

}  // namespace libpeerweave
