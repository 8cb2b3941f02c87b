// Session start: the failure table, listeners on loopback, the choice of the bitfield store, a
// failed start stopping what it started, the statistics estimator and the named-task helper.
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>

#include "engine_test_support.hpp"
#include "raw_peer.hpp"
#include "support/wait.hpp"
#include "spawn_utils.hpp"

namespace engine_test {
namespace {

namespace asio = boost::asio;

// A DHT whose creation succeeds or fails as told, keeping the token it was given.
class SessionStartFakeDht final : public DhtProvider {
 public:
  // With `fail` set both ways of creation return an error; otherwise both return a null node,
  // which a session accepts as a started DHT.
  explicit SessionStartFakeDht(bool fail) : fail_(fail) {}
  rt::Task<EvResult<std::shared_ptr<DhtNode>>> create_persistent(SessionDhtOptions, bool,
                                                                rt::CancellationToken token) override {
    // Kept before the outcome is decided, so a test can look at the token whether or not the
    // creation failed.
    token_ = token;
    if (fail_) co_return unexpected(ErrorValue::msg("state file unreadable"));
    co_return std::shared_ptr<DhtNode>();
  }
  rt::Task<EvResult<std::shared_ptr<DhtNode>>> create(std::optional<std::vector<std::string>>, SocketAddr,
                                                     rt::CancellationToken token) override {
    token_ = token;
    if (fail_) co_return unexpected(ErrorValue::msg("port taken"));
    co_return std::shared_ptr<DhtNode>();
  }
  // Empty until one of the two creations has run, which lets a test tell a DHT that was asked for
  // from one that was not.
  std::optional<rt::CancellationToken> token_;

 private:
  bool fail_;
};

// Stands in for the UPnP client, whose gateway search would leave the machine.
class NoForwarding final : public PortForwarder {
 public:
  rt::Task<EvStatus> forward(std::weak_ptr<Session>, std::uint16_t) override { co_return EvStatus{}; }
};

// Fails with two links: `context` puts the binding error in front of the system's text, and a
// session start is expected to log this chain as a warning and go on.
class RefusedLsd final : public LsdProvider {
 public:
  rt::Task<EvResult<std::shared_ptr<LsdAnnouncer>>> start(bool, rt::CancellationToken) override {
    co_return unexpected(ErrorValue::msg("Address already in use").context("error binding LSD socket"));
  }
};

// The default services with the port forwarder alone replaced. Each call builds a fresh set, so a
// test may swap further members without touching another test's.
SessionServices local_services() {
  auto s = default_session_services();
  s.port_forwarder = std::make_shared<NoForwarding>();
  return s;
}

// Tests here that move time with `advance()` all use a run time made with `true`, as this one is;
// the tests outside the fixture that wait on real sockets make theirs without it.
struct SessionStart : ::testing::Test {
  std::unique_ptr<rt::Runtime> rt = make_runtime(true);
  TempDir dir;

  // Runs the start to its end on the test's thread and cancels a successful session at once. The
  // result is good for reading its `config`, but its tasks are already told to stop; a test that
  // watches running tasks calls `session_new` itself and cancels later.
  EvResult<SessionHandle> start(SessionOptions o, SessionServices s = local_services()) {
    auto r = rt->block_on(session_new(dir / "out", std::move(o), std::move(s)));
    if (r.ok()) (*r)->config.token.cancel();
    return r;
  }
  SessionOptions base() {
    SessionOptions o;
    o.disable_local_service_discovery = true;
    return o;
  }
  // Port 0 lets the system pick a free port, to be read back from the session's config. UPnP is
  // switched on so that tests can see that it is the announce port, not this flag alone, that
  // decides whether the forwarder starts.
  static ListenerOptions loopback(ListenMode mode, std::uint16_t port = 0) {
    ListenerOptions l;
    l.listen_addr = SocketAddr(asio::ip::make_address("127.0.0.1"), port);
    l.mode = mode;
    l.enable_upnp_port_forwarding = true;
    return l;
  }
};

// Each row sets up one failing start and gives the whole error chain as one line, so both the
// failing step and the wording of each link are held fast.
TEST_F(SessionStart, FailureTable) {
  asio::io_context io;
  // Both sockets stay open until the test ends, which keeps their ports taken while the rows run.
  // The ports are picked by the system and read back, so no fixed number can clash with another
  // program.
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto busy_port = taken.local_endpoint().port();
  asio::ip::udp::socket udp_taken(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto busy_udp = udp_taken.local_endpoint().port();

  struct Case {
    std::string name;
    std::function<void(SessionOptions&, SessionServices&)> setup;
    std::string expected;  // the one-line chain, or its start when it ends in "..."
  };
  // The inner lambda copies `url`: it is stored in the table and runs after this call has
  // returned, when a reference to the parameter would dangle.
  auto proxy = [](std::string url) {
    return [url](SessionOptions& o, SessionServices&) {
      o.connect.emplace();
      o.connect->proxy_url = url;
    };
  };
  const std::vector<Case> cases = {
      {"bind device", [](SessionOptions& o, SessionServices&) { o.bind_device_name = "eth0"; },
       "error creating bind device eth0: binding to device is not supported on your OS"},
      {"proxy not a URL", proxy("not a url"), "error parsing proxy url not a url: invalid proxy URL"},
      {"proxy scheme", proxy("http://h:1"), "error parsing proxy url http://h:1: unsupported proxy URL scheme \"http\""},
      {"proxy host", proxy("socks5://:1080"), "error parsing proxy url socks5://:1080: missing host"},
      {"proxy port", proxy("socks5h://h"), "error parsing proxy url socks5h://h: missing port"},
      // The password never reaches a message.
      {"proxy secret", proxy("ftp://user:s3cret@h:1"),
       "error parsing proxy url ftp://h:1: unsupported proxy URL scheme \"ftp\""},
      // The proxy is taken as it parsed; a client that cannot be built is the client's own failure.
      {"client with a proxy",
       [](SessionOptions& o, SessionServices&) {
         o.client_name = "bad\r\nagent";
         o.connect.emplace();
         o.connect->proxy_url = "socks5h://127.0.0.1:1080";
       },
       "error building HTTP(S) client: invalid request: user agent with a line break"},
      {"no way to connect",
       [](SessionOptions& o, SessionServices&) {
         // With TCP off, no proxy URL, and no listener in `base()` to bring a uTP socket, no
         // transport is left.
         o.connect.emplace();
         o.connect->enable_tcp = false;
       },
       "error creating stream connector: no way to connect to peers, enable TCP, uTP or socks proxy"},
      {"uTP only, UDP taken, TCP off",
       [busy_udp](SessionOptions& o, SessionServices&) {
         // The UDP port is held by `udp_taken`, so the uTP socket cannot be made. That alone does
         // not fail a start; it does here because TCP is off as well, and the error is the
         // connector's, not the listener's.
         o.listen = loopback(ListenMode::UtpOnly, busy_udp);
         o.connect.emplace();
         o.connect->enable_tcp = false;
       },
       "error creating stream connector: no way to connect to peers, enable TCP, uTP or socks proxy"},
      {"TCP port in use", [busy_port](SessionOptions& o, SessionServices&) { o.listen = loopback(ListenMode::TcpOnly, busy_port); },
       "error starting listeners: error starting TCP listener: ..."},
      {"persistent DHT",
       [](SessionOptions& o, SessionServices& s) {
         // With `persistence` set the session calls `create_persistent`, without it `create`. The
         // fake's two different texts show which one ran, here and in the next row.
         o.dht.emplace();
         o.dht->persistence.emplace();
         s.dht = std::make_shared<SessionStartFakeDht>(true);
       },
       "error initializing persistent DHT: state file unreadable"},
      {"DHT",
       [](SessionOptions& o, SessionServices& s) {
         o.dht.emplace();
         s.dht = std::make_shared<SessionStartFakeDht>(true);
       },
       "error initializing DHT: port taken"},
      {"blocklist", [](SessionOptions& o, SessionServices&) { o.blocklist_url = "http://127.0.0.1:9/list"; },
       "error reading blocklist from http://127.0.0.1:9/list: ..."},
      {"session database",
       [this](SessionOptions& o, SessionServices&) {
         // A directory cannot be made below a regular file, whatever rights the test runs with, so
         // the failure does not depend on the user. The system's own wording after the path is
         // left out of the comparison.
         std::ofstream(dir / "plain-file") << "x";
         o.persistence = SessionPersistenceConfig{dir / "plain-file" / "db"};
       },
       "error initializing session persistence store: error initializing JsonSessionPersistenceStore: couldn't "
       "create directory ..."},
  };
  // Options and services are made anew for each row, so what one row changes cannot reach the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = base();
    auto s = default_session_services();
    c.setup(o, s);
    auto r = start(std::move(o), std::move(s));
    // A row that starts after all ends the whole test, since there is no error to read; a row with
    // the wrong text is reported and the remaining rows still run.
    ASSERT_FALSE(r.ok());
    const auto text = r.error().one_line();
    // A trailing "..." asks for a prefix match, used where the rest is the system's or a library's
    // text. The size check keeps the unsigned subtraction from wrapping, and `substr` clamps when
    // the actual text is shorter than the prefix.
    if (c.expected.size() > 3 && c.expected.substr(c.expected.size() - 3) == "...")
      EXPECT_EQ(text.substr(0, c.expected.size() - 3), c.expected.substr(0, c.expected.size() - 3)) << text;
    else
      EXPECT_EQ(text, c.expected);
  }
}

TEST_F(SessionStart, AFailedStartStopsWhatItStarted) {
  auto dht = std::make_shared<SessionStartFakeDht>(false);
  auto o = base();
  o.dht.emplace();
  o.dht->persistence.emplace();
  o.blocklist_url = "http://127.0.0.1:9/list";  // fails after the DHT was made
  auto s = default_session_services();
  s.dht = dht;
  ASSERT_FALSE(start(std::move(o), s).ok());
  // Checked before it is dereferenced: an empty token would mean that the start failed before it
  // reached the DHT, and then the test would prove nothing.
  ASSERT_TRUE(dht->token_);
  EXPECT_TRUE(dht->token_->is_cancelled());
  // A caller's own token is left alone.
  rt::CancellationToken mine;
  // The second start carries a caller's token and fails at the bind device. Cancelling that token
  // during the cleanup would stop whatever else the caller runs under it.
  auto o2 = base();
  o2.cancellation_token = mine;
  o2.bind_device_name = "eth0";
  ASSERT_FALSE(start(std::move(o2)).ok());
  EXPECT_FALSE(mine.is_cancelled());
}

TEST_F(SessionStart, TcpAndUtpShareOnePortAndLoopbackHasNoAnnouncePort) {
  LogCapture log(rt::log::Level::info);
  auto o = base();
  o.listen = loopback(ListenMode::TcpAndUtp);
  auto r = start(std::move(o));
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  const auto& s = **r;
  ASSERT_TRUE(s.config.tcp_listen_addr);
  ASSERT_TRUE(s.config.utp_listen_addr);
  EXPECT_NE(s.config.tcp_listen_addr->port(), 0);
  // The options ask for port 0, so equal ports show that the UDP socket was bound to the number
  // the TCP listener had been given, and not to a free port of its own.
  EXPECT_EQ(s.config.tcp_listen_addr->port(), s.config.utp_listen_addr->port());
  // A loopback address cannot be reached by other hosts, so there is no port to announce, and the
  // forwarder stays off although the options enable it.
  EXPECT_FALSE(s.config.announce_port);
  EXPECT_TRUE(log.contains("Listening on TCP 127.0.0.1:"));
  EXPECT_TRUE(log.contains("Listening on UDP 127.0.0.1:"));
  EXPECT_FALSE(log.contains("starting UPnP port forwarder"));
  EXPECT_TRUE(s.config.connector->config().utp);
}

// The listener of these tests keeps the options of the uTP socket it was given.
class OptionsOfUtpListener final : public ListenerRunner {
 public:
  // `seen` is borrowed: it must outlive the run of `utp_listen`, which writes through it.
  explicit OptionsOfUtpListener(std::optional<utp::ValidatedOpts>* seen) : seen_(seen) {}
  rt::Task<EvStatus> tcp_listen(std::weak_ptr<Session>, asio::ip::tcp::acceptor, std::size_t) override {
    co_return EvStatus{};
  }
  rt::Task<EvStatus> utp_listen(std::weak_ptr<Session>, utp::UtpSocket socket, std::size_t) override {
    *seen_ = socket.options();
    co_return EvStatus{};
  }

 private:
  std::optional<utp::ValidatedOpts>* seen_;
};

// uTP streams send small messages at once and end without waiting for the last acknowledgement,
// whatever socket options the caller gave.
TEST_F(SessionStart, UtpStreamsRunWithoutNagleAndLastAckLinger) {
  std::optional<utp::ValidatedOpts> seen;
  auto services = local_services();
  services.listeners = std::make_shared<OptionsOfUtpListener>(&seen);
  auto o = base();
  o.listen = loopback(ListenMode::TcpAndUtp);
  o.listen->utp_socket_options = utp::SocketOpts{};
  // A marker value: finding 7 again below shows that the caller's options reached the socket, with
  // just the two stream settings overridden, and were not replaced by a default set.
  o.listen->utp_socket_options->max_active_streams = 7;
  auto r = start(std::move(o), std::move(services));
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  // The listener runs as a task of its own and need not have written `seen` when `start` returns.
  // The wait is at most 100 times 10 ms, about one second.
  for (int i = 0; i < 100 && !seen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->nagle);
  EXPECT_FALSE(seen->linger_last_ack);
  EXPECT_EQ(seen->max_active_streams, 7u);
}

// The caller's root span is the parent of every span the session opens for its tasks, the uTP
// socket's included; without one they have none.
TEST_F(SessionStart, TheRootSpanParentsTheSessionsTaskSpans) {
  for (const bool with_root : {true, false}) {
    SCOPED_TRACE(with_root);
    LogCapture log;
    auto o = base();
    o.listen = loopback(ListenMode::TcpAndUtp);
    o.listen->announce_port = 7777;  // loopback announces nothing of its own, and UPnP needs a port
    if (with_root) o.root_span = rt::log::Span(rt::log::Level::info, "test::caller", "caller", "run=1", rt::log::Span::Parent::root);
    // Not through `start`, which would cancel the token before the tasks had logged under their
    // spans.
    auto r = rt->block_on(session_new(dir / "out", std::move(o), local_services()));
    ASSERT_TRUE(r.ok()) << r.error().one_line();
    rt->run_until_idle();
    // The search text begins with a space, so the parent is checked in both rounds: "
    // caller{run=1}:tcp_listen{addr=" with a root, and " tcp_listen{addr=" without one, which a
    // line with some parent in front of the span would not match.
    const std::string root = with_root ? "caller{run=1}:" : "";
    for (const std::string span : {"tcp_listen{addr=", "utp_listen{addr=", "upnp_forward{port=", "speed_estimator:",
                                   "utp_socket{addr=", "udp_tracker:"})
      EXPECT_TRUE(log.contains(" " + root + span)) << span << "\n" << log.text();
    (*r)->config.token.cancel();
    // Lets the cancelled tasks end within this round, before the next one starts a session in the
    // same directory.
    rt->run_until_idle();
  }
}

// The session's token ends its uTP socket: the dispatcher and a stream still open each end once,
// cancelled, and no task of the session's own stands in for that.
TEST(SessionUtp, TheSessionsTokenEndsTheUtpDispatcherAndItsStreams) {
  TempDir dir;
  auto rt = make_runtime();
  SessionOptions o;
  o.disable_local_service_discovery = true;
  ListenerOptions l;
  l.listen_addr = SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
  l.mode = ListenMode::UtpOnly;
  l.incoming_check_limit = 4;
  o.listen = l;
  LogCapture log;
  auto s = start_session(*rt, dir.path / "out", std::move(o));
  ASSERT_TRUE(s && s->config.utp_listen_addr);
  const utp::Endpoint server(s->config.utp_listen_addr->address(), s->config.utp_listen_addr->port());
  auto client =
      utp::UtpSocket::utp_socket_bind(rt->executor(), utp::Endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  ASSERT_TRUE(client);
  auto stream = rt->block_on(client->utp_connect(server));
  ASSERT_TRUE(stream) << stream.error().message;
  // The two log prefixes tell the server's tasks from the client's, which write to the same log:
  // the dispatcher is named by the server's own port, and the accepted stream by the client's port
  // as its remote.
  const std::string dispatcher =
      fmt::format("utp_socket{{addr=127.0.0.1:{}}}: libpeerweave_utp::spawn_utils: ", server.port());
  const std::string accepted =
      fmt::format("utp_stream{{remote=127.0.0.1:{}}}: libpeerweave_utp::spawn_utils: ", client->local_addr().port());
  // The client's connect can complete before the server's stream task has logged its start.
  // Cancelling earlier could miss the very stream the test is about.
  ASSERT_TRUE(log.wait_for(accepted + "started", 1, std::chrono::seconds(10))) << log.text();
  s->config.token.cancel();
  EXPECT_TRUE(log.wait_for(dispatcher + "task cancelled", 1, std::chrono::seconds(10))) << log.text();
  EXPECT_TRUE(log.wait_for(accepted + "task cancelled", 1, std::chrono::seconds(10))) << log.text();
  // The counts below must rule out a second line, so a late one gets 100 ms to arrive first.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log.count(dispatcher + "task cancelled"), 1u);
  EXPECT_EQ(log.count(accepted + "task cancelled"), 1u);
  EXPECT_EQ(log.count(accepted + "finished"), 0u) << "a cancelled stream ends once";
  // Named tasks log a `name=` field, so its absence shows that no such task was wrapped around the
  // socket.
  EXPECT_FALSE(log.contains("name=utp_socket")) << log.text();
  // The client's socket was bound by the test and does not hang on the session's token, so it has
  // to be ended separately.
  client->cancel();
}

// An incoming connection's check runs in its span below the session's root span, and says why
// it failed there.
TEST(SessionIncoming, TheCheckRunsBelowTheRootSpan) {
  TempDir dir;
  auto rt = make_runtime();
  SessionOptions o;
  o.disable_local_service_discovery = true;
  ListenerOptions l;
  l.listen_addr = SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
  l.mode = ListenMode::TcpOnly;
  l.incoming_check_limit = 4;
  o.listen = l;
  o.root_span = rt::log::Span(rt::log::Level::info, "test::caller", "caller", "", rt::log::Span::Parent::root);
  LogCapture log(rt::log::Level::debug);
  auto s = start_session(*rt, dir.path / "out", std::move(o));
  ASSERT_TRUE(s);
  RawPeer peer(*s->config.tcp_listen_addr);
  ASSERT_TRUE(peer.ok());
  // The session holds no torrent, so it gives no handshake back and `handshake` returns false.
  EXPECT_FALSE(peer.handshake(*InfoHash::from_hex("0123456789abcdef0123456789abcdef01234567")));
  ASSERT_TRUE(log.wait_for("error checking incoming connection", 1, std::chrono::seconds(20))) << log.text();
  EXPECT_TRUE(log.contains(" caller:incoming{addr=127.0.0.1:")) << log.text();
  // The span names the peer; the line carries the error alone.
  const auto refused = log.matching("error checking incoming connection: ");
  ASSERT_EQ(refused.size(), 1u) << log.text();
  const std::string tail = "error checking incoming connection: didn't find a matching torrent 0123456789abcdef0123456789abcdef01234567";
  // Compares the end of the line, as time, level and spans come before it. The `min` keeps the
  // start position from wrapping when the line is shorter than `tail`; the comparison then fails
  // and prints the line.
  EXPECT_EQ(refused[0].substr(refused[0].size() - std::min(refused[0].size(), tail.size())), tail) << refused[0];
  s->config.token.cancel();
}

// The tracker socket's reader is one of the session's named tasks.
TEST_F(SessionStart, TheTrackerSocketReaderIsANamedTask) {
  LogCapture log;
  auto r = rt->block_on(session_new(dir / "out", base(), local_services()));
  ASSERT_TRUE(r.ok());
  rt->run_until_idle();
  EXPECT_TRUE(log.contains("started name=udp_tracker")) << log.text();
  // A running named task reports itself at five second steps, so this advance is just enough for
  // the first report.
  rt->advance(5s);
  EXPECT_TRUE(log.contains("still running name=udp_tracker")) << log.text();
  (*r)->config.token.cancel();
  rt->run_until_idle();
  EXPECT_TRUE(log.contains("task cancelled name=udp_tracker")) << log.text();
}

// The tracker socket's failure keeps its own text and the system's as separate links.
TEST_F(SessionStart, AFailedTrackerSocketKeepsItsCauseApart) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // The sanitizers probe memory through a pipe: with no descriptor left they report every object
  // as invalid.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime would take";
#endif
#endif
  const auto services = default_session_services();
  // A reference into `services`, which therefore has to stay alive through the test.
  auto& trackers = *services.trackers;
  // The run time's own descriptors are made by a first socket.
  rt::CancellationToken warm;
  ASSERT_TRUE(trackers.create(rt->executor(), true, warm, rt::log::Span()).ok());
  // No descriptor left: the socket cannot be made.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // `dup` returns the lowest free descriptor number. The limit is one above the highest number
  // allowed, so setting it to that value leaves no free one: with 0 to 11 open, `dup` gives 12,
  // and a limit of 12 allows 0 to 11, all in use.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  // The soft limit alone is lowered. Raising it again up to the untouched hard limit needs no
  // privilege.
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  rt::CancellationToken token;
  // The old limit is put back straight after this call, before anything is asserted, so a failed
  // check cannot leave the rest of the test program without descriptors.
  auto r = trackers.create(rt->executor(), true, token, rt::log::Span());
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // The first socket is kept until now, because ending it earlier could free a descriptor below
  // the limit and let the second creation succeed.
  warm.cancel();
  ASSERT_FALSE(r.ok());
  const auto chain = r.error().chain();
  ASSERT_EQ(chain.size(), 2u) << r.error().one_line();
  EXPECT_EQ(chain[0].rfind("error creating UDP socket at ", 0), 0u) << chain[0];
  EXPECT_TRUE(r.error().has_link(chain[0]));
  EXPECT_EQ(chain[1], "Too many open files");
}

TEST_F(SessionStart, UdpPortTakenStartsWithTcpOnly) {
  asio::io_context io;
  // A port whose UDP twin we hold. Its TCP side is free unless another program takes it first;
  // then the next port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Held for the whole attempt, so the session's UDP bind must fail; it is released at the end
    // of the round, and the next round gets a port from the system again.
    asio::ip::udp::socket udp(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = udp.local_endpoint().port();
    LogCapture log(rt::log::Level::info);
    auto o = base();
    o.listen = loopback(ListenMode::TcpAndUtp, port);
    o.listen->announce_port = 7777;
    auto r = start(std::move(o));
    // Losing the TCP side to another program is the one failure that leads to another attempt; any
    // other error fails the test at the next line.
    if (!r.ok() && r.error().one_line().find("error starting TCP listener") != std::string::npos) continue;
    ASSERT_TRUE(r.ok()) << r.error().one_line();
    EXPECT_TRUE(log.contains("Error listening on UDP 127.0.0.1:" + std::to_string(port) + ": "));
    EXPECT_EQ((*r)->config.tcp_listen_addr->port(), port);
    EXPECT_FALSE((*r)->config.utp_listen_addr);
    EXPECT_FALSE((*r)->config.connector->config().utp);
    EXPECT_EQ((*r)->config.announce_port, 7777);
    EXPECT_TRUE(log.contains("starting UPnP port forwarder port=7777"));
    return;
  }
  FAIL() << "the TCP side of five UDP ports we held was taken by others";
}

// A session that closed a peer's connection leaves it waiting out TIME_WAIT on the listening
// port; a new session on that fixed port starts at once all the same.
TEST(SessionRestart, AFixedListenPortIsBoundAgainRightAfterConnectionsClosed) {
  TempDir dir;
  auto rt = make_runtime();
  auto options = [](std::uint16_t port) {
    SessionOptions o;
    o.disable_local_service_discovery = true;
    ListenerOptions l;
    l.listen_addr = SocketAddr(asio::ip::make_address("127.0.0.1"), port);
    l.mode = ListenMode::TcpOnly;
    o.listen = l;
    return o;
  };
  // The first session takes a port from the system, and the second asks for that same number,
  // which makes it a fixed port without choosing one in advance.
  auto first = start_session(*rt, dir.path / "out", options(0));
  ASSERT_TRUE(first);
  // A copy, since the session it comes from is dropped before the address is used again.
  const SocketAddr at = *first->config.tcp_listen_addr;
  {
    // The session closes first (no such torrent), so its side of the connection is left in TIME_WAIT.
    RawPeer peer(at);
    ASSERT_TRUE(peer.ok());
    EXPECT_FALSE(peer.handshake(*InfoHash::from_hex("0123456789abcdef0123456789abcdef01234567")));
    EXPECT_FALSE(peer.read_exact(1));
  }
  first->config.token.cancel();
  first.reset();
  // Each probe opens a new connection and succeeds while the old listener is still there. Starting
  // the second session before a probe is refused would test a clash with a live listener, not the
  // rebinding of a port left by closed connections.
  ASSERT_TRUE(test_support::wait_until([&] { return !RawPeer(at).ok(); }, 10s, "the first session's listener to close"));
  auto second = rt->block_on(session_new(dir.path / "out", options(at.port())));
  ASSERT_TRUE(second.ok()) << second.error().one_line();
  EXPECT_EQ((*second)->config.tcp_listen_addr, at);
  (*second)->config.token.cancel();
}

// The counterpart of the failing row in the table: the UDP port is taken here too, but `connect`
// is left unset, so TCP stays on for outgoing connections and the start succeeds with no listener
// at all.
TEST_F(SessionStart, UtpOnlyWithoutUdpStillConnectsOverTcp) {
  asio::io_context io;
  asio::ip::udp::socket udp(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto o = base();
  o.listen = loopback(ListenMode::UtpOnly, udp.local_endpoint().port());
  auto r = start(std::move(o));
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_FALSE((*r)->config.tcp_listen_addr);
  EXPECT_FALSE((*r)->config.utp_listen_addr);
  EXPECT_TRUE((*r)->config.connector->config().enable_tcp);
}

// Three cases: a folder whose parents are missing is created with them; one that cannot be
// created, being below a regular file, falls back to memory with a warning; and no folder at all
// gives the store in memory.
TEST_F(SessionStart, BitfieldStoreChoice) {
  LogCapture log(rt::log::Level::warn);
  auto o = base();
  o.bitv_folder = dir / "a" / "b" / "bitv";
  auto r = start(std::move(o));
  ASSERT_TRUE(r.ok());
  EXPECT_NE(dynamic_cast<FolderBitfieldStore*>((*r)->config.bitfield_store.get()), nullptr);
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "bitv"));

  std::ofstream(dir / "file") << "x";
  auto o2 = base();
  o2.bitv_folder = dir / "file" / "bitv";
  auto r2 = start(std::move(o2));
  ASSERT_TRUE(r2.ok());
  EXPECT_NE(dynamic_cast<InMemoryBitfieldStore*>((*r2)->config.bitfield_store.get()), nullptr);
  EXPECT_TRUE(log.contains("error creating bitv folder, not persisting: "));

  auto r3 = start(base());
  EXPECT_NE(dynamic_cast<InMemoryBitfieldStore*>((*r3)->config.bitfield_store.get()), nullptr);
}

TEST_F(SessionStart, DefaultOptionsRunADhtAndLocalDiscoveryWithoutListening) {
  auto o = session_options_default();
  ASSERT_TRUE(o.dht);
  ASSERT_TRUE(o.dht->persistence);
  EXPECT_FALSE(o.listen);
  EXPECT_FALSE(o.disable_local_service_discovery);
  LogCapture log(rt::log::Level::warn);
  // The real DHT would bootstrap from the public routers.
  auto dht = std::make_shared<SessionStartFakeDht>(false);
  auto s = default_session_services();
  // Looked at before the fakes go in, as this is about what the defaults themselves contain.
  EXPECT_TRUE(s.dht);
  EXPECT_TRUE(s.lsd);
  s.dht = dht;
  // The real announcer would join the multicast groups on the machine's own network.
  s.lsd = std::make_shared<RefusedLsd>();
  auto r = start(std::move(o), s);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE((*r)->config.tcp_listen_addr);
  // The client name and the peer id both carry the version, as 9.1.0 and as 9100, so the two
  // expectations change together.
  EXPECT_EQ((*r)->config.client_name, "peerweave 9.1.0");
  EXPECT_EQ((*r)->config.peer_id.view().substr(0, 8), "-pW9100-");
  EXPECT_TRUE(log.contains("error starting local service discovery: error binding LSD socket"));
  EXPECT_TRUE(dht->token_);  // the persistent DHT was started
}

TEST(SpeedEstimator, RateOverTheWindow) {
  SpeedEstimator e(5);
  const rt::Instant t0{};
  auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  // A rate needs two snapshots, so the first one alone gives 0.
  e.add_snapshot(0, std::nullopt, at(0));
  EXPECT_EQ(e.bytes_per_second(), 0u);
  e.add_snapshot(1000, std::nullopt, at(1));
  EXPECT_EQ(e.bytes_per_second(), 1000u);
  for (int s = 2; s <= 5; ++s) e.add_snapshot(1000u * s, std::nullopt, at(s));
  EXPECT_EQ(e.bytes_per_second(), 1000u);
  // The second argument is the number of bytes left. From second 1 to second 6 the count goes from
  // 1000 to 10000, and 9000 / 5 gives 1800 bytes per second; 20000 left at that rate take 11.111
  // seconds, or 11111 ms.
  e.add_snapshot(10000, 20000, at(6));  // reference: the snapshot of second 1
  EXPECT_EQ(e.bytes_per_second(), 1800u);
  EXPECT_EQ(e.time_remaining_millis(), 11111u);
  // At second 11 the reference is the snapshot of second 6, which already had 10000, so the
  // difference over the window is zero.
  for (int s = 7; s <= 11; ++s) e.add_snapshot(10000, std::nullopt, at(s));
  EXPECT_EQ(e.bytes_per_second(), 0u);  // idle for the whole window
  EXPECT_EQ(e.time_remaining_millis(), 0u);
  // Both snapshots carry the same time. The rate then saturates at the largest value, where a
  // plain division would be by zero.
  SpeedEstimator same(2);
  same.add_snapshot(0, std::nullopt, at(3));
  same.add_snapshot(5, std::nullopt, at(3));  // progress in no time
  EXPECT_EQ(same.bytes_per_second(), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(SessionStart, SpeedEstimatorTaskFollowsTheCounters) {
  auto r = rt->block_on(session_new(dir / "out", base()));
  ASSERT_TRUE(r.ok());
  auto s = *r;
  // The first tick records the counters at zero; without that snapshot the next one would have
  // nothing to be measured against.
  rt->run_until_idle();  // first tick at once
  EXPECT_EQ(s->config.stats->down_speed.bytes_per_second(), 0u);
  s->config.stats->fetched_bytes += 3000;
  rt->advance(1s);
  EXPECT_EQ(s->config.stats->down_speed.bytes_per_second(), 3000u);
  // The upload counter stood at 0 for the first two snapshots, so the 500 bytes are spread over
  // two seconds and give 250.
  s->config.stats->uploaded_bytes += 500;
  rt->advance(1s);
  EXPECT_EQ(s->config.stats->up_speed.bytes_per_second(), 250u);
  s->config.token.cancel();
}

// The sleep comes first, so the outcome appears after `d` in the run time's clock, which the test
// moves by hand.
rt::Task<EvStatus> finish_after(rt::Duration d, bool ok) {
  co_await rt::sleep(d);
  if (ok) co_return EvStatus{};
  co_return fail_msg("it broke");
}

TEST(NamedTasks, LogTheirLife) {
  auto rt = make_runtime(true);
  LogCapture log;
  rt::CancellationToken token;
  spawn_cancellable(rt->executor(), "test::tasks", "slow", token, finish_after(12s, true));
  // This task has no token and ends by its own error after one second.
  spawn_cancellable(rt->executor(), "test::tasks", "broken", std::nullopt, finish_after(1s, false));
  rt->run_until_idle();
  EXPECT_EQ(log.count("started name="), 2u);
  rt->advance(11s);
  // Reports fall at 5 and 10 seconds, hence two by second 11. The task needs 12 seconds, so it is
  // still asleep when the token is cancelled below and must log a cancellation in place of a
  // normal finish.
  EXPECT_EQ(log.count("still running name=slow"), 2u);
  EXPECT_TRUE(log.contains("broken finished with error: it broke"));
  token.cancel();
  rt->run_until_idle();
  EXPECT_TRUE(log.contains("task cancelled name=slow"));
  EXPECT_FALSE(log.contains("finished name=slow"));
}

}  // namespace
}  // namespace engine_test
