#pragma once
// The transport a peer connection runs over.

#include <cstdint>
#include <string_view>

namespace libpeerweave {

enum class ConnectionKind : std::uint8_t { Tcp, Utp, Socks };
// "tcp", "uTP", "socks"
std::string_view to_string(ConnectionKind k);
// The record form: "Tcp", "Utp", "Socks".
std::string_view record_form(ConnectionKind k);

}  // namespace libpeerweave
