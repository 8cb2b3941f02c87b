/*
 * Opens a TCP connection through a SOCKS5 proxy and returns the socket once the proxy reports that
 * it has reached the target. socks5_connect resolves and connects to the proxy, then runs a strict
 * write-then-read exchange: method choice, optional username and password, connect request, reply.
 * A failed step ends the coroutine with an error, and the local socket closes with it. A refused
 * login or target comes back as SocksRefusal, apart from I/O and protocol errors.
 */
#include "libpeerweave/detail/socks5.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <vector>

namespace libpeerweave {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuth = 0x00;
constexpr std::uint8_t kUserPass = 0x02;
constexpr std::uint8_t kNoAcceptable = 0xFF;
constexpr std::uint8_t kCmdConnect = 0x01;
constexpr std::uint8_t kAtypIpv4 = 0x01;
constexpr std::uint8_t kAtypDomain = 0x03;
constexpr std::uint8_t kAtypIpv6 = 0x04;

ErrorValue io_failure(const char* step, const boost::system::error_code& ec) {
  return ErrorValue::io(IoError{ec, {}}).context(step);
}

// RFC 1928 section 6.
const char* reply_text(std::uint8_t rep) {
  switch (rep) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown reply code";
  }
}

// Borrows the socket, which must outlive it. Both calls finish when the whole byte count has moved
// or an error occurs, so a proxy that closes early shows up as an error code, not as a short read.
struct Conversation {
  tcp::socket& s;

  asio::awaitable<boost::system::error_code> send(const Bytes& b) {
    boost::system::error_code ec;
    co_await asio::async_write(s, asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
  asio::awaitable<boost::system::error_code> recv(std::uint8_t* out, std::size_t n) {
    boost::system::error_code ec;
    co_await asio::async_read(s, asio::buffer(out, n), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
};

// The target goes out as a literal address, so the proxy has no name to look up. An IPv4 request
// is 4 + 4 + 2 = 10 bytes, an IPv6 one 4 + 16 + 2 = 22.
Bytes connect_request(const SocketAddr& target) {
  Bytes req{kVersion, kCmdConnect, 0x00};
  const auto ip = target.address();
  if (ip.is_v4()) {
    req.push_back(kAtypIpv4);
    auto b = ip.to_v4().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else {
    req.push_back(kAtypIpv6);
    auto b = ip.to_v6().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  }
  // Network order, high byte first: port 6881 is 0x1AE1 and goes out as 0x1A, 0xE1.
  req.push_back(static_cast<std::uint8_t>(target.port() >> 8));
  req.push_back(static_cast<std::uint8_t>(target.port() & 0xFF));
  return req;
}

}  // namespace

rt::Task<Expected<tcp::socket, ErrorValue>> socks5_connect(const SocksProxyConfig& proxy, const SocketAddr& target) {
  auto ex = co_await asio::this_coro::executor;
  // Both lengths travel as one byte, where 256 would wrap to 0, so they are checked before the
  // proxy is contacted.
  if (proxy.credentials &&
      (proxy.credentials->first.size() > 255 || proxy.credentials->second.size() > 255 ||
       proxy.credentials->first.empty()))
    co_return unexpected(ErrorValue::msg("proxy username must be 1 to 255 bytes and password at most 255 bytes"));

  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(proxy.host, std::to_string(proxy.port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(io_failure("error resolving proxy host", ec));
  tcp::socket s(ex);
  co_await asio::async_connect(s, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(io_failure("error connecting to proxy", ec));
  Conversation c{s};
  // One co_await per statement and no brace-initialised temporaries inside one: g++ 12
  // miscompiles both in coroutines.
  boost::system::error_code e;

  // Greeting: offer exactly the one method we can do.
  const std::uint8_t method = proxy.credentials ? kUserPass : kNoAuth;
  const Bytes greeting{kVersion, 1, method};
  e = co_await c.send(greeting);
  if (e) co_return unexpected(io_failure("error writing to proxy", e));
  Bytes choice(2);
  e = co_await c.recv(choice.data(), 2);
  if (e) co_return unexpected(io_failure("error reading from proxy", e));
  if (choice[0] != kVersion) co_return unexpected(ErrorValue::msg("proxy does not speak SOCKS5"));
  // The answer has to be the one method offered; another value would call for a sub-negotiation
  // that has no steps here.
  if (choice[1] == kNoAcceptable || choice[1] != method)
    co_return unexpected(ErrorValue::msg(proxy.credentials ? "proxy does not accept username/password authentication"
                                                           : "proxy requires authentication"));

  if (proxy.credentials) {
    const std::string& user = proxy.credentials->first;
    const std::string& pass = proxy.credentials->second;
    // Each string is preceded by its length: user "ab" with password "xyz" is sent as 1, 2, a, b,
    // 3, x, y, z.
    Bytes auth{0x01, static_cast<std::uint8_t>(user.size())};
    auth.insert(auth.end(), user.begin(), user.end());
    auth.push_back(static_cast<std::uint8_t>(pass.size()));
    auth.insert(auth.end(), pass.begin(), pass.end());
    e = co_await c.send(auth);
    std::fill(auth.begin(), auth.end(), 0);  // the password leaves no copy behind
    if (e) co_return unexpected(io_failure("error writing to proxy", e));
    Bytes status(2);
    e = co_await c.recv(status.data(), 2);
    if (e) co_return unexpected(io_failure("error reading from proxy", e));
    // The second byte is the verdict, and zero means accepted.
    if (status[1] != 0) {
      SocksRefusal refusal{"proxy refused the username or password"};
      co_return unexpected(ErrorValue::from(std::move(refusal)));
    }
  }

  const Bytes request = connect_request(target);
  e = co_await c.send(request);
  if (e) co_return unexpected(io_failure("error writing to proxy", e));
  Bytes head(4);
  e = co_await c.recv(head.data(), 4);
  if (e) co_return unexpected(io_failure("error reading from proxy", e));
  if (head[0] != kVersion) co_return unexpected(ErrorValue::msg("proxy does not speak SOCKS5"));
  // A refusal ends the exchange here, so the rest of the reply is left unread on a socket that is
  // about to close.
  if (head[1] != 0) {
    SocksRefusal refusal{fmt::format("proxy refused to connect to {}: {}", target, reply_text(head[1]))};
    co_return unexpected(ErrorValue::from(std::move(refusal)));
  }
  // The bound address the proxy reports is of no use to us, but its bytes must be read.
  std::size_t rest = 0;
  // The address type sets how much of the reply is left: the address plus two port bytes. Bytes
  // left behind would be taken by the caller for the first data from the target.
  if (head[3] == kAtypIpv4) {
    rest = 4 + 2;
  } else if (head[3] == kAtypIpv6) {
    rest = 16 + 2;
  } else if (head[3] == kAtypDomain) {
    Bytes len(1);
    e = co_await c.recv(len.data(), 1);
    if (e) co_return unexpected(io_failure("error reading from proxy", e));
    // The length byte counts the name alone, so a 9-byte name leaves 11 bytes to read.
    rest = std::size_t{len[0]} + 2;
  } else {
    co_return unexpected(ErrorValue::msg("malformed reply from proxy"));
  }
  Bytes bound(rest);
  e = co_await c.recv(bound.data(), rest);
  if (e) co_return unexpected(io_failure("error reading from proxy", e));
  // From here on the stream carries the target's own bytes, and the caller owns the socket.
  co_return std::move(s);
}

}  // namespace libpeerweave
