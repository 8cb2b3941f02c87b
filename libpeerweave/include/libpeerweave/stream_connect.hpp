#pragma once
// Turns a peer's socket address into a connected byte stream, split into a read half and a write
// half. With a SOCKS5 proxy configured every connection goes through it and nothing else is tried;
// otherwise TCP races uTP, TCP with a 200 ms head start: uTP starts when TCP has failed or 200 ms
// have passed, and the first transport that succeeds wins. A failed attempt never ends the race
// early. The connector has no time limit of its own: callers bound each connect.
//
// One connector per session, shared by every outgoing connection; only its counters change.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libpeerweave-core/compact.hpp"
#include "libpeerweave-core/error_value.hpp"
#include "libpeerweave-peer-protocol/engine_error.hpp"
#include "libpeerweave-peer-protocol/peer_stream.hpp"
#include "libpeerweave/connection_kind.hpp"
#include "libpeerweave/detail/socks5.hpp"
#include "rt/task.hpp"

namespace libpeerweave {

struct PeerHalves {
  std::unique_ptr<PeerReader> reader;
  std::unique_ptr<PeerWriter> writer;
};

struct ConnectedStream {
  PeerHalves halves;
  ConnectionKind kind = ConnectionKind::Tcp;
};

// Connect counters: per transport (SOCKS5, TCP, uTP), per family of the peer's address (IPv4,
// IPv6). Only ever incremented, by atomic adds.
struct ConnectionStats {
  struct Block {
    std::atomic<std::uint64_t> attempts{0};
    std::atomic<std::uint64_t> successes{0};
    std::atomic<std::uint64_t> errors{0};
  };
  struct Group {
    Block v4;
    Block v6;
    Block& of(const SocketAddr& a) { return a.address().is_v6() ? v6 : v4; }
    const Block& of(const SocketAddr& a) const { return a.address().is_v6() ? v6 : v4; }
  };
  Group socks;
  Group tcp;
  Group utp;
};

// The TCP connect of one attempt: a socket of the address's family, bound to `bind_device` when
// one is given. Replaceable so tests can connect without sockets.
class TcpDialer {
 public:
  virtual ~TcpDialer() = default;
  virtual rt::Task<Expected<PeerHalves, IoError>> connect(const SocketAddr& addr,
                                                          const std::optional<std::string>& bind_device) = 0;
};

// The uTP connect of the session's uTP socket. It must end by itself with success or failure;
// dropping the await abandons the attempt.
class UtpDialer {
 public:
  virtual ~UtpDialer() = default;
  virtual rt::Task<Expected<PeerHalves, ErrorValue>> connect(const SocketAddr& addr) = 0;
};

// The system's TCP connect.
std::shared_ptr<TcpDialer> system_tcp_dialer();

struct StreamConnectorConfig {
  std::optional<SocksProxyConfig> proxy;
  // Network device outgoing TCP sockets are bound to (SO_BINDTODEVICE); failing to bind fails the
  // attempt.
  std::optional<std::string> bind_device;
  std::shared_ptr<UtpDialer> utp;  // none when uTP is off
  bool enable_tcp = true;
  bool ipv4_only = false;          // peers with an IPv6 address are refused
  std::shared_ptr<TcpDialer> tcp;  // none: system_tcp_dialer()
};

class StreamConnector {
 public:
  // Fails with "no way to connect to peers, enable TCP, uTP or socks proxy" when the config has no
  // proxy, no uTP and TCP disabled.
  static Expected<std::shared_ptr<StreamConnector>, ErrorValue> create(StreamConnectorConfig config);

  // Connects to `addr` as described at the top. Runs inside the caller's task (nothing is
  // spawned); dropping the await abandons every attempt still running and closes its sockets.
  rt::Task<EngineResult<ConnectedStream>> connect_stream(SocketAddr addr) const;

  [[nodiscard]] const ConnectionStats& stats() const { return *stats_; }
  [[nodiscard]] const StreamConnectorConfig& config() const { return config_; }

 private:
  explicit StreamConnector(StreamConnectorConfig config);
  rt::Task<EngineResult<ConnectedStream>> connect_socks(const SocketAddr& addr) const;
  rt::Task<EngineResult<ConnectedStream>> race(const SocketAddr& addr) const;

  StreamConnectorConfig config_;
  std::unique_ptr<ConnectionStats> stats_;  // mutable through a const connector
};

}  // namespace libpeerweave
