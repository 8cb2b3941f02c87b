/*
 * Converts IP and socket addresses to and from the compact form, which is the raw address bytes
 * followed by a two-byte port, high byte first. The hashes reuse that form, so an address and its
 * hash rest on the same bytes.
 */
#include "libpeerweave-core/compact.hpp"

#include <fmt/format.h>

#include <cstring>

namespace libpeerweave {

// The brackets keep the colons of an IPv6 address apart from the one before the port.
std::string to_string(const SocketAddr& a) {
  auto ip = a.address();
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), a.port());
  return fmt::format("{}:{}", ip.to_string(), a.port());
}

std::optional<IpAddr> ip_from_bytes(ByteSpan b) {
  if (b.size() == 4) {
    boost::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), b.data(), 4);
    return IpAddr(boost::asio::ip::address_v4(bytes));
  }
  if (b.size() == 16) {
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), b.data(), 16);
    return IpAddr(boost::asio::ip::address_v6(bytes));
  }
  return std::nullopt;
}

// Only 4 + 2 and 16 + 2 bytes are accepted, which is why ip_from_bytes cannot come back empty
// below. Port bytes 1a e1 give 0x1ae1, or 6881.
std::optional<SocketAddr> socket_addr_from_bytes(ByteSpan b) {
  if (b.size() != 6 && b.size() != 18) return std::nullopt;
  auto ip = ip_from_bytes(b.first(b.size() - 2));
  std::uint16_t port = static_cast<std::uint16_t>((b[b.size() - 2] << 8) | b[b.size() - 1]);
  return SocketAddr(*ip, port);
}

void append_compact(std::string& out, const IpAddr& ip) {
  if (ip.is_v4()) {
    auto bytes = ip.to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else {
    auto bytes = ip.to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
}

void append_compact(std::string& out, const SocketAddr& a) {
  append_compact(out, a.address());
  out.push_back(static_cast<char>(a.port() >> 8));
  out.push_back(static_cast<char>(a.port() & 0xff));
}

IpAddr unmap_v4(const IpAddr& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

std::size_t SocketAddrHash::operator()(const SocketAddr& a) const noexcept {
  std::string s;
  append_compact(s, a);
  return std::hash<std::string>{}(s);
}

std::size_t IpAddrHash::operator()(const IpAddr& ip) const noexcept {
  std::string s;
  append_compact(s, ip);
  return std::hash<std::string>{}(s);
}

}  // namespace libpeerweave
