// The transport connect: checks before any attempt, the TCP/uTP race on a virtual clock, real TCP.

#include <boost/asio/ip/tcp.hpp>

#include "harness.hpp"

namespace peer_test {
namespace {

// A uTP dialer with one scripted answer; records when its attempt started.
class FakeUtp final : public UtpDialer {
 public:
  PipeDialer::Step step;
  std::optional<rt::Instant> started;

  rt::Task<Expected<PeerHalves, ErrorValue>> connect(const SocketAddr&) override {
    // Taken before the delay, so it marks when the connector began this attempt and not when the
    // attempt ended.
    started = co_await rt::now();
    if (step.delay.count() > 0) co_await rt::sleep(step.delay);
    // Nothing notifies this, so a hanging attempt ends only when its coroutine is dropped.
    if (step.answer == PipeDialer::Answer::hang) co_await never_.notified();
    if (step.answer == PipeDialer::Answer::refuse) co_return unexpected(ErrorValue::msg("utp refused"));
    Duplex d;
    co_return d.near();
  }

 private:
  rt::Notify never_;
};

using A = PipeDialer::Answer;
// An attempt with neither a success nor an error is one that was still open when the race was
// decided.
struct Counts {
  std::uint64_t attempts, successes, errors;
  friend bool operator==(const Counts&, const Counts&) = default;
};
// Reads the IPv4 counters only, which fits the IPv4 targets of the tests that use it.
Counts counts(const ConnectionStats::Group& g) {
  return {g.v4.attempts.load(), g.v4.successes.load(), g.v4.errors.load()};
}
// GoogleTest finds this by its name and argument type and prints a failed comparison as, say,
// 1/0/1.
void PrintTo(const Counts& c, std::ostream* os) { *os << c.attempts << "/" << c.successes << "/" << c.errors; }

// TCP has 200 ms to itself, and uTP starts when they are over or as soon as TCP fails. In "uTP
// wins at 300 ms" it starts at 200, needs 100 and beats a TCP connect due at 1000. In "uTP fails
// first" it is refused at 210, and the race still waits for TCP at 500.
TEST(StreamConnect, RacesTcpAgainstUtpWithAHeadStart) {
  struct Case {
    const char* name;
    bool tcp_enabled;
    PipeDialer::Step tcp, utp;
    std::string expect;  // "tcp", "uTP", or the error text
    // No value means that uTP must not have been started at all.
    std::optional<rt::Duration> utp_starts;
    Counts tcp_counts, utp_counts;
  };
  const Case cases[] = {
      {"uTP alone starts at once", false, {}, {A::connect, 10ms}, "uTP", 0ms, {0, 0, 0}, {1, 1, 0}},
      {"TCP refused at 50 ms", true, {A::refuse, 50ms}, {A::connect, 10ms}, "uTP", 50ms, {1, 0, 1}, {1, 1, 0}},
      {"TCP hangs: uTP at 200 ms", true, {A::hang}, {A::connect, 10ms}, "uTP", 200ms, {1, 0, 0}, {1, 1, 0}},
      {"TCP wins at 150 ms", true, {A::connect, 150ms}, {A::connect}, "tcp", std::nullopt, {1, 1, 0}, {0, 0, 0}},
      {"uTP wins at 300 ms", true, {A::connect, 1000ms}, {A::connect, 100ms}, "uTP", 200ms, {1, 0, 0}, {1, 1, 0}},
      {"uTP fails first, TCP still wins", true, {A::connect, 500ms}, {A::refuse, 10ms}, "tcp", 200ms, {1, 1, 0}, {1, 0, 1}},
      {"both fail", true, {A::refuse, 10ms}, {A::refuse, 20ms},
       "error connecting: TCP=Connection refused (os error 111) uTP=utp refused", 10ms, {1, 0, 1}, {1, 0, 1}},
      {"no TCP, uTP fails", false, {}, {A::refuse}, "error connecting over uTP: utp refused", 0ms, {0, 0, 0}, {1, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualRuntime vr;
    auto tcp = std::make_shared<PipeDialer>();
    tcp->script.push_back(c.tcp);
    auto utp = std::make_shared<FakeUtp>();
    utp->step = c.utp;
    StreamConnectorConfig config;
    // The TCP dialer is set even in the rows without TCP, so it is the flag alone that keeps it
    // out there.
    config.tcp = tcp;
    config.utp = utp;
    config.enable_tcp = c.tcp_enabled;
    auto connector = StreamConnector::create(std::move(config)).value();
    const rt::Instant t0 = vr.clock->now();
    auto r = vr.run(connector->connect_stream(v4("10.0.0.1", 6881)));
    // Success is compared by the kind of transport that won, failure by the full error text.
    EXPECT_EQ(r ? std::string(to_string(r->kind)) : r.error().text(true), c.expect);
    if (c.utp_starts) {
      ASSERT_TRUE(utp->started);
      EXPECT_EQ(*utp->started - t0, *c.utp_starts);
    } else {
      EXPECT_FALSE(utp->started);
    }
    EXPECT_EQ(counts(connector->stats().tcp), c.tcp_counts);
    EXPECT_EQ(counts(connector->stats().utp), c.utp_counts);
  }
}

TEST(StreamConnect, ChecksComeBeforeAnyAttempt) {
  VirtualRuntime vr;
  auto tcp = std::make_shared<PipeDialer>();
  StreamConnectorConfig config;
  config.tcp = tcp;
  config.ipv4_only = true;
  config.proxy = SocksProxyConfig{"127.0.0.1", 1, std::nullopt};
  auto connector = StreamConnector::create(std::move(config)).value();

  auto port0 = vr.run(connector->connect_stream(v4("10.0.0.1", 0)));
  EXPECT_EQ(port0.error().text(true), "invalid peer address (port 0): 10.0.0.1:0");
  // Refused before the proxy is asked.
  auto six = vr.run(connector->connect_stream(SocketAddr(boost::asio::ip::make_address("2001:db8::1"), 6881)));
  EXPECT_EQ(six.error().text(true), "ipv6 disabled, skipping connection to [2001:db8::1]:6881");
  // Neither the proxy nor the direct dialer may have been used by the two refused calls.
  EXPECT_EQ(connector->stats().socks.v4.attempts + connector->stats().socks.v6.attempts, 0u);
  EXPECT_EQ(tcp->connects, 0);

  // With TCP off and neither uTP nor a proxy set, creation itself fails, so such a connector
  // cannot exist.
  StreamConnectorConfig nothing;
  nothing.enable_tcp = false;
  auto refused = StreamConnector::create(std::move(nothing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().plain(), "no way to connect to peers, enable TCP, uTP or socks proxy");
}

TEST(StreamConnect, RealTcpToAClosedPort) {
  auto runtime = real_runtime();
  // Bound but not listening: connections are refused, and no other program can take the port.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket closed(io, boost::asio::ip::tcp::v4());
  closed.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = closed.local_endpoint().port();
  // The default configuration connects over TCP without a uTP dialer, so the error is the TCP one
  // and not the text that joins both transports.
  auto connector = StreamConnector::create({}).value();
  auto r = runtime->block_on(connector->connect_stream(v4("127.0.0.1", port)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::TcpConnect);
  // Only the start is compared, because the rest is the system's own wording; rfind with position
  // 0 matches nowhere but at the beginning.
  EXPECT_EQ(r.error().text(true).rfind("error connecting over TCP: ", 0), 0u) << r.error().text(true);
  EXPECT_EQ(counts(connector->stats().tcp), (Counts{1, 0, 1}));
}

}  // namespace
}  // namespace peer_test
