#pragma once
// The UDP tracker protocol (BEP 15) as the engine speaks it: the connect and announce requests it
// writes, and every reply datagram read into one record. Pure functions; no input or output.

#include <libpeerweave-core/ids.hpp>
#include <rt/result.hpp>

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "libpeerweave-tracker-comms/tracker_stats.hpp"

namespace libpeerweave {

inline constexpr std::uint64_t kUdpTrackerProtocolId = 0x41727101980;
inline constexpr std::size_t kUdpConnectRequestSize = 16;
inline constexpr std::size_t kUdpAnnounceRequestSize = 98;
inline constexpr std::uint32_t kUdpAnnounceNumWant = 200;

struct AnnounceFields {
  InfoHash info_hash;
  PeerId peer_id;
  std::uint64_t downloaded = 0;
  std::uint64_t left = 0;
  std::uint64_t uploaded = 0;
  AnnounceEvent event = AnnounceEvent::none;
  std::uint32_t key = 0;
  std::uint16_t port = 0;
};

struct UdpConnectRequest {};
struct UdpAnnounceRequest {
  std::uint64_t connection_id = 0;
  AnnounceFields fields;
};
using UdpTrackerRequest = std::variant<UdpConnectRequest, UdpAnnounceRequest>;

struct AnnounceResponse {
  std::uint32_t interval = 0;  // seconds
  std::uint32_t leechers = 0;
  std::uint32_t seeders = 0;
  std::vector<boost::asio::ip::udp::endpoint> addrs;  // in datagram order, duplicates kept

  friend bool operator==(const AnnounceResponse&, const AnnounceResponse&) = default;
};

struct UdpConnectResponse {
  std::uint64_t connection_id = 0;
  friend bool operator==(const UdpConnectResponse&, const UdpConnectResponse&) = default;
};
struct UdpErrorResponse {
  std::string message;
  friend bool operator==(const UdpErrorResponse&, const UdpErrorResponse&) = default;
};
// A reply whose action and transaction id were read but whose body was not.
struct UdpUnknownResponse {
  friend bool operator==(const UdpUnknownResponse&, const UdpUnknownResponse&) = default;
};
using UdpTrackerResponse = std::variant<UdpConnectResponse, AnnounceResponse, UdpErrorResponse, UdpUnknownResponse>;

// "Connect(42)", "Announce(AnnounceResponse { interval: 1800, leechers: 1, seeders: 2, addrs:
// [1.2.3.4:80, [::1]:81] })", "Error(\"text\")", "Unknown".
std::string to_string(const UdpTrackerResponse& r);

// Writes `request` with `transaction_id` at the start of `out`; the bytes written (16 or 98) or
// "not enough space in buffer".
rt::Result<std::size_t> udp_tracker_serialize_request(const UdpTrackerRequest& request, std::uint32_t transaction_id,
                                                      std::span<std::uint8_t> out);

struct ParsedUdpReply {
  std::uint32_t transaction_id = 0;
  UdpTrackerResponse response;
};

// Reads one datagram; `from_ipv6` says whether its sender's address is IPv6 (peers are 18 bytes
// then, 6 otherwise). An error only when not even the action and transaction id can be read ("can't
// parse action" / "can't parse transaction id"); an unreadable body gives Unknown and a DEBUG line.
rt::Result<ParsedUdpReply> udp_tracker_parse_response(std::span<const std::uint8_t> datagram, bool from_ipv6);

}  // namespace libpeerweave
