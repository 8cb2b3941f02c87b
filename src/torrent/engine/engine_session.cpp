/*
 * Starts, shares and stops the single engine session. A start reads the cache folder setting,
 * takes the init lock, prepares the folder and the trackers, and then tries the engine with
 * progressively reduced options. The session goes into the shared cell only after a successful
 * start, and that cell is what later callers and the stop function read. Options are built afresh
 * for each attempt, because the previous set has been given away.
 */
#include "torrent/engine/engine_session.hpp"

#include <chrono>
#include <exception>
#include <system_error>

#include "libpeerweave-core/error_value.hpp"
#include "libpeerweave/session.hpp"
#include "libpeerweave/session_ops.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/log.hpp"
#include "torrent/engine/stream_cache.hpp"
#include "torrent/engine/stream_server.hpp"
#include "torrent/engine/tracker_list.hpp"

namespace velmora_anime::torrent::engine {

namespace fs = std::filesystem;
namespace lpw = libpeerweave;
using namespace std::chrono_literals;

namespace {

// Compares the paths as text without touching the disk: "/a/./b" equals "/a/b", but a symlink to
// that folder does not.
bool same_folder(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

// Clears the saved state and the fixed port together but leaves the DHT itself enabled.
void without_dht_persistence(lpw::SessionOptions& o) {
  if (!o.dht) return;
  o.dht->persistence.reset();
  o.dht->listen_port.reset();
}

void tcp_only_without_upnp(lpw::SessionOptions& o) {
  if (!o.listen) return;
  o.listen->mode = lpw::ListenMode::TcpOnly;
  o.listen->enable_upnp_port_forwarding = false;
}

// The folder is taken by value so that it lives in the coroutine frame across the wait.
rt::Task<uint64_t> prune_default_folder(fs::path folder) {
  try {
    // Named: g++ 12 miscompiles a lambda temporary handed to a coroutine inside co_await.
    auto job = [folder] { return stream_cache_prune_job(folder); };
    co_return co_await rt::spawn_blocking(std::move(job));
  } catch (const std::exception&) {
    co_return 0;  // a failed prune only frees nothing
  }
}

}  // namespace

// The trackers come from a set, so the engine gets them sorted and without duplicates.
lpw::SessionOptions default_session_options(const std::set<std::string>& trackers, std::size_t peer_request_limit) {
  lpw::SessionOptions o;
  o.concurrent_init_limit = 8;
  o.blocking_work_limit = 6;
  o.default_live_peer_limit = 128;
  lpw::ListenerOptions listen;
  listen.mode = lpw::ListenMode::TcpAndUtp;
  // Port 0 lets the system pick a free port.
  listen.listen_addr = lpw::SocketAddr(boost::asio::ip::address_v6::any(), 0);
  listen.listen_ipv4_only = false;
  listen.enable_upnp_port_forwarding = true;
  listen.incoming_check_limit = 256;
  o.listen = listen;
  lpw::PeerConnectionOptions peer;
  // A limit of 0 becomes 1, so a peer may always have one request outstanding.
  peer.max_requests_per_peer = std::max<std::size_t>(peer_request_limit, 1);
  peer.connect_timeout = 3500ms;
  peer.rw_timeout = 90s;
  peer.keepalive_interval = 25s;
  lpw::ConnectionOptions connect;
  connect.peer_options = peer;
  connect.enable_tcp = true;
  o.connect = connect;
  lpw::SessionDhtOptions dht;
  dht.persistence = lpw::DhtPersistenceSettings{};
  o.dht = dht;
  o.trackers.assign(trackers.begin(), trackers.end());
  return o;
}

lpw::SessionOptions build_engine_session_options(const std::set<std::string>& trackers, fs::path bitv_folder) {
  auto o = default_session_options(trackers, kPeerRequestLimit);
  o.bitv_folder = std::move(bitv_folder);
  return o;
}

bool is_persistent_dht_init_error(const lpw::ErrorValue& error) {
  return error.has_link("error initializing persistent DHT");
}

rt::Task<rt::Result<std::shared_ptr<lpw::Session>>> init_torrent_session(StreamServer handles) {
  fs::path folder;
  {
    // The read lock is held only for this block, so a slow start does not keep writers of the
    // folder setting waiting.
    auto lock = co_await handles.cache_folder->lock.read();
    folder = handles.cache_folder->value.value_or(default_stream_cache_dir());
  }
  if (auto s = handles.session->get()) co_return s;
  // Held until the coroutine ends. A caller that waited here must look in the cell again, since
  // the one before it may have filled it; without the second look it would start another session.
  auto permit = co_await handles.session->init.lock();
  if (auto s = handles.session->get()) co_return s;

  std::error_code ec;
  // A folder that already exists is no error here.
  fs::create_directories(folder, ec);
  if (ec) co_return rt::Error("Failed to create torrent cache directory").caused_by(rt::Error(ec.message(), ec));

  // Only the default folder is ours to trim; a folder the user chose keeps everything.
  if (same_folder(folder, default_stream_cache_dir())) {
    const uint64_t freed = co_await prune_default_folder(folder);
    if (freed > 0)
      rt::log::info(kLogTarget, "Stream cache pruned: freed {:.1f} GiB (cap {} GiB)",
                    static_cast<double>(freed) / static_cast<double>(kGiB), kStreamCacheCap / kGiB);
  }

  std::set<std::string> trackers = default_trackers();
  // Inserting into the set drops addresses that the defaults already contain.
  for (auto& url : co_await load_tracker_list(folder, handles.engine->tracker_list_url, *handles.limits))
    trackers.insert(std::move(url));
  const fs::path bitv = folder / ".bitv";

  const auto& start = handles.engine->start_session;
  auto started = co_await start(folder, build_engine_session_options(trackers, bitv));
  bool dht_dropped = false;
  // Only this particular error costs the saved DHT state; any other failure goes straight to the
  // TCP fallback.
  if (!started && is_persistent_dht_init_error(started.error())) {
    dht_dropped = true;
    auto o = build_engine_session_options(trackers, bitv);
    without_dht_persistence(o);
    started = co_await start(folder, std::move(o));
  }
  // Reached by a first attempt that failed for another reason or by a second one that failed too,
  // so there are two or three attempts in total.
  if (!started) {
    rt::log::warn(kLogTarget, "Session init with TcpAndUtp/UPnP failed ({}), retrying with TcpOnly and UPnP disabled",
                  started.error().one_line());
    auto o = build_engine_session_options(trackers, bitv);
    // Once the saved state has proved unusable it stays out, or the last attempt could fail on it
    // again.
    if (dht_dropped) without_dht_persistence(o);
    tcp_only_without_upnp(o);
    started = co_await start(folder, std::move(o));
  }
  // The caller gets the error of the last attempt; the one before it is only logged.
  if (!started) co_return rt::Error(started.error().one_line());
  handles.session->set(*started);
  co_return *started;
}

// Does nothing when the cell is empty. The handles are taken by value, so they stay alive until
// the stop has finished.
rt::Task<void> stop_torrent_session(StreamServer handles) {
  if (auto session = handles.session->get()) co_await lpw::session_stop(std::move(session));
}

}  // namespace velmora_anime::torrent::engine
