#pragma once
// An engine session: the shared object that owns the listeners, the DHT, local discovery, the
// tracker socket, the HTTP client, the block and allow lists, the optional session database and
// the table of managed torrents, plus the tasks that run them.
//
// `session_new` returns the pending start; nothing happens until it is awaited. The session lives
// as long as strong handles exist; cancelling its token stops every task it started. Tasks that
// must not keep it alive hold a weak handle and end with "session is dead".
//
// Events go to the log target "libpeerweave::session" unless noted.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "libpeerweave/bitfield_store.hpp"
#include "libpeerweave/detail/blocking_spawner.hpp"
#include "libpeerweave/ev_result.hpp"
#include "libpeerweave/managed_torrent.hpp"
#include "libpeerweave/session_options.hpp"
#include "libpeerweave/session_services.hpp"
#include "libpeerweave/session_stats.hpp"
#include "libpeerweave/stream_connect.hpp"
#include "rt/async_mutex.hpp"
#include "rt/cancellation_token.hpp"
#include "rt/http_client.hpp"
#include "rt/semaphore.hpp"

namespace libpeerweave {

struct RateLimits;

class OwnAddresses;
struct SessionView;

// A torrent id or an info hash.
using TorrentIdOrHash = std::variant<TorrentId, InfoHash>;

// What the start sets up: fixed once the session exists (`Session::config`). Tests that need a
// session without a start fill one and build the session from it.
struct SessionConfig {
  rt::Executor executor;
  rt::CancellationToken token;  // cancelling it stops every task the session started
  PeerId peer_id;
  std::string client_name;
  std::filesystem::path default_output_folder;
  PeerConnectionOptions peer_options;
  std::optional<std::size_t> default_live_peer_limit;
  rt::log::Span root_span;  // parent of the session's task spans; empty: none
  std::vector<std::string> default_trackers;
  std::optional<SocketAddr> tcp_listen_addr;
  std::optional<SocketAddr> utp_listen_addr;
  std::optional<std::uint16_t> announce_port;
  bool ipv4_only = false;
  bool tracker_announces_off = false;
  BlockingSpawner spawner{1, false};
  std::shared_ptr<rt::Semaphore> init_semaphore;   // null: the session builds one with one permit
  std::shared_ptr<IpFilter> blocklist;             // null: empty
  std::shared_ptr<IpFilter> allowlist;             // null: every address allowed
  std::shared_ptr<BitfieldStore> bitfield_store;   // null: the session keeps bitfields in memory
  std::shared_ptr<const StreamConnector> connector;
  std::optional<rt::http::Client> http;
  std::shared_ptr<TrackerClient> tracker_client;
  std::shared_ptr<SessionStats> stats;             // null: the session makes its own
  std::shared_ptr<DhtNode> dht;
  std::shared_ptr<StorageFactory> default_storage_factory;  // null: files on disk
  std::shared_ptr<SessionPersistenceStore> persistence;
  std::shared_ptr<LsdAnnouncer> lsd;
  std::shared_ptr<const RateLimits> rate_limits;  // the session-wide pair; null: the session makes an empty one
  SessionServices services;
};

// An engine session. Thread-safe: every member may be used from any task or thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // Fills the parts left null in `config` with their stated defaults.
  explicit Session(SessionConfig config);

  const SessionConfig config;

  // Addresses known to be our own; any task.
  void insert_own_address(const IpAddr& ip);
  [[nodiscard]] bool is_own_address(const IpAddr& ip) const;

  // The torrent table. Lookups take the lock shared for the copy only; only the engine's adds and
  // deletes change it (session_add_torrent, session_delete).
  [[nodiscard]] std::shared_ptr<ManagedTorrent> get_torrent(const TorrentIdOrHash& key) const;
  [[nodiscard]] std::vector<std::pair<TorrentId, std::shared_ptr<ManagedTorrent>>> torrent_list() const;
  [[nodiscard]] std::vector<TorrentId> torrent_ids() const;
  // The torrent with this info hash or this id, if any.
  [[nodiscard]] std::shared_ptr<ManagedTorrent> find_duplicate(const InfoHash& ih, TorrentId id) const;

 private:
  friend SessionView session_view(const std::shared_ptr<Session>& session);
  friend class SessionAccess;

  void insert_torrent(TorrentId id, std::shared_ptr<ManagedTorrent> t);
  std::shared_ptr<ManagedTorrent> remove_torrent(TorrentId id);
  // Adds serialise on it, so that the duplicate check and the insert of one add are never split
  // by another.
  rt::AsyncMutex add_lock_;
  std::atomic<TorrentId> next_id_{0};  // ids of adds without a session database

  std::shared_ptr<OwnAddresses> own_addresses_;
  mutable std::shared_mutex table_m_;
  std::map<TorrentId, std::shared_ptr<ManagedTorrent>> torrents_;  // guarded by table_m_
};

using SessionHandle = std::shared_ptr<Session>;

// Starts a session. Resolves to the session, or to an error whose context chain names the failed
// step ("error starting listeners", "error initializing persistent DHT", ...). A failed start
// cancels the token it created, so nothing it started keeps running.
// Executor: await it on the run time the session is to live on; every task of the session runs on
// that executor. Lifetime: the session's tasks hold it weakly; it ends when the last handle goes and
// its token (`config.token`, a child of `options.cancellation_token`) is cancelled: cancel it to
// stop every listener and torrent. Abandoning the await cancels what the start began.
rt::Task<EvResult<SessionHandle>> session_new(std::filesystem::path default_output_folder, SessionOptions options,
                                              SessionServices services = default_session_services());

// `session_get_torrent`: a new handle of the torrent with this id or info hash, or null.
std::shared_ptr<ManagedTorrent> session_get_torrent(const Session& s, const TorrentIdOrHash& key);

// The session's statistics task body: one snapshot per second into the two rate estimators.
rt::Task<EvStatus> speed_estimator_loop(std::weak_ptr<Session> session, std::shared_ptr<SessionStats> stats);

}  // namespace libpeerweave
