// The next episode's preparation on the virtual clock, over the stream service with a preparation
// the test drives: its reports and the streams it leaves; and the batch cache-ahead on a real
// engine session holding a complete three-episode batch.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "engine_session/engine_test_support.hpp"
#include "libpeerweave/add_torrent.hpp"
#include "libpeerweave/managed_torrent.hpp"
#include "libpeerweave/session_ops.hpp"
#include "net/http_clients.hpp"
#include "rt/time.hpp"
#include "support/fixture_server.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "tasks/inbox.hpp"
#include "tasks/next_episode_task.hpp"
#include "tasks/stream_tasks.hpp"
#include "torrent/engine/stream_cache.hpp"
#include "torrent/engine/stream_start.hpp"

namespace {

using namespace velmora_anime;
using namespace velmora_anime::tasks;
using namespace std::chrono_literals;
using namespace velmora_anime::torrent::engine;
namespace lpw = libpeerweave;
using test_tasks::Inbox;

// The preparations start_stream began, kept so their ready signal lives on; each fills its
// entry's slots from `fill` and reports ready after `ready_after` (never when none).
struct Preparations {
  std::mutex m;
  std::map<std::string, std::shared_ptr<PrepareInputs>> by_key;  // guarded by m
  std::optional<rt::Duration> ready_after = 2s;
  std::size_t torrent_id = 0;
  std::shared_ptr<lpw::ManagedTorrent> torrent;
  std::map<uint32_t, std::size_t> file_of_episode;
};

rt::Task<void> prepare(std::shared_ptr<Preparations> p, PrepareInputs inputs) {
  auto in = std::make_shared<PrepareInputs>(std::move(inputs));
  {
    std::lock_guard lock(p->m);
    p->by_key[in->key] = in;
  }
  if (p->torrent) {
    {
      auto lock = co_await in->torrent_id->mutex.lock();
      in->torrent_id->value = p->torrent_id;
    }
    {
      auto lock = co_await in->torrent->mutex.lock();
      in->torrent->value = p->torrent;
    }
    auto lock = co_await in->file_id->mutex.lock();
    in->file_id->value = p->file_of_episode.at(in->episode.value_or(0));
  }
  if (!p->ready_after) co_return;
  co_await rt::sleep(*p->ready_after);
  in->ready.send(true);
}

TorrentSource batch_source(std::string hash) {
  TorrentSource s;
  s.title = "[Group] Star Trail (01-03) [1080p]";
  s.info_hash = hash;
  s.magnet = "magnet:?xt=urn:btih:" + hash;
  s.seeders = 20;
  return s;
}

rt::Task<std::size_t> registered(StreamServer streams) {
  auto lock = co_await streams.registry->lock.read();
  co_return streams.registry->value.size();
}

struct Rig {
  std::unique_ptr<rt::Runtime> rt = engine_test::make_runtime(true);
  std::shared_ptr<Preparations> prep = std::make_shared<Preparations>();
  StreamServer streams = make_stream_server(default_client(), {}, [p = prep] {
    auto side = std::make_shared<StreamEngineSide>();
    side->prepare = [p](StreamServer, PrepareInputs in) { return prepare(p, std::move(in)); };
    return side;
  }());
  Inbox inbox;
  std::vector<TorrentSource> sources{batch_source("0123456789abcdef0123456789abcdef01234567")};
  std::vector<bool> alive{true};  // successive answers of the player check; the last repeats
  std::size_t alive_asked = 0;
  std::vector<uint32_t> skips_asked;

  NextEpisodeDeps deps() {
    NextEpisodeDeps d;
    d.find = [this](Anime, uint32_t, bool) -> rt::Task<std::vector<TorrentSource>> { co_return sources; };
    d.skip_times = [this](uint32_t mal, uint32_t episode) -> rt::Task<std::vector<player::SkipSegment>> {
      skips_asked.push_back(mal);
      player::SkipSegment s;
      s.start = 80;
      s.end = 80 + episode;
      co_return std::vector<player::SkipSegment>{s};
    };
    d.player_alive = [this]() -> rt::Task<bool> {
      const bool a = alive.at(std::min(alive_asked, alive.size() - 1));
      ++alive_asked;
      co_return a;
    };
    return d;
  }
  NextEpisodeRequest request(std::optional<uint32_t> mal_id = std::nullopt) {
    NextEpisodeRequest r;
    r.anime.id = 7;
    r.anime.id_mal = mal_id;
    r.anime.episodes = 3;
    r.episode = 2;
    r.generation = 11;
    return r;
  }
  std::vector<UiMessage> run(NextEpisodeRequest r) {
    rt->block_on(next_episode_prefetch_task(deps(), streams, std::move(r), inbox.ui));
    return inbox.drain();
  }
  std::size_t streams_registered() { return rt->block_on(registered(streams)); }
};

// No sources, no player, or a player gone right after the start: one NextStreamFailed, and no
// stream is left registered.
TEST(NextEpisodePrefetch, FailuresReportOnceAndLeaveNoStream) {
  struct Case {
    const char* name;
    bool sources;
    std::vector<bool> alive;
  };
  for (const Case& c : std::vector<Case>{{"no sources", false, {true}},
                                         {"no player", true, {false}},
                                         {"player gone after the start", true, {true, false}}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (!c.sources) rig.sources.clear();
    rig.alive = c.alive;
    auto all = rig.run(rig.request());
    ASSERT_EQ(all.size(), 1u);
    const auto& m = std::get<msg::NextStreamFailed>(all[0]);
    EXPECT_EQ(m.generation, 11u);
    EXPECT_EQ(m.episode, 2u);
    EXPECT_EQ(rig.streams_registered(), 0u);
    EXPECT_EQ(rig.prep->by_key.size(), c.sources && c.alive[0] ? 1u : 0u);
  }
}

// Registered, then ready: two reports, the second warmed; the skip intervals come along when the
// show has a MAL id, and no look-up is made without one.
TEST(NextEpisodePrefetch, ReportsTheRegisteredThenTheReadyStream) {
  for (std::optional<uint32_t> mal : {std::optional<uint32_t>{}, std::optional<uint32_t>{4242}}) {
    Rig rig;
    rig.sources.insert(rig.sources.begin(), batch_source("1111111111111111111111111111111111111111"));
    rig.sources[0].seeders = 0;
    auto all = rig.run(rig.request(mal));
    ASSERT_EQ(all.size(), 2u);
    const auto& first = std::get<msg::NextStreamReady>(all[0]);
    const auto& second = std::get<msg::NextStreamReady>(all[1]);
    EXPECT_FALSE(first.warmed);
    EXPECT_TRUE(second.warmed);
    EXPECT_EQ(first.generation, 11u);
    EXPECT_EQ(first.episode, 2u);
    EXPECT_EQ(first.sources.size(), 2u);
    EXPECT_EQ(first.stream_key, stream_key(first.sources.at(first.source_index), 2));
    EXPECT_EQ(second.stream_key, first.stream_key);
    EXPECT_EQ(first.skip_segments.size(), mal ? 1u : 0u);
    EXPECT_EQ(rig.skips_asked, mal ? std::vector<uint32_t>{4242} : std::vector<uint32_t>{});
    EXPECT_EQ(rig.streams_registered(), 1u);
  }
}

// A stream that never gets ready: the first report only, after the 45 s wait; the stream stays
// for the frame loop to release.
TEST(NextEpisodePrefetch, NeverReadyEndsAfterTheFirstReport) {
  Rig rig;
  rig.prep->ready_after.reset();
  const auto start = rig.rt->clock().now();
  auto all = rig.run(rig.request());
  EXPECT_GE(rig.rt->clock().now() - start, kNextEpisodeReadyLimit);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_FALSE(std::get<msg::NextStreamReady>(all[0]).warmed);
  EXPECT_EQ(rig.streams_registered(), 1u);
}

// A complete three-episode batch whose torrent plays episode 1 only, paused.
struct BatchCacheAhead : ::testing::Test {
  static constexpr uint32_t kPiece = 16384;
  static constexpr const char* kFolder = "[Group] Star Trail (01-03) [1080p]";
  test_support::TempDir dir;
  Rig rig;
  std::vector<engine_test::TestFile> files = {
      {{"[Group] Star Trail - 01 [1080p].mkv"}, test_support::random_bytes(2 * kPiece + 10, 1)},
      {{"[Group] Star Trail - 02 [1080p].mkv"}, test_support::random_bytes(2 * kPiece + 20, 2)},
      {{"[Group] Star Trail - 03 [1080p].mkv"}, test_support::random_bytes(2 * kPiece + 30, 3)},
  };
  engine_test::BuiltTorrent built = engine_test::build_torrent(kFolder, files, kPiece);
  lpw::SessionHandle session;

  void SetUp() override {
    engine_test::write_files(dir.path / "out" / kFolder, files);
    session = engine_test::start_session(*rig.rt, dir.path / "out", engine_test::quiet_options(dir.path / "bitv"));
    ASSERT_TRUE(session);
    rig.streams.session->set(session);
    lpw::AddTorrentOptions o;
    o.allow_overwrite = true;
    o.only_files = std::vector<std::size_t>{0};
    auto added = rig.rt->block_on(lpw::session_add_torrent(session, lpw::torrent_bytes_input(built.bytes), o));
    ASSERT_TRUE(added.ok()) << added.error().one_line();
    auto* a = std::get_if<lpw::Added>(&*added);
    ASSERT_NE(a, nullptr);
    rig.prep->torrent = a->handle;
    rig.prep->torrent_id = a->id;
    rig.prep->file_of_episode = {{1, 0}, {2, 1}, {3, 2}};
    auto init = rig.rt->block_on(rt::timeout(30s, lpw::managed_torrent_wait_until_initialized(a->handle)));
    ASSERT_TRUE(init && init->ok()) << "the torrent's check did not end";
    ASSERT_TRUE(rig.rt->block_on(lpw::session_pause(session, a->handle)).ok());
    rig.sources = {batch_source(hash())};
  }
  void TearDown() override {
    if (session) session->config.token.cancel();
  }
  std::string hash() const { return built.parsed.info_hash.to_hex(); }
  std::vector<std::size_t> selection() {
    auto only = lpw::managed_torrent_only_files(*rig.prep->torrent);
    return only ? *only : std::vector<std::size_t>{};
  }
};

// Episode 1 plays from the batch (its hash in capitals); preparing episode 2 resumes the torrent
// and adds episode 3's file to the selection next to the files the two streams play, though the
// prepared source names episode 2's file (as a best-release row does); once selected, a second
// run changes nothing.
TEST_F(BatchCacheAhead, TheEpisodeAfterTheNextJoinsTheSelection) {
  test_support::LogCapture log(rt::log::Level::info);
  rig.sources[0].file_idx = 1;
  ASSERT_TRUE(rig.rt->block_on(start_stream(rig.streams, rig.sources[0], 1, std::nullopt, false)).ok());
  auto r = rig.request();
  std::string upper = hash();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  r.current_info_hash = upper;
  auto all = rig.run(r);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(std::get<msg::NextStreamReady>(all[1]).warmed);
  EXPECT_EQ(selection(), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_FALSE(lpw::managed_torrent_is_paused(*rig.prep->torrent));
  EXPECT_EQ(log.count(fmt::format("Batch cache-ahead enabled: tid={} ep=3 file_id=2 ('[Group] Star Trail - 03 [1080p].mkv')",
                                  rig.prep->torrent_id)),
            1u)
      << log.text();

  EXPECT_FALSE(rig.rt->block_on(batch_cache_ahead(rig.streams, hash(), 3)));
  EXPECT_EQ(log.count("Batch cache-ahead enabled"), 1u);
}

// The last episode of a known count, or a next episode in another torrent: no cache-ahead, and
// the second report still comes.
TEST_F(BatchCacheAhead, NoneForTheLastEpisodeOrAnotherTorrent) {
  ASSERT_TRUE(rig.rt->block_on(start_stream(rig.streams, rig.sources[0], 1, std::nullopt, false)).ok());
  struct Case {
    const char* name;
    uint32_t episodes;
    std::string current;
  };
  for (const Case& c : std::vector<Case>{{"last episode", 2, hash()},
                                         {"another torrent", 3, "2222222222222222222222222222222222222222"}}) {
    SCOPED_TRACE(c.name);
    auto r = rig.request();
    r.anime.episodes = c.episodes;
    r.current_info_hash = c.current;
    auto all = rig.run(r);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(std::get<msg::NextStreamReady>(all[1]).warmed);
    EXPECT_EQ(selection(), std::vector<std::size_t>{0});
  }
}

// The Details page's warm-up releases the stream it pre-warmed before, unless the player plays
// that very stream: the same torrent's other episode is released all the same.
TEST(DetailsPrewarm, OnlyThePlayingStreamOutlivesTheNextWarmUp) {
  struct Case {
    const char* name;
    std::optional<uint32_t> playing_episode;  // of the warmed torrent; none: nothing plays
    bool kept;
  };
  for (const Case& c : std::vector<Case>{{"the player plays it", 3, true},
                                         {"another episode of its torrent plays", 2, false},
                                         {"nothing plays", std::nullopt, false}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto warmed = rig.rt->block_on(start_stream(rig.streams, rig.sources[0], 3, std::nullopt, true));
    ASSERT_TRUE(warmed.ok());
    auto slot = std::make_shared<PrewarmSlot>();
    slot->value = warmed->key;
    SourceFinder none = [](Anime, uint32_t, bool) -> rt::Task<std::vector<TorrentSource>> {
      co_return std::vector<TorrentSource>{};
    };
    PrewarmRequest r;
    r.anime.id = 7;
    r.episode = 4;
    r.prebuffer_next = true;
    r.generation = 1;
    if (c.playing_episode) {
      r.playing_source = rig.sources[0];
      r.playing_episode = *c.playing_episode;
    }
    auto latest = std::make_shared<std::atomic<uint64_t>>(1);
    rig.rt->block_on(details_prewarm_task(rig.streams, none, r, latest, slot));
    EXPECT_EQ(rig.streams_registered(), c.kept ? 1u : 0u);
  }
}

// The Details page's warm-up fetches the runner-up's .torrent into the cache while it prepares the
// chosen source, so that a switch to the runner-up needs no download.
TEST(DetailsPrewarm, TheRunnerUpsTorrentFileIsCachedAhead) {
  test_support::FixtureServer server;
  const std::vector<engine_test::TestFile> files = {{{"[Group] Star Trail - 02 [720p].mkv"}, std::string(40000, 'x')}};
  const auto built = engine_test::build_torrent("Star Trail", files, 16384, true);
  const std::string hash = built.parsed.info_hash.to_hex();
  server.route("/runner-up.torrent", test_support::Reply::text(built.bytes, "application/x-bittorrent"));
  TorrentSource runner_up;
  runner_up.title = "[Group] Star Trail - 02 [720p]";
  runner_up.info_hash = hash;
  runner_up.magnet = "magnet:?xt=urn:btih:" + hash;
  runner_up.torrent_url = server.url("/runner-up.torrent");
  runner_up.seeders = 1;

  Rig rig;
  auto runtime = engine_test::make_runtime();  // real time: the download is a real one
  SourceFinder find = [&](Anime, uint32_t, bool) -> rt::Task<std::vector<TorrentSource>> {
    co_return std::vector<TorrentSource>{rig.sources[0], runner_up};
  };
  PrewarmRequest r;
  r.anime.id = 7;
  r.episode = 2;
  r.prebuffer_next = true;
  r.generation = 1;
  auto latest = std::make_shared<std::atomic<uint64_t>>(1);
  auto slot = std::make_shared<PrewarmSlot>();
  runtime->block_on(details_prewarm_task(rig.streams, find, r, latest, slot));
  EXPECT_TRUE(test_support::wait_until([&] { return cached_torrent_load(hash).has_value(); }, 20s,
                                       "the runner-up's .torrent in the cache"));
  EXPECT_EQ(server.requests().size(), 1u);
  std::error_code ec;
  std::filesystem::remove(meta_dir() / (hash + ".torrent"), ec);
}

}  // namespace
