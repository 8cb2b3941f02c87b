// The application object itself on the road, in the local world with real mpv: it starts an
// episode from the Home feed (its sources found and the best one launched), the release's only
// seeder dies mid-play, the stall supervision leaves the starved source and the batch that also
// holds the episode takes over near the same position.
//
// The test thread is the GUI thread: it runs the frames and, as the frame loop's poll would, asks
// the player and the stream service how the playback is doing every half second.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "anilist/client.hpp"
#include "app/app.hpp"
#include "app/app_adapters.hpp"
#include "app/tasks/stream_port.hpp"
#include "e2e/world.hpp"
#include "libpeerweave/managed_torrent.hpp"
#include "net/http_clients.hpp"
#include "platform/local_pipe.hpp"
#include "player/json_reply.hpp"
#include "player/mpv_launch.hpp"
#include "player/player_ops.hpp"
#include "player/status_monitor.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "rt/text.hpp"
#include "support/tls_front.hpp"
#include "support/wait.hpp"

namespace {

using namespace velmora_anime;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct NoWindow : ShellPort {
  void request_repaint() override {}
  void request_repaint_after(std::chrono::milliseconds) override {}
  void close_window() override {}
  void close_window_after(std::chrono::milliseconds) override {}
  void set_keep_awake(bool) override {}
  bool app_is_foreground() override { return true; }
  std::function<void()> repainter() override { return {}; }
  rt::Status open_folder(const fs::path&) override { return {}; }
  void set_fullscreen(bool) override {}
  void start_media_keys(player::MediaKeySink, std::shared_ptr<player::MediaKeysState>) override {}
  bool clicks_act() override { return true; }
  std::optional<Anime> take_hovered_anime() override { return std::nullopt; }
};

struct NoTextures : TextureStore {
  Id upload(const CoverImage&) override { return 1; }
  void release(Id) override {}
};

msg::PlayerStatus to_message(player::PlayerStatus s) {
  msg::PlayerStatus m;
  m.position = s.position;
  m.duration = s.duration;
  m.skipped = s.skipped;
  m.tracks = std::move(s.tracks);
  if (s.stats) {
    m.stats = StreamStats{s.stats->status_text, s.stats->torrent_name, s.stats->error, s.stats->download_mbps,
                          s.stats->progress_percent, s.stats->peers, s.stats->seeds};
  }
  m.generation = s.generation;
  m.connected = s.connected;
  m.loaded = s.loaded;
  m.eof = s.eof;
  m.paused = s.paused;
  return m;
}

rt::Task<void> poll_once(player::PollInputs in, UiSender ui, std::shared_ptr<std::atomic<bool>> busy) {
  ui.send(to_message(co_await player::poll_player_status(std::move(in))));
  busy->store(false);
}

rt::Task<std::optional<double>> mpv_position(player::MpvFront front) {
  player::MpvArgs args{std::string("get_property"), std::string("time-pos")};
  auto r = co_await player::mpv_command(std::move(front), std::move(args));
  if (!r) co_return std::nullopt;
  const auto* data = player::find_member(*r, "data");
  co_return data ? player::json_number(*data) : std::nullopt;
}

TEST(AppRoad, TheNextSourceTakesOverWhenTheSeederDies) {
  // 30 s episodes of about 50 kB/s; the single release trickles at 24 kB/s, so it is still
  // downloading when its seeder goes.
  e2e::World world(30, 24 * 1024);
  if (!world.ok()) GTEST_SKIP() << "no world here: " << world.why();
  const fs::path home = world.enter_home();
  test_support::route_https_to(world.web());

  const fs::path wrapper = world.headless_mpv();

  rt::RuntimeOptions ro;
  ro.worker_threads = 4;
  auto rt = std::move(rt::Runtime::create(ro)).value();
  auto front = player::mpv_controller_new(platform::mpv_ipc_socket_path(::getpid()).string());
  auto streams = torrent::engine::make_stream_server(default_client(), {},
                                                     tasks::contained_engine_side(world.network().host_address()));
  AppConfig config;
  config.player_backend = "mpv";
  config.player_path = wrapper.string();
  config.download_dir = (home / "streams").string();
  config.auto_next_episode = false;
  config.prebuffer_next_episode = false;
  // The world's files carry no subtitles; wanting some would move the playback off the seeder
  // before it dies.
  config.default_subtitle_language = "off";
  AppDeps deps;
  deps.runtime = rt.get();
  deps.shell = std::make_shared<NoWindow>();
  deps.player = make_player_port(front, streams);
  deps.streams = make_stream_port(streams);
  deps.playback = make_playback_port(front, streams);
  deps.tasks = make_app_tasks(anilist::anilist_client_new(std::string(anilist::kAniListEndpoint), anilist::kReplyCacheTtl),
                              default_client());
  deps.storage = make_file_storage();
  deps.presence = make_presence_port(false);
  deps.textures = std::make_shared<NoTextures>();
  App app(std::move(deps), std::move(config), AppStartData{});

  auto busy = std::make_shared<std::atomic<bool>>(false);
  auto polled_at = std::chrono::steady_clock::now();
  // One frame, and the player's status every half second while something plays.
  auto frame = [&] {
    app.update(FrameInput{});
    const auto t = std::chrono::steady_clock::now();
    if (!app.player.stream_url || t - polled_at < 500ms || busy->exchange(true)) return;
    polled_at = t;
    player::PollInputs in;
    in.front = front;
    in.streams = make_playing_stream_source(streams);
    in.generation = app.playback_generation;
    in.stream_url = app.player.stream_url;
    in.resume_pending = app.pending_seek.has_value();
    in.want_duration = true;
    rt::spawn_detached(rt->executor(), poll_once(std::move(in), app.ui_sender(), busy));
  };
  auto drive = [&](auto pred, std::chrono::milliseconds limit, std::string_view what) {
    return test_support::wait_until(
        [&] {
          frame();
          return pred();
        },
        limit, what, 20ms);
  };

  ASSERT_TRUE(drive([&] { return !app.trending.empty(); }, 30s, "the Home feeds"));
  const Anime show = app.trending.front();
  ASSERT_EQ(show.id, e2e::kShowId);
  app.start_episode(show, 1);
  ASSERT_TRUE(drive([&] { return app.playback_active; }, 120s, "the App's own playback start"));
  ASSERT_EQ(app.player.source_index, 0u);
  ASSERT_EQ(app.player.sources.size(), 2u);
  EXPECT_EQ(rt::text::ascii_lower(app.player.sources[0].info_hash.value_or("")), world.single_hash());
  ASSERT_TRUE(drive([&] { return app.player.position > 2.0; }, 120s, "mpv playing past 2 s"));

  world.kill_single_seeder();
  const double at_kill = app.player.position;
  ASSERT_TRUE(drive([&] { return app.player.source_index == 1u; }, 90s, "the failover to the batch"));
  EXPECT_TRUE(app.status_text && app.status_text->starts_with("Source #1 stalled")) << app.status_text.value_or("");
  const double resume_at = app.pending_resume.value_or(0.0);
  EXPECT_GE(resume_at, at_kill) << "the new source starts where the old one stopped";
  ASSERT_TRUE(drive([&] { return app.playback_active && app.player.stream_url; }, 120s, "the batch's stream playing"));
  std::optional<double> pos;
  ASSERT_TRUE(drive(
      [&] {
        pos = rt->block_on(mpv_position(front));
        return pos && *pos >= resume_at - 1.0;
      },
      60s, "mpv near the position of the failover"));
  EXPECT_LE(*pos, resume_at + 15.0);
  app.on_exit();
}

}  // namespace
