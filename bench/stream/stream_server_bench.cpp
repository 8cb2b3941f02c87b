// The loopback stream server beside nginx, both serving one file from the page cache with one
// request per connection, in interleaved rounds: the whole file as one stream, then random 1 MiB
// ranges. Our side serves a complete torrent's file (every byte readable at once), so what is
// measured is the server: its request gate, ranges and body loop. nginx runs from a temporary
// configuration on a free loopback port, with sendfile as its packaged configuration has it.
//
// Then the real engine: a libtorrent seeder on loopback holds one episode, and the time is taken
// from the stream's start to the first byte of a GET from offset 0, and from a GET at 70 % of the
// file to its first byte.
//
// VELMORA_BENCH_SMOKE=1: 8 MiB, one round. VELMORA_BENCH_MIB, VELMORA_BENCH_ROUNDS and
// VELMORA_BENCH_RANGES change the file (512 MiB), the rounds (3) and the ranges per round (256).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "libpeerweave/session.hpp"
#include "stream/stream_harness.hpp"
#include "support/files.hpp"
#include "support/libtorrent_peer.hpp"
#include "torrent/engine/stream_cache.hpp"
#include "torrent/engine/stream_linger.hpp"
#include "torrent/engine/stream_start.hpp"

#include "bench_main.hpp"

namespace {

namespace fs = std::filesystem;
using namespace stream_test;
using Clock = std::chrono::steady_clock;

using velmora_bench::smoke;

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}
uint64_t file_size() { return smoke() ? 8 * kMiB : env_or("VELMORA_BENCH_MIB", 512) * kMiB; }
int rounds() { return smoke() ? 1 : static_cast<int>(env_or("VELMORA_BENCH_ROUNDS", 3)); }
int ranges_per_round() { return smoke() ? 8 : static_cast<int>(env_or("VELMORA_BENCH_RANGES", 256)); }

// The service's per-user folders in a folder of the bench's own, set before anything looks them up.
struct CacheHome {
  test_support::TempDir dir{"velmora-stream-bench-cache"};
  CacheHome() { ::setenv("XDG_CACHE_HOME", dir.path.c_str(), 1); }
};
const CacheHome cache_home;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void write_random_file(const fs::path& path, uint64_t size) {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> block(kMiB / 8);
  std::ofstream out(path, std::ios::binary);
  for (uint64_t done = 0; done < size; done += kMiB) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(std::min(kMiB, size - done)));
  }
  if (!out) throw std::runtime_error("could not write " + path.string());
}

// What one request got: the status, the body's size, and when its first body byte arrived.
struct Fetch {
  int status = 0;
  uint64_t body = 0;
  double first_byte = -1;  // seconds from the request
  double total = -1;
};

// One GET on a new connection, the body counted and dropped.
Fetch fetch(uint16_t port, const std::string& path, const std::string& range = {}) {
  Fetch f;
  const auto t0 = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return f;
  }
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", path, port);
  if (!range.empty()) request += "Range: bytes=" + range + "\r\n";
  request += "Connection: close\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string head;
  bool in_body = false;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 120'000) <= 0) break;  // a stalled server ends the request as it is
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    std::size_t body_from = 0;
    if (!in_body) {
      head.append(buf.data(), static_cast<std::size_t>(n));
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      in_body = true;
      std::sscanf(head.c_str(), "HTTP/1.%*d %d", &f.status);
      body_from = static_cast<std::size_t>(n) - (head.size() - end - 4);
    }
    if (static_cast<std::size_t>(n) > body_from) {
      if (f.first_byte < 0) f.first_byte = seconds_since(t0);
      f.body += static_cast<std::size_t>(n) - body_from;
    }
  }
  ::close(fd);
  f.total = seconds_since(t0);
  return f;
}

uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// nginx serving `root` on a free loopback port, one request per connection.
class Nginx {
 public:
  explicit Nginx(const fs::path& root) {
    for (int attempt = 0; attempt < 5 && !child_; ++attempt) start(root, free_loopback_port());
    if (!child_) throw std::runtime_error("nginx did not start; see " + (dir_.path / "error.log").string());
  }
  [[nodiscard]] uint16_t port() const { return port_; }

 private:
  void start(const fs::path& root, uint16_t port) {
    const auto conf = dir_.path / "nginx.conf";
    // Its worker runs as we do: the temporary folders are ours alone.
    const passwd* me = ::getpwuid(::getuid());
    test_support::write_file(conf, fmt::format(R"(user {3};
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  keepalive_timeout 0;
  client_body_temp_path {0}/body;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{1};
    root {2};
  }}
}}
)",
                                                     dir_.path.string(), port, root.string(),
                                                     me ? me->pw_name : "nobody"));
    auto child = std::make_unique<test_support::ChildProcess>(std::vector<std::string>{
        "/usr/sbin/nginx", "-p", dir_.path.string(), "-c", conf.string(), "-g", "daemon off;"});
    for (int i = 0; i < 100; ++i) {
      if (fetch(port, "/").status != 0) {
        child_ = std::move(child);
        port_ = port;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  test_support::TempDir dir_{"velmora-nginx"};
  std::unique_ptr<test_support::ChildProcess> child_;
  uint16_t port_ = 0;
};

struct Side {
  std::vector<double> whole_mib_s, ranges_mib_s;
};

double whole_file(uint16_t port, const std::string& path, uint64_t size) {
  const auto f = fetch(port, path);
  if (f.status != 200 || f.body != size) throw std::runtime_error(fmt::format("whole file: {} {} bytes", f.status, f.body));
  return static_cast<double>(size) / static_cast<double>(kMiB) / f.total;
}

double random_ranges(uint16_t port, const std::string& path, const std::vector<uint64_t>& starts) {
  const auto t0 = Clock::now();
  uint64_t got = 0;
  for (const uint64_t s : starts) {
    const auto f = fetch(port, path, fmt::format("{}-{}", s, s + kMiB - 1));
    if (f.status != 206 || f.body != kMiB) throw std::runtime_error(fmt::format("range: {} {} bytes", f.status, f.body));
    got += f.body;
  }
  return static_cast<double>(got) / static_cast<double>(kMiB) / seconds_since(t0);
}

void BM_StreamServerVsNginx(benchmark::State& state) {
  const uint64_t size = file_size();
  test_support::TempDir dir("velmora-stream-bench");
  const auto file = dir.path / "episode.mkv";
  write_random_file(file, size);
  Nginx nginx(dir.path);

  StreamHarness harness;
  auto files = std::make_shared<FakeTorrentFiles>(file);
  files->release_all();
  const LocalStream stream = harness.start(StreamHarness::torrent_source());
  harness.publish(stream.key, StreamTorrentReady{"video/x-matroska", files, 0});
  const uint16_t ours = port_of(stream.url);

  std::mt19937_64 rng(11);
  std::uniform_int_distribution<uint64_t> start(0, size - kMiB);
  Side a, b;
  for (auto _ : state) {
    (void)whole_file(nginx.port(), "/episode.mkv", size);  // the file into the page cache
    for (int r = 0; r < rounds(); ++r) {
      std::vector<uint64_t> starts(static_cast<std::size_t>(ranges_per_round()));
      for (auto& s : starts) s = start(rng);
      a.whole_mib_s.push_back(whole_file(ours, "/stream", size));
      b.whole_mib_s.push_back(whole_file(nginx.port(), "/episode.mkv", size));
      a.ranges_mib_s.push_back(random_ranges(ours, "/stream", starts));
      b.ranges_mib_s.push_back(random_ranges(nginx.port(), "/episode.mkv", starts));
      std::printf("round %d: whole file ours %.0f MiB/s nginx %.0f MiB/s | 1 MiB ranges ours %.0f MiB/s nginx %.0f MiB/s\n",
                  r + 1, a.whole_mib_s.back(), b.whole_mib_s.back(), a.ranges_mib_s.back(), b.ranges_mib_s.back());
    }
    state.SetIterationTime(1);
  }
  const double whole = median(a.whole_mib_s) / median(b.whole_mib_s);
  const double ranges = median(a.ranges_mib_s) / median(b.ranges_mib_s);
  std::printf("%llu MiB file, median: whole file ours %.0f MiB/s nginx %.0f MiB/s (%.2fx, goal 0.7x) | "
              "1 MiB ranges ours %.0f MiB/s nginx %.0f MiB/s (%.2fx, goal 0.8x)\n",
              static_cast<unsigned long long>(size / kMiB), median(a.whole_mib_s), median(b.whole_mib_s), whole,
              median(a.ranges_mib_s), median(b.ranges_mib_s), ranges);
  state.counters["whole_ratio"] = whole;
  state.counters["ranges_ratio"] = ranges;
}

BENCHMARK(BM_StreamServerVsNginx)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One episode seeded by libtorrent; the engine learns the seeder from the known-peers file.
void BM_FirstByteFromALocalSwarm(benchmark::State& state) {
  const uint64_t size = smoke() ? 8 * kMiB : env_or("VELMORA_BENCH_SWARM_MIB", 256) * kMiB;
  test_support::TempDir dir("velmora-stream-swarm");
  const std::string name = "[Group] Show - 01 [1080p].mkv";
  write_random_file(dir.path / name, size);
  test_support::LibtorrentPeer::Options o;
  o.save_path = dir.path;
  o.create = name;
  o.torrent_out = dir.path / "episode.torrent";
  o.piece_size = 1 << 20;
  test_support::LibtorrentPeer seeder(o);
  const std::string hash = seeder.info_hash_hex();

  std::vector<double> start_s, seek_s;
  for (auto _ : state) {
    for (int r = 0; r < rounds(); ++r) {
      // A fresh service and cache each round, so nothing of the file is on our side yet.
      fs::remove_all(default_stream_cache_dir());
      fs::create_directories(meta_dir());
      test_support::write_file(meta_dir() / (hash + ".peers"), fmt::format("127.0.0.1:{}\n", seeder.port()));
      auto runtime = std::move(rt::Runtime::create({})).value();
      auto handles = make_stream_server(default_client(), {}, loopback_engine_side());
      TorrentSource source;
      source.title = name;
      source.magnet = "magnet:?xt=urn:btih:" + hash;
      source.info_hash = hash;
      const auto t0 = Clock::now();
      auto started = runtime->block_on(start_stream(handles, source, std::nullopt, std::nullopt, false));
      if (!started.ok()) throw std::runtime_error("the stream did not start");
      const uint16_t port = port_of(started->url);
      const auto first = fetch(port, "/stream", "0-1048575");
      if (first.status != 206 || first.body != kMiB)
        throw std::runtime_error(fmt::format("first MiB: {} {} bytes", first.status, first.body));
      start_s.push_back(seconds_since(t0) - first.total + first.first_byte);
      const auto seek = fetch(port, "/stream", fmt::format("{}-", size * 7 / 10));
      if (seek.status != 206 || seek.body != size - size * 7 / 10)
        throw std::runtime_error(fmt::format("from 70 %: {} {} bytes", seek.status, seek.body));
      seek_s.push_back(seek.first_byte);
      std::printf("round %d: first byte at 0 %% %.0f ms from the stream start | at 70 %% %.0f ms from the request\n",
                  r + 1, start_s.back() * 1e3, seek_s.back() * 1e3);
      runtime->block_on(stop_all_streams(handles, false));
      if (auto s = handles.session->get()) s->config.token.cancel();
      runtime->shutdown();
    }
    state.SetIterationTime(1);
  }
  std::printf("%llu MiB episode, median first byte: at 0 %% %.0f ms from the stream start, at 70 %% %.0f ms from "
              "the request (goal 300 ms)\n",
              static_cast<unsigned long long>(size / kMiB), median(start_s) * 1e3, median(seek_s) * 1e3);
  state.counters["first_byte_ms"] = median(start_s) * 1e3;
  state.counters["seek_first_byte_ms"] = median(seek_s) * 1e3;
}

BENCHMARK(BM_FirstByteFromALocalSwarm)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
