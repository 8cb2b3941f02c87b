// The player over HTTP on loopback: python's own file server, and a server of ours that cuts the
// connection in the middle of the file.
#include "vplayer/rig.hpp"
#include "vplayer/commands.hpp"
#include "vplayer/tick.hpp"

#include "support/child_process.hpp"

#include <cstdlib>
#include <regex>

namespace vplayer_test {
namespace {

std::string source_dir() {
  const char* d = std::getenv("VELMORA_SOURCE_DIR");
  return d != nullptr ? d : ".";
}

// The command line of the test server over the media folder (drop_server.py says what the modes do).
std::vector<std::string> drop_server_argv(uintmax_t drop_at, const std::string& mode, const std::string& swap = "") {
  std::vector<std::string> argv = {"/usr/bin/python3", "-u", source_dir() + "/tests/vplayer/drop_server.py",
                                   media().dir.string(), std::to_string(drop_at), mode};
  if (!swap.empty()) argv.push_back(swap);
  return argv;
}

// Reads lines until one matches `re`; its first group.
std::string read_until(test_support::ChildProcess& p, const std::regex& re) {
  while (auto line = p.read_line(std::chrono::seconds(20))) {
    std::smatch m;
    if (std::regex_search(*line, m, re)) return m[1];
  }
  return {};
}

// python's server knows no byte ranges: the file is read once, front to back.
TEST(Network, OpensAndPlaysFromPythonsHttpServer) {
  test_support::ChildProcess server({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                                     media().dir.string()});
  const std::string port = read_until(server, std::regex("port (\\d+)"));
  ASSERT_FALSE(port.empty()) << "the server did not tell its port";

  PlayerRig rig;
  rig.open("http://127.0.0.1:" + port + "/" + media().two_tracks.filename().string());
  rig.wait([&] { return rig.at_end(); }, 60s, "the end of the medium");
  EXPECT_FALSE(rig.s().status().has_value());
  auto [first, frames] = audible_span(rig.layer->recordings().back());
  EXPECT_NEAR(frames / 48000.0, 4.0, 0.05);
}

struct DropRun {
  double heard_seconds = 0;
  double gap_seconds = 0;  // silence inside what was heard: buffering, not a replay
  std::vector<std::string> requests;  // "<range start> <status> <user agent>"
};

DropRun play_through_drop(const std::string& mode) {
  const auto& clip = media().long_clip;
  const auto drop_at = std::filesystem::file_size(clip) * 3 / 10;
  test_support::ChildProcess server(drop_server_argv(drop_at, mode));
  DropRun run;
  auto port = server.read_line(std::chrono::seconds(20));
  EXPECT_TRUE(port.has_value()) << "the server did not start";
  if (!port) return run;

  PlayerRig rig;
  rig.open("http://127.0.0.1:" + *port + "/" + clip.filename().string());
  rig.wait([&] { return rig.at_end(); }, 120s, "the end of the medium");
  EXPECT_FALSE(rig.s().demux_failed.load());
  EXPECT_FALSE(rig.s().status().has_value()) << *rig.s().status();
  auto [first, frames] = audible_span(rig.layer->recordings().back());
  run.heard_seconds = frames / 48000.0;
  run.gap_seconds = silent_gaps(rig.layer->recordings().back(), first, frames) / 48000.0;
  vp::vp_stop(rig.player, true);
  while (auto line = server.read_line(std::chrono::milliseconds(200))) run.requests.push_back(*line);
  return run;
}

// FFmpeg's own reconnect picks the file up again where the connection broke.
TEST(Network, ADroppedConnectionIsResumed) {
  DropRun run = play_through_drop("once");
  EXPECT_NEAR(run.heard_seconds, 30.0, 0.5) << "of which silent: " << run.gap_seconds << " s";
  ASSERT_GE(run.requests.size(), 2u);
  EXPECT_TRUE(run.requests[0].ends_with("Velmora Built-in Player")) << run.requests[0];
}

// When the server refuses to resume mid-file, the demuxer reopens the stream itself and goes on
// from where playback stands.
TEST(Network, AStreamThatCannotResumeIsReopened) {
  DropRun run = play_through_drop("refuse");
  size_t refused = 0, fresh_opens = 0;
  std::string log;
  for (const auto& r : run.requests) {
    refused += r.find(" 404 ") != std::string::npos;
    fresh_opens += r.starts_with("0 ");
    log += r + "\n";
  }
  EXPECT_NEAR(run.heard_seconds, 30.0, 0.5) << "of which silent: " << run.gap_seconds << " s; requests:\n" << log;
  EXPECT_GE(refused, 1u) << log;
  // FFmpeg resumes at the offset of the cut; only the demuxer's own reopen starts at 0 again.
  EXPECT_GE(fresh_opens, 2u) << "the demuxer did not open the stream again:\n" << log;
}

// A hibernation that cuts the demuxer's own reopen short is no read error: the wake opens the
// stream again and playback goes on to the end.
TEST(Network, AHibernationDuringTheReopenIsResumedAtTheWake) {
  const auto& clip = media().long_clip;
  test_support::ChildProcess server(drop_server_argv(std::filesystem::file_size(clip) * 3 / 10, "refuse-hold"));
  auto port = server.read_line(std::chrono::seconds(20));
  ASSERT_TRUE(port.has_value()) << "the server did not start";

  PlayerRig rig;
  rig.open("http://127.0.0.1:" + *port + "/" + clip.filename().string());
  ASSERT_EQ(read_until(server, std::regex("^(held)$")), "held") << "the demuxer did not reopen the stream";
  vp::set_pause(rig.player, true);  // a paused player hibernates
  const double at = rig.s().clock.now();
  ASSERT_TRUE(vp::vp_hibernate(rig.player, true));
  rig.wait([&] { return rig.s().hibernation_waiters.load() == 5; }, 10s, "the threads to wait in hibernation");
  vp::wake_from_hibernate(rig.player, true, at);
  vp::set_pause(rig.player, false);
  rig.wait([&] { return rig.at_end(); }, 120s, "the end after the wake");
  EXPECT_FALSE(rig.s().demux_failed.load());
  EXPECT_FALSE(rig.s().status().has_value()) << *rig.s().status();
}

// A medium that changed behind its address when the demuxer reopened it (the server gives the clip's
// video alone) has fewer streams than the one opened: turning audio off then touches no stream the
// input does not have, and the picture plays on to the end.
TEST(Network, AMediumWithFewerStreamsAtTheReopenTakesATrackSwitch) {
  const auto& clip = media().long_clip;
  test_support::ChildProcess server(
      drop_server_argv(std::filesystem::file_size(clip) * 3 / 10, "refuse-swap", media().long_video.filename().string()));
  auto port = server.read_line(std::chrono::seconds(20));
  ASSERT_TRUE(port.has_value()) << "the server did not start";

  PlayerRig rig;
  rig.open("http://127.0.0.1:" + *port + "/" + clip.filename().string());
  ASSERT_EQ(read_until(server, std::regex("^(swapped)$")), "swapped") << "the demuxer did not reopen the stream";
  // The reopen's first seek raises the serial; the switch then meets the reopened input.
  const uint64_t serial = rig.s().serial.load();
  rig.wait([&] { return rig.s().serial.load() > serial; }, 20s, "the seek after the reopen");
  vp::vp_select_audio_track(rig.player, -1);
  rig.wait([&] { return !rig.s().has_audio.load(); }, 10s, "audio off");
  rig.wait([&] { return rig.at_end(); }, 120s, "the end after the reopen");
  EXPECT_FALSE(rig.s().demux_failed.load());
}

// A request that seeks nothing (the audio track already playing) still cuts a read under way; the
// demuxer goes on from where playback stands. The server holds its first response at a third of
// the file, where the demuxer's read waits to be cut.
TEST(Network, AReadCutByARequestThatSeeksNothingGoesOn) {
  const auto& clip = media().long_clip;
  test_support::ChildProcess server(drop_server_argv(std::filesystem::file_size(clip) / 3, "stall"));
  auto port = server.read_line(std::chrono::seconds(20));
  ASSERT_TRUE(port.has_value()) << "the server did not start";

  PlayerRig rig;
  rig.open("http://127.0.0.1:" + *port + "/" + clip.filename().string());
  rig.wait([&] { return rig.s().opened.load(); }, 20s, "the open");
  ASSERT_EQ(read_until(server, std::regex("^(stalled)$")), "stalled");
  // Asked again until one request finds the demuxer waiting in the held read.
  const int32_t track = rig.s().stream_info_copy().audio_stream;
  EXPECT_TRUE(test_support::drive_until([&] { return rig.s().demux_ended.load(); }, 30s,
                                        "the demuxer to read to the end", [&] {
                                          vp::session_request_audio_track(rig.s(), track, rig.s().clock.now());
                                          std::this_thread::sleep_for(200ms);
                                        }));
  EXPECT_FALSE(rig.s().demux_failed.load());
  EXPECT_EQ(rig.s().stream_info_copy().audio_stream, track);
}

// A stream that runs dry without an audio device: once the frame shown last has had its time, the
// player buffers with its clock stopped there, instead of playing on over a frozen picture. The
// server holds its response a tenth into the file; the test's loop is the GUI's ticks.
TEST(Network, AStreamThatRunsDryWithoutAnAudioDeviceBuffersWithItsClockStopped) {
  const auto& clip = media().long_clip;
  test_support::ChildProcess server(drop_server_argv(std::filesystem::file_size(clip) / 10, "stall"));
  auto port = server.read_line(std::chrono::seconds(20));
  ASSERT_TRUE(port.has_value()) << "the server did not start";

  PlayerRig rig({}, "", VirtualAudioLayer::Pacing::real_time);  // no device: the video clock leads
  rig.open("http://127.0.0.1:" + *port + "/" + clip.filename().string());
  auto& s = rig.s();
  auto tick = [&] {
    vp::vp_tick(rig.player, 96, 64);
    std::this_thread::sleep_for(16ms);
  };
  // Bounds for a sanitizer build among parallel suites; a few seconds here.
  ASSERT_TRUE(test_support::drive_until([&] { return s.opened.load() && !s.buffering.load() && s.clock.now() > 0.5; },
                                        40s, "playback", tick));
  ASSERT_TRUE(test_support::drive_until([&] { return s.buffering.load(); }, 40s, "buffering once the data ran out", tick));
  double shown_end = 0;
  {
    std::lock_guard lock(s.frames.mu);
    shown_end = s.frames.shown_end;
  }
  const double at = s.clock.now();
  EXPECT_FALSE(s.clock.is_running());
  EXPECT_LE(at, shown_end + 1e-9) << "the clock went on past the picture";
  EXPECT_LT(at, 10.0);
  for (int i = 0; i < 60; ++i) tick();
  EXPECT_EQ(s.clock.now(), at);
  EXPECT_TRUE(s.buffering.load());
  EXPECT_FALSE(vp::vp_at_end(rig.player));
}

// A medium whose audio lasts past its last picture, over a stream that stalls in that audio: the
// sound plays on over the last picture, and the player buffers only where the audio read ends,
// with its clock stopped there.
TEST(Network, AMediumWhoseAudioOutlastsItsPictureBuffersOnlyWhereTheAudioReadEnds) {
  const auto& clip = media().audio_past_video;
  test_support::ChildProcess server(drop_server_argv(std::filesystem::file_size(clip) * 3 / 4, "stall"));
  auto port = server.read_line(std::chrono::seconds(20));
  ASSERT_TRUE(port.has_value()) << "the server did not start";

  PlayerRig rig({}, "", VirtualAudioLayer::Pacing::real_time);  // no device: the video clock leads
  rig.open("http://127.0.0.1:" + *port + "/" + clip.filename().string());
  auto& s = rig.s();
  auto tick = [&] {
    vp::vp_tick(rig.player, 96, 64);
    std::this_thread::sleep_for(16ms);
  };
  ASSERT_TRUE(test_support::drive_until([&] { return s.opened.load() && !s.buffering.load() && s.clock.now() > 0.5; },
                                        40s, "playback", tick));
  ASSERT_TRUE(test_support::drive_until([&] { return s.buffering.load(); }, 40s, "buffering once the audio ran out", tick));
  double shown_end = 0;
  {
    std::lock_guard lock(s.frames.mu);
    shown_end = s.frames.shown_end;
  }
  const double audio_end = s.audio_packets.stats().max_pts;
  const double at = s.clock.now();
  EXPECT_FALSE(s.clock.is_running());
  EXPECT_LT(shown_end, 2.1);
  EXPECT_GT(audio_end, shown_end + 2) << "the stall is not in the audio after the picture";
  EXPECT_GT(at, shown_end + 1.5) << "buffering began at the last picture";
  EXPECT_LE(at, audio_end + 1e-9) << "the clock went on past the audio read";
  EXPECT_FALSE(vp::vp_at_end(rig.player));
}

}  // namespace
}  // namespace vplayer_test
