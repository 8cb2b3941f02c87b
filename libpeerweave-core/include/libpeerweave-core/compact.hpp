#pragma once
// Compact address encodings of the peer protocol, trackers and the DHT: an IPv4 or IPv6 address
// as 4 or 16 bytes, a socket address as 6 or 18 bytes with a big-endian port.

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>

#include "libpeerweave-core/ids.hpp"

namespace libpeerweave {

using IpAddr = boost::asio::ip::address;
using SocketAddr = boost::asio::ip::tcp::endpoint;

// "1.2.3.4:6881" or "[::1]:6881".
std::string to_string(const SocketAddr& a);

// 4 bytes for IPv4, 16 for IPv6; nullopt for other lengths.
std::optional<IpAddr> ip_from_bytes(ByteSpan b);
// 6 bytes (IPv4) or 18 bytes (IPv6) with the port last.
std::optional<SocketAddr> socket_addr_from_bytes(ByteSpan b);
// Appends the compact form of an address or a socket address.
void append_compact(std::string& out, const IpAddr& ip);
void append_compact(std::string& out, const SocketAddr& a);

// An IPv4-mapped IPv6 address (how a dual-stack socket shows an IPv4 peer) in its plain IPv4 form;
// any other address as it is.
IpAddr unmap_v4(const IpAddr& ip);

struct SocketAddrHash {
  std::size_t operator()(const SocketAddr& a) const noexcept;
};
struct IpAddrHash {
  std::size_t operator()(const IpAddr& ip) const noexcept;
};

}  // namespace libpeerweave

template <>
struct fmt::formatter<libpeerweave::SocketAddr> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const libpeerweave::SocketAddr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(libpeerweave::to_string(a), ctx);
  }
};
