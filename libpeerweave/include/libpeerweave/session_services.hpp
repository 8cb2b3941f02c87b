#pragma once
// The engine parts the session reaches through narrow interfaces: the DHT, local service
// discovery, trackers, block and allow lists, the session database, the listener tasks, UPnP
// forwarding and the live torrent layer. `default_session_services()` holds what this build
// provides; a part left empty is run without as the session start describes for each.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libpeerweave-core/compact.hpp"
#include "libpeerweave-core/ids.hpp"
#include "libpeerweave/detail/blocking_spawner.hpp"
#include "libpeerweave/ev_result.hpp"
#include "libpeerweave/ip_filter.hpp"
#include "libpeerweave/peer_source.hpp"
#include "libpeerweave/session_options.hpp"
#include "libpeerweave/detail/torrent_state.hpp"
#include "rt/cancellation_token.hpp"
#include "rt/http_client.hpp"
#include "rt/task.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace libpeerweave {

class Session;
class BitfieldStore;

// A running DHT node.
class DhtNode {
 public:
  virtual ~DhtNode() = default;
  // Searches peers of `info_hash`, announcing `announce_port` when given; dropping the stream ends
  // the search.
  virtual PeerStream get_peers(const InfoHash& info_hash, std::optional<std::uint16_t> announce_port) = 0;
  // A peer told its DHT port: the node may contact it.
  virtual void add_node_hint(const SocketAddr& addr) { (void)addr; }
};

class DhtProvider {
 public:
  virtual ~DhtProvider() = default;
  // A DHT that loads and saves its routing table (the start wraps a failure in "error initializing
  // persistent DHT").
  virtual rt::Task<EvResult<std::shared_ptr<DhtNode>>> create_persistent(SessionDhtOptions options, bool ipv4_only,
                                                                        rt::CancellationToken token) = 0;
  // A DHT that keeps nothing between runs, listening on `listen` ("error initializing DHT").
  virtual rt::Task<EvResult<std::shared_ptr<DhtNode>>> create(std::optional<std::vector<std::string>> routers,
                                                             SocketAddr listen, rt::CancellationToken token) = 0;
};

// Local service discovery (BEP 14).
class LsdAnnouncer {
 public:
  virtual ~LsdAnnouncer() = default;
  virtual PeerStream announce(const InfoHash& info_hash, std::optional<std::uint16_t> port) = 0;
};

class LsdProvider {
 public:
  virtual ~LsdProvider() = default;
  virtual rt::Task<EvResult<std::shared_ptr<LsdAnnouncer>>> start(bool ipv4_only, rt::CancellationToken token) = 0;
};

// What a torrent's tracker announcer is started with.
struct TrackerAnnounce {
  InfoHash info_hash;
  PeerId peer_id;
  std::vector<std::string> trackers;  // no duplicates
  std::weak_ptr<Session> session;      // for the torrent's transfer counts at each announce
  std::optional<rt::Duration> forced_interval;
  std::uint16_t port = 0;
  rt::http::Client http;
};

// The session's tracker client (one UDP socket shared by every torrent).
class TrackerClient {
 public:
  virtual ~TrackerClient() = default;
  // The announcer's peer stream; null when no tracker URL is usable.
  virtual PeerStream announce(TrackerAnnounce request) = 0;
};

class TrackerProvider {
 public:
  virtual ~TrackerProvider() = default;
  // Binds the UDP tracker socket (0.0.0.0:0 or dual-stack [::]:0) and starts its reader as the
  // session's named task "udp_tracker" in a span below `root`, ended by `token`. Errors start with
  // "error creating UDP socket at {}".
  virtual EvResult<std::shared_ptr<TrackerClient>> create(const rt::Executor& ex, bool ipv4_only,
                                                          rt::CancellationToken token, const rt::log::Span& root) = 0;
};

class IpListLoader {
 public:
  virtual ~IpListLoader() = default;
  virtual rt::Task<EvResult<std::shared_ptr<IpFilter>>> load(std::string url, rt::http::Client http) = 0;
};

// A torrent as the session database keeps it.
struct StoredTorrent {
  TorrentId id = 0;
  InfoHash info_hash;
  std::optional<std::string> torrent_bytes;
  std::vector<std::string> trackers;
  std::string output_folder;  // must be valid text
  std::optional<std::vector<std::size_t>> only_files;
  bool is_paused = false;
};

class ManagedTorrent;
class SessionPersistenceStore;

// The stored torrents one at a time: the ids the store held when it was listed, each record read
// only when asked for, so a record deleted meanwhile comes as its id with the error of `get`.
class StoredTorrentStream {
 public:
  using Item = std::pair<TorrentId, EvResult<StoredTorrent>>;
  StoredTorrentStream(std::shared_ptr<SessionPersistenceStore> store, std::vector<TorrentId> ids)
      : store_(std::move(store)), ids_(std::move(ids)) {}
  // The next id with its record; none after the last.
  rt::Task<std::optional<Item>> next();

 private:
  std::shared_ptr<SessionPersistenceStore> store_;
  std::vector<TorrentId> ids_;
  std::size_t at_ = 0;
};

class SessionPersistenceStore {
 public:
  virtual ~SessionPersistenceStore() = default;
  // "JSON database: {folder}" and the like.
  [[nodiscard]] virtual std::string describe() const = 0;
  virtual rt::Task<EvResult<TorrentId>> next_id() = 0;
  virtual rt::Task<EvStatus> store(TorrentId id, std::shared_ptr<ManagedTorrent> torrent) = 0;
  virtual rt::Task<EvStatus> update(TorrentId id, std::shared_ptr<ManagedTorrent> torrent) = 0;
  virtual rt::Task<EvStatus> remove(TorrentId id) = 0;
  // The record of `id` with its metainfo bytes when they read; "no torrent found" without one.
  virtual rt::Task<EvResult<StoredTorrent>> get(TorrentId id) = 0;
  virtual rt::Task<StoredTorrentStream> list() = 0;
  // The store's bitfield keeping, when it does (fast resume); null otherwise.
  virtual std::shared_ptr<BitfieldStore> bitfield_store() = 0;
};

class PersistenceProvider {
 public:
  virtual ~PersistenceProvider() = default;
  virtual rt::Task<EvResult<std::shared_ptr<SessionPersistenceStore>>> open(SessionPersistenceConfig config,
                                                                           bool fastresume, BlockingSpawner spawner) = 0;
};

// The listener tasks: accept, check and hand over incoming connections.
class ListenerRunner {
 public:
  virtual ~ListenerRunner() = default;
  virtual rt::Task<EvStatus> tcp_listen(std::weak_ptr<Session> session, boost::asio::ip::tcp::acceptor acceptor,
                                        std::size_t check_limit) = 0;
  virtual rt::Task<EvStatus> utp_listen(std::weak_ptr<Session> session, utp::UtpSocket socket,
                                        std::size_t check_limit) = 0;
};

class PortForwarder {
 public:
  virtual ~PortForwarder() = default;
  virtual rt::Task<EvStatus> forward(std::weak_ptr<Session> session, std::uint16_t port) = 0;
};

struct SessionServices {
  std::shared_ptr<DhtProvider> dht;
  std::shared_ptr<LsdProvider> lsd;
  std::shared_ptr<TrackerProvider> trackers;
  std::shared_ptr<IpListLoader> ip_lists;
  std::shared_ptr<PersistenceProvider> persistence;
  std::shared_ptr<ListenerRunner> listeners;
  std::shared_ptr<PortForwarder> port_forwarder;
  std::shared_ptr<LiveTorrentFactory> live;  // never empty: the standby live state at least
};

// The stock parts: the DHT, the tracker client, the live torrent layer, the listeners, local
// service discovery, the UPnP port forwarder, the IP list loader and the JSON session database.
SessionServices default_session_services();

}  // namespace libpeerweave
