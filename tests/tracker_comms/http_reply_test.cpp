/*
 * Checks both halves of an HTTP tracker announce as plain text and bytes, with no server or
 * runtime. On the way out, build_announce_url turns an HttpAnnounceRequest into a query and
 * announce_request_url fits that query into the tracker's own address. On the way back,
 * decode_tracker_response gives a decoded reply or an error text, and tracker_response_peers draws
 * the peer list from the decoded reply. Failure replies have their own decoder, and
 * failure_reason_text makes the reason printable. The tests share helpers but no state, so their
 * order does not matter.
 */
#include "libpeerweave-tracker-comms/http_tracker_reply.hpp"
#include "libpeerweave-tracker-comms/tracker_comms_http.hpp"
#include "tracker_test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace libpeerweave;
using namespace tracker_test;

// Leaves ip, trackerid and the transfer counts at their defaults. The key is the largest 32-bit
// value, which would print as -1 if it were treated as signed.
HttpAnnounceRequest example_request() {
  HttpAnnounceRequest r;
  r.info_hash = hash_of(1);  // bytes 01..14
  r.peer_id = test_peer_id();
  r.event = "started";
  r.port = 4240;
  r.left = 1048576;
  r.numwant = 200;
  r.key = 4294967295U;
  return r;
}

TEST(HttpAnnounceQuery, FixedOrderAndEscapes) {
  auto r = example_request();
  EXPECT_EQ(build_announce_url(r),
            "info_hash=%01%02%03%04%05%06%07%08%09%0A%0B%0C%0D%0E%0F%10%11%12%13%14"
            "&peer_id=-pW9100-abcdefghijkl&event=started&port=4240&uploaded=0&downloaded=0&left=1048576"
            "&compact=1&no_peer_id=0&numwant=200&key=4294967295");
  // Without an event the whole parameter disappears from the query; it is not sent with an empty
  // value.
  r.event.reset();
  // One byte of each sort: "-", "~" and letters pass unescaped, a space becomes %20 and not "+",
  // and 0xAB becomes %AB in upper case. The four set bytes and 16 times "A" make up the 20 bytes
  // of the hash.
  r.info_hash.bytes.fill(0x41);
  r.info_hash.bytes[0] = 0x2D;
  r.info_hash.bytes[1] = 0x20;
  r.info_hash.bytes[2] = 0xAB;
  r.info_hash.bytes[3] = '~';
  r.ip = boost::asio::ip::make_address("10.0.0.1");
  r.trackerid = "abc";
  EXPECT_EQ(build_announce_url(r),
            "info_hash=-%20%AB~AAAAAAAAAAAAAAAA&peer_id=-pW9100-abcdefghijkl&port=4240&uploaded=0&downloaded=0"
            "&left=1048576&compact=1&no_peer_id=0&ip=10.0.0.1&numwant=200&key=4294967295&trackerid=abc");
}

TEST(HttpAnnounceQuery, TrackerQueryComesLast) {
  struct Case {
    const char* tracker;
    const char* expect;
  };
  // "Q" stands for the built query. The tracker's own query follows it byte for byte, so "%2F" is
  // neither decoded nor escaped again; an empty one still leaves its "&", and a fragment stays
  // behind the query.
  const Case cases[] = {
      {"http://t.example/announce", "http://t.example/announce?Q"},
      {"http://t.example:8080/a/announce?passkey=s3cr%2Ft", "http://t.example:8080/a/announce?Q&passkey=s3cr%2Ft"},
      {"https://t.example/announce?", "https://t.example/announce?Q&"},
      {"http://t.example/announce#frag", "http://t.example/announce?Q#frag"},
  };
  for (const auto& c : cases) {
    auto u = announce_request_url(c.tracker, "Q");
    ASSERT_TRUE(u.ok()) << c.tracker;
    EXPECT_EQ(*u, c.expect);
  }
}

// Joins with single spaces and gives nothing for an empty list, so a bare "peers: " in the table
// means no peers.
std::string peers_text(const std::vector<SocketAddr>& peers) {
  std::string out;
  for (const auto& p : peers) out += (out.empty() ? "" : " ") + to_string(p);
  return out;
}

TEST(HttpTrackerReply, ReplyTable) {
  struct Case {
    std::string body;
    std::string expect;  // "peers: ..." with the peers passed on, or "error: ..."
    std::uint32_t interval = 1800;
  };
  // The explicit length is needed because the bytes include zeros; without it the string would end
  // after 0x7f.
  const std::string v4_6 = std::string("\x7f\x00\x00\x01\x1a\xe1", 6);       // 127.0.0.1:6881
  // 13 bytes are two peers of 6 and one left over, which the decoder drops without an error.
  const std::string v4_13 = v4_6 + std::string("\x0a\x00\x00\x02\x1a\xe2", 6) + "x";
  // 18 bytes: a 16-byte IPv4-mapped address and a port, 0x0050 = 80. The peer comes out in its
  // IPv4 form.
  const std::string mapped = std::string(10, '\0') + "\xff\xff" + std::string("\x0a\x00\x00\x01\x00\x50", 6);
  const std::string v6 = std::string(15, '\0') + "\x01" + "\x1a\xe1";
  // IPv4 peers come first even where "peers6" precedes "peers" in the body. In the last two rows
  // the outer dictionary is level 1, so 127 lists reach 128 levels and pass. The lists start at
  // offset 20, so the 128th, one level too deep, opens at 20 + 127 = 147.
  const Case cases[] = {
      {"d8:intervali1800e5:peers6:" + v4_6 + "e", "peers: 127.0.0.1:6881"},
      {"d8:intervali1800e5:peers13:" + v4_13 + "e", "peers: 127.0.0.1:6881 10.0.0.2:6882"},
      {"d8:intervali1800e6:peers618:" + mapped + "e", "peers: 10.0.0.1:80"},
      {"d8:intervali1800e6:peers618:" + v6 + "5:peers6:" + v4_6 + "e", "peers: 127.0.0.1:6881 [::1]:6881"},
      {"d8:intervali1800e5:peersld2:ip9:127.0.0.17:peer id20:-XX0001-abcdefghijkl4:porti6881eeee",
       "peers: 127.0.0.1:6881"},
      {"d8:intervali1800e5:peersld2:ip3:::14:porti80eeee", "peers: [::1]:80"},
      {"d8:intervali1800e12:min intervali900e8:completei5e10:incompletei2e10:tracker_id2:id"
       "15:warning message4:slow5:peers0:e",
       "peers: "},
      {"d8:intervali1800ee trailing bytes are ignored", "peers: "},
      {"d8:intervali0ee", "peers: ", 0},
      {"d5:peers0:e", "error: missing field `interval`"},
      {"d8:intervali-1ee", "error: invalid value: integer `-1`, expected u32"},
      {"d8:interval4:1800e", "error: invalid type: byte array, expected u32"},
      {"d8:intervali1800e5:peersi5ee", "error: invalid type: integer `5`, expected a list of peers in dict or compact format"},
      {"d8:intervali1800e5:peersdee", "error: invalid type: map, expected a list of peers in dict or compact format"},
      {"d8:intervali1800e5:peersld2:ip15:tracker.example4:porti80eeee",
       "error: invalid value: string \"tracker.example\", expected an IP address"},
      {"d8:intervali1800e5:peersld2:ip9:127.0.0.14:porti70000eeee", "error: invalid value: integer `70000`, expected u16"},
      {"d8:intervali1800e5:peersld4:porti80eeee", "error: missing field `ip`"},
      {"d8:intervali1800e8:intervali900ee", "error: duplicate field `interval`"},
      {"li1ee", "error: invalid type: sequence, expected struct TrackerResponse"},
      {"<html>", "error: bencode: unexpected byte 0x3c at offset 0"},
      {"d8:intervali1800e1:x" + std::string(127, 'l') + std::string(127, 'e') + "e", "peers: "},  // 128 levels
      {"d8:intervali1800e1:x" + std::string(128, 'l') + std::string(128, 'e') + "e",
       "error: bencode: nesting deeper than 128 levels at offset 147"},
  };
  for (const auto& c : cases) {
    auto r = decode_tracker_response(as_bytes(c.body));
    if (!r) {
      EXPECT_EQ("error: " + r.error().message, c.expect) << c.body;
      continue;
    }
    EXPECT_EQ("peers: " + peers_text(tracker_response_peers(*r, false)), c.expect) << c.body;
    EXPECT_EQ(r->interval, c.interval) << c.body;
  }
}

// A reason counts only if it is a string in a dictionary; a number, a missing key or bytes that
// are not bencode all give nullopt, not an error.
TEST(HttpTrackerReply, FailureDictionaryWhateverElseItHolds) {
  EXPECT_EQ(decode_tracker_failure(as_bytes("d14:failure reason6:deniede")), "denied");
  EXPECT_EQ(decode_tracker_failure(as_bytes("d14:failure reason6:denied8:intervali1800ee")), "denied");
  EXPECT_EQ(decode_tracker_failure(as_bytes("d8:intervali1800ee")), std::nullopt);
  EXPECT_EQ(decode_tracker_failure(as_bytes("d14:failure reasoni3ee")), std::nullopt);
  EXPECT_EQ(decode_tracker_failure(as_bytes("garbage")), std::nullopt);

  EXPECT_EQ(failure_reason_text("denied"), "denied");
  EXPECT_EQ(failure_reason_text(std::string(3, '\0')), "<3 bytes, all zeroes>");
  EXPECT_EQ(failure_reason_text("\xff\x01"), "<2 bytes: ff01>");
  // A long binary reason is cut down to its length, which keeps the log line short.
  EXPECT_EQ(failure_reason_text(std::string(21, '\xff')), "<21 bytes>");
}

TEST(HttpTrackerReply, Ipv4OnlyDropsIpv6ButKeepsMappedPeers) {
  const std::string mapped = std::string(10, '\0') + "\xff\xff" + std::string("\x0a\x00\x00\x01\x00\x50", 6);
  const std::string v6 = std::string(15, '\0') + "\x01" + "\x1a\xe1";
  const std::string body = "d8:intervali60e5:peersld2:ip3:::14:porti81eee6:peers636:" + mapped + v6 + "e";
  auto r = decode_tracker_response(as_bytes(body));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(peers_text(tracker_response_peers(*r, false)), "[::1]:81 10.0.0.1:80 [::1]:6881");
  EXPECT_EQ(peers_text(tracker_response_peers(*r, true)), "10.0.0.1:80");
}

}  // namespace
