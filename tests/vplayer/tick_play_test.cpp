// The player end to end with the tick driving the picture: a headless loop calling the tick at
// 60 Hz on a virtual clock plays a file at the clock's pace, and hibernating and waking a real
// session keeps its audio stream and position.
#include "vplayer/decode_rig.hpp"
#include "vplayer/rig.hpp"

#include "vplayer/commands.hpp"
#include "vplayer/hibernation.hpp"
#include "vplayer/status.hpp"
#include "vplayer/tick.hpp"

#include "support/files.hpp"

#include <sstream>

namespace vplayer_test {
namespace {

std::atomic<int64_t> g_tick_ns{1'000'000'000};
vp::Instant tick_now() { return vp::Instant(std::chrono::nanoseconds(g_tick_ns.load())); }

std::shared_ptr<vp::VideoFrame> shown(vp::VPlayer& p) {
  std::lock_guard lock(p.renderer->mu);
  return p.renderer->r.pending_frame;
}

constexpr double kTick = 1.0 / 60;

struct Shown {
  double pts, clock;
  uint64_t serial;
};

// A 2 s clip of video alone, 24 frames per second.
std::filesystem::path video_clip(const test_support::TempDir& dir) {
  const auto clip = dir / "video_only.mkv";
  make_clip({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=24", "-frames:v", "48", "-c:v", "libx264", "-preset",
             "veryfast", "-bf", "2", "-g", "12", "-pix_fmt", "yuv420p"},
            clip);
  return clip;
}

// Opens `clip` and ticks at 60 Hz of a virtual clock until the end; `after_tick` runs after every
// tick with the frames handed to the renderer so far. Before each tick the decoder is let catch up
// with what that tick may show, so the loop measures the tick's pacing, not this machine's speed.
std::vector<Shown> play_ticked(PlayerRig& rig, const std::filesystem::path& clip,
                               const std::function<void(const std::vector<Shown>&)>& after_tick = {}) {
  vp::set_player_time_source(&tick_now);
  rig.open(clip.string());
  auto& s = rig.s();
  auto decoder_ahead = [&] {
    // A seek not yet taken up by the demuxer leaves only frames of the old position queued.
    if (!s.opened.load() || s.seek_pending.load()) return false;
    if (s.video_ended.load()) return true;
    const double horizon = s.clock.now() + kTick + 0.008;
    std::lock_guard lock(s.frames.mu);
    return s.frames.frames.size() >= s.frames.capacity ||
           (!s.frames.frames.empty() && s.frames.frames.back()->pts > horizon);
  };
  std::vector<Shown> seen;
  uint64_t last_sequence = 0;
  for (int i = 0; i < 60 * 10 && !rig.player.end_reached; ++i) {
    if (!test_support::wait_until(decoder_ahead, 20s, "the decoder to reach the next tick")) {
      std::lock_guard lock(s.frames.mu);
      ADD_FAILURE() << "stalled after " << seen.size() << " frames: clock " << s.clock.now() << " running "
                    << s.clock.is_running() << ", serial " << s.serial.load() << ", shown serial "
                    << rig.player.last_serial << ", queued " << s.frames.frames.size() << " up to "
                    << (s.frames.frames.empty() ? -1.0 : s.frames.frames.back()->pts) << ", buffering "
                    << s.buffering.load() << ", seek pending " << s.seek_pending.load();
      break;
    }
    vp::vp_tick(rig.player, 640, 360);
    if (auto f = shown(rig.player); f && f->sequence != last_sequence) {
      last_sequence = f->sequence;
      seen.push_back({f->pts, s.clock.now(), f->serial});
    }
    if (after_tick) after_tick(seen);
    g_tick_ns += static_cast<int64_t>(kTick * 1e9);
  }
  vp::set_player_time_source(nullptr);
  std::ostringstream queued;
  {
    std::lock_guard lock(s.frames.mu);
    for (const auto& f : s.frames.frames) queued << f->serial << "@" << f->pts << " ";
  }
  EXPECT_TRUE(rig.player.end_reached) << "clock " << s.clock.now() << ", serial " << s.serial.load()
                                      << ", shown serial " << rig.player.last_serial << ", queued [" << queued.str()
                                      << "], seek pending " << s.seek_pending.load() << ", buffering "
                                      << s.buffering.load() << ", video ended " << s.video_ended.load()
                                      << ", demux ended " << s.demux_ended.load() << ", video packets "
                                      << s.video_packets.size() << ", decoded " << s.frames_decoded.load();
  return seen;
}

// Frames shown by the clock: never before they are due, never a tick after.
void expect_shown_when_due(const std::vector<Shown>& seen, size_t first, size_t end) {
  for (size_t k = first; k < end; ++k) {
    EXPECT_LE(seen[k].pts, seen[k].clock + 0.008) << "frame " << k << " shown before it was due";
    EXPECT_GT(seen[k].pts, seen[k].clock - kTick - 0.008) << "frame " << k << " shown a tick late";
  }
}

TEST(TickPlay, SixtyHertzTicksShowEveryFrameInOrderWhenItIsDue) {
  test_support::TempDir dir("vplayer-tick");
  PlayerRig rig(stereo_speakers(), "Speakers", VirtualAudioLayer::Pacing::real_time);
  const auto seen = play_ticked(rig, video_clip(dir));
  ASSERT_EQ(seen.size(), 48u);
  EXPECT_EQ(rig.s().frames_late_skipped.load(), 0u);
  for (size_t k = 0; k < seen.size(); ++k) EXPECT_NEAR(seen[k].pts, k / 24.0, 0.001) << "frame " << k;
  expect_shown_when_due(seen, 1, seen.size());  // the first frame is shown as soon as it exists
  EXPECT_NE(vp::vp_stats_text(rig.player).find("presented 48"), std::string::npos) << vp::vp_stats_text(rig.player);
}

TEST(TickPlay, SeekShowsItsTargetFrameNextAndNothingBeforeIt) {
  test_support::TempDir dir("vplayer-tick-seek");
  PlayerRig rig(stereo_speakers(), "Speakers", VirtualAudioLayer::Pacing::real_time);
  bool sought = false;
  const auto seen = play_ticked(rig, video_clip(dir), [&](const std::vector<Shown>& so_far) {
    if (!sought && !so_far.empty() && so_far.back().pts >= 0.5) {
      vp::vp_seek(rig.player, 1.25);
      sought = true;
    }
  });
  // Frames 0 to 12 (0.5 s), then frame 30 (1.25 s) at once and every later frame in order. (The
  // late-frame pump may count a frame of the old position as late while the seek is under way.)
  ASSERT_EQ(seen.size(), 13u + 18u);
  for (size_t k = 0; k < 13; ++k) EXPECT_NEAR(seen[k].pts, k / 24.0, 0.001) << "frame " << k;
  for (size_t k = 13; k < seen.size(); ++k) {
    EXPECT_NEAR(seen[k].pts, (k + 17) / 24.0, 0.001) << "shown " << k;
    EXPECT_GT(seen[k].serial, seen[0].serial) << "shown " << k;
  }
  expect_shown_when_due(seen, 14, seen.size());
  EXPECT_GT(rig.s().frames_dropped_by_decoder.load(), 0u) << "the decoder started before the target";
}

TEST(TickPlay, HibernateAndWakeKeepTheStreamAndThePosition) {
  PlayerRig rig;
  // Opened paused inside the file: the audio device's virtual time cannot run to the end first.
  rig.open(media().two_tracks.string(), 1.5, /*paused=*/true);
  auto& s = rig.s();
  // What the session shows when a wait fails.
  auto state = [&] {
    std::ostringstream o;
    auto f = shown(rig.player);
    o << "serial " << s.serial.load() << ", last shown serial " << rig.player.last_serial << ", shown "
      << (f ? std::to_string(f->serial) + "@" + std::to_string(f->pts) : "none") << ", queued [";
    {
      std::lock_guard lock(s.frames.mu);
      for (const auto& q : s.frames.frames) o << q->serial << "@" << q->pts << " ";
    }
    o << "], generation " << s.open_generation.load() << ", hibernated " << s.hibernated.load() << ", buffering "
      << s.buffering.load() << ", seek pending " << s.seek_pending.load() << ", video ended " << s.video_ended.load()
      << ", demux ended " << s.demux_ended.load() << ", decoded " << s.frames_decoded.load() << ", dropped "
      << s.frames_dropped_by_decoder.load() << ", last video serial " << s.last_video_serial.load()
      << ", video packets " << s.video_packets.size();
    return o.str();
  };
  auto tick_until = [&](const std::function<bool()>& done, const std::string& what) {
    return test_support::wait_until(
               [&] {
                 vp::vp_tick(rig.player, 640, 360);
                 return done();
               },
               30s, what)
           << "\n" << state();
  };
  ASSERT_TRUE(tick_until(
      [&] {
        auto f = shown(rig.player);
        return s.opened.load() && f && f->serial == s.serial.load();
      },
      "the first frame"));
  const double position = vp::vp_position(rig.player);
  ASSERT_DOUBLE_EQ(position, 1.5);
  const int32_t audio = vp::vp_audio_track_index(rig.player);
  ASSERT_EQ(audio, 2);

  ASSERT_TRUE(vp::vp_hibernate(rig.player, true));
  // The demuxer, both decoders, the subtitle thread and the audio output park until the wake.
  rig.wait([&] { return s.hibernation_waiters.load() == 5; }, 20s, "the workers to park");
  EXPECT_EQ(s.frames.len(), 0u);

  const uint64_t hibernated_serial = s.serial.load();
  vp::wake_from_hibernate(rig.player, false, 0);
  // The reopen seeks, which raises the serial again.
  ASSERT_TRUE(tick_until(
      [&] {
        auto f = shown(rig.player);
        return f && f->serial > hibernated_serial && f->serial == s.serial.load();
      },
      "the first frame after the wake"));
  const double first = shown(rig.player)->pts;
  EXPECT_GE(first, position - 1.0 / 48) << "frames before the position are dropped";
  EXPECT_LT(first, position + 1.0 / 24 + 1e-6);
  EXPECT_EQ(s.audio_track.load(), 2);
  EXPECT_EQ(s.stream_info_copy().audio_stream, 2);
  EXPECT_NEAR(vp::vp_position(rig.player), position, 1e-9) << "still paused where it was";

  vp::set_pause(rig.player, false);
  EXPECT_TRUE(tick_until([&] { return s.clock.now() > position + 0.5; }, "playback to go on after the wake"));
}

}  // namespace
}  // namespace vplayer_test
