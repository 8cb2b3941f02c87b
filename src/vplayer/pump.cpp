#include "vplayer/pump.hpp"

#include "vplayer/core/repaint.hpp"

#include <rt/log.hpp>

#include <algorithm>

namespace velmora_anime::vplayer {
namespace {
// Audio read this far past the end of the last picture is no interleaving of a stalled input: the
// medium has no picture there.
constexpr double kAudioPastPicture = 1.0;
}  // namespace

size_t pump_late_frames(PlayerSession& s, double now) {
  const uint64_t serial = s.serial.load();
  std::deque<std::shared_ptr<VideoFrame>> removed;
  {
    std::lock_guard lock(s.frames.mu);
    auto& q = s.frames.frames;
    while (q.size() >= 2 && q.front()->serial == serial && q.front()->pts < now - 0.3) {
      removed.push_back(std::move(q.front()));
      q.pop_front();
    }
  }
  if (!removed.empty()) {
    s.frames_late_skipped.fetch_add(removed.size());
    s.frames.wake_all();
  }
  return removed.size();  // the frames go back to their pool here, outside the lock
}

bool pump_video_ran_dry(PlayerSession& s) {
  if (!s.opened.load() || !s.has_video.load() || s.video_ended.load() || s.demux_ended.load() || s.buffering.load() ||
      s.seek_pending.load() || s.paused.load() || s.hibernated.load() || s.stopped.load())
    return false;
  if (s.video_packets.stats().packet_count != 0) return false;
  // A seek or a pause that sets the clock meanwhile wins over the stop below.
  const uint64_t epoch = s.clock.epoch();
  const double now = s.clock.now();
  const double audio_end = s.has_audio.load() ? s.audio_packets.stats().max_pts : kNaN;
  double dry_at = kNaN;
  {
    std::lock_guard lock(s.frames.mu);
    if (!s.frames.frames.empty() || s.frames.shown_serial != s.serial.load()) return false;
    dry_at = s.frames.shown_end;
  }
  // Audio demuxed well past the picture: the medium shows no picture there (its video ends before
  // its audio), and the input runs dry only where that audio ends. Buffering at the last frame
  // would hold back the sound until the input's end.
  if (audio_end > dry_at + kAudioPastPicture) dry_at = audio_end;
  if (!(now >= dry_at)) return false;
  // The clock is set outside the queue's lock: no two of the session's locks are held at once.
  s.resume_threshold.store(0.75);
  s.buffering.store(true);
  s.clock.set_pts_unless_set_since(epoch, std::min(now, dry_at));
  rt::log::info("velmora_anime::vplayer", "video ran dry at {:.2f}s; buffering", dry_at);
  session_notify(s);
  vp_request_repaint();
  return true;
}

void vp_pump_thread(std::shared_ptr<PlayerSession> session) {
  PlayerSession& s = *session;
  while (!s.stopped.load()) {
    {
      std::unique_lock lock(s.state_lock);
      s.state_changed.wait(lock, [&] { return s.stopped.load() || (!s.paused.load() && !s.hibernated.load()); });
      if (s.stopped.load()) return;
      s.state_changed.wait_for(lock, std::chrono::milliseconds(200));
    }
    if (s.stopped.load() || s.paused.load() || s.hibernated.load()) continue;
    pump_late_frames(s, s.clock.now());
    pump_video_ran_dry(s);
  }
}

}  // namespace velmora_anime::vplayer
