// The player tasks with real mpv (headless, through a wrapper that can hold a launch back) over
// the stream service's direct streams of ffmpeg-made episodes: a start overtaken during its launch
// gives up and releases its stream while the newer one plays in the same mpv; a closed mpv stops
// the streams and is reported once; the exit ends even an mpv that no longer reacts.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/local_pipe.hpp"
#include "player/json_reply.hpp"
#include "player/mpv_launch.hpp"
#include "player/player_ops.hpp"
#include "rt/spawn.hpp"
#include "stream/stream_harness.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"
#include "tasks/inbox.hpp"
#include "tasks/play_tasks.hpp"
#include "tasks/stream_tasks.hpp"

namespace {

using namespace velmora_anime;
using namespace velmora_anime::tasks;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Made once per binary: a private HOME and runtime folder, two episodes served with byte ranges,
// and the mpv wrapper. While the file "hold" exists, a launch (not an option query) waits.
struct World {
  test_support::TempDir dir{"vlm-tk"};
  fs::path wrapper = dir / "mpv-wrapper.sh";
  fs::path hold = dir / "hold";
  fs::path launched = dir / "launched";
  std::unique_ptr<stream_test::RangeHttpServer> media;
  bool ready = false;

  World() {
    if (!fs::exists("/usr/bin/mpv") || !fs::exists("/usr/bin/ffmpeg")) return;
    for (const char* sub : {"home", "config", "cache", "run", "media"}) fs::create_directories(dir / sub);
    fs::permissions(dir / "run", fs::perms::owner_all);
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    stream_test::make_test_video(dir / "media" / "ep1.mkv", 30, 300);
    stream_test::make_test_video(dir / "media" / "ep2.mkv", 30, 300);
    media = std::make_unique<stream_test::RangeHttpServer>(dir / "media");
    std::ofstream(wrapper) << "#!/bin/sh\n"
                           << "case \"$*\" in *--input-ipc-server*)\n"
                           << "  touch '" << launched.string() << "'\n"
                           << "  while [ -e '" << hold.string() << "' ]; do sleep 0.02; done ;;\n"
                           << "esac\n"
                           << "exec /usr/bin/mpv --vo=null --ao=null \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    ready = !::testing::Test::HasFailure();
  }
};

World& world() {
  static World w;
  return w;
}

using test_tasks::Inbox;

TorrentSource direct_source(const std::string& url) {
  TorrentSource s;
  s.title = "Star Trail - 01";
  s.magnet = url;
  return s;
}

rt::Task<long> mpv_pid(MpvFront front) {
  auto guard = co_await front->lock_process();
  auto& p = front->process(guard);
  co_return p ? p->pid : -1;
}

rt::Task<std::optional<std::string>> mpv_path(MpvFront front) {
  player::MpvArgs args{std::string("get_property"), std::string("path")};
  auto r = co_await player::mpv_command(std::move(front), std::move(args));
  if (!r) co_return std::nullopt;
  const auto* data = player::find_member(*r, "data");
  if (!data || data->kind != json::Value::Kind::string) co_return std::nullopt;
  co_return data->string;
}

rt::Task<std::vector<std::string>> registered(torrent::engine::StreamServer streams) {
  auto lock = co_await streams.registry->lock.read();
  std::vector<std::string> keys;
  for (const auto& [key, entry] : streams.registry->value) keys.push_back(key);
  co_return keys;
}

class PlayerTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!world().ready) GTEST_SKIP() << "mpv or ffmpeg missing, or the episodes could not be made";
    front = player::mpv_controller_new(platform::mpv_ipc_socket_path(::getpid()).string());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove(world().hold, ec);
    if (front) h.runtime().block_on(player::mpv_quit(front));
  }

  PlaybackRequest request(uint64_t expected, uint64_t generation) {
    PlaybackRequest r;
    r.ticket = PlaybackTicket{counter, expected};
    r.generation = generation;
    r.source_index = 2;
    r.display_title = "Star Trail - Episode " + std::to_string(generation);
    r.media_title = r.display_title;
    r.launch.mpv_path = world().wrapper.string();
    r.launch.audio_langs = "jpn";
    r.launch.sub_langs = "eng";
    r.prefs.volume = 40;
    return r;
  }
  torrent::engine::LocalStream start(const std::string& file, uint32_t episode) {
    return h.start(direct_source(world().media->url("/" + file)), episode);
  }

  stream_test::StreamHarness h;
  MpvFront front;
  std::shared_ptr<std::atomic<uint64_t>> counter = std::make_shared<std::atomic<uint64_t>>(1);
  Inbox inbox;
};

TEST_F(PlayerTasks, StartOvertakenDuringItsLaunchGivesUpAndTheNewerOnePlays) {
  const auto ep1 = start("ep1.mkv", 1);
  const auto ep2 = start("ep2.mkv", 2);
  std::error_code ec;
  fs::remove(world().launched, ec);
  std::ofstream(world().hold) << "";

  auto first = rt::spawn(h.runtime().executor(),
                         play_in_mpv_task(front, h.handles(), ep1.key, ep1.url, request(1, 1), inbox.ui));
  ASSERT_TRUE(test_support::wait_until([] { return fs::exists(world().launched); }, 30s, "the launch of mpv"));
  counter->store(2);  // the user started episode 2 while mpv was starting
  fs::remove(world().hold);
  h.runtime().block_on(first.join());

  EXPECT_TRUE(inbox.drain().empty()) << "an overtaken start reports nothing";
  EXPECT_EQ(h.runtime().block_on(registered(h.handles())), std::vector<std::string>{ep2.key});
  EXPECT_EQ(h.runtime().block_on(mpv_path(front)), std::nullopt) << "the overtaken start loaded nothing";
  const uint64_t mpv_generation = front->generation();

  h.runtime().block_on(play_in_mpv_task(front, h.handles(), ep2.key, ep2.url, request(2, 2), inbox.ui));
  auto messages = inbox.drain();
  ASSERT_EQ(messages.size(), 1u);
  const auto* started = std::get_if<msg::PlaybackStarted>(&messages[0]);
  ASSERT_NE(started, nullptr) << "message index " << messages[0].index();
  EXPECT_EQ(started->stream_url, ep2.url);
  EXPECT_EQ(started->generation, 2u);
  EXPECT_EQ(started->source_index, 2u);
  EXPECT_TRUE(started->player_connected);
  // mpv answers the load before it has opened the file, so its path shows up a moment later.
  EXPECT_TRUE(test_support::wait_until([&] { return h.runtime().block_on(mpv_path(front)) == ep2.url; }, 10s,
                                       "mpv playing episode 2"));
  EXPECT_EQ(front->generation(), mpv_generation) << "the running mpv answered the probe and was reused";
}

TEST_F(PlayerTasks, ClosedMpvStopsTheStreamsAndIsReportedOnce) {
  const auto ep1 = start("ep1.mkv", 1);
  h.runtime().block_on(play_in_mpv_task(front, h.handles(), ep1.key, ep1.url, request(1, 1), inbox.ui));
  ASSERT_EQ(inbox.drain().size(), 1u);
  auto watcher = rt::spawn(h.runtime().executor(), watch_mpv_exit_task(front, counter, h.handles(), inbox.ui));

  const long pid = h.runtime().block_on(mpv_pid(front));
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);  // the user closed the window
  std::vector<UiMessage> messages;
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        for (auto& m : inbox.drain()) messages.push_back(std::move(m));
        return !messages.empty();
      },
      30s, "the exit report"));
  const auto* exited = std::get_if<msg::PlayerExited>(&messages[0]);
  ASSERT_NE(exited, nullptr);
  EXPECT_EQ(exited->epoch, 1u);
  EXPECT_TRUE(h.runtime().block_on(registered(h.handles())).empty());
  watcher.abort();
}

// mpv stopped by SIGSTOP answers nothing: the quit's limits end it all the same.
TEST_F(PlayerTasks, QuitEndsAHungMpv) {
  const auto ep1 = start("ep1.mkv", 1);
  h.runtime().block_on(play_in_mpv_task(front, h.handles(), ep1.key, ep1.url, request(1, 1), inbox.ui));
  ASSERT_EQ(inbox.drain().size(), 1u);
  const long pid = h.runtime().block_on(mpv_pid(front));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(test_support::stop_process(static_cast<pid_t>(pid)));

  auto quit = rt::spawn(h.runtime().executor(), player::mpv_quit(front));
  // The quit allows 2 s for a reply, 2 s for the end and 1 s after the kill.
  ASSERT_TRUE(test_support::wait_until([&] { return quit.is_finished(); }, 20s, "the end of the quit"));
  h.runtime().block_on(quit.join());
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "mpv outlived the quit";
  EXPECT_FALSE(h.runtime().block_on(player::mpv_is_connected(front)));
}

// The player gone (mpv never started, or the built-in player handed over to mpv): the streams of
// the current playback stop, and those of a newer one are left alone.
TEST_F(PlayerTasks, StopStreamsWithNoPlayerStopsOnlyTheCurrentPlaybacksStreams) {
  const auto ep1 = start("ep1.mkv", 1);
  h.runtime().block_on(stop_streams_task(front, h.handles(), PlaybackTicket{counter, counter->load() + 1}));
  EXPECT_EQ(h.runtime().block_on(registered(h.handles())), std::vector<std::string>{ep1.key});
  h.runtime().block_on(stop_streams_task(front, h.handles(), PlaybackTicket{counter, counter->load()}));
  EXPECT_TRUE(h.runtime().block_on(registered(h.handles())).empty());
}

}  // namespace
