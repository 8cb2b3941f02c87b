// Task bodies against stand-ins: the early-release probe over a scripted discovery, and keeping an
// episode offline from a fixture server (an earlier copy survives every failure).

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>

#include "app/app_adapters.hpp"
#include "app/stream_port.hpp"
#include "player/mpv_controller.hpp"
#include "player/player_test_support.hpp"
#include "net/http_clients.hpp"
#include "rt/runtime.hpp"
#include "support/files.hpp"
#include "support/fixture_server.hpp"
#include "tasks/discovery_tasks.hpp"
#include "tasks/inbox.hpp"
#include "tasks/offline_task.hpp"
#include "tasks/play_tasks.hpp"

namespace {

using namespace velmora_anime;
using namespace velmora_anime::tasks;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::unique_ptr<rt::Runtime> tasks_runtime() {
  rt::RuntimeOptions o;
  o.flavor = rt::RuntimeOptions::Flavor::current_thread;
  return std::move(rt::Runtime::create(o)).value();
}

using test_tasks::Inbox;

// Whole seconds, the same grain as the text utc_text writes, so a date made from this value can be
// compared for equality after the probe has parsed it.
int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The text carries no zone, so its reader has to take it as UTC; 0 gives "1970-01-01 00:00:00".
// That is 19 characters and a terminator, which fits the 32-byte buffer. gmtime hands out a shared
// static struct, used here at once.
std::string utc_text(int64_t when) {
  std::time_t t = static_cast<std::time_t>(when);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", std::gmtime(&t));
  return buf;
}

// The episode number appears only in the title, padded to two digits (5 becomes "05"), so a test
// can make a search return a release of the wrong episode. Without `published`, pub_date keeps its
// default.
TorrentSource release(uint32_t episode, std::optional<int64_t> published) {
  TorrentSource s;
  s.title = fmt::format("[Group] Star Trail - {:02} [1080p].mkv", episode);
  s.magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
  s.seeders = 40;
  if (published) s.pub_date = utc_text(*published);
  return s;
}

// Handing a stream to the built-in player: it switches its upscaler mode before it opens media
// only to a mode it does not have, so a start in the same mode shows no mode notice.
TEST(PlayInPlayer, TheBuiltInPlayerSwitchesOnlyToAnotherMode) {
  struct Case {
    const char* name;
    bool session;
    std::string mode;  // the settings' mode text
    bool switched;
  };
  // The last two rows ask for the same mode "3" and differ only in the open session: the switch is
  // expected when no media is open and must not happen when it is.
  for (const Case& c : std::vector<Case>{{"same mode", false, "Mode A+A (Ctrl+1)", false},
                                         {"another mode", false, "3", true},
                                         {"media open", true, "3", false}}) {
    SCOPED_TRACE(c.name);
    // Shared with the fake view, so the test can still read the recorded calls after the view has
    // been handed to the player.
    auto data = std::make_shared<player_test::FakeView::Data>();
    data->session = c.session;
    auto front = player::mpv_controller_new("/nonexistent/velmora-play-test");
    front->set_builtin_player(player_test::fake_view(data));
    PlaybackRequest request;
    // The ticket pairs a shared counter holding 1 with the number 1. Nothing here raises the
    // counter, so the two agree for the whole run.
    request.ticket = {std::make_shared<std::atomic<uint64_t>>(1), 1};
    request.launch.anime4k_mode = c.mode;
    auto rt = tasks_runtime();
    Inbox inbox;
    rt->block_on(play_in_mpv_task(front, make_program_stream_server(), "key", "http://127.0.0.1:9/stream", request,
                                  inbox.ui));
    EXPECT_TRUE(std::holds_alternative<msg::PlaybackStarted>(inbox.drain().at(0)));
    const bool switched = std::find(data->calls.begin(), data->calls.end(), "vp_set_anime4k_mode_osd(3)") != data->calls.end();
    EXPECT_EQ(switched, c.switched);
    // Counts switches to whatever mode, which the exact search above would miss: a call with 2
    // leaves `switched` false, yet makes this count 1 and fails the row. It also catches a switch
    // made twice.
    EXPECT_EQ(std::count_if(data->calls.begin(), data->calls.end(),
                            [](const std::string& call) { return call.starts_with("vp_set_anime4k_mode_osd"); }),
              c.switched ? 1 : 0);
  }
}

// Per episode, the sources discovery finds; every search is counted.
struct ScriptedDiscovery {
  std::map<uint32_t, std::vector<TorrentSource>> by_episode;
  // In the order of the calls, so a test can check where the probe stopped as well as what it
  // asked for.
  std::vector<uint32_t> searched;

  // Both callbacks stand in for the network. `find` captures `this`, so the ScriptedDiscovery must
  // outlive every task that holds the returned ProbeSearch.
  ProbeSearch search() {
    ProbeSearch s;
    s.find = [this](Anime, uint32_t episode, bool) -> rt::Task<std::vector<TorrentSource>> {
      searched.push_back(episode);
      // An episode without an entry yields an empty list, since operator[] creates one; the tables
      // therefore list only the episodes that have releases.
      co_return by_episode[episode];
    };
    // Maps an episode to its own number alone, so a release is matched by the number the probe
    // asked for.
    s.episode_numbers = [](uint32_t, uint32_t episode) -> rt::Task<std::vector<uint32_t>> {
      co_return std::vector<uint32_t>{episode};
    };
    return s;
  }
};

// Each row gets its own discovery, inbox and runtime, and checks three things: which episodes were
// searched and in what order, that exactly one message came out, and which episode and date it
// carries.
TEST(EarlyReleaseProbe, Table) {
  // Read once, so the release dates and the expected dates of the rows share one base and can be
  // compared exactly.
  const int64_t now = unix_now();
  Anime show;
  show.id = 7;
  show.title.english = "Star Trail";
  show.format = "TV";
  show.status = "RELEASING";

  struct Case {
    const char* name;
    uint32_t first;
    std::optional<uint32_t> total;
    std::map<uint32_t, std::vector<TorrentSource>> releases;
    std::vector<uint32_t> searched;
    std::optional<uint32_t> found_episode;
    std::optional<int64_t> found_at;  // none: the probe's own time
  };
  // The probe walks upward from `first` until an episode has no accepted release. In the first row
  // the search for 7 returns only a release of 8, so 6 is the latest, and the earlier of its two
  // dates, now - 5000, wins. With a total of 12 the walk ends at 12 without trying 13. The undated
  // release of 3 still counts, so 4 is searched too.
  const std::vector<Case> cases{
      {"5 and 6 out, 7 not: the earliest date of 6",
       5,
       std::nullopt,
       {{5, {release(5, now - 7200)}}, {6, {release(6, now - 3000), release(6, now - 5000)}}, {7, {release(8, now)}}},
       {5, 6, 7},
       6,
       now - 5000},
      {"nothing accepted for the first", 5, std::nullopt, {{5, {release(4, now)}}}, {5}, std::nullopt, std::nullopt},
      {"the last episode of a known count", 12, 12, {{12, {release(12, now - 60)}}}, {12}, 12, now - 60},
      {"an undated release", 3, std::nullopt, {{3, {release(3, std::nullopt)}}}, {3, 4}, 3, std::nullopt},
      {"episode 0 searches nothing", 0, std::nullopt, {}, {}, std::nullopt, std::nullopt},
      {"a release older than 45 days", 2, std::nullopt, {{2, {release(2, now - 46 * 86400)}}}, {2}, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDiscovery discovery;
    discovery.by_episode = c.releases;
    Inbox inbox;
    auto rt = tasks_runtime();
    // Taken on both sides of the run to bracket the time the probe uses for an undated release.
    // The bounds are inclusive because all three values may fall in the same second.
    const int64_t before = unix_now();
    rt->block_on(early_release_probe_task(discovery.search(), ProbeRequest{show, c.first, c.total}, nullptr, inbox.ui));
    const int64_t after = unix_now();
    EXPECT_EQ(discovery.searched, c.searched);
    auto messages = inbox.drain();
    ASSERT_EQ(messages.size(), 1u);
    const auto& m = std::get<msg::EarlyReleaseCheck>(messages[0]);
    EXPECT_EQ(m.first_episode, c.first);
    EXPECT_EQ(m.anime.id, 7u);
    // Once both sides are known to agree, the `continue` below also guarantees that
    // c.found_episode holds a value where it is dereferenced.
    ASSERT_EQ(m.found.has_value(), c.found_episode.has_value());
    if (!m.found) continue;
    EXPECT_EQ(m.found->first, *c.found_episode);
    if (c.found_at) {
      EXPECT_EQ(m.found->second, *c.found_at);
    } else {
      EXPECT_GE(m.found->second, before);
      EXPECT_LE(m.found->second, after);
    }
  }
}

// The program's probe gives back what it borrowed: the permits stay the caller's, bounded or not.
TEST(EarlyReleaseProbe, LeavesTheCallersPermitsAlone) {
  for (const bool bounded : {true, false}) {
    SCOPED_TRACE(bounded ? "bounded" : "unbounded");
    auto permits = std::make_shared<rt::Semaphore>(2);
    const auto callers = permits;
    EarlyProbe probe;
    probe.bounded = bounded;  // episode 0: nothing is searched
    Inbox inbox;
    auto rt = tasks_runtime();
    rt->block_on(early_release_probe(std::move(probe), permits, inbox.ui));
    // A probe that searches nothing still reports, so whoever waits for the answer gets one
    // message.
    EXPECT_EQ(inbox.drain().size(), 1u);
    // Two owners, `permits` and `callers`. A count of 3 would mean that the finished probe still
    // holds a copy of the semaphore.
    EXPECT_EQ(callers.use_count(), 2);
    EXPECT_EQ(permits->available_permits(), 2u);
  }
}

// The warming searches: after a playback starts, 3 s later; for a hovered card, at once, giving
// its hover permit back when done.
TEST(WarmSearches, DelayAndPermit) {
  rt::RuntimeOptions o;
  o.flavor = rt::RuntimeOptions::Flavor::current_thread;
  // Time moves by advance() here, so the 3 s delay is checked to the millisecond without really
  // waiting.
  o.clock = std::make_shared<rt::VirtualClock>();
  auto rt = std::move(rt::Runtime::create(o)).value();
  std::vector<rt::Duration> searched_at;
  const auto start = rt->clock().now();
  SourceFinder find = [&](Anime, uint32_t, bool) -> rt::Task<std::vector<TorrentSource>> {
    searched_at.push_back(rt->clock().now() - start);
    co_return std::vector<TorrentSource>{};
  };
  rt->spawn_detached(prefetch_sources_task(find, Anime{}, 2));
  // Stops 1 ms short of the delay; the next step of 1 ms lands exactly on 3 s, which pins the
  // delay from both sides.
  rt->advance(2999ms);
  EXPECT_TRUE(searched_at.empty());
  rt->advance(1ms);
  EXPECT_EQ(searched_at, std::vector<rt::Duration>{3s});

  auto permits = std::make_shared<rt::Semaphore>(2);
  auto permit = rt->block_on(permits->acquire());
  ASSERT_TRUE(permit);
  EXPECT_EQ(permits->available_permits(), 1u);
  // The permit moves into the task, which now owns it. The count was 1 while it was held and must
  // be back at 2 once the task has ended.
  rt->block_on(hover_prefetch_task(find, Anime{}, 1, std::move(*permit)));
  EXPECT_EQ(searched_at.size(), 2u);
  EXPECT_EQ(permits->available_permits(), 2u);
}

TEST(KeepOffline, FileNames) {
  struct Case {
    std::string title;
    uint32_t episode;
    std::string url;
    std::string name;
  };
  // Characters unfit for a file name become "_", and blanks and underscores at either end are
  // dropped: "[Group] _Show_ " ends as "Group_ _Show". A title with nothing left becomes "anime",
  // and 60 letters are cut to 56. The extension comes from the URL's path alone, so ".webm" and
  // ".mp4" behind the "?" are ignored and the name falls back to ".mkv".
  const std::vector<Case> cases{
      {"Star Trail", 3, "http://127.0.0.1:9/stream", "Star Trail_Ep03.mkv"},
      {"Star Trail: Part 2?", 12, "http://127.0.0.1:9/ep.MP4?x=1", "Star Trail_ Part 2_Ep12.mp4"},
      {"Star Trail: Part 2?", 120, "http://127.0.0.1:9/ep.mp4", "Star Trail_ Part 2_Ep120.mp4"},
      {"!!!", 1, "/media/ep.webm", "anime_Ep01.webm"},
      {"  Star Trail  ", 1, "/media/ep.webm", "Star Trail_Ep01.webm"},
      {"[Group] _Show_ ", 2, "/media/ep.mkv", "Group_ _Show_Ep02.mkv"},
      {"Skip the query.m3u8", 1, "http://127.0.0.1:9/file?list.webm#.mp4", "Skip the query_m3u8_Ep01.mkv"},
      {std::string(60, 'a'), 1, "x", std::string(56, 'a') + "_Ep01.mkv"},
  };
  for (const auto& c : cases) EXPECT_EQ(offline_file_name(c.title, c.episode, c.url), c.name) << c.title;
}

// Each failure leaves the earlier copy of the episode whole and no ".part" file behind; a complete
// download replaces it.
TEST(KeepOffline, EarlierCopySurvivesEveryFailure) {
  // 3 MiB and 17 bytes, so the size is no round multiple of a buffer and the body is well past the
  // 1 MiB at which "/half" stalls.
  const std::string episode_bytes(3 * 1024 * 1024 + 17, 'v');
  test_support::FixtureServer server;
  // Answers 400 unless the request carries the download-mode header, so the successful save below
  // also proves that the task sends it.
  server.route("/full", [&](const test_support::RecordedRequest& r) {
    auto reply = test_support::Reply::text(episode_bytes, "video/x-matroska");
    if (r.headers.get("X-Velmora-Download-Mode") != "full") reply = test_support::Reply::with_status(400);
    return reply;
  });
  server.route("/hls", test_support::Reply::text("#EXTM3U\n", "application/vnd.apple.mpegurl"));
  server.route("/gone", test_support::Reply::with_status(404, "no such stream"));
  auto half = test_support::Reply::text(episode_bytes, "video/x-matroska");
  half.stall_after_body_bytes = 1024 * 1024;
  server.route("/half", half);

  auto config = default_client_config();
  config.read_timeout = 1s;  // the stalled body ends the download
  auto http = rt::http::Client::create(config).value();

  test_support::TempDir dir;
  const fs::path offline = dir / "offline";
  fs::create_directories(offline);
  const fs::path final_path = offline / "Star Trail_Ep03.mkv";
  const fs::path part_path = offline / "Star Trail_Ep03.mkv.part";

  // Runs one save from start to end with its own inbox and runtime, and returns the result from
  // its message: an OfflineEpisode on success, the error text on failure.
  auto save = [&](std::string url) {
    Inbox inbox;
    OfflineSave s{offline, std::move(url), part_path, final_path, 7, "Star Trail", 3, std::nullopt};
    auto rt = tasks_runtime();
    rt->block_on(keep_offline_task(http, std::move(s), inbox.ui));
    auto messages = inbox.drain();
    EXPECT_EQ(messages.size(), 1u);
    return std::get<msg::OfflineSaved>(messages.at(0)).result;
  };

  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // first save starts.
  std::ofstream(final_path) << "the earlier copy";
  struct Failure {
    std::string path;
    std::string message_part;
  };
  for (const auto& f : std::vector<Failure>{{"/hls", "HLS playlist streams cannot be saved directly as a video file"},
                                            {"/gone", "404"},
                                            {"/half", ""}}) {
    SCOPED_TRACE(f.path);
    auto r = save(server.url(f.path));
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_NE(std::get<std::string>(r).find(f.message_part), std::string::npos) << std::get<std::string>(r);
    EXPECT_EQ(test_support::read_file(final_path), "the earlier copy");
    EXPECT_FALSE(fs::exists(part_path));
  }

  auto r = save(server.url("/full"));
  // The streamed std::get runs only when the assertion fails, which is when `r` holds the text; on
  // success it would throw.
  ASSERT_TRUE(std::holds_alternative<OfflineEpisode>(r)) << std::get<std::string>(r);
  // Refers into `r`, so it must not be read after `r` takes the result of the next save.
  const auto& e = std::get<OfflineEpisode>(r);
  EXPECT_EQ(e.size_bytes, episode_bytes.size());
  EXPECT_EQ(e.file_path, final_path.string());
  EXPECT_EQ(e.episode, 3u);
  EXPECT_EQ(e.anime_title, "Star Trail");
  EXPECT_EQ(test_support::read_file(final_path), episode_bytes);
  EXPECT_FALSE(fs::exists(part_path));

  // The file that plays already is the final file: nothing is copied, its size is reported.
  r = save(final_path.string());
  ASSERT_TRUE(std::holds_alternative<OfflineEpisode>(r));
  EXPECT_EQ(std::get<OfflineEpisode>(r).size_bytes, episode_bytes.size());
  EXPECT_FALSE(fs::exists(part_path));
}

}  // namespace
