#pragma once
// The playback clock of a session: media seconds as a linear function of the monotonic clock
// (anchor, base, rate), that can be stopped and never reads beyond its limit. While audio plays,
// the device callback re-anchors it to the samples it hands over (`snap`), so video follows audio.
// Every operation locks the clock's own mutex for a few arithmetic steps and takes no other lock.

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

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
  // Within 35 ms of the prediction the clock moves 6 % of the way; otherwise it jumps. With
  // `epoch`, nothing happens when the clock was set since that `epoch()`.
  void snap(double pts, Instant at, double rate, double limit, std::optional<uint64_t> epoch = std::nullopt);
  // `set_pts` unless the clock was set since `epoch`.
  void set_pts_unless_set_since(uint64_t epoch, double value);
  // Counts the settings (set, freeze, set_pts). The audio output reads it before it looks at the
  // session and hands it back with what it found: a seek or a pause that came in between (and
  // set the clock) is not undone by samples of before it.
  uint64_t epoch() const;

  double rate() const;
  double limit() const;

 private:
  double value_locked(Instant at) const;
  void set_pts_locked(Instant at, double value);

  mutable std::mutex mu_;
  Instant anchor_;  // guarded by mu_
  double base_ = 0;
  double rate_ = 1;
  double limit_ = std::numeric_limits<double>::infinity();
  bool running_ = false;
  uint64_t epoch_ = 0;
};

}  // namespace velmora_anime::vplayer
