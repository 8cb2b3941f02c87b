// Two uTP sockets on loopback: connect, accept, a transfer each way through the async halves, and
// the ends of both streams.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <thread>


#include "libpeerweave-utp/message.hpp"
#include "libpeerweave-utp/raw.hpp"
#include "libpeerweave-utp/socket.hpp"
#include "rt/detail/context.hpp"
#include "socket_core.hpp"
#include "support/log_capture.hpp"
#include "support/random_bytes.hpp"

namespace libpeerweave::utp {

struct UtpSocketTestAccess {
  static std::size_t accept_calls_held(const UtpSocket& s) { return s.core_->accept_calls_held(); }
  static std::weak_ptr<detail::SocketCore> core(const UtpSocket& s) { return s.core_; }
  static std::uint16_t next_connection_id(const UtpSocket& s) { return s.core_->next_connection_id(); }
};

namespace {

namespace asio = boost::asio;
using asio::use_awaitable;

using Bytes = std::vector<std::uint8_t>;
using test_support::random_bytes;

// Sends `out`, reads exactly `in_len` bytes, then shuts down and reads to the end of stream.
rt::Task<std::vector<std::uint8_t>> exchange(UtpStream s, const std::vector<std::uint8_t>& out, std::size_t in_len,
                                             bool& clean_end) {
  std::vector<std::uint8_t> in(in_len);
  auto writer = [&]() -> rt::Task<void> { co_await asio::async_write(s.write, asio::buffer(out), use_awaitable); };
  auto [e1] = co_await asio::co_spawn(co_await asio::this_coro::executor, writer(), asio::as_tuple(use_awaitable));
  EXPECT_FALSE(e1);
  auto [ec, n] = co_await asio::async_read(s.read, asio::buffer(in), asio::as_tuple(use_awaitable));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(n, in_len);
  auto [fe, fn] = co_await s.write.async_flush(asio::as_tuple(use_awaitable));
  EXPECT_FALSE(fe) << fe.message();
  auto [se, sn] = co_await s.write.async_shutdown(asio::as_tuple(use_awaitable));
  std::uint8_t extra;
  auto [re, rn] = co_await s.read.async_read_some(asio::buffer(&extra, 1), asio::as_tuple(use_awaitable));
  clean_end = re == asio::error::eof && !se;
  co_return in;
}

struct Side {
  std::vector<std::uint8_t> got;
  bool clean_end = false;
  bool done = false;
};

// Coroutine lambdas must not capture: the closure dies before the coroutine ends.
rt::Task<void> accept_side(const UtpSocket* sock, const std::vector<std::uint8_t>* out, std::size_t in_len,
                           Side* side) {
  auto s = co_await sock->utp_accept();
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  if (!s) co_return;
  side->got = co_await exchange(std::move(*s), *out, in_len, side->clean_end);
  side->done = true;
}

rt::Task<void> connect_side(const UtpSocket* sock, Endpoint to, const std::vector<std::uint8_t>* out,
                            std::size_t in_len, Side* side) {
  auto s = co_await sock->utp_connect(to);
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  if (!s) co_return;
  EXPECT_EQ(s->remote, to);
  side->got = co_await exchange(std::move(*s), *out, in_len, side->clean_end);
  side->done = true;
}

rt::Task<void> connect_into(const UtpSocket* sock, Endpoint to, std::optional<rt::Result<UtpStream>>* out) {
  out->emplace(co_await sock->utp_connect(to));
}

rt::Task<void> accept_into(const UtpSocket* sock, std::optional<rt::Result<UtpStream>>* out) {
  out->emplace(co_await sock->utp_accept());
}

TEST(UtpSocket, LoopbackTransferBothWays) {
  asio::io_context io;
  SocketOpts o;
  o.disable_nagle = true;
  auto a = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), o);
  auto b = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), o);
  ASSERT_TRUE(a && b);
  // Each datagram leaves in its own send call, so one the stream counts as sent is one the socket took.
  std::size_t longest_send = 0, held_runs = 0;
  for (const UtpSocket* s : {&*a, &*b})
    UtpSocketTestAccess::core(*s).lock()->sys_sendmsg = [&](int fd, const msghdr* m, int flags) -> ssize_t {
      std::size_t len = 0;
      for (std::size_t i = 0; i < m->msg_iovlen; ++i) len += m->msg_iov[i].iov_len;
      longest_send = std::max(longest_send, len);
      if (m->msg_controllen) ++held_runs;
      return ::sendmsg(fd, m, flags);
    };
  const auto ab = random_bytes<Bytes>(4 * 1024 * 1024 + 3, 1);
  const auto ba = random_bytes<Bytes>(300 * 1024, 2);
  Side sa, sb;
  asio::co_spawn(io, accept_side(&*b, &ba, ab.size(), &sb), asio::detached);
  asio::co_spawn(io, connect_side(&*a, b->local_addr(), &ab, ba.size(), &sa), asio::detached);
  asio::steady_timer guard(io, std::chrono::seconds(60));
  guard.async_wait([&](auto) { io.stop(); });
  while (!(sa.done && sb.done) && !io.stopped()) io.run_one();
  a->cancel();
  b->cancel();
  EXPECT_TRUE(sa.done && sb.done);
  EXPECT_TRUE(sb.got == ab);
  EXPECT_TRUE(sa.got == ba);
  EXPECT_TRUE(sa.clean_end);
  EXPECT_TRUE(sb.clean_end);
  EXPECT_LE(longest_send, 1500u);
  EXPECT_EQ(held_runs, 0u);
}

// The stream's span belongs to the stream dispatch: a filter that lets only the dispatch's lines
// through still shows which stream a line is about.
TEST(UtpSocket, TheStreamSpanShowsUnderTheDispatchTarget) {
  test_support::LogCapture log(rt::log::Filter(rt::log::Level::error).add("libpeerweave_utp::stream_dispatch", rt::log::Level::trace));
  asio::io_context io;
  auto a = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  auto b = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  ASSERT_TRUE(a && b);
  const Bytes ab(10, 1), ba(20, 2);
  Side sa, sb;
  asio::co_spawn(io, accept_side(&*b, &ba, ab.size(), &sb), asio::detached);
  asio::co_spawn(io, connect_side(&*a, b->local_addr(), &ab, ba.size(), &sa), asio::detached);
  asio::steady_timer guard(io, std::chrono::seconds(20));
  guard.async_wait([&](auto) { io.stop(); });
  while (!(sa.done && sb.done) && !io.stopped()) io.run_one();
  a->cancel();
  b->cancel();
  io.poll();
  ASSERT_TRUE(sa.done && sb.done);
  const std::string la = detail::ep_str(a->local_addr());
  EXPECT_TRUE(log.contains(fmt::format("utp_stream{{remote={}}}:msg{{seq_nr=", la))) << log.text();
}

// A stream's lines stand in its span, a child of the call that made it.
TEST(UtpSocket, StreamsRunInsideTheSpanOfTheirConnectOrAccept) {
  test_support::LogCapture log;
  asio::io_context io;
  auto a = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  auto b = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  ASSERT_TRUE(a && b);
  const Bytes ab(10, 1), ba(20, 2);
  Side sa, sb;
  asio::co_spawn(io, accept_side(&*b, &ba, ab.size(), &sb), asio::detached);
  asio::co_spawn(io, connect_side(&*a, b->local_addr(), &ab, ba.size(), &sa), asio::detached);
  asio::steady_timer guard(io, std::chrono::seconds(20));
  guard.async_wait([&](auto) { io.stop(); });
  while (!(sa.done && sb.done) && !io.stopped()) io.run_one();
  a->cancel();
  b->cancel();
  io.poll();
  ASSERT_TRUE(sa.done && sb.done);
  const std::string la = detail::ep_str(a->local_addr()), lb = detail::ep_str(b->local_addr());
  // The dispatcher's life, in its own span.
  const std::string da = fmt::format("utp_socket{{addr={}}}", la), db = fmt::format("utp_socket{{addr={}}}", lb);
  for (const char* event : {"started", "still running", "task cancelled"}) {
    EXPECT_TRUE(log.contains(fmt::format("TRACE {}: libpeerweave_utp::spawn_utils: {}", da, event))) << event;
    EXPECT_TRUE(log.contains(fmt::format("TRACE {}: libpeerweave_utp::spawn_utils: {}", db, event))) << event;
  }
  EXPECT_TRUE(log.contains(fmt::format("utp_socket:connect{{remote={} local={}}}:utp_stream{{remote={}}}: "
                                       "libpeerweave_utp::spawn_utils: started",
                                       lb, la, lb)))
      << log.text();
  EXPECT_TRUE(log.contains(fmt::format("utp_socket:accept{{local={}}}:utp_stream{{remote={}}}: "
                                       "libpeerweave_utp::spawn_utils: started",
                                       lb, la)));
  // A stream beats like any task: its first "still running" comes at once.
  EXPECT_TRUE(log.contains(fmt::format("utp_stream{{remote={}}}: libpeerweave_utp::spawn_utils: still running", lb)));
  EXPECT_TRUE(log.contains(fmt::format("utp_stream{{remote={}}}: libpeerweave_utp::spawn_utils: still running", la)));
  // TRACE spans: a datagram's, the SYN-ACK it carries, and each packet a stream processes.
  EXPECT_TRUE(log.contains(fmt::format("TRACE {}:on_recv{{from={} conn_id=", da, lb)));
  EXPECT_TRUE(log.contains(fmt::format("TRACE {}:on_recv{{from={} conn_id=", db, la)));
  EXPECT_TRUE(log.contains(fmt::format("}}:on_maybe_connect_ack{{addr={} seq_nr=", lb)));
  EXPECT_TRUE(log.contains(fmt::format("utp_stream{{remote={}}}:msg{{seq_nr=", la)));
  EXPECT_TRUE(log.contains("len=10 msgtype=ST_DATA}: libpeerweave_utp::stream_dispatch: processing message"));
  // A control request runs in the dispatcher's span, not in the span of the call or stream that asked.
  EXPECT_TRUE(log.contains(fmt::format("TRACE {}:on_control{{msg=Shutdown(({}, ", da, lb)));
  EXPECT_TRUE(log.contains(fmt::format(")}}: libpeerweave_utp::socket: removing stream key=({}, ", lb)));
}

TEST(UtpSocket, ConnectToNobodyCanBeAbandoned) {
  asio::io_context io;
  auto a = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  ASSERT_TRUE(a);
  // A socket that never reads, kept bound so no other program can take its port: the SYN goes
  // unanswered and the caller gives up through cancellation.
  asio::ip::udp::socket silent(io, Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const Endpoint target = silent.local_endpoint();
  asio::cancellation_signal cancel;
  std::optional<rt::Result<UtpStream>> result;
  asio::co_spawn(io, connect_into(&*a, target, &result), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::steady_timer t(io, std::chrono::milliseconds(300));
  t.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!result && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(result) << "the cancelled connect did not end";
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().code, make_error_code(UtpError::Kind::TaskCancelled));
  EXPECT_EQ(result->error().message, "task cancelled");
  a->cancel();
}

// The life of the socket's tasks: started and beating at once, then exactly one end, whatever
// comes after it; a cancellation, or its token, drops the body's state before it is told.
TEST(UtpSpawnLogged, EachTaskEndsOnceAndTellsHow) {
  using detail::SpawnedTask;
  enum class Then { Ok, Cancelled, Failed, Cancel, Fire };
  struct Case {
    std::vector<Then> steps;
    std::string end;  // the one end line
    bool cut_short;
  };
  const Case cases[] = {
      {{Then::Ok, Then::Cancel, Then::Failed}, "TRACE work: libpeerweave_utp::spawn_utils: finished", false},
      {{Then::Cancelled, Then::Ok}, "TRACE work: libpeerweave_utp::spawn_utils: task cancelled", false},
      {{Then::Failed, Then::Cancel},
       "DEBUG work: libpeerweave_utp::spawn_utils: finished with error: ST_RESET received", false},
      {{Then::Cancel, Then::Cancel, Then::Ok}, "TRACE work: libpeerweave_utp::spawn_utils: task cancelled", true},
      {{Then::Fire, Then::Ok}, "TRACE work: libpeerweave_utp::spawn_utils: task cancelled", true},
      {{Then::Ok, Then::Fire}, "TRACE work: libpeerweave_utp::spawn_utils: finished", false},
  };
  for (const auto& c : cases) {
    test_support::LogCapture log(rt::log::Level::trace);
    asio::io_context io;
    bool ran = false, cut = false, cut_before_end = false;
    rt::CancellationToken token;
    auto t = detail::utp_spawn_logged(asio::make_strand(io.get_executor()),
                                      rt::log::Span(rt::log::Level::debug, "test", "work", ""), token,
                                      {[&](detail::SpawnedTask&) { ran = true; }, [&] {
                                         cut = true;
                                         cut_before_end = log.count("spawn_utils: task cancelled") == 0;
                                       }});
    EXPECT_FALSE(t->started());  // the first run is posted
    io.poll();
    EXPECT_TRUE(ran);
    for (Then step : c.steps) {
      switch (step) {
        case Then::Ok: t->end(std::nullopt); break;
        case Then::Cancelled: t->end(UtpError(UtpError::Kind::TaskCancelled)); break;
        case Then::Failed: t->end(UtpError(UtpError::Kind::StResetReceived)); break;
        case Then::Cancel: t->cancel(); break;
        case Then::Fire:
          token.cancel();
          io.poll();
          break;
      }
    }
    io.poll();
    const auto lines = log.matching("spawn_utils");
    ASSERT_EQ(lines.size(), 3u) << log.text();
    EXPECT_EQ(lines[0], "TRACE work: libpeerweave_utp::spawn_utils: started");
    EXPECT_EQ(lines[1], "TRACE work: libpeerweave_utp::spawn_utils: still running");
    EXPECT_EQ(lines[2], c.end);
    EXPECT_EQ(cut, c.cut_short);
    if (c.cut_short) EXPECT_TRUE(cut_before_end);
  }
}

// Connect ids count from 0, and the first one is withdrawn like any other when its caller gives
// up. Run in a process of its own (its own ctest entry), so its connect is the process's first.
TEST(UtpFirstConnect, TheFirstConnectIsZeroAndCanBeWithdrawn) {
  if (::testing::UnitTest::GetInstance()->test_to_run_count() != 1) GTEST_SKIP() << "needs a process of its own";
  asio::io_context io;
  auto a = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  ASSERT_TRUE(a);
  const auto core = UtpSocketTestAccess::core(*a).lock();
  asio::ip::udp::socket silent(io, Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::cancellation_signal cancel;
  std::optional<rt::Result<UtpStream>> result;
  asio::co_spawn(io, connect_into(&*a, silent.local_endpoint(), &result),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (core->pending_connect_ids().empty() && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(std::chrono::milliseconds(10));
  EXPECT_EQ(core->pending_connect_ids(), std::vector<std::uint64_t>{0});
  cancel.emit(asio::cancellation_type::terminal);
  while (!result && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(10));
  io.poll();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error().code, make_error_code(UtpError::Kind::TaskCancelled));
  EXPECT_TRUE(core->pending_connect_ids().empty()) << "the dispatcher still answers the withdrawn connect";
  a->cancel();
}

rt::Task<void> read_into(UtpStream* s, std::optional<boost::system::error_code>* out) {
  std::uint8_t byte = 0;
  auto [ec, n] = co_await s->read.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(use_awaitable));
  out->emplace(ec);
}

// A read waiting on a stream whose socket is cancelled ends once, with the cancellation.
TEST(UtpSocket, AReadOfACancelledStreamEndsWithTaskCancelled) {
  asio::io_context io;
  auto a = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  auto b = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  ASSERT_TRUE(a && b);
  std::optional<rt::Result<UtpStream>> sa, sb;
  asio::co_spawn(io, accept_into(&*b, &sb), asio::detached);
  asio::co_spawn(io, connect_into(&*a, b->local_addr(), &sa), asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((!sa || !sb) && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(sa && sb && *sa && *sb);
  std::optional<boost::system::error_code> read;
  asio::co_spawn(io, read_into(&**sb, &read), asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(read);
  b->cancel();
  while (!read && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, boost::system::error_code(make_error_code(UtpError::Kind::TaskCancelled)));
  a->cancel();
}


// A fatal receive error ends the dispatcher, not its streams' peers: each stream closes as on a
// dropped channel, so its own reader learns that the dispatcher is gone (not of a cancellation)
// and the peer gets a FIN.
TEST(UtpSocket, FatalReceiveErrorClosesStreamsWithAFin) {
  test_support::LogCapture log(rt::log::Filter(rt::log::Level::error)
                                   .add("libpeerweave_utp::spawn_utils", rt::log::Level::trace)
                                   .add("libpeerweave_utp::socket", rt::log::Level::debug));
  asio::io_context io;
  auto a = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  auto b = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  ASSERT_TRUE(a && b);
  std::optional<rt::Result<UtpStream>> sa, sb;
  asio::co_spawn(io, accept_into(&*b, &sb), asio::detached);
  asio::co_spawn(io, connect_into(&*a, b->local_addr(), &sa), asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((!sa || !sb) && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(sa && sb && *sa && *sb);
  std::optional<boost::system::error_code> read_a, read_b;
  asio::co_spawn(io, read_into(&**sa, &read_a), asio::detached);
  asio::co_spawn(io, read_into(&**sb, &read_b), asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(read_a || read_b);
  UtpSocketTestAccess::core(*b).lock()->sys_recvmmsg = [](int, mmsghdr*, unsigned, int) {
    errno = ENOMEM;
    return -1;
  };
  asio::ip::udp::socket poke(io, Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint8_t junk = 0;
  poke.send_to(asio::buffer(&junk, 1), b->local_addr());
  while (!(read_a && read_b) && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(read_b) << "the stream of the failed socket still waits";
  EXPECT_EQ(*read_b, boost::system::error_code(make_error_code(UtpError::Kind::DispatcherDead))) << read_b->message();
  ASSERT_TRUE(read_a) << "the peer got no FIN";
  EXPECT_EQ(*read_a, asio::error::eof) << read_a->message();
  a->cancel();
  b->cancel();
  io.poll();
  // The failed dispatcher ends once: a later cancel does not end it again.
  const std::string db =
      fmt::format("utp_socket{{addr={}}}: libpeerweave_utp::spawn_utils: ", detail::ep_str(b->local_addr()));
  EXPECT_EQ(log.count(db + "finished with error: error receiving: "), 1u) << log.text();
  EXPECT_EQ(log.count(db + "task cancelled"), 0u) << log.text();
}

// An accept loop with a time limit abandons a call each round. The queue keeps at most 32 calls;
// callers beyond that wait for room and are forgotten when they give up. A live call queued
// behind abandoned ones still gets the next stream.
TEST(UtpSocket, AbandonedAcceptCallsStayBoundedAndDoNotBlockTheNext) {
  asio::io_context io;
  auto a = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  auto b = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  ASSERT_TRUE(a && b);
  constexpr std::size_t kCalls = 40;
  std::vector<asio::cancellation_signal> cancels(kCalls);
  std::vector<std::optional<rt::Result<UtpStream>>> abandoned(kCalls);
  for (std::size_t i = 0; i < kCalls; ++i)
    asio::co_spawn(io, accept_into(&*b, &abandoned[i]), asio::bind_cancellation_slot(cancels[i].slot(), asio::detached));
  io.poll();
  EXPECT_EQ(UtpSocketTestAccess::accept_calls_held(*b), kCalls);
  for (auto& c : cancels) c.emit(asio::cancellation_type::terminal);
  io.poll();
  for (const auto& r : abandoned) {
    ASSERT_TRUE(r) << "an abandoned accept call did not end";
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(UtpSocketTestAccess::accept_calls_held(*b), 32u);

  std::optional<rt::Result<UtpStream>> accepted, connected;
  asio::co_spawn(io, accept_into(&*b, &accepted), asio::detached);
  asio::co_spawn(io, connect_into(&*a, b->local_addr(), &connected), asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(accepted && connected) && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(accepted && connected) << "the live accept call behind the abandoned ones got no stream";
  EXPECT_TRUE(*accepted) << accepted->error().message;
  EXPECT_TRUE(*connected) << connected->error().message;
  EXPECT_EQ(UtpSocketTestAccess::accept_calls_held(*b), 0u);
  a->cancel();
  b->cancel();
}

// Waits for a stream, showing the cancellation slot the wait hangs its cancel handler on.
rt::Task<void> accept_showing_slot(const UtpSocket* sock, asio::cancellation_slot* slot,
                                   std::optional<rt::Result<UtpStream>>* out) {
  *slot = (co_await asio::this_coro::cancellation_state).slot();
  out->emplace(co_await sock->utp_accept());
}

// The socket answers a waiting call on its own strand, while the caller's cancellation slot is
// emitted on the caller's executor (a select whose other branch won, a run time shutting down).
// Touching the slot from the socket's side raced with such an emit and freed the cancel handler
// under it. Here the two sides run one after the other: the answer must leave the slot alone, and
// a cancel that comes after it, with the socket stopped and its handle gone, must change nothing.
TEST(UtpSocket, AnsweredCallLeavesItsCancellationToTheCaller) {
  asio::io_context net, caller;
  auto bound = UtpSocket::utp_socket_bind(net.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  ASSERT_TRUE(bound);
  std::optional<UtpSocket> sock(std::move(*bound));
  asio::cancellation_signal cancel;
  asio::cancellation_slot waiting;
  std::optional<rt::Result<UtpStream>> result;
  asio::co_spawn(caller, accept_showing_slot(&*sock, &waiting, &result),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  caller.poll();
  net.poll();
  ASSERT_TRUE(waiting.has_handler());

  sock->cancel();
  sock.reset();
  net.poll();  // the stopped socket refuses the accept
  EXPECT_TRUE(waiting.has_handler()) << "the socket's side touched the caller's cancellation slot";
  cancel.emit(asio::cancellation_type::terminal);
  net.poll();
  caller.poll();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().code, make_error_code(UtpError::Kind::DispatcherDead)) << result->error().message;
  EXPECT_FALSE(waiting.has_handler());
}

// Sends one byte on `from` and reads it on `to`.
rt::Task<void> pass_byte(UtpStream* from, UtpStream* to, bool* ok) {
  std::uint8_t out = 7, in = 0;
  auto [we, wn] = co_await asio::async_write(from->write, asio::buffer(&out, 1), asio::as_tuple(use_awaitable));
  auto [re, rn] = co_await asio::async_read(to->read, asio::buffer(&in, 1), asio::as_tuple(use_awaitable));
  *ok = !we && !re && in == out;
}

rt::Task<void> connect_counted(const UtpSocket* sock, Endpoint to, std::optional<rt::Result<UtpStream>>* out,
                               std::atomic<int>* done) {
  out->emplace(co_await sock->utp_connect(to));
  done->fetch_add(1, std::memory_order_release);
}

rt::Task<void> accept_counted(const UtpSocket* sock, std::optional<rt::Result<UtpStream>>* out,
                              std::atomic<int>* done) {
  out->emplace(co_await sock->utp_accept());
  done->fetch_add(1, std::memory_order_release);
}

rt::Task<void> write_into(UtpStream* s, const Bytes* out) {
  co_await asio::async_write(s->write, asio::buffer(*out), asio::as_tuple(use_awaitable));
}

// The streams of one socket run side by side on a run time of several threads: while one stream's
// send is held in the system call, the other stream still gets to send.
TEST(UtpSocket, StreamsOfOneSocketRunSideBySide) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  SocketOpts o;
  o.disable_nagle = true;
  auto a = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), o);
  auto b = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), o);
  ASSERT_TRUE(a && b);
  std::atomic<bool> hold{false}, overlapped{false};
  std::atomic<int> inside{0};
  UtpSocketTestAccess::core(*a).lock()->sys_sendmsg = [&](int fd, const msghdr* m, int flags) -> ssize_t {
    if (hold) {
      if (++inside >= 2) overlapped = true;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!overlapped && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      hold = false;
      --inside;
    }
    return ::sendmsg(fd, m, flags);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
  std::optional<rt::Result<UtpStream>> s1, s2, r1, r2;
  std::atomic<int> made{0};
  asio::co_spawn(io, accept_counted(&*b, &r1, &made), asio::detached);
  asio::co_spawn(io, accept_counted(&*b, &r2, &made), asio::detached);
  asio::co_spawn(io, connect_counted(&*a, b->local_addr(), &s1, &made), asio::detached);
  asio::co_spawn(io, connect_counted(&*a, b->local_addr(), &s2, &made), asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (made.load(std::memory_order_acquire) < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(made.load(std::memory_order_acquire), 4) << "no two streams within 10 s";
  ASSERT_TRUE(*s1 && *s2);
  hold = true;
  const Bytes data(64 * 1024, 3);
  asio::co_spawn(io, write_into(&**s1, &data), asio::detached);
  asio::co_spawn(io, write_into(&**s2, &data), asio::detached);
  while (hold && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(overlapped) << "the second stream waited for the first one's send";
  a->cancel();
  b->cancel();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

// Streams outlive the handles of their sockets; a socket that still has streams when its run time
// goes away is freed with them, not kept alive by them.
TEST(UtpSocket, SocketWithLiveStreamsIsFreedWithItsRunTime) {
  std::optional<asio::io_context> io(std::in_place);
  auto bound_a = UtpSocket::utp_socket_bind(io->get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  auto bound_b = UtpSocket::utp_socket_bind(io->get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  ASSERT_TRUE(bound_a && bound_b);
  std::optional<UtpSocket> a(std::move(*bound_a)), b(std::move(*bound_b));
  const std::weak_ptr<detail::SocketCore> core_a = UtpSocketTestAccess::core(*a), core_b = UtpSocketTestAccess::core(*b);
  std::optional<rt::Result<UtpStream>> accepted, connected;
  asio::co_spawn(*io, accept_into(&*b, &accepted), asio::detached);
  asio::co_spawn(*io, connect_into(&*a, b->local_addr(), &connected), asio::detached);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(accepted && connected) && std::chrono::steady_clock::now() < deadline)
    io->run_one_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(accepted && connected) << "no stream pair within 10 s";
  ASSERT_TRUE(*accepted && *connected);
  a.reset();
  b.reset();

  bool passed = false;
  asio::co_spawn(*io, pass_byte(&**connected, &**accepted, &passed), asio::detached);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!passed && std::chrono::steady_clock::now() < deadline) io->run_one_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(passed) << "the streams stopped with their sockets' handles";
  ASSERT_FALSE(core_a.expired() || core_b.expired()) << "a socket stopped when its handle went";

  accepted.reset();
  connected.reset();
  // As a run time's shutdown does: its tasks, the waits on the sockets' tokens among them, are
  // cancelled before it goes.
  rt::detail::context_of(io->get_executor()).registry()->cancel_all(asio::cancellation_type::terminal);
  io->poll();
  io.reset();
  EXPECT_TRUE(core_a.expired()) << "the connecting socket outlived its run time";
  EXPECT_TRUE(core_b.expired()) << "the accepting socket outlived its run time";
}

TEST(UtpSocket, AnAddressThatCannotBeBoundSaysWhy) {
  asio::io_context io;
  // Documentation addresses: never assigned to this host.
  for (const char* addr : {"2001:db8::1", "192.0.2.1"}) {
    auto r = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address(addr), 0), {});
    ASSERT_FALSE(r) << addr;
    const std::string why = r.error().message;
    EXPECT_TRUE(why == std::error_code(EADDRNOTAVAIL, std::system_category()).message() ||
                why == std::error_code(EAFNOSUPPORT, std::system_category()).message())
        << addr << ": " << why;
  }
}

TEST(UtpSocket, OptionValidationAndReceiveBufferSizing) {
  struct MtuCase {
    std::uint64_t mtu;
    bool ok;
    std::uint16_t kept;
  };
  for (auto c : {MtuCase{0, true, 1500}, MtuCase{49, true, 49}, MtuCase{65535, true, 65535}, MtuCase{48, false, 0},
                 MtuCase{65536, false, 0}}) {
    SocketOpts o;
    o.link_mtu = c.mtu;
    auto v = utp_validate_opts(o);
    EXPECT_EQ(v.ok(), c.ok) << c.mtu;
    if (v) {
      EXPECT_EQ(v->link_mtu, c.kept);
    }
  }
  SocketOpts bad;
  bad.link_mtu = 48;
  EXPECT_EQ(utp_validate_opts(bad).error().message,
            "provided link_mtu (48) too low, not enough for even 1-byte IPv4 packets (min 49)");

  SocketOpts d;
  EXPECT_EQ(utp_rcvbuf_request(d), 16777216u);
  SocketOpts small;
  small.max_active_streams = 2;
  small.vsock_rx_bufsize = 1048576;
  EXPECT_EQ(utp_rcvbuf_request(small), 2621440u);

  struct GrantCase {
    std::uint64_t rx;  // 0: default
    std::optional<std::uint64_t> grant;
    std::uint64_t expected;  // 0: left unset
  };
  const GrantCase grants[] = {
      {0, 65536, 262144}, {0, 1000000, 524288}, {0, 2097152, 0}, {0, std::nullopt, 0}, {100000, 65536, 100000},
  };
  for (const auto& g : grants) {
    SocketOpts o;
    o.vsock_rx_bufsize = g.rx;
    EXPECT_EQ(utp_rx_bufsize_for_grant(o, g.grant), g.expected);
  }
}


// A send call that refuses datagrams while `refuse` says so, as a full socket does (or with `error`).
void refuse_sends(const UtpSocket& s, std::function<bool()> refuse, std::size_t* refused, int error = EAGAIN) {
  auto core = UtpSocketTestAccess::core(s).lock();
  core->sys_sendmsg = [refuse = std::move(refuse), refused, error](int fd, const msghdr* m, int flags) -> ssize_t {
    if (refuse()) {
      ++*refused;
      errno = error;
      return -1;
    }
    return ::sendmsg(fd, m, flags);
  };
}

// The dispatcher's own packets wait for a full socket instead of being lost: the reset that answers
// a SYN it has no room for reaches the peer once the socket takes datagrams again.
TEST(UtpSocket, DispatcherResetWaitsForAFullSocket) {
  asio::io_context io;
  auto b = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  ASSERT_TRUE(b);
  std::size_t refused = 0;
  refuse_sends(*b, [&refused] { return refused < 5; }, &refused);
  asio::ip::udp::socket peer(io, Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  peer.non_blocking(true);
  // No accept call: 32 SYNs fill the cache and the 33rd gets the reset.
  for (std::uint16_t i = 0; i < 33; ++i) {
    UtpHeader syn;
    syn.htype = UtpPacketType::ST_SYN;
    syn.connection_id = static_cast<std::uint16_t>(100 + 2 * i);
    syn.seq_nr = static_cast<std::uint16_t>(5000 + i);
    std::array<std::uint8_t, 20> buf{};
    ASSERT_TRUE(utp_serialize_header(syn, buf));
    peer.send_to(asio::buffer(buf), b->local_addr());
  }
  std::optional<UtpMessage> reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!reply && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(20));
    std::array<std::uint8_t, 64> in{};
    Endpoint from;
    boost::system::error_code ec;
    const std::size_t n = peer.receive_from(asio::buffer(in), from, 0, ec);
    if (!ec) reply = utp_deserialize_message(std::span(in.data(), n));
  }
  b->cancel();
  ASSERT_TRUE(reply) << "the reset was lost to the full socket (refused " << refused << " sends)";
  EXPECT_EQ(refused, 5u);
  EXPECT_EQ(reply->header.htype, UtpPacketType::ST_RESET);
  EXPECT_EQ(reply->header.connection_id, 100 + 2 * 32);
  EXPECT_EQ(reply->header.ack_nr, 5032);
}

// A SYN the system refuses to send ends its connect call at once, instead of leaving it to wait
// for an answer that cannot come; the attempt is forgotten. The error is the call's: the streams'
// send line is not written for it.
TEST(UtpSocket, RefusedSynFailsTheConnectAtOnce) {
  test_support::LogCapture log(rt::log::Level::trace);
  asio::io_context io;
  auto a = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  ASSERT_TRUE(a);
  std::size_t refused = 0;
  refuse_sends(*a, [] { return true; }, &refused, ENETUNREACH);
  asio::ip::udp::socket silent(io, Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::optional<rt::Result<UtpStream>> result;
  const std::uint16_t first_id = UtpSocketTestAccess::next_connection_id(*a);
  asio::co_spawn(io, connect_into(&*a, silent.local_endpoint(), &result), asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!result && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(20));
  EXPECT_EQ(UtpSocketTestAccess::next_connection_id(*a), first_id) << "the attempt that was never registered used an id";
  a->cancel();
  io.poll();
  ASSERT_TRUE(result) << "the connect call still waits after its SYN was refused";
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().code, make_error_code(UtpError::Kind::ErrorSendingSyn)) << result->error().message;
  EXPECT_EQ(result->error().message, "error sending SYN: Network is unreachable");
  EXPECT_EQ(refused, 1u) << "the forgotten attempt was sent again";
  EXPECT_FALSE(log.contains("error sending to UDP socket")) << log.text();
}

// The socket keeps a child of the token it is given: cancelling the socket leaves the giver's token
// alone, and cancelling that token stops the socket.
TEST(UtpSocket, TheSocketKeepsAChildOfItsToken) {
  asio::io_context io;
  SocketOpts o;
  rt::CancellationToken given;
  o.cancellation_token = given;
  auto a = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), o);
  ASSERT_TRUE(a);
  a->cancel();
  io.poll();
  EXPECT_FALSE(given.is_cancelled());
  auto core = UtpSocketTestAccess::core(*a).lock();
  ASSERT_TRUE(core);
  EXPECT_TRUE(core->token.is_cancelled());

  SocketOpts o2;
  o2.cancellation_token = given;
  auto b = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), o2);
  ASSERT_TRUE(b);
  given.cancel();
  EXPECT_TRUE(UtpSocketTestAccess::core(*b).lock()->token.is_cancelled());
  io.poll();
}

// A SYN held by a full socket is not sent again while it waits, and when it then fails the attempt
// leaves the next id as it was, as one refused at once does.
TEST(UtpSocket, AHeldSynThatFailsLeavesTheNextIdAndIsNotResent) {
  asio::io_context io;
  auto a = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  ASSERT_TRUE(a);
  // Full for longer than the first retransmission interval (200 ms), then an error.
  const auto full_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  std::size_t failed = 0;
  UtpSocketTestAccess::core(*a).lock()->sys_sendmsg = [&](int, const msghdr*, int) -> ssize_t {
    if (std::chrono::steady_clock::now() < full_until) {
      errno = EAGAIN;
    } else {
      ++failed;
      errno = ENETUNREACH;
    }
    return -1;
  };
  asio::ip::udp::socket silent(io, Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::optional<rt::Result<UtpStream>> result;
  const std::uint16_t first_id = UtpSocketTestAccess::next_connection_id(*a);
  asio::co_spawn(io, connect_into(&*a, silent.local_endpoint(), &result), asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!result && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(20));
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(UtpSocketTestAccess::next_connection_id(*a), first_id) << "the attempt whose SYN failed used an id";
  a->cancel();
  io.poll();
  ASSERT_TRUE(result) << "the connect call still waits after its SYN failed";
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().code, make_error_code(UtpError::Kind::ErrorSendingSyn)) << result->error().message;
  EXPECT_EQ(failed, 1u) << "a retransmission was queued behind the first SYN";
}

// A fifth attempt to one address while four wait: its SYN goes out with the next id, then the
// call is refused, and the attempt leaves the next id as it was.
TEST(UtpSocket, AFifthConcurrentConnectSendsItsSynAndIsRefused) {
  test_support::LogCapture log(rt::log::Level::warn);
  asio::io_context io;
  auto a = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  ASSERT_TRUE(a);
  asio::ip::udp::socket silent(io, Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  silent.non_blocking(true);
  const Endpoint target = silent.local_endpoint();
  const std::uint16_t first_id = UtpSocketTestAccess::next_connection_id(*a);
  std::array<std::optional<rt::Result<UtpStream>>, 5> results;
  std::vector<std::uint16_t> ids;
  auto drain = [&] {
    std::array<std::uint8_t, 64> in{};
    Endpoint from;
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = silent.receive_from(asio::buffer(in), from, 0, ec);
      if (ec) return;
      // Each id once: the registered attempts' SYNs are resent after 200 ms.
      if (auto m = utp_deserialize_message(std::span(in.data(), n)); m && m->header.htype == UtpPacketType::ST_SYN &&
                                                                      std::find(ids.begin(), ids.end(), m->header.connection_id) == ids.end())
        ids.push_back(m->header.connection_id);
    }
  };
  for (auto& r : results) {
    asio::co_spawn(io, connect_into(&*a, target, &r), asio::detached);
    io.run_for(std::chrono::milliseconds(20));
    drain();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!results[4] && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(20));
  drain();
  const std::uint16_t after = UtpSocketTestAccess::next_connection_id(*a);
  a->cancel();
  io.poll();
  ASSERT_TRUE(results[4]) << "the fifth call still waits";
  ASSERT_FALSE(*results[4]);
  EXPECT_EQ(results[4]->error().code, make_error_code(UtpError::Kind::DispatcherDead)) << results[4]->error().message;
  EXPECT_EQ(log.count("too many concurrent connectins to " + detail::ep_str(target)), 1u) << log.text();
  const auto id = [&](int k) { return static_cast<std::uint16_t>(first_id + 2 * k); };
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{id(0), id(1), id(2), id(3), id(4)})) << "the SYNs the peer got";
  EXPECT_EQ(after, id(4));
}

// A SYN the system sends only in part is dropped with its attempt: the caller is not left waiting.
TEST(UtpSocket, CutSynDropsTheConnect) {
  test_support::LogCapture log(rt::log::Level::warn);
  asio::io_context io;
  auto a = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  ASSERT_TRUE(a);
  UtpSocketTestAccess::core(*a).lock()->sys_sendmsg = [](int, const msghdr*, int) -> ssize_t { return 10; };
  asio::ip::udp::socket silent(io, Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::optional<rt::Result<UtpStream>> result;
  asio::co_spawn(io, connect_into(&*a, silent.local_endpoint(), &result), asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!result && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(result) << "the connect call still waits after a cut SYN";
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().code, make_error_code(UtpError::Kind::DispatcherDead)) << result->error().message;
  EXPECT_TRUE(log.contains("did not send full length, dropping len=10 expected_len=20")) << log.text();
  EXPECT_FALSE(log.contains("sent a broken packet!")) << "the SYN's own line says it\n" << log.text();
  a->cancel();
  io.poll();
}

// A stream refused again and again by a full socket waits for it once, not once per refusal.
TEST(UtpSocket, AStreamWaitsForAFullSocketOnce) {
  asio::io_context io;
  auto a = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  ASSERT_TRUE(a);
  std::size_t refused = 0;
  refuse_sends(*a, [] { return true; }, &refused);
  auto core = UtpSocketTestAccess::core(*a).lock();
  const Endpoint to(asio::ip::make_address("127.0.0.1"), 9);
  auto one = std::make_shared<detail::StreamTask>(core, detail::StreamKey{to, 1});
  auto two = std::make_shared<detail::StreamTask>(core, detail::StreamKey{to, 2});
  std::array<std::uint8_t, 20> bytes{};
  RateLimit lines;  // the test's own, leaving the process-wide "socket full" limits to the other tests
  for (const auto& t : {one, one, two, one}) {
    iovec iov{bytes.data(), bytes.size()};
    EXPECT_EQ(core->send_msg(to, &iov, 1, bytes.size(), t, lines).kind, StreamLink::SendOutcome::Kind::SocketFull);
  }
  EXPECT_EQ(refused, 4u);
  EXPECT_EQ(core->write_waiter_count(), 2u);
  a->cancel();
  io.poll();
}

// The "socket full" line is limited per call site: a stream's control packets and its data each
// get their own line within the same five seconds.
TEST(UtpSocket, SocketFullLinesAreLimitedPerCallSite) {
  test_support::LogCapture log(rt::log::Level::debug);
  asio::io_context io;
  auto a = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  auto b = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  ASSERT_TRUE(a && b);
  bool full = true;
  std::size_t refused = 0;
  refuse_sends(*b, [&full] { return full; }, &refused);
  // Within the limit's five seconds: a shared limit lets the second line through only after them.
  auto run_until = [&](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(20));
    return done();
  };
  constexpr std::string_view kFull = "UDP socket full, could not send packet";
  // The accepting stream's SYN-ACK is a control packet.
  std::optional<rt::Result<UtpStream>> accepted, connected;
  asio::co_spawn(io, accept_into(&*b, &accepted), asio::detached);
  asio::co_spawn(io, connect_into(&*a, b->local_addr(), &connected), asio::detached);
  ASSERT_TRUE(run_until([&] { return log.count(kFull) >= 1; })) << log.text();
  full = false;
  ASSERT_TRUE(run_until([&] { return accepted && connected; }));
  ASSERT_TRUE(*accepted && *connected);
  // Its data segments are the other call site.
  full = true;
  bool passed = false;
  asio::co_spawn(io, pass_byte(&**accepted, &**connected, &passed), asio::detached);
  EXPECT_TRUE(run_until([&] { return log.count(kFull) >= 2; })) << log.text();
  full = false;
  EXPECT_TRUE(run_until([&] { return passed; }));
  EXPECT_EQ(log.count(kFull), 2u) << log.text();
  a->cancel();
  b->cancel();
  io.poll();
}

// The sizes are the kernel's own figures, also where the set or the read-back failed: a fresh
// socket reports its default as it is, and a set one twice what was set.
TEST(UtpSocket, ReceiveBufferSizeIsTheKernelsFigureOnEveryPath) {
  struct Case {
    std::optional<std::uint64_t> before, after;  // the kernel's figures
    int set_error;
    std::optional<std::uint64_t> expected;
    const char* line;
  };
  const Case cases[] = {
      {212992, 33554432, 0, 33554432, "successfully set UDP rcv buf size prev=212992 current=33554432"},
      {212992, 425984, 0, 425984,
       "rmem_max or equivalent. prev=212992 current=425984 expected=16777216"},  // capped by rmem_max
      {212992, 0, EPERM, 212992, "error setting UDP socket rcv buf size: Operation not permitted current=212992"},
      {212992, std::nullopt, 0, 212992, "got error reading the current value: "},
      {std::nullopt, std::nullopt, EBADF, std::nullopt, "current=None"},
  };
  for (const auto& c : cases) {
    test_support::LogCapture log(rt::log::Level::info);
    int reads = 0;
    RcvbufCalls calls;
    calls.read = [&]() { return reads++ == 0 ? c.before : c.after; };
    calls.set = [&](std::uint64_t) { return c.set_error; };
    EXPECT_EQ(utp_set_udp_rcvbuf(calls, 16777216), c.expected) << c.line;
    EXPECT_TRUE(log.contains(c.line)) << log.text();
  }
}

}  // namespace
}  // namespace libpeerweave::utp
