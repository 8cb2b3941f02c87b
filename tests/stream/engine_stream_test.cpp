// The stream service with the real engine: a batch torrent of two ffmpeg-made episodes seeded by
// libtorrent on loopback, streamed to mpv with a seek, the next episode served from the same live
// torrent, release and linger, reclaim on reopen, and the stop of every stream.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <rt/runtime.hpp>

#include "stream_harness.hpp"

#include "libpeerweave/managed_torrent.hpp"
#include "libpeerweave/session.hpp"
#include "libpeerweave/session_ops.hpp"
#include "net/http_clients.hpp"
#include "support/files.hpp"
#include "support/libtorrent_peer.hpp"
#include "support/log_capture.hpp"
#include "support/stream/processes.hpp"
#include "support/wait.hpp"
#include "torrent/engine/engine_session.hpp"
#include "torrent/engine/stream_cache.hpp"
#include "torrent/engine/stream_linger.hpp"
#include "torrent/engine/stream_prepare.hpp"
#include "torrent/engine/stream_start.hpp"
#include "torrent/engine/torrent_add.hpp"

namespace stream_test {
namespace {

namespace fs = std::filesystem;
namespace lpw = libpeerweave;
using namespace std::chrono_literals;
using namespace velmora_anime;
using namespace velmora_anime::torrent::engine;
using test_support::TempDir;

std::unique_ptr<rt::Runtime> make_runtime() {
  rt::RuntimeOptions o;
  o.worker_threads = 4;
  return std::move(rt::Runtime::create(o)).value();
}

// Two short episodes in one batch torrent, seeded by libtorrent.
struct SeededBatch {
  TempDir dir{"velmora-batch"};
  std::string hash;
  std::unique_ptr<test_support::LibtorrentPeer> seeder;

  SeededBatch() {
    const fs::path root = dir.path / "[Group] Show (01-02) [1080p]";
    fs::create_directories(root);
    for (int n = 1; n <= 2; ++n) make_test_video(root / fmt::format("[Group] Show - {:02} [1080p].mkv", n), 12, 3000);
    const fs::path torrent = dir.path / "batch.torrent";
    make_batch_torrent(root, 65536, torrent);
    test_support::LibtorrentPeer::Options o;
    o.save_path = dir.path;
    o.torrent = torrent;
    // About twice the episodes' bit rate: an episode takes seconds to arrive, so a torrent paused
    // right after its start still has the seeder as a live peer (a finished download drops it).
    o.upload_limit = 384 * 1024;
    seeder = std::make_unique<test_support::LibtorrentPeer>(o);
    hash = seeder->info_hash_hex();
    // The engine learns the seeder from the known-peers file, as from an earlier run.
    test_support::write_file(meta_dir() / (hash + ".peers"), fmt::format("127.0.0.1:{}\n", seeder->port()));
  }

  [[nodiscard]] TorrentSource source() const {
    TorrentSource s;
    s.title = "[Group] Show (01-02) [1080p]";
    s.magnet = "magnet:?xt=urn:btih:" + hash;
    s.info_hash = hash;
    return s;
  }
};

TEST(EngineStream, TheOptionsTheServiceStartsTheEngineWith) {
  auto o = build_engine_session_options({"udp://a.example:1/announce", "http://b.example/announce"}, "/c/.bitv");
  EXPECT_EQ(o.concurrent_init_limit, 8u);
  EXPECT_EQ(o.blocking_work_limit, 6u);
  EXPECT_EQ(o.default_live_peer_limit, 128u);
  ASSERT_TRUE(o.listen);
  EXPECT_EQ(o.listen->mode, lpw::ListenMode::TcpAndUtp);
  EXPECT_TRUE(o.listen->listen_addr.address().is_v6());
  EXPECT_EQ(o.listen->listen_addr.port(), 0);
  EXPECT_FALSE(o.listen->listen_ipv4_only);
  EXPECT_TRUE(o.listen->enable_upnp_port_forwarding);
  EXPECT_EQ(o.listen->incoming_check_limit, 256u);
  ASSERT_TRUE(o.connect && o.connect->peer_options);
  EXPECT_EQ(o.connect->peer_options->max_requests_per_peer, 2048u);
  EXPECT_EQ(o.connect->peer_options->connect_timeout, std::chrono::milliseconds(3500));
  EXPECT_EQ(o.connect->peer_options->rw_timeout, std::chrono::seconds(90));
  EXPECT_EQ(o.connect->peer_options->keepalive_interval, std::chrono::seconds(25));
  ASSERT_TRUE(o.dht && o.dht->persistence);
  EXPECT_EQ(o.bitv_folder, fs::path("/c/.bitv"));
  EXPECT_EQ(o.trackers.size(), 2u);
  EXPECT_EQ(default_session_options({}, 0).connect->peer_options->max_requests_per_peer, 1u);
}

TEST(EngineStream, StartFallsBackWithoutDhtStateThenToTcpOnly) {
  auto runtime = make_runtime();
  TempDir dir;
  // Each starter answers from a script of failures, recording what it was given.
  struct Script {
    std::vector<std::optional<std::string>> failures;  // a failure's text per attempt, none: start
    std::vector<lpw::SessionOptions> seen;
  };
  auto run = [&](std::vector<std::optional<std::string>> failures, bool with_dht_cause) {
    auto script = std::make_shared<Script>(Script{std::move(failures), {}});
    auto side = std::make_shared<StreamEngineSide>(*loopback_engine_side());
    auto real = side->start_session;
    side->start_session = [script, real, with_dht_cause](fs::path folder, lpw::SessionOptions o)
        -> rt::Task<lpw::EvResult<std::shared_ptr<lpw::Session>>> {
      const std::size_t n = script->seen.size();
      script->seen.push_back(o);
      if (n < script->failures.size() && script->failures[n]) {
        auto e = lpw::ErrorValue::msg(*script->failures[n]);
        if (with_dht_cause && n == 0) e = std::move(e).context("error initializing persistent DHT");
        co_return lpw::unexpected(std::move(e));
      }
      co_return co_await real(std::move(folder), std::move(o));
    };
    auto handles = make_stream_server(default_client(), {}, side);
    runtime->block_on([](StreamServer h, fs::path folder) -> rt::Task<void> {
      auto lock = co_await h.cache_folder->lock.write();
      h.cache_folder->value = folder;
    }(handles, dir.path));
    test_support::LogCapture log(rt::log::Level::info);
    auto started = runtime->block_on(init_torrent_session(handles));
    if (started.ok()) (*started)->config.token.cancel();
    return std::make_tuple(started.ok(), script->seen, log.text());
  };

  // The saved DHT state was the cause: the second start goes without it, and nothing is warned.
  auto [ok1, seen1, log1] = run({"dht.json unreadable", std::nullopt}, true);
  EXPECT_TRUE(ok1);
  ASSERT_EQ(seen1.size(), 2u);
  EXPECT_TRUE(seen1[0].dht->persistence);
  EXPECT_FALSE(seen1[1].dht->persistence);
  EXPECT_EQ(seen1[1].listen->mode, lpw::ListenMode::TcpAndUtp);
  EXPECT_EQ(log1.find("retrying with TcpOnly"), std::string::npos) << log1;

  // Another cause: TCP only without UPnP, the DHT state kept.
  auto [ok2, seen2, log2] = run({"error starting listeners"}, false);
  EXPECT_TRUE(ok2);
  ASSERT_EQ(seen2.size(), 2u);
  EXPECT_EQ(seen2[1].listen->mode, lpw::ListenMode::TcpOnly);
  EXPECT_FALSE(seen2[1].listen->enable_upnp_port_forwarding);
  EXPECT_TRUE(seen2[1].dht->persistence);
  EXPECT_NE(log2.find("Session init with TcpAndUtp/UPnP failed (error starting listeners), retrying with TcpOnly "
                      "and UPnP disabled"),
            std::string::npos)
      << log2;

  // Three failures: the last error comes back and the cell stays empty.
  auto [ok3, seen3, log3] = run({"a", "b", "c"}, true);
  EXPECT_FALSE(ok3);
  EXPECT_EQ(seen3.size(), 3u);
  EXPECT_FALSE(seen3[2].dht->persistence);
  EXPECT_EQ(seen3[2].listen->mode, lpw::ListenMode::TcpOnly);
}

TEST(EngineStream, ABatchPlaysSeeksSharesLingersAndIsReclaimed) {
  auto runtime = make_runtime();
  SeededBatch batch;
  TempDir player_dir;
  StreamLimits limits;
  limits.linger = 4s;
  auto handles = make_stream_server(default_client(), limits, loopback_engine_side());
  test_support::LogCapture log(rt::log::Level::info);

  auto start = [&](uint32_t episode) {
    auto r = runtime->block_on(start_stream(handles, batch.source(), episode, std::nullopt, false));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : LocalStream{};
  };
  auto session_ids = [&] {
    auto s = handles.session->get();
    return s ? lpw::session_torrent_ids(*s) : std::vector<lpw::TorrentId>{};
  };

  const LocalStream ep1 = start(1);
  {
    MpvPlayer mpv(ep1.url, player_dir.path, {"--cache=no"});
    ASSERT_TRUE(mpv.wait_number("playback-time", [](double t) { return t > 1.0; }, 90s))
        << "playback did not start\n" << log.text();
    // 8.4 s: the player reports the target as soon as it seeks, so it must play on past it.
    ASSERT_TRUE(mpv.command(R"(["seek", 70, "absolute-percent"])"));
    EXPECT_TRUE(mpv.wait_number("playback-time", [](double t) { return t >= 8.9; }, 60s)) << "the seek did not land";
  }
  EXPECT_EQ(log.count("Torrent add via list_only"), 1u) << log.text();
  EXPECT_EQ(log.count("BitTorrent ready: id="), 1u);
  EXPECT_EQ(log.count("Show - 01 [1080p].mkv'"), 1u) << log.text();

  // Episode 2 comes from the same live torrent; both files stay selected. The seeder trickles from
  // here, so episode 2 is still arriving when it is released on however slow a machine: a finished
  // download drops the seeder, and the known-peers file below needs it live.
  ASSERT_NE(batch.seeder->command("upload_limit 65536").find("\"ok\""), std::string::npos);
  const LocalStream ep2 = start(2);
  EXPECT_EQ(log.count("Reusing live batch torrent id="), 1u) << log.text();
  ASSERT_EQ(session_ids().size(), 1u);
  auto torrent = lpw::session_get_torrent(*handles.session->get(), lpw::TorrentIdOrHash(session_ids()[0]));
  EXPECT_EQ(lpw::managed_torrent_only_files(*torrent).value_or(std::vector<std::size_t>{}).size(), 2u);
  {
    const auto got = curl(ep2.url, {"-r", "0-99"});
    EXPECT_EQ(got.status, 206);
    EXPECT_EQ(got.body.size(), 100u);
  }

  // Releasing episode 1 keeps the torrent for episode 2; releasing that lets it linger.
  EXPECT_TRUE(runtime->block_on(release_stream(handles, ep1.key)));
  EXPECT_EQ(log.count("paused & lingering"), 0u);
  EXPECT_EQ(lpw::managed_torrent_only_files(*torrent).value_or(std::vector<std::size_t>{}).size(), 1u);
  // Before the pause the live peers are written first to the known-peers file, the old ones after.
  const fs::path peers_file = meta_dir() / (batch.hash + ".peers");
  test_support::write_file(peers_file, "10.1.2.3:4\n");
  // Episode 1's file may be whole before episode 2 is chosen, and a finished torrent lets its seeds
  // go: the seeder must be back before the release, or there is no live peer to write.
  ASSERT_TRUE(test_support::wait_until([&] { return !lpw::managed_torrent_peer_stats(*torrent, true).empty(); },
                                       60s, "the seeder to be connected again"))
      << log.text();
  EXPECT_TRUE(runtime->block_on(release_stream(handles, ep2.key)));
  EXPECT_EQ(log.count("paused & lingering 4s for instant reopen"), 1u) << log.text();
  const std::string expected_peers = fmt::format("127.0.0.1:{}\n10.1.2.3:4\n", batch.seeder->port());
  std::string peers_text;
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        peers_text = test_support::read_file(peers_file);
        return peers_text == expected_peers;
      },
      10s, "the known-peers file to be rewritten"))
      << peers_text;
  EXPECT_TRUE(lpw::managed_torrent_is_paused(*torrent));
  EXPECT_FALSE(runtime->block_on(release_stream(handles, ep2.key)));

  // Reopened within the linger time: the paused torrent is reclaimed and plays again.
  const LocalStream again = start(2);
  EXPECT_EQ(log.count("Reclaimed lingering torrent id="), 1u) << log.text();
  EXPECT_FALSE(lpw::managed_torrent_is_paused(*torrent));
  EXPECT_EQ(curl(again.url, {"-r", "100-199"}).body.size(), 100u);

  // Released again and not reopened: gone after the linger time, its files kept.
  EXPECT_TRUE(runtime->block_on(release_stream(handles, again.key)));
  EXPECT_TRUE(test_support::wait_until([&] { return session_ids().empty(); }, 30s, "the lingering torrent's deletion"));
  EXPECT_TRUE(fs::exists(default_stream_cache_dir() / "[Group] Show (01-02) [1080p]"));

  // Stopping everything without linger leaves an empty session.
  const LocalStream last = start(1);
  EXPECT_TRUE(test_support::wait_until([&] { return session_ids().size() == 1; }, 60s, "the new add"));
  runtime->block_on(stop_all_streams(handles, false));
  EXPECT_TRUE(session_ids().empty());
  EXPECT_TRUE(connection_refused(port_of(last.url), 10s));
  handles.session->get()->config.token.cancel();
}

TEST(EngineStream, AFileIndexThatNamesNoFileIsDroppedForTheEpisodesFile) {
  auto runtime = make_runtime();
  SeededBatch batch;
  // The magnet's own path, not a copy of the torrent file an earlier test cached.
  std::error_code ec;
  fs::remove(meta_dir() / (batch.hash + ".torrent"), ec);
  auto handles = make_stream_server(default_client(), StreamLimits{}, loopback_engine_side());
  test_support::LogCapture log(rt::log::Level::info);

  TorrentSource source = batch.source();
  source.file_idx = 7;  // the batch has two files
  auto started = runtime->block_on(start_stream(handles, source, 2, std::nullopt, false));
  ASSERT_TRUE(started.ok());
  // The metadata comes twice from the seeder (with the index, then listed), so allow for a slow run.
  CurlReply got;
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        got = curl(started->url, {"-r", "0-99"});
        return got.status == 206 || log.count("Magnet preparation failed") > 0;
      },
      90s, "the stream to serve"));
  EXPECT_EQ(got.status, 206) << log.text();
  EXPECT_EQ(got.body.size(), 100u);
  EXPECT_EQ(log.count("Show - 02 [1080p].mkv'"), 1u) << log.text();
  EXPECT_EQ(log.count("Adding magnet with file 7 failed, listing its files instead: "), 1u) << log.text();
  EXPECT_TRUE(log.contains("file id 7 is out of range")) << log.text();

  runtime->block_on(stop_all_streams(handles, false));
  if (auto session = handles.session->get()) session->config.token.cancel();
}

// Only a file index that names no file of the torrent sends a magnet with its file to the listing:
// any other refusal of the add is the call's error.
TEST(EngineStream, AnotherAddErrorOfAMagnetWithItsFileFailsTheCall) {
  auto runtime = make_runtime();
  auto handles = make_stream_server(default_client(), StreamLimits{}, loopback_engine_side());
  test_support::LogCapture log(rt::log::Level::info);
  TorrentSource source;
  source.title = "Show";
  source.magnet = "ftp://example.invalid/show.torrent";
  source.info_hash = "0123456789abcdef0123456789abcdef01234567";
  source.file_idx = 0;
  auto [stop_tx, stop_rx] = rt::watch::channel(false);
  auto added = runtime->block_on(
      add_torrent_for_stream(1, handles, source, std::make_shared<TorrentIdSlot>(), std::move(stop_rx)));
  ASSERT_FALSE(added.ok());
  EXPECT_TRUE(added.error().message.starts_with("unsupported URL ftp://example.invalid/show.torrent"))
      << added.error().message;
  EXPECT_FALSE(log.contains("listing its files instead")) << log.text();
  if (auto session = handles.session->get()) session->config.token.cancel();
}

}  // namespace
}  // namespace stream_test
