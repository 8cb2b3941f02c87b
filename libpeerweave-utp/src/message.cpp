/*
 * Turns a received datagram into a UtpMessage, or nothing when the header does not parse or the
 * payload does not suit the packet type.
 */
#include "libpeerweave-utp/message.hpp"

#include <fmt/format.h>

#include "rt/log.hpp"

namespace libpeerweave::utp {
namespace {
constexpr std::string_view kMessageTarget = "libpeerweave_utp::message";
}

std::optional<UtpMessage> utp_deserialize_message(std::span<const std::uint8_t> datagram) {
  auto parsed = utp_deserialize_header(datagram);
  if (!parsed) return std::nullopt;
  const auto payload = datagram.subspan(parsed->header_len);
  if (parsed->header.htype == UtpPacketType::ST_DATA) {
    // Data packets must carry bytes and the other types must not, so a FIN with a payload is
    // dropped whole.
    if (payload.empty()) {
      rt::log::trace(kMessageTarget, "ST_DATA packet with 0 payload, ignoring");
      return std::nullopt;
    }
  } else if (!payload.empty()) {
    rt::log::trace(kMessageTarget, "{} packet with payload, ignoring", packet_type_name(parsed->header.htype));
    return std::nullopt;
  }
  UtpMessage m;
  m.header = parsed->header;
  // Copied, so the message outlives the receive buffer.
  m.payload.assign(payload.begin(), payload.end());
  return m;
}

std::string fmt_utp_message(const UtpMessage& m) {
  return fmt::format("{}:payload_len={}", fmt_utp_header(m.header), m.payload.size());
}

}  // namespace libpeerweave::utp
