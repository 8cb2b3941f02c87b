/*
 * Moves a session through buffering, seeking and stopping by setting atomics first and waking
 * sleepers afterwards. A seek or an audio track change appends a command, raises seek_pending and
 * wakes the waiters on the video queue and on state_changed. While that flag is up,
 * session_check_buffering_done leaves buffering on; later it weighs the serial, the audio ring and
 * the read-ahead before it restarts the clock. frame_queue_push holds decoded frames back, timed
 * by the same clock, and gives up once the serial moves on.
 */
#include "vplayer/core/session.hpp"

#include <rt/log.hpp>

#include <algorithm>
#include <cmath>

namespace velmora_anime::vplayer {
namespace {
constexpr std::string_view kSessionLog = "velmora_anime::vplayer::session";
// Each session takes the next block of 2^32 numbers: the first starts at 1, the second at
// 4294967297.
std::atomic<uint64_t> g_session_ordinal_base{0};
}  // namespace

std::shared_ptr<PlayerShared> PlayerPrefsDefault() { return std::make_shared<PlayerShared>(); }

PlayerSession::PlayerSession(std::string u, std::shared_ptr<PlayerShared> sh, std::shared_ptr<SubCueStore> store)
    : url(std::move(u)), shared(std::move(sh)), subtitle_store(std::move(store)) {
  // Frame sequence numbers never repeat across sessions: the upper 32 bits tell them apart.
  next_frame_sequence.store(g_session_ordinal_base.fetch_add(uint64_t{1} << 32) + 1);
}

StreamInfo PlayerSession::stream_info_copy() const {
  std::shared_lock lock(stream_info_mu);
  return stream_info;
}

std::optional<std::string> PlayerSession::status() const {
  std::lock_guard lock(status_text_mu);
  return status_text;
}

bool PlayerSession::commands_pending() const {
  std::lock_guard lock(demux_commands_mu);
  return !demux_commands.empty();
}

std::vector<DemuxCommand> PlayerSession::take_commands() {
  std::lock_guard lock(demux_commands_mu);
  return std::exchange(demux_commands, {});
}

void session_check_buffering_done(PlayerSession& s) {
  if (!s.buffering.load() || !s.opened.load()) return;
  // Until the demuxer takes a seek, the ring and the queues still hold the old position: playing
  // them would move the clock back there.
  if (s.seek_pending.load()) return;
  const uint64_t serial = s.serial.load();
  // Video holds buffering back only while it exists, has not ended and last_video_serial still
  // differs from the current serial.
  bool video_ready = !(s.has_video.load() && s.last_video_serial.load() != serial && !s.video_ended.load());
  bool stretching = std::abs(s.shared->speed.load(std::memory_order_relaxed) - 1.0) > 0.004;
  const bool audio_drives = s.has_audio.load() && s.audio_output_active.load() && !s.audio_ended.load();
  bool audio_ready = true;
  if (audio_drives) {
    audio_ready = false;
    if (!s.audio_reopen_pending.load()) {
      std::lock_guard lock(s.audio_ring.mu);
      // At 48000 Hz this asks for 2880 frames at normal speed and 10560 when stretching.
      double need = s.audio_ring.sample_rate * (stretching ? 0.22 : 0.06);
      // A ring with no sample rate yet gives need = 0, which an empty ring would meet, hence the
      // extra test.
      audio_ready = s.audio_ring.sample_rate != 0 && static_cast<double>(s.audio_ring.frames) >= need;
    }
  }
  bool ready = video_ready && audio_ready;
  // Once demuxing has ended no further packets add to the read-ahead, so waiting for the threshold
  // could last forever.
  if (ready && !s.demux_ended.load()) ready = session_buffered_ahead(s) >= s.resume_threshold.load();
  if (!ready) return;
  s.buffering.store(false);
  // The audio callback starts the clock with the first samples it plays.
  if (s.has_audio.load() && !s.audio_ended.load() && s.audio_output_active.load()) return;
  s.clock.set(s.clock.now(), !s.paused.load(), s.shared->speed.load(std::memory_order_relaxed));
}

double session_buffered_ahead(const PlayerSession& s) {
  const double now = s.clock.now();
  // Infinity is the neutral start for the minimum: video 2.5 s ahead and audio 0.9 s ahead give
  // 0.9. A queue whose max_pts is NaN counts as 0, and a clock past the last packet gives a
  // negative result.
  double ahead = std::numeric_limits<double>::infinity();
  auto side = [&](const PacketQueue& q) {
    double max_pts = q.stats().max_pts;
    return std::isnan(max_pts) ? 0.0 : max_pts - now;
  };
  if (s.has_video.load() && !s.video_ended.load()) ahead = side(s.video_packets);
  if (s.has_audio.load() && !s.audio_ended.load()) ahead = std::min(ahead, side(s.audio_packets));
  return std::isinf(ahead) ? 0.0 : ahead;
}

void session_notify(PlayerSession& s) {
  std::lock_guard lock(s.state_lock);
  s.state_changed.notify_all();
}

// The waiter count is raised before the lock and lowered after the wake, so it covers the whole
// sleep; a stopped session yields (false, 0).
std::pair<bool, uint64_t> session_wait_while_hibernated(PlayerSession& s) {
  s.hibernation_waiters.fetch_add(1);
  std::unique_lock lock(s.state_lock);
  s.state_changed.wait(lock, [&] { return !s.hibernated.load() || s.stopped.load(); });
  bool alive = !s.stopped.load();
  uint64_t generation = s.open_generation.load();
  lock.unlock();
  s.hibernation_waiters.fetch_sub(1);
  return {alive, alive ? generation : 0};
}

void session_stop(PlayerSession& s) {
  {
    // The flags change under state_lock, so a waiter that has just tested them cannot miss the
    // notify.
    std::lock_guard lock(s.state_lock);
    s.stopped.store(true);
    s.hibernated.store(false);
    s.audio_reopen_pending.store(false);
    s.state_changed.notify_all();
  }
  s.video_packets.close();
  s.audio_packets.close();
  s.subtitle_packets.close();
  { std::lock_guard lock(s.frames.mu); }
  // Taking and releasing the queue's lock first lets a pusher that tested the stopped flag too
  // early reach its sleep, where this wake finds it.
  s.frames.wake_all();
  { std::lock_guard lock(s.audio_ring.mu); }
  s.audio_ring.cv.notify_all();
}

void session_log(PlayerSession& s, const std::string& text) {
  rt::log::warn(kSessionLog, "vplayer: {}", text);
  std::lock_guard lock(s.status_text_mu);
  s.status_text = text;
}

void session_push_command(PlayerSession& s, DemuxCommand cmd) {
  {
    std::lock_guard lock(s.demux_commands_mu);
    s.demux_commands.push_back(cmd);
  }
  // The demuxer sleeps on the video queue while its read-ahead is full.
  s.video_packets.wake_all();
  session_notify(s);
}

void session_request_seek(PlayerSession& s, double target) {
  // Target, buffering and clock are set before the command appears, so a demuxer that takes it at
  // once finds them in place.
  s.seek_target.store(target);
  s.buffering.store(true);
  s.clock.set_pts(target);
  {
    // Raised with the command, under its lock: raised after it, the flag could outlive the seek
    // the demuxer already made, and cut its next read.
    std::lock_guard lock(s.demux_commands_mu);
    s.demux_commands.push_back({DemuxCommand::seek, -1, target});
    s.seek_pending.store(true);
  }
  s.video_packets.wake_all();
  session_notify(s);
}

void session_request_audio_track(PlayerSession& s, int32_t stream_index, double position) {
  s.audio_track.exchange(stream_index);
  s.seek_target.store(position);
  {
    std::lock_guard lock(s.demux_commands_mu);
    s.demux_commands.push_back({DemuxCommand::select_audio, stream_index, 0});
    s.seek_pending.store(true);
  }
  s.video_packets.wake_all();
  session_notify(s);
}

size_t drop_overtaken_frames(std::deque<std::shared_ptr<VideoFrame>>& q, uint64_t serial, double now,
                             std::deque<std::shared_ptr<VideoFrame>>& dropped) {
  size_t n = 0;
  // With frames at 1.00, 1.04 and 1.08 and now = 1.075, two go, since 1.08 <= 1.083. The last
  // frame stays, as nothing has overtaken it.
  while (q.size() >= 2 && q[0]->serial == serial && q[1]->serial == serial && q[1]->pts <= now + kFrameDueSlack) {
    dropped.push_back(std::move(q.front()));
    q.pop_front();
    ++n;
  }
  return n;
}

size_t frame_queue_drop_superseded(PlayerSession& s, double now, std::deque<std::shared_ptr<VideoFrame>>& dropped) {
  if (s.paused.load() || s.seek_pending.load()) return 0;
  const size_t n = drop_overtaken_frames(s.frames.frames, s.serial.load(), now, dropped);
  if (n > 0) s.frames_late_skipped.fetch_add(n);
  return n;
}

FramePush frame_queue_push(PlayerSession& s, std::shared_ptr<VideoFrame> frame, uint64_t serial) {
  std::deque<std::shared_ptr<VideoFrame>> dropped;  // freed outside the queue's lock
  std::unique_lock lock(s.frames.mu);
  auto give_up = [&] { return serial != s.serial.load() || s.hibernated.load() || s.stopped.load(); };
  auto full = [&] { return s.frames.frames.size() >= s.frames.capacity; };
  while (!give_up() && full()) {
    // The clock has its own lock, never taken inside the queue's.
    lock.unlock();
    const double now = s.clock.now();
    lock.lock();
    if (give_up() || !full()) break;
    // A picture drawn less often than frames come must not hold decoding back: the frames it
    // would skip go as they are overtaken, and the wait lasts until the next one is.
    if (frame_queue_drop_superseded(s, now, dropped) > 0) continue;
    const auto& q = s.frames.frames;
    // While paused, or with a single frame queued, there is no due time to sleep towards, so only
    // a wake-up ends this wait.
    if (s.paused.load() || q.size() < 2) {
      s.frames.cv.wait(lock);
      continue;
    }
    const double speed = std::max(s.shared->speed.load(std::memory_order_relaxed), 0.1);
    // At double speed with the next frame 0.1 s ahead this gives (0.1 - 0.008) / 2 = 0.046 s; the
    // 0.25 s cap makes a changed speed or clock count soon.
    const double wait = std::clamp((q[1]->pts - kFrameDueSlack - now) / speed, 0.001, 0.25);
    s.frames.cv.wait_for(lock, std::chrono::duration<double>(wait));
  }
  if (give_up()) {
    lock.unlock();
    frame.reset();
    return FramePush::dropped;
  }
  bool was_empty = s.frames.frames.empty();
  s.frames.frames.push_back(std::move(frame));
  return was_empty ? FramePush::pushed_into_empty : FramePush::pushed;
}

}  // namespace velmora_anime::vplayer
