#pragma once
// The one record that configures an engine session, with its nested records and their defaults.
// The session start consumes it field by field (session.hpp); every optional field that is unset
// takes the default named beside it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libpeerweave-core/compact.hpp"
#include "libpeerweave-core/ids.hpp"
#include "libpeerweave-utp/socket.hpp"
#include "libpeerweave/peer_connection_options.hpp"
#include "rt/cancellation_token.hpp"
#include "rt/clock.hpp"
#include "rt/log.hpp"

namespace libpeerweave {

class StorageFactory;

// Which transports listen.
enum class ListenMode : std::uint8_t { TcpOnly = 0, UtpOnly = 1, TcpAndUtp = 2 };

struct ListenerOptions {
  std::optional<utp::SocketOpts> utp_socket_options;  // none: the uTP layer's defaults
  SocketAddr listen_addr;                             // port 0: the system chooses
  std::size_t incoming_check_limit = 0;               // checks in flight per listener
  std::optional<std::uint16_t> announce_port;         // announced instead of the bound port
  bool enable_upnp_port_forwarding = false;
  bool listen_ipv4_only = false;  // [::] becomes 0.0.0.0 and the socket is not dual-stack
  ListenMode mode = ListenMode::TcpAndUtp;
};

struct ConnectionOptions {
  std::optional<PeerConnectionOptions> peer_options;  // none: every value absent
  std::optional<std::string> proxy_url;                // socks5:// or socks5h://, credentials optional
  bool enable_tcp = true;
};

// Where and how often the DHT keeps its routing table.
struct DhtPersistenceSettings {
  std::optional<std::filesystem::path> state_file;  // none: "dht.json" in the engine's cache folder
  std::optional<rt::Duration> save_interval;        // none: the DHT's default
};

// The session's DHT settings (present in SessionOptions: run a DHT).
struct SessionDhtOptions {
  std::optional<std::vector<std::string>> bootstrap_routers;  // "host:port"; none: built-in routers
  std::optional<DhtPersistenceSettings> persistence;           // none: nothing kept between runs
  std::optional<std::uint16_t> listen_port;                    // none: any free port
};

// The session database. Its one form is the JSON store in a folder.
struct SessionPersistenceConfig {
  std::optional<std::filesystem::path> folder;  // none: the engine's per-user folder, "session"
};

// Session-wide byte-per-second limits of received and sent chunk data; none (or 0): unlimited.
struct RateLimitsConfig {
  std::optional<std::uint32_t> download_bps;
  std::optional<std::uint32_t> upload_bps;
};

inline constexpr std::string_view kDefaultClientName = "peerweave 9.1.0";
inline constexpr std::size_t kDefaultConcurrentInitLimit = 3;
inline constexpr std::size_t kDefaultBlockingWorkLimit = 8;
// Largest permit count the semaphores take; more stops the process.
inline constexpr std::uint64_t kMaxSemaphorePermits = (std::uint64_t{1} << 61) - 1;

struct SessionOptions {
  std::optional<std::size_t> concurrent_init_limit;    // 3
  std::optional<std::size_t> blocking_work_limit;      // 8, at least 1
  std::optional<std::size_t> default_live_peer_limit;  // none: the torrent's own or 128
  std::optional<ListenerOptions> listen;               // none: no listener, no uTP socket, no UPnP
  std::optional<ConnectionOptions> connect;            // none: defaults, TCP allowed, no proxy
  // The parent of every span the session opens for its tasks (the listeners, UPnP, the speed
  // estimator, each add and torrent, the uTP socket); empty: they have none.
  rt::log::Span root_span;
  std::optional<std::string> bind_device_name;         // refused: sockets are not bound to devices
  std::optional<std::filesystem::path> bitv_folder;    // ".bitv" files when there is no database
  std::optional<std::string> blocklist_url;            // http(s):// or file://
  std::optional<std::string> allowlist_url;
  std::optional<std::string> client_name;              // "peerweave 9.1.0"
  std::optional<SessionDhtOptions> dht;                // none: no DHT
  std::optional<SessionPersistenceConfig> persistence; // none: no session database
  std::vector<std::string> trackers;                   // default trackers, unique
  std::shared_ptr<StorageFactory> default_storage_factory;  // none: filesystem storage
  std::optional<rt::CancellationToken> cancellation_token;  // none: a new token
  RateLimitsConfig rate_limits;
  bool tracker_announces_off = false;
  bool fastresume = false;  // with persistence: the database keeps the bitfields too
  std::optional<PeerId> peer_id;  // none: "-pW9100-" and 12 random bytes
  bool disable_local_service_discovery = false;
  bool ipv4_only = false;
};

// No listener, no uTP, no UPnP; a persistent DHT with the DHT's default file and interval; local
// service discovery; outgoing TCP; nothing else.
SessionOptions session_options_default();

// Stops the process when a semaphore size is beyond kMaxSemaphorePermits.
void check_semaphore_permits(std::uint64_t permits);

}  // namespace libpeerweave
