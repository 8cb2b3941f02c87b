// Our uTP socket against a real, uTP-only libtorrent peer on loopback: a BitTorrent handshake each
// way, with us connecting and with libtorrent connecting to us.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>

#include "libpeerweave-utp/socket.hpp"
#include "support/libtorrent_peer.hpp"
#include "support/random_bytes.hpp"
#include "support/files.hpp"

namespace libpeerweave::utp {
namespace {

namespace asio = boost::asio;
using asio::use_awaitable;

// The import exits with 0 only if Python and its libtorrent module both load; otherwise the tests
// are skipped, not failed.
bool have_libtorrent() { return std::system("/usr/bin/python3 -c 'import libtorrent' >/dev/null 2>&1") == 0; }

// A uTP-only libtorrent seeder of a small random file, with plain handshakes (encryption belongs to
// the peer code, not the transport).
struct LtPeer {
  // Declared before peer so that it is destroyed after it: the directory outlives the peer that
  // serves files from it.
  test_support::TempDir work{"velmora-utp"};
  std::unique_ptr<test_support::LibtorrentPeer> peer;
  std::uint16_t port = 0;
  std::array<std::uint8_t, 20> info_hash{};

  // Creates the file, starts the peer and reads back its port and info hash. False means the hash
  // was not 40 hex digits or the port was 0, and a test cannot go on without them.
  bool start() {
    test_support::write_file(work / "f.bin", test_support::random_bytes(1024 * 1024, 7));
    test_support::LibtorrentPeer::Options o;
    o.save_path = work.path;
    o.create = "f.bin";
    o.torrent_out = work / "f.torrent";
    o.transport = test_support::LibtorrentPeer::Transport::utp;
    o.encryption = test_support::LibtorrentPeer::Encryption::plain;
    peer = std::make_unique<test_support::LibtorrentPeer>(o);
    port = peer->port();
    const std::string& hex = peer->info_hash_hex();
    if (hex.size() != 40) return false;
    // Two hex digits make one byte, so digits 2 * i and 2 * i + 1 give byte i; "1f" becomes 31.
    for (int i = 0; i < 20; ++i) info_hash[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
    return port != 0;
  }
  void dial(std::uint16_t to) { peer->command("connect 127.0.0.1 " + std::to_string(to)); }
};

// The 68 bytes are a length byte, 19 bytes of protocol name, 8 reserved bytes left zero, the info
// hash at 28 and the peer id at 48. The id must be exactly 20 characters, as the copy takes that
// many.
std::array<std::uint8_t, 68> handshake(const std::array<std::uint8_t, 20>& info_hash) {
  std::array<std::uint8_t, 68> h{};
  h[0] = 19;
  const char* proto = "BitTorrent protocol";
  std::copy(proto, proto + 19, h.begin() + 1);
  std::copy(info_hash.begin(), info_hash.end(), h.begin() + 28);
  const char* id = "-VA0200-utpinterop01";
  std::copy(id, id + 20, h.begin() + 48);
  return h;
}

// Shared between a handshake coroutine and the test that drives it. The coroutine sets done last
// on each path, so error and got are settled once done is true.
struct Outcome {
  bool done = false;
  std::string error;
  std::array<std::uint8_t, 68> got{};
};

// Connecting side: our handshake first, then theirs.
rt::Task<void> connect_and_handshake(const UtpSocket* s, Endpoint to, std::array<std::uint8_t, 68> ours,
                                     Outcome* out) {
  auto stream = co_await s->utp_connect(to);
  if (!stream) {
    out->error = stream.error().message;
    out->done = true;
    co_return;
  }
  // as_tuple returns failures as values instead of throwing, which lets them reach the outcome.
  // Both steps run even if the first fails, and a write error is reported ahead of a read error.
  auto [we, wn] = co_await asio::async_write(stream->write, asio::buffer(ours), asio::as_tuple(use_awaitable));
  auto [re, rn] = co_await asio::async_read(stream->read, asio::buffer(out->got), asio::as_tuple(use_awaitable));
  if (we || re) out->error = (we ? we : re).message();
  out->done = true;
}

// Accepting side: their handshake first, then ours.
rt::Task<void> accept_and_handshake(const UtpSocket* s, std::array<std::uint8_t, 68> ours, Outcome* out) {
  auto stream = co_await s->utp_accept();
  if (!stream) {
    out->error = stream.error().message;
    out->done = true;
    co_return;
  }
  // The connecting peer speaks first in a BitTorrent handshake, so all 68 bytes are read before
  // the reply goes out.
  auto [re, rn] = co_await asio::async_read(stream->read, asio::buffer(out->got), asio::as_tuple(use_awaitable));
  auto [we, wn] = co_await asio::async_write(stream->write, asio::buffer(ours), asio::as_tuple(use_awaitable));
  if (we || re) out->error = (we ? we : re).message();
  // Keep the stream up a moment so the peer sees the reply before our end.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
  co_await t.async_wait(asio::as_tuple(use_awaitable));
  out->done = true;
}

// Runs handlers one at a time until the coroutine is done, not until io has no work left, as the
// socket may keep work pending. After 30 seconds the guard stops io, done stays false, and
// expect_handshake_of reports the time-out.
void run_until(asio::io_context& io, const Outcome& o) {
  asio::steady_timer guard(io, std::chrono::seconds(30));
  guard.async_wait([&](auto ec) {
    // A cancelled wait completes with an error code and must not stop io; only a real expiry does.
    if (!ec) io.stop();
  });
  while (!o.done && !io.stopped()) io.run_one();
}

void expect_handshake_of(const Outcome& o, const std::array<std::uint8_t, 20>& info_hash) {
  // The order matters: without done the other fields mean nothing. A failed ASSERT leaves only
  // this helper, so the calling test still goes on to cancel its socket.
  ASSERT_TRUE(o.done) << "timed out";
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.got[0], 19);
  EXPECT_EQ(std::string(o.got.begin() + 1, o.got.begin() + 20), "BitTorrent protocol");
  // The matching info hash shows that the peer answered for this torrent. Its reserved bytes and
  // peer id are its own and are not compared.
  EXPECT_TRUE(std::equal(info_hash.begin(), info_hash.end(), o.got.begin() + 28));
}

TEST(UtpInterop, WeConnectToALibtorrentSeeder) {
  if (!have_libtorrent()) GTEST_SKIP() << "python3-libtorrent missing";
  LtPeer lt;
  ASSERT_TRUE(lt.start());
  asio::io_context io;
  // Port 0 lets the system pick a free one, so the test does not depend on a fixed port.
  auto sock = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  ASSERT_TRUE(sock);
  Outcome o;
  // The coroutine gets pointers to sock and o, which must stay in place while io runs; the
  // endpoint and handshake are passed by value.
  asio::co_spawn(io, connect_and_handshake(&*sock, Endpoint(asio::ip::make_address("127.0.0.1"), lt.port),
                                           handshake(lt.info_hash), &o),
                 asio::detached);
  run_until(io, o);
  expect_handshake_of(o, lt.info_hash);
  sock->cancel();
}

TEST(UtpInterop, LibtorrentConnectsToUs) {
  if (!have_libtorrent()) GTEST_SKIP() << "python3-libtorrent missing";
  LtPeer lt;
  ASSERT_TRUE(lt.start());
  asio::io_context io;
  auto sock = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  ASSERT_TRUE(sock);
  Outcome o;
  // This only queues the coroutine, which first runs inside run_until. The socket is already
  // bound, so the peer can be told to dial before that.
  asio::co_spawn(io, accept_and_handshake(&*sock, handshake(lt.info_hash), &o), asio::detached);
  // The port must be asked of the socket, since it was bound to port 0 and the system chose the
  // real number.
  lt.dial(sock->local_addr().port());
  run_until(io, o);
  expect_handshake_of(o, lt.info_hash);
  sock->cancel();
}

}  // namespace
}  // namespace libpeerweave::utp
