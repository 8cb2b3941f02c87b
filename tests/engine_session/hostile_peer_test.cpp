// A whole session against peers of the test's own that misuse the wire protocol: each writes
// exactly the bytes that show one fault, over a real TCP connection on loopback.
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>

#include "engine_session/engine_test_support.hpp"
#include "engine_session/raw_peer.hpp"
#include "libpeerweave/add_torrent.hpp"
#include "support/wait.hpp"

namespace engine_test {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

const SocketAddr kLoopback0{asio::ip::make_address("127.0.0.1"), 0};

// A UDP socket on loopback that plays a DHT node and counts the find_node queries it gets.
class QueryCounter {
 public:
  // `ip`: the address of the peer whose PORT messages name this node.
  explicit QueryCounter(const char* ip = "127.0.0.1") : socket_(io_, udp::endpoint(asio::ip::make_address(ip), 0)) {}
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  // Waits up to `limit` for one query when `wait`, then takes every query that has arrived.
  std::size_t take_find_nodes(bool wait, std::chrono::seconds limit = 20s) {
    std::size_t n = 0;
    if (wait) {
      timeval tv{};
      tv.tv_sec = limit.count();
      ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      n += read_one(0);
      if (n == 0) return 0;
    }
    while (std::size_t got = read_one(MSG_DONTWAIT)) n += got;
    return n;
  }

 private:
  // 1 for a find_node query, 0 when nothing came.
  std::size_t read_one(int flags) {
    char buf[1500];
    const auto r = ::recv(socket_.native_handle(), buf, sizeof buf, flags);
    if (r <= 0) return 0;
    EXPECT_NE(std::string_view(buf, static_cast<std::size_t>(r)).find("find_node"), std::string_view::npos);
    return 1;
  }
  asio::io_context io_;
  udp::socket socket_;
};

// A session listening on loopback with a DHT, seeding one torrent of four 64 KiB pieces.
struct Seeding {
  TempDir dir;
  std::unique_ptr<rt::Runtime> rt = make_runtime();
  QueryCounter router;  // the DHT's bootstrap router; never answers
  BuiltTorrent built;
  SessionHandle session;
  std::shared_ptr<ManagedTorrent> torrent;

  Seeding() {
    const std::vector<TestFile> files{{{"video.bin"}, random_bytes(4 * 65536, 77)}};
    built = build_torrent("video.bin", files, 65536, true);
    write_files(dir.path / "out", files);
    SessionOptions o = quiet_options(dir.path / "bitv");
    o.ipv4_only = true;
    o.tracker_announces_off = true;
    ListenerOptions l;
    l.listen_addr = kLoopback0;
    l.mode = ListenMode::TcpOnly;
    o.listen = l;
    o.dht.emplace();
    o.dht->bootstrap_routers = std::vector<std::string>{fmt::format("127.0.0.1:{}", router.port())};
    session = start_session(*rt, dir.path / "out", std::move(o));
    if (!session) return;
    AddTorrentOptions add;
    add.output_folder = (dir.path / "out").string();
    add.allow_overwrite = true;
    auto r = rt->block_on(session_add_torrent(session, torrent_bytes_input(built.bytes), add));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().one_line());
    if (!r.ok()) return;
    torrent = std::get<Added>(*r).handle;
    EXPECT_TRUE(test_support::wait_until(
        [&] {
          const auto st = managed_torrent_stats(*torrent);
          return st.finished && st.state == TorrentStatsState::Live;
        },
        30s, "the seeded torrent to be checked and live"));
  }
  ~Seeding() {
    if (session) session->config.token.cancel();
    torrent.reset();
    session.reset();
    rt->shutdown();
  }
  SocketAddr listen_addr() const { return *session->config.tcp_listen_addr; }
};

// A peer repeating PORT messages, with one port or many, gives the DHT one node hint: the flood
// neither queues work without end nor takes the query budget from the DHT's own searches.
TEST(HostilePeer, APortFloodGivesTheDhtOneHint) {
  Seeding s;
  ASSERT_TRUE(s.torrent);
  QueryCounter hinted, later("127.0.0.2");
  {
    RawPeer flood(s.listen_addr());
    ASSERT_TRUE(flood.ok() && flood.handshake(s.built.parsed.info_hash));
    std::string burst = port_message(hinted.port());
    for (int i = 0; i < 2000; ++i) burst += port_message(i % 2 == 0 ? hinted.port() : static_cast<std::uint16_t>(20000 + i));
    // The block it asks for last comes back only once every PORT before it was handled.
    burst += request_message(0, 0, 16384);
    ASSERT_TRUE(flood.send(burst));
    ASSERT_TRUE(flood.read_until(7)) << "the block asked for after the flood did not come";
  }
  // A second connection's hint goes out after the first one's were all handled.
  RawPeer second(s.listen_addr(), std::chrono::seconds(20), boost::asio::ip::make_address("127.0.0.2"));
  ASSERT_TRUE(second.ok() && second.handshake(s.built.parsed.info_hash));
  ASSERT_TRUE(second.send(port_message(later.port()) + request_message(1, 0, 16384)));
  ASSERT_TRUE(second.read_until(7));
  ASSERT_EQ(later.take_find_nodes(true), 1U) << "the second connection's hint did not reach the DHT";
  EXPECT_EQ(hinted.take_find_nodes(true), 1U);
}

}  // namespace
}  // namespace engine_test
