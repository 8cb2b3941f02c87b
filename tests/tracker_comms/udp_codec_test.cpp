/*
 * Checks the UDP tracker wire format in both directions without a socket. Requests are serialized
 * into fixed arrays and compared as hex text, so a mismatch shows the bytes that differ. Replies
 * go the other way: a hex string becomes bytes, is parsed, and the result is compared in its text
 * form. The reply test also reads the captured log, because an unreadable body comes back as
 * Unknown and the reason appears only there.
 */
#include "libpeerweave-tracker-comms/udp_tracker_codec.hpp"
#include "tracker_test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace libpeerweave;
using namespace tracker_test;

// Two digits per byte with a leading zero keep the columns aligned: byte 7 gives "07", not "7".
std::string hex(std::span<const std::uint8_t> b) {
  std::string out;
  for (auto c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Takes two digits at a time, so "1ae1" gives the bytes 26 and 225. An odd last digit is dropped
// silently, and std::stoi throws when a pair does not start with a hex digit, so table entries
// need whole pairs without spaces.
Bytes from_hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(UdpCodec, RequestsAreByteExact) {
  std::array<std::uint8_t, 1024> buf{};
  auto n = udp_tracker_serialize_request(UdpConnectRequest{}, 0xAABBCCDD, buf);
  ASSERT_TRUE(n.ok());
  // The buffer is larger than the request, so the comparison covers just the first *n bytes.
  EXPECT_EQ(hex({buf.data(), *n}), "0000041727101980" "00000000" "aabbccdd");

  UdpAnnounceRequest a;
  a.connection_id = 0x0102030405060708;
  a.fields.info_hash = hash_of(1);
  a.fields.peer_id = test_peer_id();
  // Three different counts, so that swapping any two of these neighbouring 8-byte fields changes
  // the expected hex.
  a.fields.downloaded = 1;
  a.fields.left = 2;
  a.fields.uploaded = 3;
  a.fields.event = AnnounceEvent::started;
  a.fields.key = 0xDEADBEEF;
  a.fields.port = 4240;
  n = udp_tracker_serialize_request(a, 0xAABBCCDD, buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 98U);
  EXPECT_EQ(hex({buf.data(), *n}),
            "0102030405060708" "00000001" "aabbccdd"
            "0102030405060708090a0b0c0d0e0f1011121314"  // info hash
            "2d7057393130302d6162636465666768696a6b6c"  // peer id
            "0000000000000001" "0000000000000002" "0000000000000003"
            "00000002"   // started
            "00000000"   // IP address: the sender's
            "deadbeef"   // key
            "000000c8"   // num_want 200
            "1090");     // port 4240

  // A connect request takes 8 + 4 + 4 = 16 bytes, so this buffer is one short.
  std::array<std::uint8_t, 15> small{};
  auto failed = udp_tracker_serialize_request(UdpConnectRequest{}, 1, small);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "not enough space in buffer");
  // Again one byte short, this time of the 98 the announce needs.
  std::array<std::uint8_t, 97> almost{};
  EXPECT_FALSE(udp_tracker_serialize_request(a, 1, almost).ok());
}

TEST(UdpCodec, RepliesReadAsTheirVariantOrUnknown) {
  // Must exist before the parsing starts, since the checks at the end read what the loop logged.
  LogCapture logs;
  const std::string head_connect = "00000000" "00000007";
  const std::string head_announce = "00000001" "00000007";
  const std::string body_announce = "00000708" "00000001" "00000002";  // 1800 s, 1 leecher, 2 seeders
  const std::string v4_peers = "7f000001" "1ae1" "0a000002" "1ae2";    // 127.0.0.1:6881, 10.0.0.2:6882
  const std::string v6_peer = "00000000000000000000000000000001" "1ae1";
  struct Case {
    std::string datagram;
    bool from_v6;
    std::string expect;  // the reply's text form, or "error: " and the error chain
  };
  const Case cases[] = {
      {"000000", false, "error: can't parse action: expected 4 bytes"},
      {"00000000" "0000", false, "error: can't parse transaction id: expected 4 bytes"},
      {head_connect + "0000000000000042", false, "Connect(66)"},
      {head_connect + "0000000000000042" "00000000", false, "Unknown"},
      {head_connect + "00000000", false, "Unknown"},
      {head_announce + body_announce, false,
       "Announce(AnnounceResponse { interval: 1800, leechers: 1, seeders: 2, addrs: [] })"},
      {head_announce + "0000", false, "Unknown"},
      {head_announce + body_announce + v4_peers, false,
       "Announce(AnnounceResponse { interval: 1800, leechers: 1, seeders: 2, addrs: [127.0.0.1:6881, 10.0.0.2:6882] })"},
      {head_announce + body_announce + v4_peers, true, "Unknown"},  // 12 bytes are no 18-byte entry
      {head_announce + body_announce + v6_peer, true,
       "Announce(AnnounceResponse { interval: 1800, leechers: 1, seeders: 2, addrs: [[::1]:6881] })"},
      {head_announce + body_announce + v6_peer, false,
       "Announce(AnnounceResponse { interval: 1800, leechers: 1, seeders: 2, addrs: [0.0.0.0:0, 0.0.0.0:0, 0.0.0.1:6881] })"},
      {head_announce + body_announce + "7f000001" "1ae1" "7f0000", false, "Unknown"},  // a cut entry drops them all
      {head_announce + body_announce + "7f000001" "1a", false, "Unknown"},
      {"00000003" "00000007" "64656e69656400", false, "Error(\"denied\")"},           // one NUL, last
      {"00000003" "00000007" "6100620a", false, "Error(\"a\\0b\\n\")"},                // NUL inside kept
      {"00000003" "00000007" "ff00", false, "Error(\"<invalid UTF-8>\")"},
      {"00000003" "00000007", false, "Error(\"\")"},
      {"00000002" "00000007" "00000000", false, "Unknown"},  // scrape
  };
  for (const auto& c : cases) {
    const Bytes d = from_hex(c.datagram);
    auto r = udp_tracker_parse_response(d, c.from_v6);
    const std::string got = r ? to_string(r->response) : "error: " + r.error().chain();
    EXPECT_EQ(got, c.expect) << c.datagram;
    // Unknown replies are checked here too: the transaction id has to survive an unreadable body.
    // An error result has no id to compare.
    if (r) {
      EXPECT_EQ(r->transaction_id, 7U);
    }
  }
  // Unreadable bodies say why in the log.
  EXPECT_TRUE(logs.contains("tracker_comms_udp: error parsing: parsed Connect(66) so far, but got 4 remaining bytes"));
  // Comes from the connect reply with 4 body bytes where the id needs 8.
  EXPECT_TRUE(logs.contains("tracker_comms_udp: error parsing: can't parse connection id: expected 8 bytes"));
  EXPECT_TRUE(logs.contains("tracker_comms_udp: error parsing: unsupported action 2"));
  EXPECT_TRUE(logs.contains("tracker_comms_udp: error parsing: expected 4 bytes"));
  // Five peer bytes leave one after the 4-byte address, too few for the port.
  EXPECT_TRUE(logs.contains("tracker_comms_udp: error parsing: expected 2 bytes"));
}

}  // namespace
