// A session whose only peer source is its DHT: a bare magnet with no trackers is resolved and
// downloaded from a libtorrent seeder that a libtorrent DHT network knows of. The network lives in a
// network namespace the test makes (the engine refuses loopback peers that a DHT lists), joined to
// this one by a veth pair with test addresses of its own.
#include <random>

#include "dht/libtorrent_dht.hpp"
#include "engine_session/engine_test_support.hpp"
#include "engine_session/lifecycle_support.hpp"
#include "libpeerweave/session_ops.hpp"
#include "support/log_capture.hpp"
#include "support/no_ipv6.hpp"
#include "support/test_network.hpp"

namespace engine_test {
namespace {

using test_support::TestNetwork;

TEST(DhtSession, BareMagnetDownloadsFromPeersTheDhtFinds) {
  test_support::install_test_log();
  TempDir dir;
  const fs::path seed_dir = dir.path / "seed";
  fs::create_directories(seed_dir);
  std::string content(300 * 1024, '\0');
  std::mt19937 rng(5);
  for (auto& c : content) c = static_cast<char>(rng());
  {
    std::ofstream f(seed_dir / "episode.mkv", std::ios::binary);
    f << content;
  }
  TestNetwork net;
  ASSERT_TRUE(net.ok()) << "could not make the test network namespace";
  dht_test::LibtorrentDht network(5, seed_dir / "episode.mkv", net.name(), net.prefix());

  auto rt = make_runtime();
  SessionOptions o = quiet_options(dir.path / "bitv");
  o.ipv4_only = true;
  o.dht.emplace();
  o.dht->bootstrap_routers = std::vector<std::string>{network.routers()[0], network.routers()[1]};
  SessionHandle session = start_session(*rt, dir.path / "out", std::move(o));
  ASSERT_TRUE(session);

  AddTorrentOptions add;
  add.output_folder = (dir.path / "out").string();
  auto r = rt->block_on(rt::timeout(120s, session_add_torrent(session, "magnet:?xt=urn:btih:" + network.info_hash(), add)));
  ASSERT_TRUE(r.ok()) << "the metadata did not arrive";
  ASSERT_TRUE(r->ok()) << r->error().one_line();
  ManagedTorrentHandle h = std::get<Added>(**r).handle;
  auto done = rt->block_on(rt::timeout(120s, wait_state(h, [](const ManagedTorrent::Locked& l) {
    return std::holds_alternative<StateLive>(l.state) || std::holds_alternative<StateError>(l.state);
  })));
  ASSERT_TRUE(done.ok());
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!managed_torrent_stats(*h).finished && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(managed_torrent_stats(*h).finished) << "download did not finish";
  EXPECT_EQ(read_file(dir.path / "out" / "episode.mkv"), content);
  session->config.token.cancel();
  session.reset();
  h.reset();
}

// Another network on the host, running or left by a killed run, owns its /24: a second one there
// would split the route, and the DHT's packets would go to the other network's nodes.
TEST(DhtSession, TestNetworksGetSubnetsOfTheirOwn) {
  TestNetwork a;
  TestNetwork b;
  ASSERT_TRUE(a.ok()) << a.failure();
  ASSERT_TRUE(b.ok()) << b.failure();
  EXPECT_NE(a.prefix(), b.prefix());
  EXPECT_NE(a.name(), b.name());
}

// A session with the DHT (kept in a file), the UDP tracker socket and listeners on [::]: the exit
// code says whether it started with all of them.
int start_everything() {
  TempDir dir;
  auto rt = make_runtime();
  SessionOptions o = quiet_options(dir.path / "bitv");
  o.dht.emplace();
  o.dht->bootstrap_routers = std::vector<std::string>{"127.0.0.1:9"};
  o.dht->persistence.emplace();
  o.dht->persistence->state_file = dir.path / "dht.json";
  o.listen.emplace();
  o.listen->listen_addr = SocketAddr(boost::asio::ip::address_v6::any(), 0);
  auto r = rt->block_on(session_new(dir.path / "out", std::move(o), default_session_services()));
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().one_line().c_str());
    return 1;
  }
  return (*r)->config.dht && (*r)->config.tracker_client ? 0 : 3;
}

// The death test's child never returns to its test: the folder goes with the function's end,
// before the exit, or it would stay behind in the temporary folder.
[[noreturn]] void start_everything_and_exit() { std::_Exit(start_everything()); }

// On a host without IPv6 the whole session starts, on IPv4: the DHT's bind used to fail there,
// and with it every start of the engine.
TEST(DhtSessionDeathTest, StartsOnAHostWithoutIpv6) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!test_support::forbid_ipv6_sockets()) std::_Exit(2);
        start_everything_and_exit();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace engine_test
