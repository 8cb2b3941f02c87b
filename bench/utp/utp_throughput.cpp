// Loopback uTP throughput: our socket to our socket, against libtorrent to libtorrent (uTP only, run by
// bench/utp/lt_pair.py) on the same amount of data, interleaved in one run, with the kernel's default
// UDP buffers and with 4 MiB ones on both sides. Reported as bytes per second. Beside it, the same amount
// split over several streams of one socket pair on a run time of several threads, against one stream on
// that run time: what running a socket's streams side by side gains.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "libpeerweave-utp/socket.hpp"

#include "bench_main.hpp"

// The source tree, when VELMORA_SOURCE_DIR is not set (velmora_path_constant).
extern const char* const velmora_source_dir;

namespace {

namespace asio = boost::asio;
using namespace libpeerweave::utp;

std::size_t payload_size() { return velmora_bench::smoke() ? 256 * 1024 : 64 * 1024 * 1024; }

// How one side's part of a transfer ended.
enum class Side { running, done, failed };

template <class End>
rt::Task<void> send_all(const UtpSocket* s, Endpoint to, const std::vector<std::uint8_t>* data, End* end) {
  auto stream = co_await s->utp_connect(to);
  if (!stream) {
    *end = Side::failed;
    co_return;
  }
  auto [ec, n] = co_await asio::async_write(stream->write, asio::buffer(*data), asio::as_tuple(asio::use_awaitable));
  auto [flush_ec, flushed] = co_await stream->write.async_flush(asio::as_tuple(asio::use_awaitable));
  *end = !ec && !flush_ec && n == data->size() ? Side::done : Side::failed;
}

template <class End>
rt::Task<void> receive_all(const UtpSocket* s, std::vector<std::uint8_t>* buf, End* end) {
  auto stream = co_await s->utp_accept();
  if (!stream) {
    *end = Side::failed;
    co_return;
  }
  auto [ec, n] = co_await asio::async_read(stream->read, asio::buffer(*buf), asio::as_tuple(asio::use_awaitable));
  *end = !ec && n == buf->size() ? Side::done : Side::failed;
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
  Side sent = Side::running, got = Side::running;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(io, receive_all(&*b, &received, &got), asio::detached);
  asio::co_spawn(io, send_all(&*a, b->local_addr(), &data, &sent), asio::detached);
  while (got == Side::running && sent != Side::failed) io.run_one();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  a->cancel();
  b->cancel();
  io.poll();
  if (got != Side::done || received != data) throw std::runtime_error("our transfer did not deliver the data");
  return secs;
}

// `streams` transfers of `n / streams` bytes each between one socket pair, on `threads` threads.
double ours_parallel_seconds(std::size_t n, int streams, int threads) {
  asio::io_context io(threads);
  SocketOpts o;
  o.disable_nagle = true;
  o.dont_wait_for_last_ack = true;
  const Endpoint any(asio::ip::make_address("127.0.0.1"), 0);
  auto a = UtpSocket::utp_socket_new(asio::ip::udp::socket(io, any), o);
  auto b = UtpSocket::utp_socket_new(asio::ip::udp::socket(io, any), o);
  const std::size_t each = n / static_cast<std::size_t>(streams);
  std::vector<std::vector<std::uint8_t>> data, received;
  for (int i = 0; i < streams; ++i) {
    // One pattern for all: which accept meets which connect is the dispatcher's choice.
    data.emplace_back(each, static_cast<std::uint8_t>(0x5A));
    received.emplace_back(each);
  }
  std::vector<std::atomic<Side>> sent(static_cast<std::size_t>(streams)), got(static_cast<std::size_t>(streams));
  for (auto& s : sent) s = Side::running;
  for (auto& g : got) g = Side::running;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < static_cast<std::size_t>(streams); ++i) {
    asio::co_spawn(io, receive_all(&*b, &received[i], &got[i]), asio::detached);
    asio::co_spawn(io, send_all(&*a, b->local_addr(), &data[i], &sent[i]), asio::detached);
  }
  for (int t = 0; t < threads; ++t) pool.emplace_back([&io] { io.run(); });
  // Over when every reader ended: a sender's flush may fail once its reader got all and closed, and
  // a sender that failed early ends its reader with it. Which accept met which connect is unknown.
  const auto over = [&] {
    return std::none_of(got.begin(), got.end(), [](const std::atomic<Side>& g) { return g == Side::running; });
  };
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!over() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  a->cancel();
  b->cancel();
  work.reset();
  for (auto& t : pool) t.join();
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i] != Side::done || received[i] != data[i]) throw std::runtime_error("a parallel stream lost its data");
  return secs;
}

double libtorrent_seconds(std::size_t n, int rcvbuf) {
  const char* src = std::getenv("VELMORA_SOURCE_DIR");
  const std::string cmd = "/usr/bin/python3 " + std::string(src ? src : velmora_source_dir) +
                          "/bench/utp/lt_pair.py " + std::to_string(n) + " " + std::to_string(rcvbuf);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run lt_pair.py");
  char line[64] = {};
  const bool got = fgets(line, sizeof line, p) != nullptr;
  if (pclose(p) != 0 || !got) throw std::runtime_error("lt_pair.py failed");
  return std::atof(line);
}

// Interleaved: each iteration runs ours, then libtorrent's, on the same size and buffers.
void BM_UtpLoopback(benchmark::State& state) {
  const int rcvbuf = static_cast<int>(state.range(0));
  const std::size_t n = payload_size();
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const double a = ours_seconds(n, rcvbuf);
    ours += a;
    theirs += libtorrent_seconds(n, rcvbuf);
    state.SetIterationTime(a);
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["ours_MBps"] = static_cast<double>(n) * iters / ours / 1e6;
  state.counters["libtorrent_MBps"] = static_cast<double>(n) * iters / theirs / 1e6;
  state.counters["ratio"] = theirs / ours;
  state.SetBytesProcessed(static_cast<std::int64_t>(n) * state.iterations());
}
BENCHMARK(BM_UtpLoopback)->Arg(0)->Arg(4 * 1024 * 1024)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Args: streams, threads. Interleaved per iteration: the streams, then one stream of the same total on
// the same run time, the reference.
void BM_UtpParallelStreams(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const std::size_t n = payload_size();
  double many = 0, one = 0;
  for (auto _ : state) {
    const double a = ours_parallel_seconds(n, streams, threads);
    many += a;
    one += ours_parallel_seconds(n, 1, threads);
    state.SetIterationTime(a);
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["streams_MBps"] = static_cast<double>(n) * iters / many / 1e6;
  state.counters["one_stream_MBps"] = static_cast<double>(n) * iters / one / 1e6;
  state.counters["gain"] = one / many;
  state.SetBytesProcessed(static_cast<std::int64_t>(n) * state.iterations());
}
BENCHMARK(BM_UtpParallelStreams)->Args({4, 4})->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
