#pragma once
// The playback clock of a session: media seconds as a linear function of the monotonic clock
// (anchor, base, rate), that can be stopped and never reads beyond its limit. While audio plays,
// the device callback re-anchors it to the samples it hands over (`snap`), so video follows audio.
// Every operation locks the clock's own mutex for a few arithmetic steps and takes no other lock.

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

namespace velmora_anime::vplayer {

using Instant = std::chrono::steady_clock::time_point;

// The monotonic clock of the player's timing. Tests that run playback faster than real time
// replace it with a virtual one (`set_player_time_source`); nullptr restores the system clock.
Instant vp_now();
using TimeSource = Instant (*)();
void set_player_time_source(TimeSource source);

class MasterClock {
 public:
  MasterClock() : anchor_(vp_now()) {}

  // The clock at `at` without the limit; before the anchor gives values before the base.
  double value_at(Instant at) const;
  double now() const { return now_at(vp_now()); }
  double now_at(Instant at) const;
  void set(double value, bool running, double rate) { set_at(vp_now(), value, running, rate); }
  void set_at(Instant at, double value, bool running, double rate);
  void freeze() { freeze_at(vp_now()); }
  void freeze_at(Instant at);
  bool is_running() const;
  // Stops the clock showing `value` and lifts the limit; the rate is kept.
  void set_pts(double value) { set_pts_at(vp_now(), value); }
  void set_pts_at(Instant at, double value);
  void set_limit(double limit);
  // Re-anchoring from the audio output: `pts` is the media time of the first sample just written,
  // heard at `at`; `rate` the speed those samples play at; `limit` the media time of their end.
  // Within 35 ms of the prediction the clock moves 6 % of the way; otherwise it jumps.
  void snap(double pts, Instant at, double rate, double limit);

  double rate() const;
  double limit() const;

 private:
  double value_locked(Instant at) const;

  mutable std::mutex mu_;
  Instant anchor_;  // guarded by mu_
  double base_ = 0;
  double rate_ = 1;
  double limit_ = std::numeric_limits<double>::infinity();
  bool running_ = false;
};

}  // namespace velmora_anime::vplayer
