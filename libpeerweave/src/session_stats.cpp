/*
 * Copies live peer counters into a plain record and estimates speed and time remaining from a ring
 * of progress samples. add_snapshot compares the new sample with the oldest one kept and publishes
 * two atomic results, using saturating_u64 to turn odd floating-point outcomes into integers.
 */
#include "libpeerweave/session_stats.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace libpeerweave {

// The counters are loaded one after another, so a peer changing state meanwhile may show in two
// fields or in neither.
PeerStateSnapshot snapshot(const PeerStateCounts& c) {
  PeerStateSnapshot s;
  s.queued = c.queued.load();
  s.connecting = c.connecting.load();
  s.live = c.live.load();
  s.live_tcp = c.live_tcp.load();
  s.live_utp = c.live_utp.load();
  s.live_socks = c.live_socks.load();
  s.live_seeders = c.live_seeders.load();
  s.seen = c.seen.load();
  s.dead = c.dead.load();
  s.not_needed = c.not_needed.load();
  s.steals = c.steals.load();
  return s;
}

std::uint64_t saturating_u64(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  // As a double this bound is 2^64, which the cast below could not represent.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

SpeedEstimator::SpeedEstimator(std::size_t window_seconds) {
  if (window_seconds <= 1) {
    std::fputs("assertion failed: window_seconds > 1\n", stderr);
    std::abort();
  }
  ring_.resize(window_seconds);
}

void SpeedEstimator::add_snapshot(std::uint64_t progress, std::optional<std::uint64_t> remaining, rt::Instant at) {
  Snapshot ref;
  {
    std::lock_guard l(m_);
    const std::size_t cap = ring_.size();
    if (len_ == 0) {
      ring_[head_] = {progress, at};
      len_ = 1;
      return;
    }
    if (len_ < cap) {
      ref = ring_[head_];
      ring_[(head_ + len_) % cap] = {progress, at};
      ++len_;
    } else {
      // Full ring: the oldest slot is read before it is overwritten. With three slots and head_ at
      // 0, slot 0 takes the new sample and slot 1 becomes the oldest.
      ref = ring_[head_];
      ring_[head_] = {progress, at};
      head_ = (head_ + 1) % cap;
    }
  }
  double elapsed = 0;
  if (at > ref.at) elapsed = std::chrono::duration<double>(at - ref.at).count();
  // Progress below the reference (a counter never shrinks, but be safe) counts as none.
  const double moved = progress >= ref.progress ? static_cast<double>(progress - ref.progress)
                                                : -static_cast<double>(ref.progress - progress);
  const double rate = moved / elapsed;  // 0/0 is NaN -> 0; x/0 is inf -> max
  std::uint64_t remaining_ms = 0;
  // Without progress the estimate stays 0. With 1000 bytes left at 500 bytes per second it is 2000
  // ms.
  if (progress != ref.progress)
    remaining_ms = saturating_u64(static_cast<double>(remaining.value_or(0)) / rate * 1000.0);
  remaining_ms_.store(remaining_ms, std::memory_order_relaxed);
  bps_.store(saturating_u64(rate), std::memory_order_relaxed);
}

}  // namespace libpeerweave
