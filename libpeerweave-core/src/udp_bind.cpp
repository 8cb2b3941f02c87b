/*
 * Opens and binds a UDP socket, optionally tied to a network device. bind_udp tries the requested
 * endpoint first and falls back to the IPv4 wildcard address if the host lacks IPv6.
 */
#include "libpeerweave-core/udp_bind.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <sys/socket.h>

#include <cerrno>

namespace libpeerweave {

namespace {

namespace ip = boost::asio::ip;
using udp = ip::udp;

rt::Result<udp::socket> open_and_bind(const rt::Executor& ex, const udp::endpoint& at,
                                      const std::optional<std::string>& device) {
  udp::socket s(ex);
  boost::system::error_code ec;
  s.open(at.protocol(), ec);
  // The IPv6 wildcard address also takes IPv4 traffic, while a specific IPv6 address stays
  // IPv6-only. The option has to be set before bind.
  if (!ec && at.address().is_v6()) s.set_option(ip::v6_only(!at.address().is_unspecified()), ec);
  if (!ec && device) {
    if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, device->data(),
                     static_cast<socklen_t>(device->size())) != 0)
      ec.assign(errno, boost::system::system_category());
  }
  if (!ec) s.bind(at, ec);
  if (ec) return rt::fail(ec.message(), ec);
  return s;
}

// What a kernel without IPv6 answers to an AF_INET6 socket.
bool no_ipv6_on_host(const std::error_code& ec) {
  return ec == std::errc::address_family_not_supported || ec == std::errc::protocol_not_supported;
}

}  // namespace

rt::Result<BoundUdp> bind_udp(const rt::Executor& ex, const udp::endpoint& at, const std::optional<std::string>& device) {
  auto s = open_and_bind(ex, at, device);
  if (s) return BoundUdp{std::move(*s), at.address().is_v6() && at.address().is_unspecified(), false};
  // Only the wildcard address may fall back, keeping its port and device: a specific IPv6 address
  // has no IPv4 equivalent, and other errors, such as a port in use, go to the caller.
  if (!(at.address().is_v6() && at.address().is_unspecified() && no_ipv6_on_host(s.error().code)))
    return std::move(s).error();
  auto v4 = open_and_bind(ex, udp::endpoint(ip::address_v4::any(), at.port()), device);
  if (!v4) return std::move(v4).error();
  return BoundUdp{std::move(*v4), false, true};
}

}  // namespace libpeerweave
