/*
 * Moves a session into and out of hibernation by changing shared atomics and notifying the threads
 * that wait on state_changed. Going in, the position is saved and the flag, generation and serial
 * are raised before the queues are emptied; coming out, the playback state is reset before the
 * flag is cleared, so a woken thread finds it ready.
 */
#include "vplayer/hibernation.hpp"

#include "platform/keep_awake.hpp"
#include "platform/power_mode.hpp"
#include "vplayer/status.hpp"
#include "vplayer/subtitles/sub_font.hpp"

#include <rt/log.hpp>

#include <algorithm>
#include <cmath>

namespace velmora_anime::vplayer {
namespace {
constexpr std::string_view kHibernationLog = "velmora_anime::vplayer";

void release_renderer(VPlayer& p, bool full) {
  std::lock_guard lock(p.renderer->mu);
  renderer_release(p.renderer->r, full);
}
}  // namespace

bool vp_hibernate(VPlayer& p, bool full) {
  platform::vp_set_power_mode(false);
  set_keep_awake(false);
  if (!p.session) return false;
  PlayerSession& s = *p.session;
  if (!(s.paused.load() || p.end_reached) || !s.opened.load() || s.demux_failed.load()) return false;
  // A repeated call can still release more of the renderer, but returns false because the session
  // was already hibernating.
  if (s.hibernated.load()) {
    if (full) release_renderer(p, true);
    return false;
  }
  // Written as a negation so that a NaN duration lands here as well as zero.
  if (!(vp_duration(p) > 0)) {
    // Nothing to reopen at: only the display side goes.
    s.frames.clear();
    subs_reset_render_slot(*p.sub_slot);
    clear_font_file_cache();
    release_renderer(p, full);
    s.frame_pool->clear();
    return false;
  }
  const double position = vp_position(p);
  if (s.audio_track.load() == -2) {
    std::shared_lock lock(s.stream_info_mu);
    s.audio_track.store(s.stream_info.audio_stream);  // the reopen keeps the same stream
  }
  {
    // Changing the flag under the lock keeps a waiter from missing the notification between its
    // check and its sleep.
    std::lock_guard lock(s.state_lock);
    s.resume_position.store(position);
    s.hibernated.store(true);
    s.open_generation.fetch_add(1);
    s.serial.fetch_add(1);
    s.state_changed.notify_all();
  }
  s.video_packets.flush();
  s.audio_packets.flush();
  s.subtitle_packets.flush();
  s.frames.clear();
  s.audio_ring.clear();
  // The demuxer collects the container's fonts again when it reopens.
  subs_clear_attached_fonts(*s.subtitle_store);
  s.attachments_scanned.store(false);
  subs_reset_render_slot(*p.sub_slot);
  clear_font_file_cache();
  release_renderer(p, full);
  s.frame_pool->clear();
  return true;
}

void wake_from_hibernate(VPlayer& p, bool use_position, double position, Caller at) {
  if (!p.session || !p.session->hibernated.load()) return;
  PlayerSession& s = *p.session;
  rt::log::info(kHibernationLog, "vp wake_from_hibernate (paused={}) from {}:{}", s.paused.load(), at.file_name(), at.line());
  double pos = position;
  if (!use_position) {
    pos = s.resume_position.load();
    // A saved position that is not finite is replaced by the clock's time.
    if (!std::isfinite(pos)) pos = s.clock.now();
  }
  pos = std::max(pos, 0.0);
  s.resume_position.store(pos);
  {
    std::lock_guard lock(s.demux_commands_mu);
    std::erase_if(s.demux_commands, [](const DemuxCommand& c) { return c.kind == DemuxCommand::seek; });
  }
  s.seek_pending.store(false);
  s.seek_target.store(pos);
  s.buffering.store(true);
  s.video_ended.store(false);
  s.audio_ended.store(false);
  s.demux_ended.store(false);
  s.clock.set_pts(pos);
  {
    std::lock_guard lock(s.state_lock);
    // Set before the flag drops, so a thread leaving the wait already sees whether the audio
    // output needs reopening.
    s.audio_reopen_pending.store(s.has_audio.load() && s.audio_output_active.load());
    s.hibernated.store(false);
    s.state_changed.notify_all();
  }
}

}  // namespace velmora_anime::vplayer
