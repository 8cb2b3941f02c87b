#pragma once
// An engine session with the live torrent layer, and libtorrent peers around one torrent, for the
// interop tests.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libpeerweave/add_torrent.hpp"
#include "libpeerweave/file_stream.hpp"
#include "libpeerweave/live_torrent.hpp"
#include "libpeerweave/session.hpp"
#include "libpeerweave/torrent_accessors.hpp"
#include "live_start.hpp"
#include "rt/log.hpp"
#include "rt/runtime.hpp"
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include "rt/time.hpp"
#include "support/libtorrent_peer.hpp"

namespace live_test {

namespace fs = std::filesystem;
using namespace libpeerweave;
using namespace std::chrono_literals;
using test_support::LibtorrentPeer;

struct TempDir {
  fs::path path;
  TempDir() {
    static std::atomic<int> n{0};
    path = fs::temp_directory_path() / ("velmora-live-" + std::to_string(getpid()) + "-" + std::to_string(n++));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << data;
}
inline std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&s[i], &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

// Empty when equal, else where the first difference is.
inline std::string diff_at(const std::string& got, const std::string& want) {
  if (got == want) return {};
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return "first difference at byte " + std::to_string(i) + " of " + std::to_string(want.size()) + " (got " +
         std::to_string(got.size()) + " bytes)";
}

inline SocketAddr loopback(std::uint16_t port) { return {boost::asio::ip::make_address("127.0.0.1"), port}; }

// A torrent made by libtorrent from one file, and the seeders serving it.
struct Swarm {
  TempDir dir;
  std::string name = "video.bin";
  std::string data;
  fs::path torrent;
  std::vector<std::unique_ptr<LibtorrentPeer>> peers;

  // The first seeder makes the torrent.
  Swarm(std::size_t size, std::uint32_t piece_size, std::uint32_t upload_limit = 0, bool paused = false) {
    data = random_bytes(size, size ^ piece_size);
    write_file(dir.path / "seed0" / name, data);
    torrent = dir.path / "t.torrent";
    LibtorrentPeer::Options o;
    o.save_path = dir.path / "seed0";
    o.create = name;
    o.torrent_out = torrent;
    o.piece_size = piece_size;
    o.upload_limit = upload_limit;
    o.paused = paused;
    peers.push_back(std::make_unique<LibtorrentPeer>(o));
  }
  // Another seeder of the same data; `corrupt_piece` changes one byte of that piece in its copy
  // and makes it seed without checking; a `paused` one refuses peers until its "resume".
  LibtorrentPeer& add_seeder(std::uint32_t upload_limit = 0, std::optional<std::uint32_t> corrupt_piece = {},
                             std::uint32_t piece_size = 0, bool paused = false) {
    const auto folder = dir.path / ("seed" + std::to_string(peers.size()));
    std::string copy = data;
    if (corrupt_piece) copy[std::size_t{*corrupt_piece} * piece_size + 100] ^= 0x5A;
    write_file(folder / name, copy);
    LibtorrentPeer::Options o;
    o.save_path = folder;
    o.torrent = torrent;
    o.upload_limit = upload_limit;
    o.seed_unverified = corrupt_piece.has_value();
    o.paused = paused;
    peers.push_back(std::make_unique<LibtorrentPeer>(o));
    return *peers.back();
  }
  // A libtorrent downloader of the torrent with an empty folder.
  LibtorrentPeer& add_leecher() {
    const auto folder = dir.path / ("leech" + std::to_string(peers.size()));
    fs::create_directories(folder);
    LibtorrentPeer::Options o;
    o.save_path = folder;
    o.torrent = torrent;
    peers.push_back(std::make_unique<LibtorrentPeer>(o));
    return *peers.back();
  }
  std::vector<SocketAddr> addrs() const {
    std::vector<SocketAddr> out;
    for (const auto& p : peers) out.push_back(loopback(p->port()));
    return out;
  }
};

// Set while a LogCapture lives: the stderr log must not replace its sink.
inline bool& log_captured() {
  static bool on = false;
  return on;
}

// VELMORA_TEST_LOG=trace|debug|info shows the engine's events on stderr.
inline void install_test_log() {
  static bool done = false;
  const char* level = std::getenv("VELMORA_TEST_LOG");
  if (done || !level || log_captured()) return;
  done = true;
  const std::string l = level;
  const auto lv = l == "trace" ? rt::log::Level::trace : l == "debug" ? rt::log::Level::debug : rt::log::Level::info;
  rt::log::install(rt::log::Filter(rt::log::Level::warn).add("libpeerweave", lv),
                   {std::make_shared<spdlog::sinks::stderr_sink_mt>()});
}

// Keeps every engine event at `least` level and above while it lives.
class LogCapture {
 public:
  explicit LogCapture(rt::log::Level least = rt::log::Level::debug) {
    sink_ = std::make_shared<Sink>();
    rt::log::install(rt::log::Filter(rt::log::Level::warn).add("libpeerweave", least), {sink_});
    log_captured() = true;
  }
  ~LogCapture() {
    log_captured() = false;
    rt::log::install(rt::log::Filter(rt::log::Level::info), {});
  }
  std::size_t count(std::string_view needle) const {
    std::lock_guard l(sink_->m);
    return static_cast<std::size_t>(std::count_if(sink_->lines.begin(), sink_->lines.end(),
                                                  [&](const std::string& s) { return s.find(needle) != std::string::npos; }));
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex m;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      if (std::getenv("VELMORA_TEST_LOG"))
        std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.payload.size()), msg.payload.data());
      std::lock_guard l(m);
      lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

// Peer connections that give up quickly on loopback, so a stuck peer fails a test rather than
// hanging it.
inline ConnectionOptions test_connect_options() {
  PeerConnectionOptions p;
  p.connect_timeout = 5s;
  p.rw_timeout = 10s;
  ConnectionOptions c;
  c.peer_options = p;
  return c;
}

// Our engine: a session with the live torrent layer, no DHT, no trackers, no discovery.
struct Engine {
  TempDir out;
  std::unique_ptr<rt::Runtime> runtime;
  SessionHandle session;

  explicit Engine(bool listen = false) {
    install_test_log();
    runtime = rt::Runtime::create({}).value();
    SessionOptions o;
    o.disable_local_service_discovery = true;
    o.tracker_announces_off = true;
    if (listen) {
      ListenerOptions l;
      l.listen_addr = loopback(0);
      l.mode = ListenMode::TcpOnly;
      o.listen = l;
    }
    o.connect = test_connect_options();
    auto services = default_session_services();
    services.live = live_torrent_factory();
    session = runtime->block_on(session_new(out.path, std::move(o), std::move(services))).value();
  }
  ~Engine() {
    session->config.token.cancel();
    session.reset();
    runtime->shutdown();
  }

  std::shared_ptr<ManagedTorrent> add(const Swarm& swarm, std::vector<SocketAddr> peers, AddTorrentOptions o = {}) {
    o.initial_peers = std::move(peers);
    o.output_folder = out.path.string();
    auto r = runtime->block_on(session_add_torrent(session, torrent_bytes_input(read_file(swarm.torrent)), o));
    auto& added = std::get<Added>(r.value());
    return added.handle;
  }

  // The live state once the torrent is live.
  LiveHandle live(const std::shared_ptr<ManagedTorrent>& t) {
    auto ready = runtime->block_on(managed_torrent_wait_until_initialized(t));
    if (!ready) return nullptr;
    for (int i = 0; i < 500; ++i) {
      if (auto l = live_state_of(*t)) return l;
      runtime->block_on([]() -> rt::Task<void> { co_await rt::sleep(10ms); }());
    }
    return nullptr;
  }

  // Waits until every selected piece is verified; false on the time-out.
  bool wait_complete(const LiveHandle& live, rt::Duration limit) {
    return runtime->block_on(wait_complete_task(live, limit));
  }
  static rt::Task<bool> wait_complete_task(LiveHandle live, rt::Duration limit) {
    const rt::Instant deadline = live->now() + limit;
    for (;;) {
      auto armed = live->new_pieces_notify.arm();
      auto p = live->chunk_tracker_progress_snapshot();
      if (p && p->needed_bytes == 0) co_return true;
      if (live->now() >= deadline) co_return false;
      auto w = armed.wait();
      co_await rt::timeout_at(deadline, std::move(w));
    }
  }

  std::string downloaded(const Swarm& swarm) const { return read_file(out.path / swarm.name); }
};

}  // namespace live_test
