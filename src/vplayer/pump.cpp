#include "vplayer/pump.hpp"

namespace velmora_anime::vplayer {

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
  }
}

}  // namespace velmora_anime::vplayer
