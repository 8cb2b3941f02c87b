#pragma once
// The loopback ports another process of ours has bound, read from /proc. A program started with
// port 0 binds a port nobody else holds; this is how the test learns which, instead of picking a
// free port itself and racing every other process for it until the program binds it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace test_support {

enum class SocketKind { tcp_listener, udp };

// The IPv4 ports that `pid` listens on (tcp_listener) or has bound (udp); empty while it has none.
// Throws std::runtime_error when its open files cannot be read.
std::vector<std::uint16_t> bound_ports(pid_t pid, SocketKind kind);

// The first port bound_ports finds, polled until `limit` passes. Throws std::runtime_error when none
// appeared in time.
std::uint16_t wait_for_bound_port(pid_t pid, SocketKind kind, std::chrono::milliseconds limit);

}  // namespace test_support
