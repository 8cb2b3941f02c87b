// Our session against libtorrent peers that speak uTP only: a download from a uTP seeder dialled
// by us, and a uTP leecher that dials our uTP listener and takes the whole torrent from us.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "live_torrent_interop/harness.hpp"

namespace utp_engine_test {
namespace {

using namespace live_test;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

LibtorrentPeer::Options utp_only(fs::path save_path) {
  LibtorrentPeer::Options o;
  o.save_path = std::move(save_path);
  o.transport = LibtorrentPeer::Transport::utp;
  return o;
}

// A session that listens and dials over uTP only: a libtorrent peer with TCP off still accepts TCP
// connections and closes them at once, so a TCP attempt would win the race and lose the peer.
struct UtpEngine {
  TempDir out;
  std::unique_ptr<rt::Runtime> runtime;
  SessionHandle session;

  UtpEngine() {
    install_test_log();
    runtime = rt::Runtime::create({}).value();
    SessionOptions o;
    o.disable_local_service_discovery = true;
    o.tracker_announces_off = true;
    ListenerOptions l;
    l.listen_addr = loopback(0);
    l.mode = ListenMode::UtpOnly;
    l.incoming_check_limit = 8;
    o.listen = l;
    PeerConnectionOptions p;
    p.connect_timeout = 5s;
    p.rw_timeout = 10s;
    ConnectionOptions c;
    c.peer_options = p;
    c.enable_tcp = false;
    o.connect = c;
    session = runtime->block_on(session_new(out.path, std::move(o))).value();
  }
  ~UtpEngine() {
    session->token.cancel();
    session.reset();
    runtime->shutdown();
  }

  LiveHandle add(const fs::path& torrent, std::vector<SocketAddr> peers, bool seeding) {
    AddTorrentOptions o;
    o.initial_peers = std::move(peers);
    o.output_folder = out.path.string();
    o.allow_overwrite = seeding;
    auto r = runtime->block_on(session_add_torrent(session, torrent_bytes_input(read_file(torrent)), o));
    auto t = std::get<Added>(r.value()).handle;
    if (!runtime->block_on(managed_torrent_wait_until_initialized(t))) return nullptr;
    return runtime->block_on(live_of(t));
  }
  static rt::Task<LiveHandle> live_of(std::shared_ptr<ManagedTorrent> t) {
    for (int i = 0; i < 500; ++i) {
      if (auto l = live_state_of(*t)) co_return l;
      co_await rt::sleep(10ms);
    }
    co_return nullptr;
  }
  std::map<std::string, PeerStats> peers(const LiveHandle& live) const {
    std::map<std::string, PeerStats> out;
    live->peers.peer_stats_snapshot(false, out);
    return out;
  }
};

TEST(UtpSwarm, DownloadsFromAUtpOnlySeeder) {
  TempDir dir;
  const std::string name = "episode.bin";
  const std::string data = random_bytes(4 * MiB + 333, 0x5eed);
  write_file(dir.path / "seed" / name, data);
  auto o = utp_only(dir.path / "seed");
  o.create = name;
  o.torrent_out = dir.path / "t.torrent";
  o.piece_size = 64 * KiB;
  LibtorrentPeer seeder(o);

  UtpEngine engine;
  ASSERT_TRUE(engine.session->utp_listen_addr);
  ASSERT_FALSE(engine.session->tcp_listen_addr);
  auto live = engine.add(*o.torrent_out, {loopback(seeder.port())}, false);
  ASSERT_TRUE(live);
  ASSERT_TRUE(engine.runtime->block_on(Engine::wait_complete_task(live, 60s)));
  EXPECT_EQ(diff_at(read_file(engine.out.path / name), data), "");

  const auto peers = engine.peers(live);
  ASSERT_EQ(peers.size(), 1u);
  const auto& p = peers.begin()->second;
  EXPECT_EQ(p.connection_kind, ConnectionKind::Utp);
  EXPECT_GE(p.fetched_bytes, data.size());
  EXPECT_EQ(engine.session->connector->stats().utp.v4.successes.load(), 1u);
  EXPECT_EQ(engine.session->connector->stats().tcp.v4.attempts.load(), 0u);
}

TEST(UtpSwarm, AUtpOnlyLeecherDialsUsAndTakesTheWholeTorrent) {
  TempDir dir;
  const std::string name = "episode.bin";
  const std::string data = random_bytes(3 * MiB + 4099, 0x1eec);
  // libtorrent makes the torrent from its own copy, then leaves; our session seeds that data.
  write_file(dir.path / "maker" / name, data);
  {
    LibtorrentPeer::Options m;
    m.save_path = dir.path / "maker";
    m.create = name;
    m.torrent_out = dir.path / "t.torrent";
    m.piece_size = 32 * KiB;
    LibtorrentPeer maker(m);
  }
  UtpEngine engine;
  write_file(engine.out.path / name, data);
  auto live = engine.add(dir.path / "t.torrent", {}, true);
  ASSERT_TRUE(live);
  ASSERT_EQ(live->stats().checked_bytes, data.size());

  fs::create_directories(dir.path / "leech");
  auto o = utp_only(dir.path / "leech");
  o.torrent = dir.path / "t.torrent";
  o.connect = {fmt::format("127.0.0.1:{}", engine.session->utp_listen_addr->port())};
  LibtorrentPeer leecher(o);
  auto status = nlohmann::json::parse(leecher.command("wait_seeding 40"));
  EXPECT_TRUE(status.at("is_seeding").get<bool>()) << status.dump();
  EXPECT_EQ(diff_at(read_file(dir.path / "leech" / name), data), "");

  const auto peers = engine.peers(live);
  ASSERT_EQ(peers.size(), 1u);
  const auto& p = peers.begin()->second;
  EXPECT_EQ(p.connection_kind, ConnectionKind::Utp);
  EXPECT_EQ(p.incoming_connections, 1u);
  EXPECT_GE(p.uploaded_bytes, data.size());
}

}  // namespace
}  // namespace utp_engine_test
