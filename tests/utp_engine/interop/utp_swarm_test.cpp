// Our session against libtorrent peers: a download from a uTP-only seeder dialled by us, and
// leechers that take the whole torrent from our session, over uTP (dialling our listener, or
// dialled by us) and over TCP through the session's TCP listener with an encrypted handshake.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "live_torrent_interop/harness.hpp"

namespace utp_engine_test {
namespace {

using namespace live_test;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// A session listening on loopback. With TCP on, a libtorrent peer whose TCP is off still accepts
// TCP connections and closes them at once, so a TCP attempt would win the race and lose the peer:
// sessions facing uTP-only peers dial uTP only.
struct ListeningEngine {
  TempDir out;
  std::unique_ptr<rt::Runtime> runtime;
  SessionHandle session;

  explicit ListeningEngine(ListenMode mode) {
    install_test_log();
    runtime = rt::Runtime::create({}).value();
    SessionOptions o;
    o.disable_local_service_discovery = true;
    o.tracker_announces_off = true;
    ListenerOptions l;
    l.listen_addr = loopback(0);
    l.mode = mode;
    l.incoming_check_limit = 8;
    o.listen = l;
    ConnectionOptions c = test_connect_options();
    c.enable_tcp = mode != ListenMode::UtpOnly;
    o.connect = c;
    session = runtime->block_on(session_new(out.path, std::move(o))).value();
  }
  ~ListeningEngine() {
    session->config.token.cancel();
    session.reset();
    runtime->shutdown();
  }

  LiveHandle add(const fs::path& torrent, std::vector<SocketAddr> peers, bool seeding) {
    AddTorrentOptions o;
    o.initial_peers = std::move(peers);
    o.output_folder = out.path.string();
    o.allow_overwrite = seeding;
    auto r = runtime->block_on(session_add_torrent(session, torrent_bytes_input(read_file(torrent)), o));
    return wait_live(*runtime, std::get<Added>(r.value()).handle);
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
  LibtorrentPeer::Options o;
  o.save_path = dir.path / "seed";
  o.transport = LibtorrentPeer::Transport::utp;
  o.create = name;
  o.torrent_out = dir.path / "t.torrent";
  o.piece_size = 64 * KiB;
  LibtorrentPeer seeder(o);

  ListeningEngine engine(ListenMode::UtpOnly);
  ASSERT_TRUE(engine.session->config.utp_listen_addr);
  ASSERT_FALSE(engine.session->config.tcp_listen_addr);
  auto live = engine.add(*o.torrent_out, {loopback(seeder.port())}, false);
  ASSERT_TRUE(live);
  ASSERT_TRUE(engine.runtime->block_on(Engine::wait_complete_task(live, 60s)));
  EXPECT_EQ(diff_at(read_file(engine.out.path / name), data), "");

  const auto peers = engine.peers(live);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_GE(peers.begin()->second.fetched_bytes, data.size());
  const auto& stats = engine.session->config.connector->stats();
  EXPECT_GE(stats.utp.v4.successes.load(), 1u);
  EXPECT_EQ(stats.tcp.v4.attempts.load(), 0u);
}

// Who opens the connection between our seeding session and a libtorrent leecher, and over what.
struct ServeCase {
  const char* name;
  ListenMode mode;
  LibtorrentPeer::Transport transport;
  LibtorrentPeer::Encryption encryption;
  bool leecher_dials;  // else our session dials the leecher
  ConnectionKind kind;
};

class ServeLeecher : public ::testing::TestWithParam<ServeCase> {};

TEST_P(ServeLeecher, TakesTheWholeTorrentFromOurSession) {
  const auto& c = GetParam();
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
  ListeningEngine engine(c.mode);
  write_file(engine.out.path / name, data);

  fs::create_directories(dir.path / "leech");
  LibtorrentPeer::Options o;
  o.save_path = dir.path / "leech";
  o.torrent = dir.path / "t.torrent";
  o.transport = c.transport;
  o.encryption = c.encryption;
  if (c.leecher_dials) {
    const auto& addr = c.kind == ConnectionKind::Utp ? engine.session->config.utp_listen_addr : engine.session->config.tcp_listen_addr;
    ASSERT_TRUE(addr);
    o.connect = {fmt::format("127.0.0.1:{}", addr->port())};
  }
  LibtorrentPeer leecher(o);

  std::vector<SocketAddr> initial;
  if (!c.leecher_dials) initial.push_back(loopback(leecher.port()));
  auto live = engine.add(dir.path / "t.torrent", initial, true);
  ASSERT_TRUE(live);
  ASSERT_EQ(live->chunk_tracker_progress_snapshot()->needed_bytes, 0u);

  auto status = nlohmann::json::parse(leecher.command("wait_seeding 60"));
  EXPECT_TRUE(status.at("is_seeding").get<bool>()) << status.dump();
  EXPECT_EQ(status.at("hash_failures").get<int>(), 0) << "a piece we sent failed its hash";
  EXPECT_EQ(diff_at(read_file(dir.path / "leech" / name), data), "");

  const auto peers = engine.peers(live);
  ASSERT_EQ(peers.size(), 1u);
  const auto& p = peers.begin()->second;
  EXPECT_GE(p.uploaded_bytes, data.size());
  if (c.leecher_dials) {
    EXPECT_GE(p.incoming_connections, 1u);
  } else {
    EXPECT_GE(p.outgoing_connections, 1u);
    const auto& stats = engine.session->config.connector->stats();
    EXPECT_GE((c.kind == ConnectionKind::Utp ? stats.utp : stats.tcp).v4.successes.load(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Transports, ServeLeecher,
    ::testing::Values(
        ServeCase{"UtpLeecherDialsOurListener", ListenMode::UtpOnly, LibtorrentPeer::Transport::utp,
                  LibtorrentPeer::Encryption::enabled, true, ConnectionKind::Utp},
        ServeCase{"WeDialAUtpLeecher", ListenMode::UtpOnly, LibtorrentPeer::Transport::utp,
                  LibtorrentPeer::Encryption::enabled, false, ConnectionKind::Utp},
        // Both listeners bound; the leecher's TCP connection goes through the TCP one, encrypted.
        ServeCase{"EncryptedTcpLeecherDialsOurListener", ListenMode::TcpAndUtp, LibtorrentPeer::Transport::tcp,
                  LibtorrentPeer::Encryption::forced, true, ConnectionKind::Tcp}),
    [](const ::testing::TestParamInfo<ServeCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace utp_engine_test
