#pragma once
// The transport a peer connection runs over.

#include <cstdint>
#include <string_view>

namespace libpeerweave {

enum class ConnectionKind : std::uint8_t { Tcp, Utp, Socks };
// "tcp", "uTP", "socks"
std::string_view to_string(ConnectionKind k);

}  // namespace libpeerweave
