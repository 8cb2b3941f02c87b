// The built-in player behind the view the player front drives: open, status, seek, pause,
// tracks and hibernation, on a 4 s file with two audio and two subtitle tracks; the App over the
// program's player port with the mini window.

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "app/app_adapters.hpp"
#include "app_object/app_fakes.hpp"
#include "platform/gui_shell.hpp"
#include "app/app_ports.hpp"
#include "app/vplayer_bridge.hpp"
#include "rt/mpsc.hpp"
#include "rt/runtime.hpp"
#include "torrent/engine/stream_registry.hpp"
#include "player/mpv_controller.hpp"
#include "player/status_monitor.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"
#include "vplayer/media.hpp"
#include "vplayer/tick.hpp"
#include "player_view/player_view.hpp"
#include "vplayer/virtual_audio.hpp"

namespace {

using namespace std::chrono_literals;
using namespace velmora_anime;
using vplayer_test::media;

struct Bridge {
  std::shared_ptr<vplayer_test::VirtualAudioLayer> layer = std::make_shared<vplayer_test::VirtualAudioLayer>(
      std::vector<vplayer_test::VirtualDeviceSpec>{{"Speakers", {2, 48000, vplayer_test::SampleFormat::f32}}}, "Speakers");
  std::atomic<int> repaints{0};
  player::PlayerViewHandle view;

  Bridge() {
    vplayer_test::load_system_ffmpeg();
    platform::set_audio_layer(layer);
    view = make_builtin_player_view([this] { ++repaints; });
  }
  ~Bridge() {
    view.reset();
    // The session's threads end on a helper thread; the next test (and the exit) starts after them.
    EXPECT_TRUE(test_support::wait_until([] { return player_threads() == 0; }, 20s, "the player's threads to end"));
    EXPECT_TRUE(test_support::wait_until([&] { return layer->open_streams() == 0; }, 20s, "the device streams to close"));
    platform::set_audio_layer(nullptr);
  }
  // Threads of this process whose name starts with "vp-".
  static int player_threads() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/task");
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      n += name.rfind("vp-", 0) == 0;
    }
    ::closedir(d);
    return n;
  }
  // Whether the thread of this process named `name` sleeps in a futex wait without a time limit
  // (its pending system call is futex with a null timeout): a condition variable's plain wait.
  static bool waits_untimed(const std::string& name) {
    DIR* d = ::opendir("/proc/self/task");
    bool found = false;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string task = std::string("/proc/self/task/") + e->d_name;
      std::ifstream comm(task + "/comm");
      std::string comm_name;
      std::getline(comm, comm_name);
      if (comm_name != name) continue;
      std::ifstream sys(task + "/syscall");
      std::string number, uaddr, op, value, timeout;
      sys >> number >> uaddr >> op >> value >> timeout;
      found = number == "202" && timeout == "0x0";  // futex on x86-64
    }
    ::closedir(d);
    return found;
  }
  template <class F>
  auto with(F f) {
    return view->with(f);
  }
  void wait(const std::function<bool()>& done, const std::string& what) {
    ASSERT_TRUE(test_support::wait_until(done, 15s, what));
  }
};

std::vector<std::string> describe(const std::vector<MpvTrack>& tracks) {
  std::vector<std::string> out;
  for (const auto& t : tracks)
    out.push_back(fmt::format("{} {} {} {}{}", t.kind, t.id, t.lang.value_or("-"), t.title.value_or("-"), t.selected ? " *" : ""));
  return out;
}

TEST(BuiltinBridge, OpensReportsAndObeysCommands) {
  Bridge b;
  EXPECT_FALSE(b.with([](player::BuiltinPlayerView& v) { return v.has_session(); }));

  auto opened = b.with([](player::BuiltinPlayerView& v) {
    v.set_title("Show");
    return v.vp_ui_open_media(media().two_tracks.string(), 0.0, false);
  });
  ASSERT_FALSE(opened) << *opened;
  EXPECT_GE(b.repaints.load(), 1);
  b.wait([&] { return b.with([](player::BuiltinPlayerView& v) { return v.session_opened(); }); }, "the open");
  EXPECT_NEAR(b.with([](player::BuiltinPlayerView& v) { return v.vp_duration(); }), 4.0, 0.1);

  // Japanese audio and the full English subtitles, chosen by the player's own preferences, are
  // what the menu marks; ids count within each kind from 1.
  const auto menu = b.with([](player::BuiltinPlayerView& v) { return v.vp_track_menu_items(); });
  const auto lines = describe(menu);
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(std::count_if(menu.begin(), menu.end(), [](const MpvTrack& t) { return t.kind == "audio" && t.selected; }), 1);
  auto selected_audio = std::find_if(menu.begin(), menu.end(), [](const MpvTrack& t) { return t.kind == "audio" && t.selected; });
  EXPECT_EQ(selected_audio->lang, "jpn") << ::testing::PrintToString(lines);
  const auto audio = b.with([](player::BuiltinPlayerView& v) { return v.vp_track_list(player::TrackKind::audio); });
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[0].language, "eng");
  EXPECT_EQ(audio[1].language, "jpn");

  // Seek and pause.
  b.with([](player::BuiltinPlayerView& v) { v.vp_seek(2.5); });
  b.wait([&] { return b.with([](player::BuiltinPlayerView& v) { return v.vp_position() >= 2.4; }); }, "the seek");
  b.with([](player::BuiltinPlayerView& v) { v.set_pause(true); });
  EXPECT_TRUE(b.with([](player::BuiltinPlayerView& v) { return v.session_paused(); }));
  const double held = b.with([](player::BuiltinPlayerView& v) { return v.vp_position(); });
  EXPECT_LT(held, 3.9);

  // Switching to English audio and turning subtitles off shows in the menu.
  b.with([&](player::BuiltinPlayerView& v) {
    v.vp_select_audio_track(audio[0].stream_index);
    v.vp_select_subtitle_track(-1);
  });
  b.wait([&] {
    const auto m = b.with([](player::BuiltinPlayerView& v) { return v.vp_track_menu_items(); });
    const bool eng = std::any_of(m.begin(), m.end(), [](const MpvTrack& t) { return t.kind == "audio" && t.selected && t.lang == "eng"; });
    const bool no_subs = std::none_of(m.begin(), m.end(), [](const MpvTrack& t) { return t.kind == "sub" && t.selected; });
    return eng && no_subs;
  }, "the track switches");

  // Hibernating the paused session keeps its place; waking brings it back.
  EXPECT_TRUE(b.with([](player::BuiltinPlayerView& v) { return v.vp_hibernate(false); }));
  EXPECT_TRUE(b.with([](player::BuiltinPlayerView& v) { return v.hibernated() && v.session_paused(); }));
  EXPECT_NEAR(b.with([](player::BuiltinPlayerView& v) { return v.vp_position(); }), held, 0.25);
  b.with([](player::BuiltinPlayerView& v) { v.wake_from_hibernate(); });
  EXPECT_FALSE(b.with([](player::BuiltinPlayerView& v) { return v.hibernated(); }));
  b.with([](player::BuiltinPlayerView& v) { v.set_pause(false); });
  b.wait([&] { return b.with([&](player::BuiltinPlayerView& v) { return v.vp_position() > held + 0.3; }); },
         "playback to go on after waking");
}

// The front's status poll reads the built-in player through the view.
TEST(BuiltinBridge, FrontPollReadsThePlayer) {
  Bridge b;
  auto front = player::mpv_controller_new("/nonexistent/velmora-test-ipc");
  front->set_builtin_player(b.view);
  auto none = b.with([](player::BuiltinPlayerView& v) { return v.vp_ui_open_media(media().two_tracks.string(), 1.0, true); });
  ASSERT_FALSE(none);
  b.wait([&] { return b.with([](player::BuiltinPlayerView& v) { return v.session_opened(); }); }, "the open");
  auto status = player::builtin_player_poll_status(*front, true, true);
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->position && status->duration && status->tracks && status->paused);
  EXPECT_NEAR(*status->position, 1.0, 0.2);
  EXPECT_NEAR(*status->duration, 4.0, 0.1);
  EXPECT_TRUE(*status->paused);
  EXPECT_EQ(status->tracks->size(), 4u);
  front->set_builtin_player(nullptr);
}

// Turning whole-episode buffering on while paused wakes the reader that sleeps at its read-ahead
// limit: it goes on to the end of the file.
TEST(BuiltinBridge, WholeEpisodeBufferingWakesThePausedReader) {
  // Longer than the first read-ahead (60 s) by far: a small picture and a low rate keep it quick.
  test_support::TempDir dir("velmora-whole");
  const auto clip = dir / "long.mkv";
  ASSERT_EQ(vplayer_test::run_program({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                       "testsrc2=size=48x32:rate=6:duration=150", "-f", "lavfi", "-i",
                                       "sine=frequency=440:sample_rate=8000:duration=150", "-c:v", "libx264",
                                       "-preset", "ultrafast", "-c:a", "aac", "-shortest", clip.string()}),
            0);
  Bridge b;
  auto none = b.with([&](player::BuiltinPlayerView& v) { return v.vp_ui_open_media(clip.string(), 0.0, true); });
  ASSERT_FALSE(none);
  auto ahead = [&] { return b.with([](player::BuiltinPlayerView& v) { return v.settled_buffer_ahead().value_or(0); }); };
  // The reader stops at its limit and sleeps there, well short of the end: once it waits with no
  // time limit, only a wake-up moves it.
  b.wait([&] { return ahead() >= 10 && Bridge::waits_untimed("vp-demux"); }, "the reader's sleep at its limit");
  b.with([](player::BuiltinPlayerView& v) { v.set_whole_episode_buffering(true); });
  b.wait([&] { return ahead() >= 140; }, "the rest of the episode");
}

// The dialogue the opening check asks about comes from the session's subtitles.
TEST(BuiltinBridge, DialogueCoverageComesFromTheSubtitles) {
  Bridge b;
  auto none = b.with([](player::BuiltinPlayerView& v) { return v.vp_ui_open_media(media().two_tracks.string(), 0.0, false); });
  ASSERT_FALSE(none);
  // "Hello" 0.5-2.0 s and "There" 2.5-3.5 s, once the demuxer has read them.
  b.wait([&] {
    auto c = b.with([](player::BuiltinPlayerView& v) { return v.sub_dialogue_coverage(0, 4); });
    return c && c->lines == 2;
  }, "both subtitle lines");
  auto c = b.with([](player::BuiltinPlayerView& v) { return v.sub_dialogue_coverage(0, 4); });
  EXPECT_NEAR(c->seconds, 2.5, 0.05);
  EXPECT_EQ(b.with([](player::BuiltinPlayerView& v) { return v.sub_dialogue_coverage(3.6, 4); })->lines, 0u);
  b.with([](player::BuiltinPlayerView& v) { v.set_delays(0.5, 0.25); });
  EXPECT_DOUBLE_EQ(b.with([](player::BuiltinPlayerView& v) { return v.sub_delay(); }), 0.5);
}

// The program's player port over the built-in player: a poll asks what it is told and repaints
// only for news; switching to mpv closes the built-in player's media.
TEST(BuiltinPort, PollsAskWhatTheyAreToldAndMpvTakingOverClosesTheMedia) {
  Bridge b;  // the audio device, and the wait for the player's threads at the end
  auto runtime = rt::Runtime::create();
  ASSERT_TRUE(runtime);
  auto port = make_player_port(player::mpv_controller_new("/nonexistent/velmora-port-ipc"), make_program_stream_server());
  ASSERT_TRUE(port->builtin_available());
  port->use_builtin(true);
  const std::string file = media().two_tracks.string();
  port->set_builtin_media_path(file);
  ASSERT_FALSE(port->open_builtin_media(file, "Show", "Episode 1", 0.0));
  b.wait([&] { return port->builtin_snapshot().opened; }, "the open");
  EXPECT_FALSE(port->builtin_snapshot().open_failed);

  auto [tx, rx] = rt::mpsc::unbounded_channel<UiMessage>();
  std::atomic<int> repaints{0};
  UiSender ui{tx, [&] { ++repaints; }};
  auto poll = [&](bool duration, bool tracks) {
    auto busy = std::make_shared<std::atomic<bool>>(true);
    StatusPollRequest r{.generation = 7, .stream_url = file, .want_duration = duration, .want_tracks = tracks};
    (*runtime)->block_on(port->poll_status(std::move(r), busy, ui));
    EXPECT_FALSE(busy->load());
    auto m = rx.try_recv();
    EXPECT_TRUE(m && std::holds_alternative<msg::PlayerStatus>(*m));
    return m ? std::get<msg::PlayerStatus>(std::move(*m)) : msg::PlayerStatus{};
  };
  msg::PlayerStatus length = poll(true, false);
  EXPECT_NEAR(length.duration.value_or(0), 4.0, 0.1);
  EXPECT_FALSE(length.tracks) << "the tracks were not asked for";
  EXPECT_EQ(repaints.load(), 0) << "a quiet report of the built-in player asks for no frame";
  msg::PlayerStatus tracks = poll(false, true);
  EXPECT_FALSE(tracks.duration);
  ASSERT_TRUE(tracks.tracks);
  EXPECT_EQ(tracks.tracks->size(), 4u);
  EXPECT_EQ(repaints.load(), 1);

  // Back to the built-in player later: what it played before was closed when mpv took over.
  port->use_builtin(false);
  port->use_builtin(true);
  EXPECT_FALSE(port->builtin_has_session());
}

// A stream that cannot be opened (nothing answers at its address) is told in the snapshot the App
// reads, and so is the next open's success.
TEST(BuiltinPort, TheSnapshotTellsASessionThatCouldNotOpen) {
  Bridge b;  // the audio device, and the wait for the player's threads at the end
  auto port = make_player_port(player::mpv_controller_new("/nonexistent/velmora-port-ipc"), make_program_stream_server());
  ASSERT_TRUE(port->builtin_available());
  port->use_builtin(true);
  ASSERT_FALSE(port->open_builtin_media("http://127.0.0.1:1/dead.mkv", "Show", "Episode 1", 0.0));
  b.wait([&] { return port->builtin_snapshot().open_failed; }, "the failed open");
  EXPECT_TRUE(port->builtin_snapshot().has_session);
  EXPECT_FALSE(port->builtin_snapshot().opened);

  ASSERT_FALSE(port->open_builtin_media(media().two_tracks.string(), "Show", "Episode 1", 0.0));
  b.wait([&] { return port->builtin_snapshot().opened; }, "the open");
  EXPECT_FALSE(port->builtin_snapshot().open_failed);
  port->use_builtin(false);
}

}  // namespace

namespace mini_test {

using namespace velmora_anime;

struct NullWaker : platform::GuiWaker {
  void request_repaint() override {}
  void request_repaint_after(std::chrono::milliseconds) override {}
  void close() override {}
};

// The App over the program's player port: leaving the Player page puts the playing episode in
// the mini window, and minimising the main window then pauses nothing.
TEST(BuiltinPort, TheMiniPlayerPlaysOnWhileTheMainWindowIsMinimised) {
  Bridge b;  // the audio device, and the wait for the player's threads at the end
  auto port = make_player_port(player::mpv_controller_new("/nonexistent/velmora-port-ipc"), make_program_stream_server());
  ASSERT_TRUE(port->builtin_available());
  AppConfig config;
  config.auto_pause_on_minimize = true;
  config.auto_mini_on_tab_switch = true;
  app_test::Rig rig(config, {}, [&](AppDeps& d) { d.player = port; });
  App& app = *rig.app;
  platform::GuiContext ctx{nullptr, nullptr, std::make_shared<NullWaker>()};
  port->attach_gui(ctx);
  auto frame = [&](bool minimized) { rig.frame(FrameInput{.minimized = minimized}); };

  app.open_local_video(media().two_tracks, "Show", std::nullopt, 1);
  ASSERT_TRUE(app.player.connected);
  b.wait([&] { return port->builtin_snapshot().opened; }, "the open");
  frame(false);
  app.navigate_to(Page::of(Page::Kind::Home));
  frame(false);
  frame(false);
  ASSERT_TRUE(port->builtin_debug_state().mini) << "the episode went to the mini window";

  frame(true);
  EXPECT_FALSE(port->builtin_paused()) << "the mini window plays on";
  EXPECT_TRUE(app.player.playing);
}

// Going on to an episode nobody seeds closes the one the built-in player plays.
TEST(BuiltinPort, AnEpisodeWithoutSourcesClosesTheOneThatPlayed) {
  Bridge b;
  auto port = make_player_port(player::mpv_controller_new("/nonexistent/velmora-port-ipc"), make_program_stream_server());
  ASSERT_TRUE(port->builtin_available());
  app_test::Rig rig({}, {}, [&](AppDeps& d) { d.player = port; });
  App& app = *rig.app;
  app.open_local_video(media().two_tracks, "Show", app_test::show(5), 2);
  b.wait([&] { return port->builtin_snapshot().opened; }, "the open");
  rig.frame();

  app.start_episode(app_test::show(5), 3);
  rig.send(msg::SourcesFound{{}, app.playback_generation, 3, true});
  rig.frame();
  EXPECT_FALSE(port->builtin_has_session());
  EXPECT_EQ(app.player.subtitle, "No sources found for Episode 3.");
}

// Auto-Next from the mini player, the main window minimised, onto an episode nobody seeds: the
// episode that played stops, the mini window goes with it, and the main window comes back to say
// that no sources were found.
TEST(BuiltinPort, AnEpisodeWithoutSourcesFromTheMiniPlayerBringsTheMainWindowBack) {
  Bridge b;
  auto port = make_player_port(player::mpv_controller_new("/nonexistent/velmora-port-ipc"), make_program_stream_server());
  ASSERT_TRUE(port->builtin_available());
  AppConfig config;
  config.auto_mini_on_tab_switch = true;
  app_test::Rig rig(config, {}, [&](AppDeps& d) { d.player = port; });
  App& app = *rig.app;
  platform::GuiContext ctx{nullptr, nullptr, std::make_shared<NullWaker>()};
  port->attach_gui(ctx);
  auto frame = [&](bool minimized) { rig.frame(FrameInput{.minimized = minimized}); };

  app.open_local_video(media().two_tracks, "Show", app_test::show(5), 2);
  b.wait([&] { return port->builtin_snapshot().opened; }, "the open");
  frame(false);
  app.navigate_to(Page::of(Page::Kind::Home));
  frame(false);
  frame(false);
  ASSERT_TRUE(port->builtin_debug_state().mini) << "the episode went to the mini window";
  frame(true);
  rig.log->clear();

  app.start_episode(app_test::show(5), 3);
  rig.send(msg::SourcesFound{{}, app.playback_generation, 3, true});
  frame(true);
  b.wait([&] { return !port->builtin_has_session(); }, "the stop");
  frame(true);
  frame(true);
  EXPECT_FALSE(port->builtin_debug_state().mini) << "the mini window closed with its playback";
  EXPECT_EQ(rig.log->count("restore window"), 1u);
  EXPECT_EQ(app.nav.current().kind, Page::Kind::Player);
  EXPECT_EQ(app.player.subtitle, "No sources found for Episode 3.");
}

}  // namespace mini_test

namespace parked_test {

using namespace velmora_anime;
using namespace std::chrono_literals;

// A session parked at the end of the file plays nothing, but it is not paused: the front's poll
// says "playing" (0) for it, and only a paused session is paused.
TEST(BuiltinBridge, ASessionParkedAtTheEndIsNotPaused) {
  Bridge b;
  auto page = vplayer::vp_view_new();
  b.view = make_builtin_player_view(page, {});
  auto front = player::mpv_controller_new("/nonexistent/velmora-test-ipc");
  front->set_builtin_player(b.view);
  // A clip without subtitles: the page's ticks would otherwise start the subtitle renderer.
  const std::string file = vplayer_test::media().vfr.string();
  front->set_builtin_media_path(file);
  ASSERT_FALSE(b.with([&](player::BuiltinPlayerView& v) { return v.vp_ui_open_media(file, 2.0, false); }));
  // The frames the page would draw: the player's clock runs on them and finds the end.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(page->mu);
      (void)vplayer::vp_tick(page->view.player, 320, 240);
      ended = page->view.player.end_reached;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(ended) << "the file did not play to its end";
  ASSERT_TRUE(b.with([](player::BuiltinPlayerView& v) { return v.vp_hibernate(false); }));
  EXPECT_TRUE(b.with([](player::BuiltinPlayerView& v) { return v.hibernated(); }));
  EXPECT_FALSE(b.with([](player::BuiltinPlayerView& v) { return v.session_paused(); }));
  auto status = player::builtin_player_poll_status(*front, false, false);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->paused, std::optional<bool>(false));
  front->set_builtin_player(nullptr);
}

}  // namespace parked_test
