// The player's commands, status queries and hibernation on a session without threads: clamps and
// roundings, messages, track and chapter stepping, the A-B loop, external subtitles, and what
// hibernating and waking keep.
#include "vplayer/bare_player.hpp"

#include "vplayer/commands.hpp"
#include "vplayer/hibernation.hpp"
#include "vplayer/media_text.hpp"
#include "vplayer/status.hpp"
#include "vplayer/subtitles/sub_store.hpp"
#include "vplayer/tick.hpp"

#include "support/files.hpp"
#include "support/log_capture.hpp"

#include <fmt/format.h>

#include <cmath>

#include <gtest/gtest.h>

namespace vplayer_test {
namespace {

// The placeholder makes a missing message show up as a readable mismatch, where dereferencing the
// empty optional would be undefined.
std::string osd(const vp::VPlayer& p) { return vp::vp_current_osd(p).value_or("<none>"); }

// Any kind but audio gets the codec "ass", video included, so tests that look at a video track's
// codec must set it themselves.
vp::TrackInfo track(vp::TrackKind kind, int32_t index, std::optional<std::string> lang = std::nullopt) {
  vp::TrackInfo t;
  t.kind = kind;
  t.stream_index = index;
  t.codec = kind == vp::TrackKind::audio ? "aac" : "ass";
  t.language = std::move(lang);
  return t;
}

// Returns a copy taken under the queue's mutex, so a test can look at it without holding the lock.
// No demuxer thread takes commands out, so they stay until a player operation drops them.
std::vector<vp::DemuxCommand> commands(vp::PlayerSession& s) {
  std::lock_guard lock(s.demux_commands_mu);
  return s.demux_commands;
}

TEST(Commands, SeekClampsToTheEndAndRelativeSeekShowsTheRequestedTime) {
  BarePlayer b;
  b.info([](vp::StreamInfo& i) { i.duration = 1440; });
  // A target past the end lands a quarter second before it: 1440 - 0.25 = 1439.75.
  vp::vp_seek(b.p, 5000);
  EXPECT_DOUBLE_EQ(b.s().seek_target.load(), 1439.75);
  EXPECT_TRUE(b.s().seek_pending.load());
  EXPECT_TRUE(b.s().buffering.load());
  EXPECT_DOUBLE_EQ(b.s().clock.now(), 1439.75);
  ASSERT_EQ(commands(b.s()).size(), 1u);
  EXPECT_EQ(commands(b.s())[0].kind, vp::DemuxCommand::seek);
  EXPECT_DOUBLE_EQ(vp::vp_position(b.p), 1439.75) << "the target while the seek runs";

  // The sum starts from the pending target: 1439.75 + 1000 = 2439.75 s, shown as 40:39. The
  // message keeps this unclamped sum, although it lies beyond the 24:00 duration.
  vp::vp_seek_relative(b.p, 1000);
  EXPECT_EQ(osd(b.p), "40:39 / 24:00");
  // An absolute seek writes no message, which is why the last check of this test still finds the
  // text of the relative one.
  vp::vp_seek(b.p, -3);
  EXPECT_DOUBLE_EQ(b.s().seek_target.load(), 0);

  // A position that is no number asks for nothing.
  const size_t asked = commands(b.s()).size();
  // NaN compares false with every bound, so a clamp alone might let it through. Target, clock,
  // queue and message must all stay as they were.
  vp::vp_seek(b.p, std::nan(""));
  vp::vp_seek_relative(b.p, std::nan(""));
  EXPECT_DOUBLE_EQ(b.s().seek_target.load(), 0);
  EXPECT_DOUBLE_EQ(b.s().clock.now(), 0);
  EXPECT_EQ(commands(b.s()).size(), asked);
  EXPECT_EQ(osd(b.p), "40:39 / 24:00");
}

TEST(Commands, SpeedVolumeAndDelaysAreRoundedAndClamped) {
  BarePlayer b;
  struct Row {
    double in, stored;
  };
  // The first row is rounding to two decimals, the other two are the upper and lower bounds, 4.0
  // and 0.25.
  for (const Row r : {Row{1.236, 1.24}, Row{10, 4.0}, Row{0.1, 0.25}}) {
    vp::vp_set_speed(b.p, r.in);
    EXPECT_DOUBLE_EQ(b.p.shared->speed.load(), r.stored) << r.in;
  }
  vp::vp_set_speed_osd(b.p, 1.236);
  EXPECT_EQ(osd(b.p), "Speed 1.24x");
  EXPECT_DOUBLE_EQ(b.s().clock.rate(), 1.24) << "the video clock follows the speed";
  vp::vp_set_speed(b.p, std::nan(""));
  vp::vp_set_speed_osd(b.p, std::nan(""));
  EXPECT_DOUBLE_EQ(b.p.shared->speed.load(), 1.24) << "a speed that is no number is ignored";
  EXPECT_DOUBLE_EQ(b.s().clock.rate(), 1.24);

  // The volume stops at 130, and the message shows the stored value, not the requested 150.
  vp::vp_set_volume(b.p, 150);
  EXPECT_EQ(osd(b.p), "Volume: 130%");

  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    // Adding 0.1 three times in doubles gives 0.30000000000000004. The exact comparison with 0.3
    // below holds only if the sum is rounded, so drift does not build up over many key presses.
    vp::vp_adjust_sub_delay(b.p, 0.1);
    seen.push_back(osd(b.p));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Sub delay +100 ms", "Sub delay +200 ms", "Sub delay +300 ms"}));
  EXPECT_EQ(b.p.shared->subtitle_delay.load(), 0.3);
  // -50.4 ms is reported in whole milliseconds, as -50.
  vp::vp_adjust_audio_delay(b.p, -0.0504);
  EXPECT_EQ(osd(b.p), "Audio delay -50 ms");
  // The step overshoots the largest scale and stops there, at 300%.
  vp::vp_adjust_sub_scale(b.p, 5);
  EXPECT_EQ(osd(b.p), "Sub scale 300%");
}

TEST(Commands, MessageExpiresAfterOnePointFourSeconds) {
  BarePlayer b;
  vp::vp_show_osd(b.p, "hello");
  b.advance(1.3);
  EXPECT_EQ(osd(b.p), "hello");
  EXPECT_NEAR(vp::vp_osd_remaining(b.p)->count(), 0.1, 1e-6);
  // This brings the total to exactly 1.4 s, where the message is already gone: the end of its time
  // is exclusive.
  b.advance(0.1);
  EXPECT_FALSE(vp::vp_current_osd(b.p));
  EXPECT_FALSE(vp::vp_osd_remaining(b.p));
}

// One command steps through the states: the first press sets A, the second sets B if it is far
// enough from A, and otherwise clears the loop.
TEST(Commands, ABLoopNeedsMoreThanAThirdOfASecond) {
  BarePlayer b;
  b.s().clock.set_pts(10.0);
  vp::vp_ab_loop(b.p);
  EXPECT_EQ(osd(b.p), "A-B Loop: A = 0:10");
  // Only 0.2 s after A, too short for a loop, so A is dropped as well and the next press starts
  // over.
  b.s().clock.set_pts(10.2);
  vp::vp_ab_loop(b.p);
  EXPECT_EQ(osd(b.p), "A-B Loop cleared");
  EXPECT_FALSE(b.p.ab_loop_start);
  // Sets A anew at 10.2, which the message cuts to 0:10; the press at 75 s then completes the
  // loop.
  vp::vp_ab_loop(b.p);
  b.s().clock.set_pts(75.0);
  vp::vp_ab_loop(b.p);
  EXPECT_EQ(osd(b.p), "A-B Loop: 0:10 ↔ 1:15");
}

TEST(Commands, ChapterSteps) {
  BarePlayer b;
  b.info([](vp::StreamInfo& i) {
    i.duration = 600;
    i.chapters = {{"Intro", 0, 100}, {"Part A", 100, 200}, {"Part B", 200, 600}};
  });
  struct Row {
    const char* name;
    double position;
    int direction;
    std::string message;
    double seek;  // NaN: no seek
  };
  const double none = std::nan("");
  // From 199.5 the start at 200 is less than a second ahead and is passed over, and nothing
  // follows it. Going back from 102 skips the start of Part A, only 2 s behind, while from 150
  // that start is the target. Going back with no earlier chapter left falls back to 0 as "Start";
  // direction 0 does not, and reports the last chapter.
  const Row rows[] = {
      {"next", 102, 1, "Chapter: Part B (3:20)", 200},
      {"next within a second of a start", 199.5, 1, "Last chapter", none},
      {"previous two seconds into a chapter", 102, -1, "Chapter: Intro (0:00)", 0},
      {"previous well into a chapter", 150, -1, "Chapter: Part A (1:40)", 100},
      {"previous before any start", 1, -1, "Chapter: Start (0:00)", 0},
      {"direction 0 with nothing earlier", 1, 0, "Last chapter", none},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // While a seek is pending the player's position is its target, so a flag left by the previous
    // row would hide the position set here. The NaN target keeps an old value from satisfying a
    // row that expects a seek.
    b.s().seek_pending.store(false);
    b.s().seek_target.store(none);
    b.s().clock.set_pts(r.position);
    vp::vp_chapter_step(b.p, r.direction);
    EXPECT_EQ(osd(b.p), r.message);
    if (std::isnan(r.seek)) {
      EXPECT_FALSE(b.s().seek_pending.load());
    } else {
      EXPECT_DOUBLE_EQ(b.s().seek_target.load(), r.seek);
    }
  }
  b.info([](vp::StreamInfo& i) { i.chapters.clear(); });
  vp::vp_chapter_step(b.p, 1);
  EXPECT_EQ(osd(b.p), "No chapters in file");
}

// Off is a stop in the subtitle cycle: going forward, track 5 leads to off and off to track 3, and
// going backward track 3 leads to off again.
TEST(Commands, CyclingTracks) {
  BarePlayer b;
  b.info([](vp::StreamInfo& i) {
    i.tracks = {track(vp::TrackKind::audio, 1, "jpn"), track(vp::TrackKind::subtitle, 3, "eng"),
                track(vp::TrackKind::subtitle, 5, "spa")};
    i.audio_stream = 1;
  });
  b.s().subtitle_track.store(5);
  vp::vp_cycle_track(b.p, vp::TrackKind::subtitle, false);
  EXPECT_EQ(b.s().subtitle_track.load(), -1);
  EXPECT_EQ(osd(b.p), "Subtitles: Off");
  vp::vp_cycle_track(b.p, vp::TrackKind::subtitle, false);
  EXPECT_EQ(b.s().subtitle_track.load(), 3);
  EXPECT_EQ(osd(b.p), "Subtitles: #3 eng · ass");
  vp::vp_cycle_track(b.p, vp::TrackKind::subtitle, true);
  EXPECT_EQ(b.s().subtitle_track.load(), -1);
  const auto cmds = commands(b.s());
  // Each change of subtitle track queues a command, switching off included, so the middle one is
  // the choice of track 3.
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[1].kind, vp::DemuxCommand::select_subtitle);
  EXPECT_EQ(cmds[1].track, 3);

  // With a single audio track there is nothing to step to. The command only shows a message, and
  // the index still comes from audio_stream.
  vp::vp_cycle_track(b.p, vp::TrackKind::audio, false);
  EXPECT_EQ(osd(b.p), "Only one audio track");
  EXPECT_EQ(vp::vp_audio_track_index(b.p), 1) << "-2 reads as the stream chosen at open";
}

TEST(Commands, ExternalSubtitlesTakeIndexesFrom10000) {
  BarePlayer b;
  test_support::TempDir dir;
  std::string srt;
  // Cue i starts at second i and lasts half a second, so 42 cues fit within one minute and all
  // have distinct times.
  for (int i = 0; i < 42; ++i) srt += fmt::format("{}\n00:00:{:02},000 --> 00:00:{:02},500\nline {}\n\n", i + 1, i, i, i);
  // The upper-case extension is deliberate: the codec is expected as "srt", while the title in the
  // message keeps the file's own spelling.
  test_support::write_file(dir / "Show.EP01.SRT", srt);
  // There is no Format line, so the event has to be read with the default order of fields.
  test_support::write_file(dir / "b.ass", "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,hi\n");
  auto first = vp::vp_load_external_subtitles(b.p, dir / "Show.EP01.SRT");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, "Loaded Show.EP01.SRT (42 lines)");
  EXPECT_EQ(b.s().subtitle_track.load(), 10000);
  auto second = vp::vp_load_external_subtitles(b.p, dir / "b.ass");
  ASSERT_TRUE(second);
  EXPECT_EQ(b.s().subtitle_track.load(), 10001);
  EXPECT_EQ(vp::subs_event_count(*b.s().subtitle_store, 10001), 1u);
  auto subs = *vp::vp_track_list(b.p, vp::TrackKind::subtitle);
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].codec, "srt");
  EXPECT_EQ(subs[0].language, "ext");
  EXPECT_EQ(subs[1].title, "b.ass");
  // A file name that is not UTF-8 is named "External"; an extension that is not, "sub".
  test_support::write_file(dir / "caf\xe9.srt", srt);
  // The same SRT text under an unreadable extension must still load; only the codec name falls
  // back.
  test_support::write_file(dir / "c.\xe9x", srt);
  ASSERT_TRUE(vp::vp_load_external_subtitles(b.p, dir / "caf\xe9.srt"));
  ASSERT_TRUE(vp::vp_load_external_subtitles(b.p, dir / "c.\xe9x"));
  subs = *vp::vp_track_list(b.p, vp::TrackKind::subtitle);
  ASSERT_EQ(subs.size(), 4u);
  EXPECT_EQ(subs[2].title, "External");
  EXPECT_EQ(subs[2].codec, "srt");
  EXPECT_EQ(subs[3].codec, "sub");

  // A failed load must not leave a half-added track, so the list is checked to still hold four.
  auto bad = vp::vp_load_external_subtitles(b.p, dir / "missing.srt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Failed to read subtitle file: No such file or directory");
  EXPECT_EQ(vp::vp_track_list(b.p, vp::TrackKind::subtitle)->size(), 4u);

  // This file was never written, yet the error is about the missing video: the session is checked
  // before the file is read.
  vp::VPlayer idle = vp::vplayer_new();
  EXPECT_EQ(vp::vp_load_external_subtitles(idle, dir / "a.srt").error().message, "No active video");
}

TEST(Commands, PauseLogsOnceAndResumeAtTheEndRestarts) {
  BarePlayer b;
  b.info([](vp::StreamInfo& i) { i.duration = 60; });
  // Has to exist before the first pause, or the line it counts would be missed.
  test_support::LogCapture log(rt::log::Level::info);
  vp::set_pause(b.p, true);
  // Pausing again changes nothing and must not add a second log line.
  vp::set_pause(b.p, true);
  EXPECT_EQ(log.count("vp set_pause(true) from"), 1u) << log.text();
  EXPECT_EQ(osd(b.p), "Paused");

  b.s().demux_ended.store(true);  // no video, no audio: the end once the demuxer is done
  ASSERT_TRUE(vp::vp_at_end(b.p));
  // Resuming with nothing left to play would stop again at once, so it seeks to 0 instead.
  vp::set_pause(b.p, false);
  EXPECT_EQ(osd(b.p), "Playing");
  EXPECT_TRUE(b.s().seek_pending.load());
  EXPECT_DOUBLE_EQ(b.s().seek_target.load(), 0);
}

TEST(Commands, ScreenshotMessageClaimsNothingBeforeTheWrite) {
  BarePlayer b;
  vp::vp_request_screenshot(b.p, "/tmp/shot.png");
  EXPECT_EQ(osd(b.p), "Screenshot requested");
  // Declared after the player, this lock is released before the player's destructor runs vp_stop.
  std::lock_guard lock(b.p.renderer->mu);
  EXPECT_TRUE(b.p.renderer->r.screenshot_requested);
  EXPECT_EQ(b.p.renderer->r.screenshot_path, "/tmp/shot.png");
}

TEST(Status, NeutralValuesWithoutASession) {
  vp::VPlayer idle = vp::vplayer_new();
  EXPECT_EQ(vp::vp_position(idle), 0);
  EXPECT_EQ(vp::vp_duration(idle), 0);
  EXPECT_EQ(vp::vp_video_size(idle), (std::pair<int32_t, int32_t>{0, 0}));
  EXPECT_EQ(vp::vp_stats_text(idle), "no media");
  // Without a session the lists are absent rather than empty, so a caller can tell "no media" from
  // "no tracks" and must test the result before using it.
  EXPECT_FALSE(vp::vp_track_list(idle, vp::TrackKind::audio));
  EXPECT_FALSE(vp::vp_chapters(idle));
  EXPECT_EQ(vp::vp_chapter_at(idle, 1).kind, vp::ChapterAt::no_session);
  EXPECT_EQ(vp::vp_audio_track_index(idle), -1);
  EXPECT_FALSE(vp::vp_status_text(idle));
}

TEST(Status, PositionChaptersMarksAndStatistics) {
  BarePlayer b;
  b.p.title = "Episode 3";
  b.info([](vp::StreamInfo& i) {
    i.duration = 600;
    i.container = "matroska,webm";
    i.chapters = {{"Cold open", 0, 90}, {"Part A", 90, 300}, {"Preview", 599.8, 600}};
    i.tracks = {track(vp::TrackKind::video, 0), track(vp::TrackKind::audio, 1, "jpn"),
                track(vp::TrackKind::subtitle, 2, "eng")};
    i.tracks[1].ordinal = 1;
    i.tracks[2].ordinal = 1;
  });
  // One second past the end, as a clock running on without audio can be.
  b.s().clock.set_pts(601);
  EXPECT_EQ(vp::vp_position(b.p), 600) << "clamped to the duration";
  EXPECT_EQ(vp::vp_chapter_at(b.p, 95).title, "Part A");

  // Collects only the x of each mark, in the order in which they are painted.
  struct Marks : vp::ChapterMarkPainter {
    void line(const vp::ChapterMark& m) override { xs.push_back(m.x); }
    std::vector<float> xs;
  } marks;
  // The bar runs from x = 100 to 700 for 600 s, so the chapter at 90 s lands at 100 + 90 / 600 x
  // 600 = 190. The one at 599.8 s is only 0.2 s from the end and gets no mark.
  EXPECT_TRUE(vp::vp_chapter_marks(b.p, 600, 100, 700, marks));
  EXPECT_EQ(marks.xs, (std::vector<float>{190.0f})) << "none at 0 s nor in the last half second";

  // The video track is left out, so three tracks make two items.
  auto items = *vp::vp_track_menu_items(b.p, {1, false, 2});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].kind, "audio");
  EXPECT_TRUE(items[0].selected);
  EXPECT_EQ(items[1].kind, "sub");
  EXPECT_FALSE(items[1].selected) << "subtitles hidden";

  // Only fragments are compared, so other figures in the text can change without breaking this
  // test. The order of lines within a fragment does matter.
  const std::string stats = vp::vp_stats_text(b.p);
  EXPECT_TRUE(stats.starts_with("Episode 3\nContainer: matroska,webm   Duration: 10:00\n")) << stats;
  EXPECT_NE(stats.find("decoder: software\n"), std::string::npos) << stats;
  EXPECT_NE(stats.find(" ch  (no output: video clock)\n"), std::string::npos) << stats;
  EXPECT_NE(stats.find("la [0, 0, 0, 0]\n"), std::string::npos) << stats;
  EXPECT_NE(stats.find("delay +0 ms\nGL: "), std::string::npos) << stats;
}

TEST(MediaText, DurationsAndTrackLabels) {
  EXPECT_EQ(velmora_anime::format_duration(-5), "0:00");
  EXPECT_EQ(velmora_anime::format_duration(std::nan("")), "0:00");
  // Fractions are cut, not rounded, so 59.9 s does not show as a minute. Hours appear only from
  // 3600 s on, and then minutes get two digits.
  EXPECT_EQ(velmora_anime::format_duration(59.9), "0:59");
  EXPECT_EQ(velmora_anime::format_duration(1440), "24:00");
  EXPECT_EQ(velmora_anime::format_duration(3600), "1:00:00");
  EXPECT_EQ(velmora_anime::format_duration(3725), "1:02:05");
  vp::TrackInfo t = track(vp::TrackKind::audio, 2, "jpn");
  t.title = "Main";
  t.channels = 6;
  t.is_default = true;
  EXPECT_EQ(vp::meta_line(t), "#2 jpn · Main · aac · 6ch · default");
  // Without language, title and channels, the line must leave these parts out along with their
  // separators.
  vp::TrackInfo s = track(vp::TrackKind::subtitle, 4);
  s.is_forced = true;
  EXPECT_EQ(vp::meta_line(s), "#4 ass · forced");
}

TEST(Hibernation, OnlyAPausedSessionOfKnownLengthHibernates) {
  BarePlayer b;
  b.info([](vp::StreamInfo& i) { i.duration = 600; });
  EXPECT_FALSE(vp::vp_hibernate(b.p, false)) << "playing";
  b.s().paused.store(true);
  b.info([](vp::StreamInfo& i) { i.duration = 0; });
  EXPECT_FALSE(vp::vp_hibernate(b.p, false)) << "unknown duration";
  EXPECT_FALSE(b.s().hibernated.load());
  // The duration is restored first, so that the failed open is the only reason left to refuse.
  b.info([](vp::StreamInfo& i) { i.duration = 600; });
  b.s().demux_failed.store(true);
  EXPECT_FALSE(vp::vp_hibernate(b.p, false)) << "failed to open";
}

TEST(Hibernation, KeepsStreamAndPositionAndWakesThere) {
  BarePlayer b;
  b.info([](vp::StreamInfo& i) {
    i.duration = 600;
    i.audio_stream = 2;
  });
  b.push_frame(0);
  vp::vp_tick(b.p, 640, 360);
  b.s().clock.set_pts(123.4);
  vp::set_pause(b.p, true);
  // Gives the queue a frame that hibernation has to throw away; the check of its length below
  // relies on it.
  b.push_frame(123.44);
  // Both counters are read beforehand, because hibernating must raise each by exactly one.
  const uint64_t serial = b.s().serial.load();
  const uint64_t generation = b.s().open_generation.load();

  ASSERT_TRUE(vp::vp_hibernate(b.p, true));
  EXPECT_TRUE(b.s().hibernated.load());
  EXPECT_EQ(b.s().audio_track.load(), 2) << "the default stream is pinned for the reopen";
  EXPECT_DOUBLE_EQ(b.s().resume_position.load(), 123.4);
  EXPECT_EQ(b.s().serial.load(), serial + 1);
  EXPECT_EQ(b.s().open_generation.load(), generation + 1);
  EXPECT_EQ(b.s().frames.len(), 0u);
  EXPECT_FALSE(vp::vp_wants_repaint(b.p));
  EXPECT_FALSE(vp::vp_hibernate(b.p, true)) << "already hibernated";
  {
    // The braces release the renderer's mutex before the player is called again.
    std::lock_guard lock(b.p.renderer->mu);
    EXPECT_TRUE(b.p.renderer->r.released_fully);
  }

  // A track choice while hibernated stays queued for the reopen; a seek command does not.
  vp::session_push_command(b.s(), {vp::DemuxCommand::select_subtitle, 4, 0});
  // Had this seek survived, playback would wake at 50; the checks below want 123.4 and a queue
  // with only the track choice.
  vp::session_push_command(b.s(), {vp::DemuxCommand::seek, -1, 50});
  vp::set_pause(b.p, false);  // resume wakes at the saved position
  EXPECT_FALSE(b.s().hibernated.load());
  EXPECT_TRUE(b.s().buffering.load());
  EXPECT_DOUBLE_EQ(b.s().clock.now(), 123.4);
  EXPECT_DOUBLE_EQ(b.s().resume_position.load(), 123.4);
  const auto cmds = commands(b.s());
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].kind, vp::DemuxCommand::select_subtitle);
  EXPECT_EQ(vp::vp_audio_track_index(b.p), 2);
}

TEST(Hibernation, SeekWakesAtItsTargetAndEndResumesFromZero) {
  BarePlayer b;
  b.info([](vp::StreamInfo& i) { i.duration = 600; });
  b.s().paused.store(true);
  b.s().clock.set_pts(40);
  ASSERT_TRUE(vp::vp_hibernate(b.p, false));
  // A seek wakes the player although it is paused, and its target replaces the saved position of
  // 40.
  vp::vp_seek(b.p, 300);
  EXPECT_FALSE(b.s().hibernated.load());
  EXPECT_DOUBLE_EQ(b.s().resume_position.load(), 300);
  EXPECT_TRUE(commands(b.s()).empty()) << "the reopen starts at the target";

  // Both flags stand for a film played to its end. Hibernating again succeeds only because the
  // seek left the session paused.
  b.s().demux_ended.store(true);
  b.p.end_reached = true;
  ASSERT_TRUE(vp::vp_hibernate(b.p, false));
  // The last position was 300, but after the end a resume starts from the beginning.
  vp::set_pause(b.p, false);
  EXPECT_DOUBLE_EQ(b.s().resume_position.load(), 0);
}

}  // namespace
}  // namespace vplayer_test
