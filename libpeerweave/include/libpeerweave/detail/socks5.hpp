#pragma once
// A SOCKS5 client (RFC 1928) for outgoing peer connections: CONNECT to an IP address and port
// through a proxy, with no authentication or with username and password (RFC 1929).
//
// The password travels only to the proxy: it never appears in an error text or a log line.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "libpeerweave-core/compact.hpp"
#include "libpeerweave-core/error_value.hpp"
#include "libpeerweave-core/expected.hpp"
#include "rt/task.hpp"

namespace libpeerweave {

struct SocksProxyConfig {
  std::string host;     // a name or an address literal, resolved at each connect
  std::uint16_t port = 0;
  // When present the proxy is asked for username and password authentication.
  std::optional<std::pair<std::string, std::string>> credentials;
};

// The proxy said no, to our credentials or to the connection we asked for; the text names which.
// Kept typed at the error's root so that callers can tell a refusal without reading texts.
struct SocksRefusal {
  std::string message;
  [[nodiscard]] std::string text() const { return message; }
};

// Connects to the proxy (resolving its host), authenticates and asks it to connect to `target`.
// Returns the tunnelled TCP socket, ready for the peer's bytes. Runs on the caller's executor;
// cancelling the await closes the socket. Has no time limit of its own: callers bound it.
rt::Task<Expected<boost::asio::ip::tcp::socket, ErrorValue>> socks5_connect(const SocksProxyConfig& proxy,
                                                                           const SocketAddr& target);

}  // namespace libpeerweave
