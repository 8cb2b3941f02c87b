// The listener loop on a virtual clock, with a scripted accept step and a handover that waits until
// the test lets it finish: the limit of checks in flight, the pause after an accept error, a
// session gone when a connection arrives, and a stop that closes the connections in checks.

#include <gtest/gtest.h>

#include <boost/asio/ip/v6_only.hpp>

#include <memory>

#include "listeners.hpp"
#include "libpeerweave/session.hpp"
#include "rt/mpsc.hpp"
#include "rt/runtime.hpp"
#include "rt/rt_test_support.hpp"
#include "rt/semaphore.hpp"
#include "rt/spawn.hpp"
#include "support/log_capture.hpp"

namespace utp_engine_test {
namespace {

using namespace libpeerweave;
using namespace std::chrono_literals;

// Counts open connections: one per reader alive.
struct OpenCount {
  int n = 0;
};

class CountedReader final : public PeerReader {
 public:
  explicit CountedReader(std::shared_ptr<OpenCount> c) : c_(std::move(c)) { ++c_->n; }
  ~CountedReader() override { --c_->n; }
  rt::Task<IoResult> read_some(std::array<MutByteSpan, 2>) override { co_return IoResult{}; }

 private:
  std::shared_ptr<OpenCount> c_;
};

using Accepted = EvResult<AcceptedConnection>;

class ScriptedSource final : public IncomingSource {
 public:
  explicit ScriptedSource(rt::mpsc::UnboundedReceiver<Accepted> rx, std::shared_ptr<int> calls)
      : rx_(std::move(rx)), calls_(std::move(calls)) {}
  [[nodiscard]] ConnectionKind kind() const override { return ConnectionKind::Utp; }
  rt::Task<EvResult<AcceptedConnection>> accept() override {
    ++*calls_;
    auto next = rx_.recv();
    auto r = co_await std::move(next);
    if (!r) co_return fail_msg("script ended");
    co_return std::move(*r);
  }

 private:
  rt::mpsc::UnboundedReceiver<Accepted> rx_;
  std::shared_ptr<int> calls_;
};

// Holds each connection until the gate gives it a permit.
class GatedHandover final : public IncomingHandover {
 public:
  std::shared_ptr<rt::Semaphore> gate = std::make_shared<rt::Semaphore>(0);
  int started = 0, finished = 0;
  rt::Task<void> run(std::shared_ptr<Session>, ConnectionKind, AcceptedConnection conn) override {
    ++started;
    auto wait = gate->acquire();
    auto permit = co_await std::move(wait);
    if (permit) permit->forget();
    ++finished;
  }
};

struct Fixture {
  rt_test::VirtualRt vrt;
  std::shared_ptr<Session> session = std::make_shared<Session>(SessionConfig{});
  std::shared_ptr<OpenCount> open = std::make_shared<OpenCount>();
  std::shared_ptr<int> accepts = std::make_shared<int>(0);
  std::shared_ptr<GatedHandover> handover = std::make_shared<GatedHandover>();
  rt::mpsc::UnboundedSender<Accepted> tx;
  rt::JoinHandle<EvStatus> loop;

  explicit Fixture(std::size_t limit) {
    auto [s, r] = rt::mpsc::unbounded_channel<Accepted>();
    tx = std::move(s);
    loop = rt::spawn(vrt.ex(), listen_loop(session, std::make_unique<ScriptedSource>(std::move(r), accepts), limit,
                                           handover));
    vrt.idle();
  }
  void connect(std::uint16_t port) {
    AcceptedConnection c;
    c.addr = SocketAddr(boost::asio::ip::make_address("127.0.0.1"), port);
    c.halves.reader = std::make_unique<CountedReader>(open);
    tx.send(std::move(c));
    vrt.idle();
  }
  void accept_error() {
    tx.send(fail_msg("error accepting uTP"));
    vrt.idle();
  }
};

TEST(ListenerLoop, NoAcceptWhileTheChecksInFlightFillTheLimit) {
  Fixture f(2);
  for (std::uint16_t p = 1; p <= 3; ++p) f.connect(p);
  EXPECT_EQ(f.handover->started, 2);
  EXPECT_EQ(*f.accepts, 2);  // the third waits in the queue, not in a check
  f.handover->gate->add_permits(1);
  f.vrt.idle();
  EXPECT_EQ(f.handover->finished, 1);
  EXPECT_EQ(f.handover->started, 3);
  EXPECT_EQ(f.open->n, 2);

  // Stopping the listener closes the connections of the checks still running.
  f.loop.abort();
  f.vrt.idle();
  EXPECT_EQ(f.open->n, 0);
  EXPECT_EQ(f.handover->finished, 1);
}

TEST(ListenerLoop, AnAcceptErrorPausesAcceptingForTenSeconds) {
  Fixture f(4);
  f.accept_error();
  f.accept_error();
  f.connect(7);
  EXPECT_EQ(*f.accepts, 1);
  f.vrt.rt->advance(9900ms);
  EXPECT_EQ(*f.accepts, 1);
  f.vrt.rt->advance(100ms);
  EXPECT_EQ(*f.accepts, 2);  // the second error: another pause
  EXPECT_EQ(f.handover->started, 0);
  f.vrt.rt->advance(10s);
  EXPECT_EQ(f.handover->started, 1);
  EXPECT_FALSE(f.loop.is_finished());
}

// The stop closes the socket under the pending accept: the listener ends without a warning or a
// pause. Any other accept failure, also one after the session went, is warned about and paused
// on; only a connection accepted then finds the session gone.
TEST(ListenerLoop, AnAcceptFailingAfterTheSessionStoppedEndsTheListener) {
  Fixture stopped(4);
  stopped.session->config.token.cancel();
  stopped.accept_error();
  ASSERT_TRUE(stopped.loop.is_finished());
  EXPECT_TRUE(stopped.loop.join_sync());

  test_support::LogCapture log(rt::log::Level::warn);
  Fixture dropped(4);
  dropped.session.reset();
  dropped.accept_error();
  EXPECT_FALSE(dropped.loop.is_finished());
  EXPECT_TRUE(log.contains("WARN libpeerweave::session: error accepting: error accepting uTP")) << log.text();
  dropped.connect(9);
  EXPECT_FALSE(dropped.loop.is_finished()) << "paused";
  dropped.vrt.rt->advance(10s);
  ASSERT_TRUE(dropped.loop.is_finished());
  auto r = dropped.loop.join_sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), "session is dead");
}

TEST(ListenerLoop, AConnectionAfterTheSessionIsGoneEndsTheListener) {
  Fixture f(4);
  f.session.reset();
  f.connect(9);
  ASSERT_TRUE(f.loop.is_finished());
  auto r = f.loop.join_sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), "session is dead");
  EXPECT_EQ(f.handover->started, 0);
  EXPECT_EQ(f.open->n, 0);
}

// Block lists and the peer table key IPv4 peers by their plain address, also when a dual-stack
// socket reports them as ::ffff:a.b.c.d.
TEST(TcpIncomingSource, AnIpv4PeerOfADualStackListenerHasItsPlainAddress) {
  namespace ip = boost::asio::ip;
  auto runtime = rt::Runtime::create({}).value();
  ip::tcp::acceptor acceptor(runtime->executor());
  boost::system::error_code ec;
  acceptor.open(ip::tcp::v6(), ec);
  if (!ec) acceptor.set_option(ip::v6_only(false), ec);
  if (!ec) acceptor.bind(ip::tcp::endpoint(ip::address_v6::any(), 0), ec);
  if (!ec) acceptor.listen(8, ec);
  if (ec) GTEST_SKIP() << "no dual-stack socket here: " << ec.message();
  const auto port = acceptor.local_endpoint().port();
  auto source = tcp_incoming_source(std::move(acceptor));

  ip::tcp::socket peer(runtime->executor());
  peer.connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"), port));
  auto accepted = runtime->block_on(source->accept());
  ASSERT_TRUE(accepted) << accepted.error().one_line();
  EXPECT_EQ(accepted->addr, SocketAddr(ip::make_address("127.0.0.1"), peer.local_endpoint().port()));
  EXPECT_TRUE(accepted->addr.address().is_v4());
  EXPECT_EQ(source->kind(), ConnectionKind::Tcp);
}

}  // namespace
}  // namespace utp_engine_test
