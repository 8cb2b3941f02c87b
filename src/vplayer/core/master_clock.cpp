/*
 * Computes media time from an anchor instant, a base value and a rate, guarded by one mutex per
 * clock. Public methods lock once and then use the `_locked` helpers, because the mutex is not
 * recursive. Setting or freezing the clock raises the epoch, while snap and set_limit leave it
 * alone, so a holder of an older epoch can tell that the clock was set meanwhile.
 */
#include "vplayer/core/master_clock.hpp"

#include <rt/log.hpp>

#include <atomic>

namespace velmora_anime::vplayer {
namespace {
std::atomic<TimeSource> g_source{nullptr};
constexpr std::string_view kMasterClockLog = "velmora_anime::vplayer::session";
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

Instant vp_now() {
  // Read once into a local, so a reset to null between the test and the call does no harm.
  TimeSource s = g_source.load(std::memory_order_acquire);
  return s != nullptr ? s() : std::chrono::steady_clock::now();
}

void set_player_time_source(TimeSource source) { g_source.store(source, std::memory_order_release); }

double MasterClock::value_locked(Instant at) const {
  if (!running_) return base_;
  // With base 10, rate 1.5 and an instant 2 s after the anchor, this gives 13.
  return base_ + std::chrono::duration<double>(at - anchor_).count() * rate_;
}

double MasterClock::value_at(Instant at) const {
  std::lock_guard lock(mu_);
  return value_locked(at);
}

double MasterClock::now_at(Instant at) const {
  std::lock_guard lock(mu_);
  double v = value_locked(at);
  // A NaN limit counts as no limit.
  if (std::isnan(limit_)) return v;
  return std::min(v, limit_);
}

void MasterClock::set_at(Instant at, double value, bool running, double rate) {
  std::lock_guard lock(mu_);
  anchor_ = at;
  base_ = value;
  rate_ = rate;
  running_ = running;
  limit_ = kInf;
  ++epoch_;
}

void MasterClock::freeze_at(Instant at) {
  std::lock_guard lock(mu_);
  double v = value_locked(at);
  // Keeps the limited value that now_at showed, so a pause does not jump ahead. It must be
  // computed before the anchor and the running flag change.
  base_ = std::isnan(limit_) ? v : std::min(v, limit_);
  anchor_ = at;
  running_ = false;
  ++epoch_;
}

bool MasterClock::is_running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void MasterClock::set_pts_at(Instant at, double value) {
  std::lock_guard lock(mu_);
  set_pts_locked(at, value);
}

void MasterClock::set_pts_unless_set_since(uint64_t epoch, double value) {
  std::lock_guard lock(mu_);
  // Test and set share one lock, so no other setting can slip in between. Calling set_pts here
  // would lock the mutex twice.
  if (epoch == epoch_) set_pts_locked(vp_now(), value);
}

void MasterClock::set_pts_locked(Instant at, double value) {
  base_ = value;
  anchor_ = at;
  running_ = false;
  limit_ = kInf;
  ++epoch_;
}

uint64_t MasterClock::epoch() const {
  std::lock_guard lock(mu_);
  return epoch_;
}

void MasterClock::set_limit(double limit) {
  std::lock_guard lock(mu_);
  limit_ = limit;
}

void MasterClock::snap(double pts, Instant at, double rate, double limit, std::optional<uint64_t> epoch) {
  std::lock_guard lock(mu_);
  if (epoch && *epoch != epoch_) return;
  double predicted = value_locked(at);
  if (running_ && std::abs(rate - rate_) < 1e-9) {
    double diff = pts - predicted;
    if (std::abs(diff) < 0.035) {
      // Small errors are smoothed out: predicted 10.000 and pts 10.020 give a base of 10.0012.
      base_ = predicted + 0.06 * diff;
      anchor_ = at;
      limit_ = limit;
      return;
    }
  }
  // Only a start or a jump above half a second is logged; jumps from 35 ms up to that are taken
  // silently.
  if (!running_ || std::abs(pts - predicted) > 0.5) {
    rt::log::debug(kMasterClockLog, "clock snap: pts={:.3f} pred={:.3f} running={} rate={} limit={:.3f}", pts,
                   predicted, running_, rate, limit);
  }
  anchor_ = at;
  base_ = pts;
  rate_ = rate;
  limit_ = limit;
  running_ = true;
}

double MasterClock::rate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

double MasterClock::limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

}  // namespace velmora_anime::vplayer
