#pragma once
// An engine session with the live torrent layer, and libtorrent peers around one torrent, for the
// interop tests.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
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
#include "support/libtorrent_peer.hpp"
#include "support/log_capture.hpp"
#include "support/random_bytes.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"

namespace live_test {

namespace fs = std::filesystem;
using namespace libpeerweave;
using namespace std::chrono_literals;
using test_support::LibtorrentPeer;

using test_support::install_test_log;
using test_support::LogCapture;
using test_support::random_bytes;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Empty when equal, else where the first difference is.
inline std::string diff_at(const std::string& got, const std::string& want) {
  if (got == want) return {};
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  // A few bytes from there tell a block never written (zeros) from wrong data.
  auto hex = [i](const std::string& s) {
    std::string out;
    for (std::size_t k = i; k < s.size() && k < i + 8; ++k) out += fmt::format("{:02x}", static_cast<unsigned char>(s[k]));
    return out;
  };
  return "first difference at byte " + std::to_string(i) + " of " + std::to_string(want.size()) + " (got " +
         std::to_string(got.size()) + " bytes: " + hex(got) + " where " + hex(want) + " was due)";
}

inline SocketAddr loopback(std::uint16_t port) { return {boost::asio::ip::make_address("127.0.0.1"), port}; }

// A torrent made by libtorrent from one file, and the seeders serving it.
struct Swarm {
  TempDir dir;
  std::string name = "video.bin";
  std::string data;
  fs::path torrent;
  std::vector<std::unique_ptr<LibtorrentPeer>> peers;
  std::vector<std::string> ips;  // each peer's listening IP where it is not 127.0.0.1
  static constexpr const char* kCorruptSeederIp = "127.0.0.2";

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
  // A seeder whose copy has one byte changed in every 16 KiB block, seeded unchecked: every piece
  // it serves fails.
  LibtorrentPeer& add_corrupt_seeder() {
    const auto folder = dir.path / ("seed" + std::to_string(peers.size()));
    std::string copy = data;
    for (std::size_t at = 100; at < copy.size(); at += 16384) copy[at] ^= 0x5A;
    write_file(folder / name, copy);
    LibtorrentPeer::Options o;
    o.save_path = folder;
    o.torrent = torrent;
    o.seed_unverified = true;
    // A host of its own: a ban is the host's, and the honest seeders are on 127.0.0.1.
    o.listen_ip = kCorruptSeederIp;
    peers.push_back(std::make_unique<LibtorrentPeer>(o));
    ips.resize(peers.size() - 1, "127.0.0.1");
    ips.push_back(kCorruptSeederIp);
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
    for (std::size_t i = 0; i < peers.size(); ++i)
      out.emplace_back(boost::asio::ip::make_address(i < ips.size() ? ips[i] : "127.0.0.1"), peers[i]->port());
    return out;
  }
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

// The live state of `t` once it is live; null, after a failed expectation that says why, when it
// ends in error or is not live within `limit`. `runtime` must be multi-threaded.
inline LiveHandle wait_live(rt::Runtime& runtime, const std::shared_ptr<ManagedTorrent>& t, rt::Duration limit = 60s) {
  auto ready = runtime.block_on(rt::timeout(limit, managed_torrent_wait_until_initialized(t)));
  if (!ready) {
    ADD_FAILURE() << "the torrent did not finish initializing within "
                  << std::chrono::duration_cast<std::chrono::seconds>(limit).count() << " s";
    return nullptr;
  }
  if (!*ready) {
    ADD_FAILURE() << "the torrent failed to initialize: " << ready->error().one_line();
    return nullptr;
  }
  LiveHandle live;
  EXPECT_TRUE(test_support::wait_until([&] { return (live = live_state_of(*t)) != nullptr; },
                                       std::chrono::duration_cast<std::chrono::milliseconds>(limit),
                                       "the initialized torrent to go live"));
  return live;
}

// Our engine: a session with the live torrent layer, no DHT, no trackers, no discovery.
struct Engine {
  TempDir out;
  std::unique_ptr<rt::Runtime> runtime;
  SessionHandle session;

  // `tweak` changes the options before the start.
  explicit Engine(bool listen = false, const std::function<void(SessionOptions&)>& tweak = {}) {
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
    if (tweak) tweak(o);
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
  LiveHandle live(const std::shared_ptr<ManagedTorrent>& t) { return wait_live(*runtime, t); }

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
