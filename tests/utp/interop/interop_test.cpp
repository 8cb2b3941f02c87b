// Our uTP socket against a real, uTP-only libtorrent peer on loopback: a BitTorrent handshake each
// way, with us connecting and with libtorrent connecting to us.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>
#include <string>

#include "libpeerweave-utp/socket.hpp"

extern char** environ;

namespace libpeerweave::utp {
namespace {

namespace asio = boost::asio;
using asio::use_awaitable;

bool have_libtorrent() { return std::system("/usr/bin/python3 -c 'import libtorrent' >/dev/null 2>&1") == 0; }

// The helper process with a pipe to its stdin and one from its stdout.
struct LtPeer {
  pid_t pid = -1;
  FILE* in = nullptr;   // its stdin
  FILE* out = nullptr;  // its stdout
  std::uint16_t port = 0;
  std::array<std::uint8_t, 20> info_hash{};

  bool start() {
    const std::string script = std::string(std::getenv("VELMORA_SOURCE_DIR") ? std::getenv("VELMORA_SOURCE_DIR")
                                                                             : VELMORA_SOURCE_FALLBACK) +
                               "/tests/utp/interop/lt_peer.py";
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    posix_spawn_file_actions_addclose(&fa, to_child[1]);
    posix_spawn_file_actions_addclose(&fa, from_child[0]);
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()), nullptr};
    const int rc = posix_spawn(&pid, "/usr/bin/python3", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(to_child[0]);
    close(from_child[1]);
    if (rc != 0) return false;
    in = fdopen(to_child[1], "w");
    out = fdopen(from_child[0], "r");
    char line[512];
    if (!fgets(line, sizeof line, out)) return false;
    const std::string s(line);
    const auto p = s.find("\"port\": ");
    const auto h = s.find("\"info_hash\": \"");
    if (p == std::string::npos || h == std::string::npos) return false;
    port = static_cast<std::uint16_t>(std::stoi(s.substr(p + 8)));
    const std::string hex = s.substr(h + 14, 40);
    for (int i = 0; i < 20; ++i) info_hash[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
    return port != 0;
  }
  void send(const std::string& cmd) {
    fputs((cmd + "\n").c_str(), in);
    fflush(in);
  }
  ~LtPeer() {
    if (in) fclose(in);  // end of input ends the helper
    if (out) fclose(out);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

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
  auto [re, rn] = co_await asio::async_read(stream->read, asio::buffer(out->got), asio::as_tuple(use_awaitable));
  auto [we, wn] = co_await asio::async_write(stream->write, asio::buffer(ours), asio::as_tuple(use_awaitable));
  if (we || re) out->error = (we ? we : re).message();
  // Keep the stream up a moment so the peer sees the reply before our end.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
  co_await t.async_wait(asio::as_tuple(use_awaitable));
  out->done = true;
}

void run_until(asio::io_context& io, const Outcome& o) {
  asio::steady_timer guard(io, std::chrono::seconds(30));
  guard.async_wait([&](auto ec) {
    if (!ec) io.stop();
  });
  while (!o.done && !io.stopped()) io.run_one();
}

void expect_handshake_of(const Outcome& o, const std::array<std::uint8_t, 20>& info_hash) {
  ASSERT_TRUE(o.done) << "timed out";
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.got[0], 19);
  EXPECT_EQ(std::string(o.got.begin() + 1, o.got.begin() + 20), "BitTorrent protocol");
  EXPECT_TRUE(std::equal(info_hash.begin(), info_hash.end(), o.got.begin() + 28));
}

TEST(UtpInterop, WeConnectToALibtorrentSeeder) {
  if (!have_libtorrent()) GTEST_SKIP() << "python3-libtorrent missing";
  LtPeer lt;
  ASSERT_TRUE(lt.start());
  asio::io_context io;
  auto sock = UtpSocket::utp_socket_bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), {});
  ASSERT_TRUE(sock);
  Outcome o;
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
  asio::co_spawn(io, accept_and_handshake(&*sock, handshake(lt.info_hash), &o), asio::detached);
  lt.send("connect " + std::to_string(sock->local_addr().port()));
  run_until(io, o);
  expect_handshake_of(o, lt.info_hash);
  sock->cancel();
}

}  // namespace
}  // namespace libpeerweave::utp
