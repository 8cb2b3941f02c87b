// Loopback uTP throughput: our socket to our socket, against libtorrent to libtorrent (uTP only, run by
// bench/utp/lt_pair.py) on the same amount of data, interleaved in one run, with the kernel's default
// UDP buffers and with 4 MiB ones on both sides. Reported as bytes per second.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "libpeerweave-utp/socket.hpp"

namespace {

namespace asio = boost::asio;
using namespace libpeerweave::utp;

std::size_t payload_size() { return std::getenv("VELMORA_BENCH_SMOKE") ? 256 * 1024 : 64 * 1024 * 1024; }

rt::Task<void> send_all(const UtpSocket* s, Endpoint to, const std::vector<std::uint8_t>* data, bool* done) {
  auto stream = co_await s->utp_connect(to);
  if (stream) {
    co_await asio::async_write(stream->write, asio::buffer(*data), asio::as_tuple(asio::use_awaitable));
    co_await stream->write.async_flush(asio::as_tuple(asio::use_awaitable));
  }
  *done = true;
}

rt::Task<void> receive_all(const UtpSocket* s, std::vector<std::uint8_t>* buf, bool* done) {
  auto stream = co_await s->utp_accept();
  if (stream) co_await asio::async_read(stream->read, asio::buffer(*buf), asio::as_tuple(asio::use_awaitable));
  *done = true;
}


// Our transfer; `rcvbuf` 0 leaves the kernel default, else both sockets get that size.
double ours_seconds(std::size_t n, int rcvbuf) {
  asio::io_context io;
  SocketOpts o;
  o.disable_nagle = true;
  o.dont_wait_for_last_ack = true;
  const Endpoint any(asio::ip::make_address("127.0.0.1"), 0);
  asio::ip::udp::socket ua(io, any), ub(io, any);
  for (auto* u : {&ua, &ub}) {
    if (rcvbuf) {
      utp_set_udp_rcvbuf(u->native_handle(), static_cast<std::uint64_t>(rcvbuf));
      ::setsockopt(u->native_handle(), SOL_SOCKET, SO_SNDBUF, &rcvbuf, sizeof rcvbuf);
    }
  }
  auto a = UtpSocket::utp_socket_new(std::move(ua), o);
  auto b = UtpSocket::utp_socket_new(std::move(ub), o);
  std::vector<std::uint8_t> data(n, 0x5A);
  // Touched before the clock starts: first-touch page faults of a fresh 64 MiB buffer took about
  // as long as the transfer itself on a virtual machine.
  std::vector<std::uint8_t> received(n);
  bool sent = false, got = false;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(io, receive_all(&*b, &received, &got), asio::detached);
  asio::co_spawn(io, send_all(&*a, b->local_addr(), &data, &sent), asio::detached);
  while (!got) io.run_one();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  a->cancel();
  b->cancel();
  io.poll();
  return secs;
}

double libtorrent_seconds(std::size_t n, int rcvbuf) {
  const char* src = std::getenv("VELMORA_SOURCE_DIR");
  const std::string cmd = "/usr/bin/python3 " + std::string(src ? src : VELMORA_SOURCE_FALLBACK) +
                          "/bench/utp/lt_pair.py " + std::to_string(n) + " " + std::to_string(rcvbuf) + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[64] = {};
  const bool ok = fgets(line, sizeof line, p) != nullptr;
  pclose(p);
  return ok ? std::atof(line) : -1;
}

// Interleaved: each iteration runs ours, then libtorrent's, on the same size and buffers.
void BM_UtpLoopback(benchmark::State& state) {
  const int rcvbuf = static_cast<int>(state.range(0));
  const std::size_t n = payload_size();
  const bool with_lt = !std::getenv("VELMORA_BENCH_SMOKE") &&
                       std::system("/usr/bin/python3 -c 'import libtorrent' >/dev/null 2>&1") == 0;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const double a = ours_seconds(n, rcvbuf);
    ours += a;
    if (with_lt) theirs += libtorrent_seconds(n, rcvbuf);
    state.SetIterationTime(a);
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["ours_MBps"] = static_cast<double>(n) * iters / ours / 1e6;
  if (with_lt && theirs > 0) {
    state.counters["libtorrent_MBps"] = static_cast<double>(n) * iters / theirs / 1e6;
    state.counters["ratio"] = theirs / ours;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(n) * state.iterations());
}
BENCHMARK(BM_UtpLoopback)->Arg(0)->Arg(4 * 1024 * 1024)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
