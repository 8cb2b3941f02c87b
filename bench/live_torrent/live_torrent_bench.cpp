// Our engine against libtorrent over loopback, each case side by side with libtorrent in the same run,
// interleaved over several rounds, with the seeder's data read once before each transfer:
// - download: one libtorrent seeder serves a torrent to our engine and to a libtorrent leecher in
//   turn. Both count until every piece is verified and written; libtorrent's time is also shown from
//   its connection to the seeder (it waits up to 500 ms for its connect tick). Also with 4 KiB
//   pieces, for a torrent of more than 100,000 pieces. Then, for our engine,
//   the time from adding the torrent to the first MiB read through a stream, and from a seek to 70 %
//   to its first byte, beside libtorrent's first MiB with piece deadlines.
// - serving: a libtorrent leecher downloads the torrent from the libtorrent seeder and from our
//   seeder (the same files); then our leecher downloads it from our seeder, beside libtorrent to
//   libtorrent. CPU and context switches are the seeders' own, beside the libtorrent leecher's CPU
//   (it sets the pace), and for engine to engine CPU is both ends'; the two seeders take turns
//   going first, and the spread of the per-round ratios is shown beside their median. The
//   libtorrent leecher opens with an encrypted handshake offering plain text and RC4: our seeder
//   answers RC4 (a responder of ours always does), and so does libtorrent's here, so that both
//   send the same bytes. VELMORA_BENCH_LEECH_PLAIN=1 makes the leecher open in
//   plain text, so that both seeders send plain bytes.
//
// - request flood: a hostile peer of our own (a raw socket that asks for 16 KiB blocks the seeder has
//   as fast as it can and never reads) floods the libtorrent seeder and then ours, each for
//   VELMORA_BENCH_FLOOD_S seconds (30; 3 in smoke runs), reconnecting when dropped; the growth of
//   each seeder's resident memory over the flood, at its peak, beside the requests it was sent. Once
//   from a peer with the fast extension (a seeder may reject what it will not serve) and once from
//   one without.
// - many flooding connections at once (BM_ManyFloodingConnections, below), from one address and
//   each from an address of its own, beside a libtorrent leecher served meanwhile.
//
// VELMORA_BENCH_BASELINE_DIR: the build folder of another revision (built with this benchmark's
// source); each download round then also runs our leecher in a process of its own from this build
// and from that one, one after the other, so that a change is measured before and after in the
// same run, beside libtorrent.
// VELMORA_BENCH_WORKERS sets the worker threads of our engines' run times. VELMORA_BENCH_OURS_ONLY=1
// runs only our leecher in the download rounds, for profiling it.
// VELMORA_BENCH_SMOKE=1: 8 MiB, one round. VELMORA_BENCH_MIB and VELMORA_BENCH_ROUNDS change the
// size (512 MiB) and the rounds (3). VELMORA_BENCH_SEED_CPUS and VELMORA_BENCH_LEECH_CPUS (taskset
// lists, e.g. "2,3" and "4,5") pin every seeder, ours and libtorrent's, to the first cores and every
// leecher, ours and libtorrent's, to the second, so that each pair competes on equal cores. TMPDIR
// places the files of every run, e.g. on /dev/shm, so that the leechers' disk writes do not stall them.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "libpeerweave/add_torrent.hpp"
#include "libpeerweave/file_stream.hpp"
#include "live_torrent.hpp"
#include "libpeerweave/session.hpp"
#include "torrent_accessors.hpp"
#include "live_start.hpp"
#include "rt/log.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support/child_process.hpp"
#include "support/request_flood.hpp"

#include "bench_main.hpp"

// The source tree, when VELMORA_SOURCE_DIR is not set (velmora_path_constant).
extern const char* const velmora_source_dir;

namespace {

namespace fs = std::filesystem;
using namespace libpeerweave;
using namespace std::chrono_literals;

using velmora_bench::smoke;

std::size_t env_or(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}
std::size_t torrent_size() { return smoke() ? 8u << 20 : env_or("VELMORA_BENCH_MIB", 512) << 20; }
int rounds() { return smoke() ? 1 : static_cast<int>(env_or("VELMORA_BENCH_ROUNDS", 3)); }

bool e2e_only() { return std::getenv("VELMORA_BENCH_E2E_ONLY") != nullptr; }
bool ours_only() { return std::getenv("VELMORA_BENCH_OURS_ONLY") != nullptr; }

const char* seed_cpus() { return std::getenv("VELMORA_BENCH_SEED_CPUS"); }
const char* leech_cpus() { return std::getenv("VELMORA_BENCH_LEECH_CPUS"); }

// `argv` run under taskset on `cpus` when given.
std::vector<std::string> pinned(const char* cpus, std::vector<std::string> argv) {
  if (cpus) argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", cpus});
  return argv;
}

cpu_set_t cpu_set_of(const char* cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const char* c = cpus; *c;) {
    char* end = nullptr;
    const long a = std::strtol(c, &end, 10);
    if (end == c) break;
    long b = a;
    if (*end == '-') b = std::strtol(end + 1, &end, 10);
    for (long k = a; k <= b; ++k) CPU_SET(static_cast<int>(k), &set);
    if (*end != ',') break;
    c = end + 1;
  }
  return set;
}

// Pins the calling thread (and the threads it starts from now on) to a taskset list like "2,3" or
// "2-3"; nothing without one.
void pin_this_thread(const char* cpus) {
  if (!cpus) return;
  const cpu_set_t set = cpu_set_of(cpus);
  sched_setaffinity(0, sizeof set, &set);
}

// CPU nanoseconds so far of each thread of this process pinned to exactly `cpus`: with both ends
// in one process, the seeder's threads and the leecher's are told apart by their cores.
std::map<pid_t, double> threads_cpu(const char* cpus) {
  std::map<pid_t, double> out;
  if (!cpus) return out;
  const cpu_set_t want = cpu_set_of(cpus);
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
    const auto tid = static_cast<pid_t>(std::strtol(t.path().filename().c_str(), nullptr, 10));
    cpu_set_t has;
    if (sched_getaffinity(tid, sizeof has, &has) != 0 || !CPU_EQUAL(&has, &want)) continue;
    std::ifstream in(t.path() / "schedstat");
    double ns = 0;
    if (in >> ns) out[tid] = ns;
  }
  return out;
}

// Seconds of CPU the threads on `cpus` spent since `before` (threads started since count whole).
double threads_cpu_since(const std::map<pid_t, double>& before, const char* cpus) {
  double ns = 0;
  for (const auto& [tid, now] : threads_cpu(cpus)) {
    auto it = before.find(tid);
    ns += now - (it == before.end() ? 0 : it->second);
  }
  return ns / 1e9;
}

std::string script(const char* name) {
  const char* src = std::getenv("VELMORA_SOURCE_DIR");
  return std::string(src ? src : velmora_source_dir) + "/bench/live_torrent/" + name;
}

fs::path temp_dir(const std::string& what) {
  static int n = 0;
  auto p = fs::temp_directory_path() / ("velmora-ltbench-" + std::to_string(getpid()) + "-" + what + std::to_string(n++));
  fs::create_directories(p);
  return p;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Voluntary and forced context switches of this process so far: each is a thread that gave up or
// lost its core, the cost of a hand-off between threads.
double context_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
}

// "min-max" of the values.
std::string spread(const std::vector<double>& v) {
  if (v.empty()) return "-";
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return fmt::format("{:.2f}-{:.2f}", *lo, *hi);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Seeder {
  std::unique_ptr<test_support::ChildProcess> child;
  std::uint16_t port = 0;
  fs::path torrent;
  fs::path data_dir;  // the torrent's files
  fs::path work;

  // `answer_rc4`: answer a leecher's offer of plain text and RC4 with RC4, as our seeder does.
  Seeder(std::size_t size, std::uint32_t piece, bool answer_rc4 = false) : work(temp_dir("seed")) {
    std::vector<std::string> argv{"/usr/bin/python3", script("lt_seed.py"), std::to_string(size),
                                  std::to_string(piece), work.string()};
    if (answer_rc4) argv.push_back("rc4");
    child = std::make_unique<test_support::ChildProcess>(pinned(seed_cpus(), std::move(argv)));
    auto hello = child->read_line(std::chrono::minutes(10));
    if (!hello) throw std::runtime_error("seeder did not start");
    auto j = nlohmann::json::parse(*hello);
    port = j.at("port").get<std::uint16_t>();
    torrent = j.at("torrent").get<std::string>();
    data_dir = fs::path(j.at("data").get<std::string>()).parent_path();
  }
  ~Seeder() {
    child->write_line("quit");
    child.reset();
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  void warm() {
    child->write_line("warm");
    if (!child->read_line(std::chrono::minutes(5))) throw std::runtime_error("the seeder did not read its data");
  }
  struct Usage {
    double cpu = -1, switches = -1;
  };
  // CPU seconds the seeder process has spent so far, and its context switches.
  Usage usage() {
    child->write_line("cpu");
    auto line = child->read_line(std::chrono::minutes(1));
    if (!line) throw std::runtime_error("the seeder did not tell its CPU");
    auto j = nlohmann::json::parse(*line);
    return {j.at("cpu").get<double>(), j.at("switches").get<double>()};
  }
};

struct LtResult {
  double from_add = -1, from_connect = -1, cpu = -1;
};

// A libtorrent leecher of the torrent from the seeder on `port` (the libtorrent seeder's when 0).
// `from`: the loopback address it connects from (127.0.0.1 when empty).
LtResult libtorrent_leech(const Seeder& s, bool first_mib, std::uint16_t port = 0, const std::string& from = {},
                         std::chrono::seconds limit = std::chrono::minutes(10)) {
  const auto dir = temp_dir("lt");
  std::vector<std::string> argv = pinned(leech_cpus(), {"/usr/bin/python3", script("lt_leech.py"), s.torrent.string(),
                                                      std::to_string(port ? port : s.port), dir.string()});
  if (first_mib) argv.push_back("--first-mib");
  if (!from.empty()) argv.insert(argv.end(), {"--from", from});
  std::optional<std::string> line;
  {
    test_support::ChildProcess child(argv);
    line = child.read_line(limit);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!line) throw std::runtime_error("the libtorrent leecher did not finish");
  auto j = nlohmann::json::parse(*line);
  return {j.at("from_add").get<double>(), j.at("from_connect").get<double>(), j.at("cpu").get<double>()};
}

// The run time's own worker count unless VELMORA_BENCH_WORKERS says otherwise.
rt::RuntimeOptions runtime_options() {
  rt::RuntimeOptions o;
  if (const std::size_t n = env_or("VELMORA_BENCH_WORKERS", 0); n > 0) o.worker_threads = static_cast<unsigned>(n);
  return o;
}

// One session of ours with the live layer.
struct Engine {
  fs::path out = temp_dir("ours");
  std::unique_ptr<rt::Runtime> runtime = rt::Runtime::create(runtime_options()).value();
  SessionHandle session;

  // `listen`: accepts peers over TCP on a loopback port of its own.
  explicit Engine(bool listen = false) {
    // VELMORA_BENCH_LOG=debug shows the engine's events on stderr.
    if (const char* level = std::getenv("VELMORA_BENCH_LOG")) {
      static bool installed = false;
      if (!installed) {
        installed = true;
        const auto lv = std::string(level) == "trace" ? rt::log::Level::trace : rt::log::Level::debug;
        rt::log::install(rt::log::Filter(rt::log::Level::info).add("libpeerweave", lv),
                         {std::make_shared<spdlog::sinks::stderr_sink_mt>()});
      }
    }
    SessionOptions o;
    o.disable_local_service_discovery = true;
    o.tracker_announces_off = true;
    if (listen) {
      ListenerOptions l;
      l.listen_addr = {boost::asio::ip::make_address("127.0.0.1"), 0};
      l.mode = ListenMode::TcpOnly;
      o.listen = l;
    }
    auto services = default_session_services();
    services.live = live_torrent_factory();
    session = runtime->block_on(session_new(out, std::move(o), std::move(services))).value();
  }
  ~Engine() {
    session->config.token.cancel();
    session.reset();
    runtime->shutdown();
    std::error_code ec;
    fs::remove_all(out, ec);
  }
  [[nodiscard]] std::uint16_t port() const { return session->config.tcp_listen_addr.value().port(); }

  // Adds the seeder's torrent, dialling `peer` (none: waits for peers to come). `seed`: the files
  // are the seeder's own, complete.
  std::shared_ptr<ManagedTorrent> add(const Seeder& s, std::optional<std::uint16_t> peer, bool stream_mode,
                                      bool seed = false) {
    return add(s.torrent, s.data_dir, peer, stream_mode, seed);
  }
  std::shared_ptr<ManagedTorrent> add(const fs::path& torrent, const fs::path& data_dir, std::optional<std::uint16_t> peer,
                                      bool stream_mode, bool seed = false) {
    AddTorrentOptions o;
    if (peer) o.initial_peers = std::vector<SocketAddr>{{boost::asio::ip::make_address("127.0.0.1"), *peer}};
    o.output_folder = seed ? data_dir.string() : out.string();
    o.allow_overwrite = seed;
    o.confine_to_stream_windows = stream_mode;
    std::ifstream in(torrent, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto r = runtime->block_on(session_add_torrent(session, torrent_bytes_input(std::move(bytes)), o));
    return std::get<Added>(r.value()).handle;
  }
};

rt::Task<bool> wait_complete(std::shared_ptr<ManagedTorrent> t) {
  auto ready = co_await managed_torrent_wait_until_initialized(t);
  if (!ready) co_return false;
  LiveHandle live;
  while (!(live = live_state_of(*t))) co_await rt::sleep(1ms);
  // Woken by the finish, not by every piece: a waiter of each piece would cost the leecher a
  // thread wake per piece, which libtorrent's leecher (polled every 2 ms) does not pay.
  for (;;) {
    auto armed = live->finished_notify.arm();
    auto p = live->chunk_tracker_progress_snapshot();
    if (p && p->needed_bytes == 0) co_return true;
    auto w = armed.wait();
    co_await rt::timeout(100ms, std::move(w));
  }
}

struct OursResult {
  double seconds = -1, cpu = -1;
  double seed_cpu = -1, leech_cpu = -1;  // engine to engine, when both ends are pinned
};

OursResult ours_download(const fs::path& torrent, std::uint16_t port) {
  Engine e;
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto t = e.add(torrent, {}, port, false);
  if (!e.runtime->block_on(wait_complete(t))) throw std::runtime_error("our download did not complete");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {secs, cpu_seconds() - cpu0};
}
OursResult ours_download(const Seeder& s) { return ours_download(s.torrent, s.port); }

// In a child of its own, run by this program (`build` empty) or by the program of the build
// folder `build` (a baseline): our leecher of the seeder's torrent, the child's own seconds and CPU.
OursResult ours_download_in_child(const Seeder& s, const std::string& build) {
  const std::string self = build.empty() ? fs::read_symlink("/proc/self/exe").string()
                                         : (fs::path(build) / "bench" / "live_torrent" / "bench_live_torrent").string();
  std::vector<std::string> argv = pinned(leech_cpus(), {"/usr/bin/env", "VELMORA_BENCH_LEECH_TORRENT=" + s.torrent.string(),
                                                         "VELMORA_BENCH_LEECH_PORT=" + std::to_string(s.port), self,
                                                         "--benchmark_filter=BM_OneLeecherInThisProcess"});
  test_support::ChildProcess child(argv);
  for (;;) {
    auto line = child.read_line(std::chrono::minutes(10));
    if (!line) throw std::runtime_error("our leecher in " + (build.empty() ? std::string("this build") : build) + " said nothing");
    if (line->rfind("{", 0) != 0) continue;
    auto j = nlohmann::json::parse(*line);
    return {j.at("seconds").get<double>(), j.at("cpu").get<double>()};
  }
}

// The child's side of ours_download_in_child: registered only in such a child.
void BM_OneLeecherInThisProcess(benchmark::State& state) {
  OursResult r;
  for (auto _ : state) {
    r = ours_download(std::getenv("VELMORA_BENCH_LEECH_TORRENT"),
                      static_cast<std::uint16_t>(env_or("VELMORA_BENCH_LEECH_PORT", 0)));
    state.SetIterationTime(r.seconds);
  }
  std::printf("{\"seconds\": %.6f, \"cpu\": %.6f}\n", r.seconds, r.cpu);
  std::fflush(stdout);
}
const bool leecher_child = std::getenv("VELMORA_BENCH_LEECH_TORRENT") != nullptr &&
                           benchmark::RegisterBenchmark("BM_OneLeecherInThisProcess", BM_OneLeecherInThisProcess)
                               ->Iterations(1)
                               ->UseManualTime() != nullptr;

rt::Task<std::size_t> read_bytes(FileStream& s, std::size_t n) {
  std::vector<std::uint8_t> buf(64 * 1024);
  std::size_t got = 0;
  while (got < n) {
    auto read = s.read(MutByteSpan(buf).first(std::min(buf.size(), n - got)));
    auto r = co_await std::move(read);
    if (!r || *r == 0) break;
    got += *r;
  }
  co_return got;
}

// Seconds from the add to the first MiB read through a stream, and from a seek to 70 % to its
// first byte.
std::pair<double, double> ours_stream(const Seeder& s, std::size_t size) {
  Engine e;
  const auto t0 = std::chrono::steady_clock::now();
  auto t = e.add(s, s.port, true);
  auto opened = e.runtime->block_on(session_create_stream(t, 0, {}));
  if (!opened) throw std::runtime_error("our stream did not open");
  std::unique_ptr<FileStream> stream = std::move(*opened);
  if (e.runtime->block_on(read_bytes(*stream, 1 << 20)) != 1 << 20) throw std::runtime_error("our stream ended early");
  const double first = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stream.reset();
  CreateStreamOptions seek;
  seek.start = size * 7 / 10;
  seek.preempt = true;
  const auto t1 = std::chrono::steady_clock::now();
  auto at = e.runtime->block_on(session_create_stream(t, 0, seek));
  if (!at) throw std::runtime_error("our stream did not open at 70 %");
  if (e.runtime->block_on(read_bytes(**at, 1)) != 1) throw std::runtime_error("our stream gave nothing at 70 %");
  const double seek_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  return {first, seek_secs};
}

void BM_LiveTorrentVsLibtorrent(benchmark::State& state) {
  const auto piece = static_cast<std::uint32_t>(state.range(0));
  const std::size_t size = torrent_size();
  Seeder seeder(size, piece);
  // Our leecher's run time is made on the leechers' cores, where libtorrent's leecher runs.
  pin_this_thread(leech_cpus());
  std::vector<double> ours, lt_add, lt_connect, ratio_add, ratio_connect, ours_child, base_child;
  double ours_cpu = 0, lt_cpu = 0;
  for (auto _ : state) {
    for (int r = 0; r < rounds(); ++r) {
      seeder.warm();
      const auto s0 = seeder.usage();
      const auto a = ours_download(seeder);
      const auto s1 = seeder.usage();
      if (const char* base = std::getenv("VELMORA_BENCH_BASELINE_DIR")) {
        seeder.warm();
        const auto c = ours_download_in_child(seeder, {});
        seeder.warm();
        const auto d = ours_download_in_child(seeder, base);
        std::printf("piece=%uKiB round=%d in a process of its own: ours=%.3fs cpu=%.2fs | baseline=%.3fs cpu=%.2fs\n",
                    piece / 1024, r + 1, c.seconds, c.cpu, d.seconds, d.cpu);
        ours_child.push_back(c.seconds);
        base_child.push_back(d.seconds);
      }
      LtResult b;
      Seeder::Usage s2, s3;
      if (!ours_only()) {
        seeder.warm();
        s2 = seeder.usage();
        b = libtorrent_leech(seeder, false);
        s3 = seeder.usage();
      }
      std::printf("piece=%uKiB round=%d ours=%.3fs cpu=%.2fs seeder cpu=%.2fs | libtorrent=%.3fs (from connection "
                  "%.3fs) cpu=%.2fs seeder cpu=%.2fs\n",
                  piece / 1024, r + 1, a.seconds, a.cpu, s1.cpu - s0.cpu, b.from_add, b.from_connect, b.cpu,
                  s3.cpu - s2.cpu);
      ours.push_back(a.seconds);
      lt_add.push_back(b.from_add);
      lt_connect.push_back(b.from_connect);
      ratio_add.push_back(b.from_add / a.seconds);
      ratio_connect.push_back(b.from_connect / a.seconds);
      ours_cpu += a.cpu;
      lt_cpu += b.cpu;
    }
    state.SetIterationTime(median(ours));
  }
  if (!base_child.empty())
    std::printf("piece=%uKiB median in a process of its own: ours=%.3fs baseline=%.3fs (rounds ours %s, baseline %s)\n",
                piece / 1024, median(ours_child), median(base_child), spread(ours_child).c_str(), spread(base_child).c_str());
  if (ours_only()) return;
  seeder.warm();
  const auto [first_mib, seek] = ours_stream(seeder, size);
  seeder.warm();
  const auto lt_first = libtorrent_leech(seeder, true);
  const double n = static_cast<double>(ours.size());
  std::printf("piece=%uKiB median ours=%.3fs libtorrent=%.3fs (from connection %.3fs); median throughput ratio "
              "ours/libtorrent=%.2f (from connection %.2f); cpu per round ours=%.2fs libtorrent=%.2fs\n",
              piece / 1024, median(ours), median(lt_add), median(lt_connect), median(ratio_add), median(ratio_connect),
              ours_cpu / n, lt_cpu / n);
  std::printf("piece=%uKiB first MiB through a stream: ours %.3fs from the add | libtorrent %.3fs from the add, %.3fs "
              "from connection; seek to 70%% to first byte: ours %.3fs\n",
              piece / 1024, first_mib, lt_first.from_add, lt_first.from_connect, seek);
  state.counters["ours_s"] = median(ours);
  state.counters["libtorrent_s"] = median(lt_add);
  state.counters["ratio"] = median(ratio_add);
  state.counters["ratio_from_connect"] = median(ratio_connect);
  state.counters["first_mib_s"] = first_mib;
  state.counters["seek_s"] = seek;
  state.SetBytesProcessed(static_cast<std::int64_t>(size * ours.size()));
}

// Our seeder of the libtorrent seeder's files, checked and live before it returns. Its run time's
// threads start on the seeders' cores.
struct OurSeeder {
  bool pinned = (pin_this_thread(seed_cpus()), true);
  Engine engine{true};
  std::shared_ptr<ManagedTorrent> torrent;
  explicit OurSeeder(const Seeder& s) : torrent(engine.add(s, std::nullopt, false, true)) {
    if (!engine.runtime->block_on(wait_complete(torrent))) throw std::runtime_error("our seeder did not start");
    pin_this_thread(leech_cpus());
  }
};

// Our leecher from our seeder: seconds from the add until every piece is verified, and the CPU of
// both ends (one process).
OursResult ours_to_ours(const Seeder& s, OurSeeder& seed) {
  const auto seed0 = threads_cpu(seed_cpus());
  const auto leech0 = threads_cpu(leech_cpus());
  Engine e;
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto t = e.add(s, seed.engine.port(), false);
  if (!e.runtime->block_on(wait_complete(t))) throw std::runtime_error("our download from our seeder did not complete");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  OursResult r{secs, cpu_seconds() - cpu0};
  if (seed_cpus() && leech_cpus()) {
    r.seed_cpu = threads_cpu_since(seed0, seed_cpus());
    r.leech_cpu = threads_cpu_since(leech0, leech_cpus());
  }
  return r;
}

void BM_ServingVsLibtorrent(benchmark::State& state) {
  const auto piece = static_cast<std::uint32_t>(state.range(0));
  const std::size_t size = torrent_size();
  Seeder seeder(size, piece, /*answer_rc4=*/true);
  OurSeeder ours(seeder);
  std::vector<double> lt_lt, ours_lt, ours_ours, seed_ratio, e2e_ratio, e2e_seed_cpu, e2e_leech_cpu;
  double lt_seed_cpu = 0, ours_seed_cpu = 0, lt_pair_cpu = 0, ours_pair_cpu = 0, lt_switches = 0, ours_switches = 0;
  for (auto _ : state) {
    for (int r = 0; r < rounds(); ++r) {
      LtResult a, b;
      double lt_cpu = 0, our_cpu = 0, lt_cs = 0, our_cs = 0;
      auto lt_seeds = [&] {
        seeder.warm();
        const auto u0 = seeder.usage();
        a = libtorrent_leech(seeder, false);
        const auto u1 = seeder.usage();
        lt_cpu = u1.cpu - u0.cpu;
        lt_cs = u1.switches - u0.switches;
      };
      auto ours_seeds = [&] {
        seeder.warm();
        const double cpu0 = cpu_seconds(), cs0 = context_switches();
        b = libtorrent_leech(seeder, false, ours.engine.port());
        our_cpu = cpu_seconds() - cpu0;
        our_cs = context_switches() - cs0;
      };
      // Every other round ours goes first, so that neither seeder always meets the machine in the
      // state the other left it in.
      if (e2e_only()) {
      } else if (r % 2 == 0) {
        lt_seeds();
        ours_seeds();
      } else {
        ours_seeds();
        lt_seeds();
      }
      seeder.warm();
      const auto c = ours_to_ours(seeder, ours);
      std::printf("piece=%uKiB round=%d seeding to libtorrent: libtorrent %.3fs (from connection %.3fs) seeder cpu=%.2fs "
                  "switches=%.0f leecher cpu=%.2fs | ours %.3fs (from connection %.3fs) seeder cpu=%.2fs switches=%.0f "
                  "leecher cpu=%.2fs\n",
                  piece / 1024, r + 1, a.from_add, a.from_connect, lt_cpu, lt_cs, a.cpu, b.from_add, b.from_connect,
                  our_cpu, our_cs, b.cpu);
      std::printf("piece=%uKiB round=%d engine to engine: libtorrent %.3fs (from connection %.3fs) cpu=%.2fs | ours "
                  "%.3fs cpu=%.2fs (seeder %.2fs, leecher %.2fs)\n",
                  piece / 1024, r + 1, a.from_add, a.from_connect, lt_cpu + a.cpu, c.seconds, c.cpu, c.seed_cpu,
                  c.leech_cpu);
      lt_lt.push_back(a.from_connect);
      ours_lt.push_back(b.from_connect);
      ours_ours.push_back(c.seconds);
      e2e_seed_cpu.push_back(c.seed_cpu);
      e2e_leech_cpu.push_back(c.leech_cpu);
      seed_ratio.push_back(a.from_connect / b.from_connect);
      e2e_ratio.push_back(a.from_connect / c.seconds);
      lt_seed_cpu += lt_cpu;
      ours_seed_cpu += our_cpu;
      lt_switches += lt_cs;
      ours_switches += our_cs;
      lt_pair_cpu += lt_cpu + a.cpu;
      ours_pair_cpu += c.cpu;
    }
    state.SetIterationTime(median(ours_lt));
  }
  const double n = static_cast<double>(lt_lt.size());
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("piece=%uKiB seeding to a libtorrent leecher, from its connection: median libtorrent %.3fs (%.0f MB/s) "
              "ours %.3fs (%.0f MB/s), ratio ours/libtorrent=%.2f (rounds %s); seeder per round: cpu libtorrent=%.2fs "
              "ours=%.2fs, context switches libtorrent=%.0f ours=%.0f\n",
              piece / 1024, median(lt_lt), mb / median(lt_lt), median(ours_lt), mb / median(ours_lt),
              median(seed_ratio), spread(seed_ratio).c_str(), lt_seed_cpu / n, ours_seed_cpu / n, lt_switches / n,
              ours_switches / n);
  std::printf("piece=%uKiB engine to engine: median libtorrent %.3fs from connection, ours %.3fs from the add, ratio "
              "ours/libtorrent=%.2f (rounds %s); cpu of both ends per round libtorrent=%.2fs ours=%.2fs (median seeder "
              "%.2fs, leecher %.2fs)\n",
              piece / 1024, median(lt_lt), median(ours_ours), median(e2e_ratio), spread(e2e_ratio).c_str(),
              lt_pair_cpu / n, ours_pair_cpu / n, median(e2e_seed_cpu), median(e2e_leech_cpu));
  state.counters["seed_ratio"] = median(seed_ratio);
  state.counters["engine_to_engine_ratio"] = median(e2e_ratio);
  state.counters["ours_seed_s"] = median(ours_lt);
  state.counters["ours_e2e_s"] = median(ours_ours);
  state.counters["libtorrent_s"] = median(lt_lt);
  state.SetBytesProcessed(static_cast<std::int64_t>(size * ours_lt.size()));
}

void BM_RequestFloodVsLibtorrent(benchmark::State& state) {
  const std::size_t size = smoke() ? 8u << 20 : 64u << 20;
  const std::uint32_t piece = 256 << 10;
  const auto length = std::chrono::seconds(env_or("VELMORA_BENCH_FLOOD_S", smoke() ? 3 : 30));
  Seeder seeder(size, piece);
  OurSeeder ours(seeder);
  test_support::RequestFloodOptions f;
  f.info_hash = ours.torrent->info_hash().bytes;
  f.total_length = size;
  f.piece_length = piece;
  f.fast_extension = state.range(0) != 0;
  struct Run {
    std::uint64_t growth = 0, requests = 0, connections = 0;
  };
  auto flood = [&](std::uint16_t port, pid_t pid) {
    f.port = port;
    const auto before = test_support::resident_bytes(pid);
    test_support::RequestFlood peer(f);
    Run r;
    r.growth = test_support::peak_growth_during(pid, length, before);
    peer.stop();
    r.requests = peer.requests_sent();
    r.connections = peer.connections();
    return r;
  };
  Run lt, our;
  for (auto _ : state) {
    lt = flood(seeder.port, seeder.child->pid());
    our = flood(ours.engine.port(), 0);
    state.SetIterationTime(static_cast<double>(length.count()));
  }
  const double mib = 1 << 20;
  std::printf("request flood of %llds that never reads, %s the fast extension: libtorrent seeder grew %.1f MiB under %llu requests (%llu "
              "connections) | ours grew %.1f MiB under %llu requests (%llu connections)\n",
              static_cast<long long>(length.count()), f.fast_extension ? "with" : "without", lt.growth / mib, static_cast<unsigned long long>(lt.requests),
              static_cast<unsigned long long>(lt.connections), our.growth / mib,
              static_cast<unsigned long long>(our.requests), static_cast<unsigned long long>(our.connections));
  state.counters["libtorrent_growth_mib"] = lt.growth / mib;
  state.counters["ours_growth_mib"] = our.growth / mib;
  state.counters["libtorrent_requests"] = static_cast<double>(lt.requests);
  state.counters["ours_requests"] = static_cast<double>(our.requests);
}

// Many flooding connections at once against our seeder, beside one libtorrent leecher that
// downloads the torrent from us meanwhile from an address of its own (127.0.0.250):
// - 128 connections from one address: one is taken, the others are refused as soon as their
//   handshake is read, so the leecher is served;
// - 128 connections each from an address of its own: each takes a live-peer slot, and memory must
//   stay bounded whatever their number (under 64 MiB of growth);
// - 32 connections from addresses of their own that connect again as soon as they are dropped,
//   for VELMORA_BENCH_RECONNECT_S seconds (180; 3 in smoke runs): the resident memory is shown
//   every 30 s, and must not creep with the connections that came and went.
// The leecher's time is shown beside its time without a flood.
void BM_ManyFloodingConnections(benchmark::State& state) {
  const auto connections = static_cast<unsigned>(state.range(0));
  const bool own_addresses = state.range(1) != 0;
  const bool reconnecting = state.range(2) != 0;
  const std::size_t size = smoke() ? 8u << 20 : 64u << 20;
  const std::uint32_t piece = 256 << 10;
  const auto length = std::chrono::seconds(
      reconnecting ? env_or("VELMORA_BENCH_RECONNECT_S", smoke() ? 3 : 180) : env_or("VELMORA_BENCH_FLOOD_S", smoke() ? 3 : 30));
  Seeder seeder(size, piece);
  OurSeeder ours(seeder);
  test_support::RequestFloodOptions f;
  f.port = ours.engine.port();
  f.info_hash = ours.torrent->info_hash().bytes;
  f.total_length = size;
  f.piece_length = piece;
  f.connections = connections;
  f.own_addresses = own_addresses;
  if (reconnecting) f.reconnect_after = 0ms;
  const std::string from = "127.0.0.250";
  double quiet = 0, flooded = -1, peak = 0;
  std::uint64_t requests = 0, made = 0, refused = 0, uploaded = 0;
  std::vector<double> series;
  for (auto _ : state) {
    quiet = libtorrent_leech(seeder, false, ours.engine.port(), from).from_connect;
    const auto before = test_support::resident_bytes();
    {
      test_support::RequestFlood flood(f);
      auto live = live_state_of(*ours.torrent);
      const std::uint64_t up0 = live ? live->counters.uploaded_bytes.load() : 0;
      std::thread leecher([&] {
        try {
          flooded = libtorrent_leech(seeder, false, ours.engine.port(), from, length + 60s).from_connect;
        } catch (const std::exception&) {
          flooded = -1;
        }
      });
      const auto step = std::min<std::chrono::milliseconds>(length, reconnecting ? std::chrono::milliseconds(30s) : length);
      for (auto at = 0ms; at < length; at += step) {
        const auto g = test_support::peak_growth_during(0, step, before);
        peak = std::max(peak, static_cast<double>(g));
        series.push_back(static_cast<double>(static_cast<std::int64_t>(test_support::resident_bytes()) -
                                             static_cast<std::int64_t>(before)));
      }
      leecher.join();
      flood.stop();
      requests = flood.requests_sent();
      made = flood.connections();
      refused = flood.refused();
      uploaded = live ? live->counters.uploaded_bytes.load() - up0 : 0;
    }
    state.SetIterationTime(static_cast<double>(length.count()));
  }
  const double mib = 1 << 20;
  std::string shape;
  for (double g : series) shape += fmt::format(" {:.1f}", g / mib);
  std::printf("%u flooding connections from %s%s for %llds: ours grew %.1f MiB at its peak (resident growth every step:%s "
              "MiB) under %llu requests on %llu connections, %llu refused, %.1f MiB uploaded meanwhile | a libtorrent "
              "leecher from another address took %.3fs from its connection (%.3fs without the flood)\n",
              connections, own_addresses ? "addresses of their own" : "one address",
              reconnecting ? ", connecting again at once when dropped" : "", static_cast<long long>(length.count()),
              peak / mib, shape.c_str(), static_cast<unsigned long long>(requests), static_cast<unsigned long long>(made),
              static_cast<unsigned long long>(refused), static_cast<double>(uploaded) / mib, flooded, quiet);
  state.counters["ours_growth_mib"] = peak / mib;
  state.counters["leecher_s"] = flooded;
  state.counters["leecher_quiet_s"] = quiet;
  state.counters["refused"] = static_cast<double>(refused);
}

// 4 KiB pieces: 131,072 of them at the default size, where each piece's pick and bookkeeping
// weigh more than its bytes.
BENCHMARK(BM_LiveTorrentVsLibtorrent)
    ->Arg(1 << 20)
    ->Arg(256 << 10)
    ->Arg(4 << 10)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ServingVsLibtorrent)
    ->Arg(1 << 20)
    ->Arg(256 << 10)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_RequestFloodVsLibtorrent)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// (connections, each from an address of its own, connecting again at once when dropped)
BENCHMARK(BM_ManyFloodingConnections)
    ->Args({128, 0, 0})
    ->Args({128, 1, 0})
    ->Args({32, 1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
