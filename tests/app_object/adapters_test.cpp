// The program's ports over the task bodies, on the virtual clock with the source search kept
// local: when the warm-ups run, and what a failed seek of mpv leaves in the log; what start-up
// reads and cleans.

#include <sys/wait.h>
#include <unistd.h>

#include "app/app_adapters.hpp"
#include "app/app_ports.hpp"
#include "app/playback_port.hpp"
#include "app_fakes.hpp"
#include "anilist/client.hpp"
#include "player/aniskip.hpp"
#include "player/mpv_controller.hpp"
#include "player/player_test_support.hpp"
#include "records/paths.hpp"
#include "rt/spawn.hpp"
#include "support/fixture_server.hpp"
#include "support/log_capture.hpp"
#include "torrent/engine/stream_registry.hpp"

namespace app_test {
namespace {

TEST(PlaybackPort, TheNextEpisodeIsSearchedThreeSecondsLaterAHoveredCardAtOnce) {
  anilist_test::Env env;
  auto searches = std::make_shared<std::vector<std::string>>();
  SourceFinderMaker finders = [searches](tasks::DiscoveryPrefs prefs) -> tasks::SourceFinder {
    return [searches, prefs](Anime anime, uint32_t episode, bool force) -> rt::Task<std::vector<TorrentSource>> {
      searches->push_back(fmt::format("{} ep {} force={} '{}'", anime.id, episode, force, prefs.preferred_language));
      co_return std::vector<TorrentSource>{};
    };
  };
  auto port = make_playback_port(player::mpv_controller_new("/nonexistent/velmora-port-ipc"), make_program_stream_server(),
                                 player::aniskip_client_new(), finders);
  SourceSearch next{.anime = show(4), .episode = 8, .language = "Japanese (Sub)"};
  env.runtime->spawn_detached(port->prefetch_sources(next));
  env.runtime->run_until_idle();
  env.advance(2900ms);
  EXPECT_TRUE(searches->empty()) << "the playback that just started has the network first";
  env.advance(100ms);
  EXPECT_EQ(*searches, std::vector<std::string>{"4 ep 8 force=false 'Japanese (Sub)'"});

  auto permits = std::make_shared<rt::Semaphore>(2);
  auto permit = permits->try_acquire_owned();
  ASSERT_TRUE(permit);
  env.runtime->spawn_detached(port->hover_prefetch(SourceSearch{.anime = show(5), .episode = 1}, std::move(*permit)));
  env.runtime->run_until_idle();
  EXPECT_EQ(searches->back(), "5 ep 1 force=false ''");
  EXPECT_TRUE(permits->try_acquire_owned(2)) << "the permit is back once the search ended";
}

TEST(PlayerPort, AFailedSeekOfMpvIsLogged) {
  anilist_test::Env env;
  test_support::LogCapture log(rt::log::Level::info);
  auto port = make_player_port(player::mpv_controller_new("/nonexistent/velmora-port-ipc"), make_program_stream_server());
  env.run(port->seek_absolute(30));
  env.run(port->seek_relative(10));
  EXPECT_EQ(log.count("mpv seek failed: "), 2u) << log.text();
  env.run(port->resume_seek(30));
  EXPECT_EQ(log.count("mpv seek failed: "), 2u) << "the status tick retries its own seeks quietly";
}

// The episode's look-up of skip times and the re-query with the file's length go through the one
// AniSkip client they are given: both requests ride one connection of its pool.
TEST(PlaybackPort, LookUpAndReQueryOfSkipTimesShareOneAniSkipClient) {
  test_support::FixtureServer server;
  server.route("/skip/21/3", test_support::Reply::json(R"({"found":false})"));
  anilist_test::Env env;
  const player::AniSkipClient aniskip = player::aniskip_client_new(server.url("/skip"));
  auto playback = make_playback_port(player::mpv_controller_new("/nonexistent/velmora-port-ipc"), make_program_stream_server(),
                                     aniskip);
  auto tasks = make_app_tasks(anilist::anilist_client_new(server.url("/graphql"), std::chrono::seconds(0)),
                              rt::http::Client::unavailable(rt::Error("no covers here")), aniskip);
  auto [tx, rx] = rt::mpsc::unbounded_channel<UiMessage>();
  UiSender ui{tx, [] {}};
  env.run(playback->fetch_skip_times(21, 7, 3, ui));
  env.run(tasks->aniskip_requery(21, 7, 3, 1420.0, ui));
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.connections_accepted(), 1u) << "the two requests came from two clients";
  size_t loaded = 0;
  while (auto m = rx.try_recv()) loaded += std::holds_alternative<msg::SkipSegments>(*m) ? 1 : 0;
  EXPECT_EQ(loaded, 2u);
}

// A failed player command shows its error with the next frame and asks for no frame of its own.
TEST(PlayerPort, CommandErrorsWaitForTheNextFrame) {
  anilist_test::Env env;
  auto port = make_player_port(player::mpv_controller_new("/nonexistent/velmora-port-ipc"), make_program_stream_server());
  auto [tx, rx] = rt::mpsc::unbounded_channel<UiMessage>();
  int repaints = 0;
  UiSender ui{tx, [&] { ++repaints; }};
  env.run(port->select_audio_track(2, ui));
  env.run(port->select_sub_track(std::nullopt, ui));
  env.run(port->toggle_pause(ui));
  env.run(port->set_pause(true, ui));
  std::vector<std::string> texts;
  while (auto m = rx.try_recv()) texts.push_back(std::get<msg::Error>(*m).text.substr(0, std::get<msg::Error>(*m).text.find(':')));
  EXPECT_EQ(texts, (std::vector<std::string>{"Failed to switch audio track", "Failed to switch subtitle track",
                                             "mpv play/pause failed", "mpv set_pause failed"}));
  EXPECT_EQ(repaints, 0);
}

// On the built-in player the port's seek is the player's own relative seek (with its on-screen
// time), the toggle resumes a player with nothing open, and the language settings reach only a
// player that runs.
TEST(PlayerPort, CommandsOnTheBuiltInPlayer) {
  struct Case {
    const char* name;
    bool session;
    bool paused;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"no session", false, false, {"vp_seek_relative(10)", "set_pause(false)"}},
      {"playing", true, false, {"vp_seek_relative(10)", "set_pause(true)", "vp_set_audio_langs(jpn)", "vp_set_sub_langs(eng)", "vp_set_anime4k_mode_osd(off)", "request_repaint()"}},
      {"paused", true, true, {"vp_seek_relative(10)", "set_pause(false)", "vp_set_audio_langs(jpn)", "vp_set_sub_langs(eng)", "vp_set_anime4k_mode_osd(off)", "request_repaint()"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    anilist_test::Env env;
    auto data = std::make_shared<player_test::FakeView::Data>();
    data->session = c.session;
    data->paused = c.paused;
    data->position = 100;
    data->duration = 1400;
    auto front = player::mpv_controller_new("/nonexistent/velmora-port-ipc");
    front->set_builtin_player(player_test::fake_view(data));
    auto port = make_player_port(front, make_program_stream_server());
    env.run(port->seek_relative(10));
    env.run(port->toggle_pause(UiSender{}));
    env.run(port->apply_track_prefs("jpn", "eng", ""));
    EXPECT_EQ(data->calls, c.calls);
  }
}

// Start-up deletes what the writes of a killed run left beside the settings and the lists.
TEST(StartData, TemporariesOfAKilledRunAreDeletedAtStart) {
  const auto config_dir = config_path()->parent_path();
  const auto data = *data_dir();
  std::filesystem::create_directories(config_dir);
  std::filesystem::create_directories(data);
  // The process id of a child that has ended: no process has it now.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string pid = std::to_string(child);
  const std::filesystem::path left[] = {config_dir / ("config.json." + pid + ".0.tmp"),
                                        data / ("watchlist.json." + pid + ".5.tmp")};
  for (const auto& f : left) test_support::write_file(f, "partial");
  (void)load_start_data();
  for (const auto& f : left) EXPECT_FALSE(std::filesystem::exists(f)) << f;
}

}  // namespace
}  // namespace app_test
