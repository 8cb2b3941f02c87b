// The session's parts on the local network, each inside network namespaces the test makes, so
// that no multicast leaves them: local service discovery between two announcers on a veth pair,
// and UPnP forwarding against a real gateway daemon (miniupnpd) across a veth pair.
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <future>
#include <sstream>
#include <thread>

#include "engine_session/engine_test_support.hpp"
#include "libpeerweave-core/lsd.hpp"
#include "libpeerweave/add_torrent.hpp"
#include "local_network.hpp"
#include "support/child_process.hpp"
#include "rt/spawn.hpp"
#include "support/wait.hpp"

namespace engine_test {
namespace {

int run(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string kIp = "/usr/sbin/ip";

// A network namespace of the test's own, removed with everything in it at the end.
class Namespace {
 public:
  explicit Namespace(const std::string& tag) : name_(fmt::format("v{}{}", tag, ::getpid())) {
    ok_ = run({kIp, "netns", "add", name_}) == 0 && in({kIp, "link", "set", "lo", "up"});
  }
  ~Namespace() { run({kIp, "netns", "del", name_}); }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  bool in(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {kIp, "netns", "exec", name_});
    return run(argv) == 0;
  }
  // Runs `body` on a thread of its own inside the namespace: every socket it (and the threads it
  // starts) opens belongs to the namespace.
  void run_inside(const std::function<void()>& body) const {
    std::thread t([&] {
      const int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      body();
    });
    t.join();
  }

 private:
  std::string name_;
  bool ok_ = false;
};

std::string subnet(int k) { return fmt::format("198.18.{}.", 100 + (::getpid() + k) % 100); }

// Two announcers on one namespace with a veth pair: each finds the other's port for the torrent
// both announce, and neither reports itself (its own announcement comes back to it first).
TEST(LocalNetwork, TwoAnnouncersFindEachOtherOnAVethPair) {
  Namespace ns("lsd");
  ASSERT_TRUE(ns.ok()) << "could not make a network namespace";
  const std::string net = subnet(0);
  ASSERT_TRUE(ns.in({kIp, "link", "add", "la", "type", "veth", "peer", "name", "lb"}) &&
              ns.in({kIp, "addr", "add", net + "1/24", "dev", "la"}) &&
              ns.in({kIp, "addr", "add", net + "2/24", "dev", "lb"}) && ns.in({kIp, "link", "set", "la", "up"}) &&
              ns.in({kIp, "link", "set", "lb", "up"}));
  ns.run_inside([&] {
    auto rt = make_runtime(false);
    rt::CancellationToken token;
    auto provider = local_discovery_provider();
    auto a = rt->block_on(provider->start(true, token));
    auto b = rt->block_on(provider->start(true, token));
    ASSERT_TRUE(a.ok() && b.ok()) << (a.ok() ? b.error().one_line() : a.error().one_line());
    const InfoHash ih = *InfoHash::from_hex("0123456789abcdef0123456789abcdef01234567");
    const InfoHash other = *InfoHash::from_hex("1123456789abcdef0123456789abcdef01234567");
    // An announcement reaches only those who already wait for the torrent; the others hear the
    // next one. Each side here announces once the other waits.
    auto sb = (*b)->announce(ih, 6002);
    auto sc = (*b)->announce(other, 6003);
    auto sa = (*a)->announce(ih, 6001);
    auto sb_again = (*b)->announce(ih, 6002);
    auto first = [&](PeerSource& s) -> std::optional<SocketAddr> {
      auto r = rt->block_on(rt::timeout(std::chrono::seconds(10), s.next()));
      if (!r) return std::nullopt;
      return *r;
    };
    const auto at_a = first(*sa);
    const auto at_b = first(*sb);
    ASSERT_TRUE(at_a) << "the first announcer heard nothing within 10 s";
    ASSERT_TRUE(at_b) << "the second announcer heard nothing within 10 s";
    EXPECT_EQ(at_a->port(), 6002);
    EXPECT_EQ(at_b->port(), 6001);
    EXPECT_TRUE(at_a->address().to_string().starts_with(net)) << at_a->address().to_string();
    token.cancel();
  });
}

// The UDP sockets the process holds now, by descriptor.
std::set<int> udp_sockets() {
  std::set<int> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM) out.insert(fd);
  }
  return out;
}

// A receive error that persists completes every receive at once; the announcer's loop pauses
// after each instead of spinning on them.
TEST(LocalNetwork, AReceiveErrorThatPersistsDoesNotSpin) {
  Namespace ns("le");  // its loopback only: no multicast group is joined
  ASSERT_TRUE(ns.ok()) << "could not make a network namespace";
  ns.run_inside([&] {
    auto rt = make_runtime(false);
    const auto before = udp_sockets();
    auto node = LsdNode::bind(rt->executor(), true, 0);
    ASSERT_TRUE(node.ok());
    // The receiving socket is the one bound to a port; announcements leave by an unbound one.
    std::vector<int> fresh;
    for (int fd : udp_sockets()) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      if (before.contains(fd) || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
      if (reinterpret_cast<const sockaddr_in&>(addr).sin_port != 0) fresh.push_back(fd);
    }
    ASSERT_EQ(fresh.size(), 1u);
    // The descriptor stops being a socket: every receive fails with "not a socket".
    const int null = ::open("/dev/null", O_RDONLY);
    ASSERT_EQ(::dup2(null, fresh[0]), fresh[0]);
    ::close(null);
    LogCapture log(rt::log::Level::debug);
    auto running = rt::spawn(rt->executor(), (*node)->run());
    EXPECT_TRUE(test_support::wait_until([&] { return log.count("error receiving") >= 3; }, 10s, "three receive errors"));
    EXPECT_LE(log.count("error receiving"), 5u);  // 100, 200, 400 ms apart, then longer
    running.abort();
    (*node)->close();
  });
}

// Two whole sessions, each in a namespace of its own, joined by a veth pair: the seeder adds the
// torrent first, so the leecher's announcement reaches it; the seeder dials the address it heard
// and the leecher completes from it. Everything that opens sockets runs on threads inside the
// namespaces.
TEST(LocalNetwork, TwoSessionsFindEachOtherAndTransferATorrent) {
  Namespace na("sa"), nb("sb");
  ASSERT_TRUE(na.ok() && nb.ok()) << "could not make the network namespaces";
  const std::string net = subnet(2);
  const std::string a = fmt::format("da{}", ::getpid()), b = fmt::format("db{}", ::getpid());
  ASSERT_TRUE(na.in({kIp, "link", "add", a, "type", "veth", "peer", "name", b}) &&
              na.in({kIp, "link", "set", b, "netns", nb.name()}) && na.in({kIp, "addr", "add", net + "1/24", "dev", a}) &&
              nb.in({kIp, "addr", "add", net + "2/24", "dev", b}) && na.in({kIp, "link", "set", a, "up"}) &&
              nb.in({kIp, "link", "set", b, "up"}));
  TempDir dir;
  const std::vector<TestFile> files{{{"a.bin"}, random_bytes(300'000, 31)}, {{"b.bin"}, random_bytes(170'001, 32)}};
  const auto built = build_torrent("lsd", files, 32768);
  write_files(dir.path / "seed", files);  // an output folder given is used as it is
  auto options = [&](const std::string& side) {
    auto o = quiet_options(dir.path / ("bitv-" + side));
    o.disable_local_service_discovery = false;
    o.tracker_announces_off = true;
    ListenerOptions l;
    l.listen_addr = {boost::asio::ip::make_address("0.0.0.0"), 0};
    l.mode = ListenMode::TcpOnly;
    o.listen = l;
    return o;
  };
  auto add = [&](rt::Runtime& rt, const SessionHandle& s, const std::string& out, bool seed) {
    AddTorrentOptions o;
    o.output_folder = (dir.path / out).string();
    o.allow_overwrite = seed;
    auto r = rt.block_on(session_add_torrent(s, torrent_bytes_input(built.bytes), o));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().one_line());
    return r.ok() ? std::get<Added>(*r).handle : nullptr;
  };
  // Live with every piece verified, within `bound`.
  auto complete = [](const std::shared_ptr<ManagedTorrent>& t, std::chrono::seconds bound, std::string_view what) {
    auto r = test_support::wait_until(
        [&] {
          const auto st = managed_torrent_stats(*t);
          return st.finished && st.state == TorrentStatsState::Live;
        },
        bound, what);
    const auto st = managed_torrent_stats(*t);
    EXPECT_TRUE(r) << "state " << torrent_state_name_fmt(st.state) << ", " << st.progress_bytes << " of "
                   << st.total_bytes << " bytes " << st.error.value_or("");
    return static_cast<bool>(r);
  };
  std::promise<void> seeding, leeched;
  std::atomic<bool> seeder_ok{false}, leecher_ok{false};
  std::thread seeder([&] {
    bool told = false;
    na.run_inside([&] {
      auto rt = make_runtime(false);
      auto s = start_session(*rt, dir.path / "out-a", options("a"));
      auto t = s ? add(*rt, s, "seed", true) : nullptr;
      seeder_ok = t && complete(t, 30s, "the seeder's torrent to be checked and live");
      seeding.set_value();
      told = true;
      leeched.get_future().wait();
      if (s) s->config.token.cancel();
    });
    if (!told) seeding.set_value();  // the namespace could not be entered
  });
  seeding.get_future().wait();
  nb.run_inside([&] {
    auto rt = make_runtime(false);
    auto s = start_session(*rt, dir.path / "out-b", options("b"));
    auto t = seeder_ok && s ? add(*rt, s, "leech", false) : nullptr;
    leecher_ok = t && complete(t, 60s, "the leecher to complete from the seeder it found");
    if (s) s->config.token.cancel();
  });
  leeched.set_value();
  seeder.join();
  ASSERT_TRUE(seeder_ok && leecher_ok);
  for (const auto& f : files) EXPECT_EQ(read_file(dir.path / "leech" / f.path[0]), f.data);
}

// A home gateway: miniupnpd in a namespace of its own, its LAN side on a veth pair whose other end
// is in the client's namespace, its WAN side on a second veth pair. The daemon refuses to run
// without a public-looking WAN address; the namespaces have no route to any other network, so
// that address is never reached.
TEST(LocalNetwork, ForwardingIsMadeAtOnceAndRenewedWithItsLease) {
  if (::access("/usr/sbin/miniupnpd", X_OK) != 0) GTEST_SKIP() << "miniupnpd is not installed";
  Namespace gw("gw"), client("cl");
  ASSERT_TRUE(gw.ok() && client.ok()) << "could not make the network namespaces";
  const std::string lan = subnet(1);
  const std::string g = fmt::format("vg{}", ::getpid()), c = fmt::format("vc{}", ::getpid());
  ASSERT_EQ(run({kIp, "link", "add", g, "type", "veth", "peer", "name", c}), 0);
  ASSERT_TRUE(run({kIp, "link", "set", g, "netns", gw.name()}) == 0 &&
              run({kIp, "link", "set", c, "netns", client.name()}) == 0 &&
              gw.in({kIp, "addr", "add", lan + "1/24", "dev", g}) && gw.in({kIp, "link", "set", g, "up"}) &&
              gw.in({kIp, "link", "add", "wan", "type", "veth", "peer", "name", "wanp"}) &&
              gw.in({kIp, "addr", "add", "11.77.0.1/24", "dev", "wan"}) && gw.in({kIp, "link", "set", "wan", "up"}) &&
              gw.in({kIp, "link", "set", "wanp", "up"}) && client.in({kIp, "addr", "add", lan + "2/24", "dev", c}) &&
              client.in({kIp, "link", "set", c, "up"}) &&
              client.in({kIp, "route", "add", "default", "via", lan + "1"}));
  TempDir dir;
  // The chains the daemon puts its rules into.
  const auto rules = dir.path / "gateway.nft";
  {
    std::ofstream f(rules);
    f << "table inet filter {\n  chain miniupnpd {\n  }\n  chain prerouting_miniupnpd {\n  }\n"
         "  chain postrouting_miniupnpd {\n  }\n"
         "  chain forward {\n    type filter hook forward priority 0; policy accept;\n    jump miniupnpd\n  }\n"
         "  chain prerouting {\n    type nat hook prerouting priority -100; policy accept;\n"
         "    jump prerouting_miniupnpd\n  }\n"
         "  chain postrouting {\n    type nat hook postrouting priority 100; policy accept;\n"
         "    jump postrouting_miniupnpd\n  }\n}\n";
  }
  ASSERT_TRUE(gw.in({"/usr/sbin/nft", "-f", rules.string()})) << "could not load the gateway's firewall chains";
  const auto conf = dir.path / "miniupnpd.conf";
  const auto log = dir.path / "miniupnpd.log";
  {
    std::ofstream f(conf);
    f << "ext_ifname=wan\nlistening_ip=" << g << "\nhttp_port=0\nenable_natpmp=no\nenable_upnp=yes\n"
      << "secure_mode=yes\nsystem_uptime=yes\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
      << "allow 1024-65535 " << lan << "0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
  }
  test_support::ChildProcess daemon({"/bin/sh", "-c",
                                     fmt::format("exec {} netns exec {} /usr/sbin/miniupnpd -d -f {} -P {} 2>{}", kIp,
                                                 gw.name(), conf.string(), (dir.path / "pid").string(),
                                                 log.string())});
  auto daemon_log = [&] {
    std::ifstream f(log);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  auto mappings = [&] {
    std::stringstream s(daemon_log());
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(s, line))
      if (line.find("AddPortMapping: ") != std::string::npos) lines.push_back(line);
    return lines;
  };
  const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (daemon_log().find("HTTP listening on port") == std::string::npos && std::chrono::steady_clock::now() < ready_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_NE(daemon_log().find("HTTP listening on port"), std::string::npos) << "the gateway did not start:\n"
                                                                             << daemon_log();
  LogCapture ours(rt::log::Level::debug);
  client.run_inside([&] {
    auto rt = make_runtime(false);
    UpnpSchedule s;
    s.collect = std::chrono::seconds(2);
    s.renew_every = std::chrono::seconds(3);
    auto task = rt::spawn(rt->executor(), upnp_forward_ports({6881}, s));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (mappings().size() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    task.abort();
  });
  const auto lines = mappings();
  ASSERT_GE(lines.size(), 2u) << "the gateway did not see the mapping made and renewed within 30 s; its log:\n"
                              << daemon_log();
  for (const auto& l : lines)
    EXPECT_NE(l.find("ext port 6881 to " + lan + "2:6881 protocol TCP for: velmora leaseduration=60"), std::string::npos)
        << l;
  EXPECT_GE(ours.count("successfully port forwarded local_ip=" + lan + "2 port=6881"), 1u) << ours.text();
  EXPECT_EQ(ours.count("failed port forwarding"), 0u) << ours.text();
}

TEST(LocalNetwork, AForwarderWithoutPortsIsRefused) {
  auto rt = make_runtime(false);
  auto r = rt->block_on(upnp_forward_ports({}, {}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().one_line(), "empty ports");
}

TEST(LocalDiscoveryMessage, FormatAndParse) {
  const InfoHash ih = *InfoHash::from_hex("0123456789abcdef0123456789abcdef01234567");
  const auto text = lsd_format(false, kLsdPort, 6881, ih, "c00k1e");
  EXPECT_EQ(text, "BT-SEARCH * HTTP/1.1\r\nHost: 239.192.152.143:6771\r\nPort: 6881\r\nInfohash: "
                  "0123456789abcdef0123456789abcdef01234567\r\ncookie: c00k1e\r\n\r\n\r\n");
  auto m = lsd_parse(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->port, 6881);
  EXPECT_EQ(m->info_hashes, std::vector<InfoHash>{ih});
  EXPECT_EQ(m->cookie, "c00k1e");

  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"BT-SEARCH * HTTP/1.1\nport:51413\ninfohash: 0123456789ABCDEF0123456789ABCDEF01234567\n\n", true},
      {"BT-SEARCH * HTTP/1.1\r\nPort: 0\r\nInfohash: 0123456789abcdef0123456789abcdef01234567\r\n\r\n", false},
      {"BT-SEARCH * HTTP/1.1\r\nPort: 70000\r\nInfohash: 0123456789abcdef0123456789abcdef01234567\r\n\r\n", false},
      {"BT-SEARCH * HTTP/1.1\r\nPort: 6881\r\nInfohash: 0123\r\n\r\n", false},
      {"M-SEARCH * HTTP/1.1\r\nPort: 6881\r\nInfohash: 0123456789abcdef0123456789abcdef01234567\r\n\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lsd_parse(c.text).has_value(), c.valid) << c.text;
}

}  // namespace
}  // namespace engine_test
