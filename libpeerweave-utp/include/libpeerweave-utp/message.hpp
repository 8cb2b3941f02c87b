#pragma once
// A validated uTP packet: header plus an owned copy of its payload.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libpeerweave-utp/raw.hpp"

namespace libpeerweave::utp {

struct UtpMessage {
  UtpHeader header;
  std::vector<std::uint8_t> payload;
};

// Parses and checks the payload rule (ST_DATA non-empty, every other type empty).
std::optional<UtpMessage> utp_deserialize_message(std::span<const std::uint8_t> datagram);

std::string fmt_utp_message(const UtpMessage& m);

}  // namespace libpeerweave::utp
