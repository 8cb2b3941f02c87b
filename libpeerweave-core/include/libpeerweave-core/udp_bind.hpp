#pragma once
// The one way the engine binds its UDP sockets (trackers, DHT). [::] gives a dual-stack socket; on a
// host whose kernel has no IPv6 that bind cannot succeed, so it falls back to 0.0.0.0 on the same
// port, and the caller learns it got an IPv4-only socket. A specific IPv6 address serves IPv6 alone.

#include <boost/asio/ip/udp.hpp>

#include <optional>
#include <string>

#include "rt/result.hpp"
#include "rt/task.hpp"

namespace libpeerweave {

struct BoundUdp {
  boost::asio::ip::udp::socket socket;
  bool dual_stack = false;  // IPv4 peers are reached as ::ffff:a.b.c.d
  bool fell_back = false;   // asked for [::], got 0.0.0.0
};

// `device`: SO_BINDTODEVICE before the bind. The error is the system's, with its code.
rt::Result<BoundUdp> bind_udp(const rt::Executor& ex, const boost::asio::ip::udp::endpoint& at,
                              const std::optional<std::string>& device = std::nullopt);

}  // namespace libpeerweave
