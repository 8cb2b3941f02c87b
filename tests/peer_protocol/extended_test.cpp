/*
 * Checks decoding and encoding of extended peer messages: the bencoded handshake, ut_pex,
 * ut_metadata and ids with no known meaning. Small helpers build a raw body from an id byte and
 * bencode text, then decode it from one contiguous range, or reduce the outcome to a string so
 * that failures can be compared by their text. Decoded messages borrow from the input, so tests
 * that inspect one keep its bytes in a named variable. Encoding takes the ids the peer announced,
 * while decoding uses our own: 1 for ut_pex and 3 for ut_metadata.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "libpeerweave-peer-protocol/extended.hpp"

namespace libpeerweave {
namespace {

using test::Bytes;
using test::bytes;
using namespace std::string_literals;

// g++ 12 sees an out-of-bounds copy in the vector's grow path inlined here; there is none.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
Bytes body(std::uint8_t id, std::string_view rest) {
  // Braces make a vector holding one byte of value id; parentheses would make id zero bytes
  // instead.
  Bytes b{id};
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}
#pragma GCC diagnostic pop

// The result may point into b, so b has to outlive it. Passing a temporary is fine only when the
// result is used up within the same expression, as err does.
Expected<ExtendedMessage, MessageDecodeError> decode(const Bytes& b) {
  return deserialize_extended_message(TwoPartBuffer(b));
}

// A success is returned with an "ok: " prefix and the record form, so input that was meant to fail
// but decodes shows in the mismatch what it decoded to.
std::string err(const Bytes& b) {
  auto r = decode(b);
  return r.ok() ? std::string("ok: ") + r->record_form() : r.error().text();
}

TEST(Extended, HandshakeDecoding) {
  // With no bytes at all even the extended id is missing, hence the request for 1 more byte.
  EXPECT_EQ(err({}), "not enough data (msgid=Some(extended)): expected at least 1 more bytes");
  const Bytes empty_body = body(0, "de");
  auto empty = decode(empty_body);
  ASSERT_TRUE(empty.ok());
  const auto& h0 = std::get<ExtendedHandshake>(empty->v);
  EXPECT_FALSE(h0.m.ut_metadata);
  EXPECT_FALSE(h0.m.ut_pex);

  EXPECT_EQ(err(body(0, "dex")), "bencode: 1 trailing bytes after the value");
  // Six bytes fit neither address family. For yourip the length alone selects IPv4 or IPv6,
  // whereas ipv4 and ipv6 each have their own rule.
  EXPECT_EQ(err(body(0, "d6:yourip6:abcdefe")), "16 bytes for IPv6 or 4 bytes for IPv4");
  EXPECT_EQ(err(body(0, "d4:ipv615:abcdefghijklmnoe")), "16 bytes for IPv6");
  EXPECT_EQ(err(body(0, "d4:ipv43:abce")), "4 bytes for IPv4");
  EXPECT_EQ(err(body(0, "d1:md6:ut_pexi1e6:ut_pexi2eee")), "duplicate field `ut_pex`");

  const Bytes full_body = body(0, "d4:ipv46:\x01\x02\x03\x04xy1:md11:ut_metadatai2e6:ut_pexi0e7:unknowni9ee1:pi6881e"
                                "4:reqqi500e13:metadata_sizei31235e12:complete_agoi-1e1:v13:libtorrent 2.6:yourip4:\x7f\x00\x00\x01"
                                "e"s);
  auto full = decode(full_body);  // borrows from full_body
  ASSERT_TRUE(full.ok()) << full.error().text();
  const auto& h = std::get<ExtendedHandshake>(full->v);
  // An announced id of 0 stays a present value of 0 and is not turned into an absent one; the
  // unknown entry is skipped.
  EXPECT_EQ(h.m, (PeerExtendedMessageIds{2, 0}));
  EXPECT_EQ(h.ipv4->to_string(), "1.2.3.4");
  EXPECT_EQ(*h.p, 6881u);
  EXPECT_EQ(*h.reqq, 500u);
  EXPECT_EQ(*h.metadata_size, 31235u);
  EXPECT_EQ(*h.complete_ago, -1);
  EXPECT_EQ(as_chars(*h.v), "libtorrent 2.");
  EXPECT_EQ(h.yourip->to_string(), "127.0.0.1");
}

TEST(Extended, HandshakeEncoding) {
  Bytes out(64);
  auto n = serialize_extended_message({ExtendedHandshake::make()}, out, {});
  ASSERT_TRUE(n.ok());
  // The length is given because the text starts with the handshake's id byte 0, which would
  // otherwise end it: 1 id byte plus 35 bytes of bencode. Unset top-level fields are left out.
  EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n)),
            std::string("\0d1:md11:ut_metadatai3e6:ut_pexi1eee", 36));

  auto h = ExtendedHandshake::make();
  // Unlike the unset top-level fields, an unset id inside m is not skipped: it makes the whole
  // encoding fail.
  h.m.ut_pex.reset();
  auto bad = serialize_extended_message({h}, out, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "bencode doesn't support None");

  // Every field, keys in byte order; decoding gives the same record back.
  auto all = ExtendedHandshake::make();
  // The record holds only a span of this text, so v must live until the last use of all.
  Bytes v = bytes("peerweave 9.1.0");
  all.v = ByteSpan(v);
  all.p = 1;
  all.reqq = 2048;
  all.metadata_size = 5;
  all.complete_ago = -3;
  all.upload_only = 1;
  all.ipv4 = boost::asio::ip::make_address_v4("1.2.3.4");
  all.ipv6 = boost::asio::ip::make_address_v6("::1");
  all.yourip = boost::asio::ip::make_address("10.0.0.1");
  Bytes big(512);
  auto m = serialize_extended_message({all}, big, {});
  ASSERT_TRUE(m.ok());
  std::string text(big.begin() + 1, big.begin() + static_cast<std::ptrdiff_t>(*m));
  // Offsets of the keys in the output. A missing key gives npos, larger than a real offset, which
  // breaks the order for all but the last key; the record comparison further down covers that one.
  std::vector<std::size_t> at;
  for (auto key : {"12:complete_ago", "4:ipv4", "4:ipv6", "1:m", "13:metadata_size", "1:p", "4:reqq", "11:upload_only",
                   "1:v", "6:yourip"})
    at.push_back(text.find(key));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
  // Cut to the written length first, since the decoder rejects bytes after the dictionary.
  big.resize(*m);
  auto back = decode(big);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->record_form(), ExtendedMessage{all}.record_form());
}

TEST(Extended, PeerExchange) {
  // IPv4 peers are packed as 6 bytes each, 4 of address and 2 of port, so 7 bytes leave a
  // remainder.
  EXPECT_EQ(err(body(1, "d5:added7:abcdefge")), "invalid length 7, expected 6 bytes for SocketAddrV4");
  std::string six(36, '\0');
  // IPv6 peers take 18 bytes, 16 of address and 2 of big-endian port. The second record starts at
  // 18, so bytes 33 and 35 are the low bytes of its address and port: [::2]:81.
  six[15] = 1, six[17] = 80, six[33] = 2, six[35] = 81;
  const Bytes six_body = body(1, "d6:added636:" + six + "e");
  auto r = decode(six_body);
  ASSERT_TRUE(r.ok());
  auto peers = std::get<UtPex>(r->v).added_peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[1].to_string(), "[::2]:81");

  // Two added peers but a single flag byte: the first gets flags=2 and the second is listed
  // without flags. The literals are split where a digit follows a hex escape, which would
  // otherwise absorb it.
  const Bytes two_body = body(1, "d5:added12:\x01\x02\x03\x04\x00\x50\x05\x06\x07\x08\x00\x51" "7:added.f1:\x02"
                            "7:dropped6:\x09\x09\x09\x09\x00\x01"
                            "e"s);
  auto two = decode(two_body);
  ASSERT_TRUE(two.ok()) << two.error().text();
  const auto& pex = std::get<UtPex>(two->v);
  auto added = pex.added_peers();
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].to_string(), "1.2.3.4:80;flags=2");
  EXPECT_EQ(added[1].to_string(), "5.6.7.8:81");
  EXPECT_EQ(to_string(pex.dropped_peers().at(0)), "9.9.9.9:1");

  Bytes out(128);
  EXPECT_EQ(serialize_extended_message({pex}, out, {}).error().text(),
            "need peer's handshake to serialize ut_pex, or peer does't support ut_pex");
  auto n = serialize_extended_message({pex}, out, PeerExtendedMessageIds{std::nullopt, 7});
  ASSERT_TRUE(n.ok());
  // The message goes out under the id the peer chose, 7, not under our own id 1. The absent
  // ut_metadata id does not matter here.
  EXPECT_EQ(out[0], 7);
}

TEST(Extended, UtMetadata) {
  // A request to a peer that announced id 2.
  Bytes out(64);
  auto req = serialize_extended_message({UtMetadata{UtMetadata::Request{0}}}, out, PeerExtendedMessageIds{2, std::nullopt});
  // 1 id byte plus 25 bytes of dictionary.
  ASSERT_EQ(*req, 26u);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 26), "\x02" "d8:msg_typei0e5:piecei0ee");
  EXPECT_EQ(serialize_extended_message({UtMetadata{UtMetadata::Request{0}}}, out, {}).error().text(),
            "need peer's handshake to serialize ut_metadata, or peer does't support ut_metadata");

  // The block follows the dictionary directly, with no length of its own. total is a whole
  // bencoded key and value, so an empty string leaves the field out.
  auto data_msg = [](std::uint32_t piece, std::string total, std::size_t n) {
    Bytes b = body(3, "d8:msg_typei1e5:piecei" + std::to_string(piece) + "e" + total + "e");
    b.insert(b.end(), n, 'x');
    return b;
  };
  struct Case {
    Bytes in;
    std::string expect;
  };
  // A total of 20000 makes two pieces, 16384 and 3616 bytes, so index 2 is already past the end.
  // For 4294967295, adding 16383 to round up in 32 bits would wrap to 16382 and give 0 pieces; the
  // last real piece, 262143, holds 16383 bytes.
  const Case cases[] = {
      {data_msg(0, "10:total_sizei20000e", 16384), "ok"},
      {data_msg(1, "10:total_sizei20000e", 3616), "ok"},
      {data_msg(1, "10:total_sizei20000e", 3615), "ut_metadata: expected size 3616 != received size 3615"},
      {data_msg(2, "10:total_sizei20000e", 1), "ut_metadata: received piece 2 > total pieces 2"},
      {data_msg(0, "10:total_sizei20000e", 16385), "ut_metadata:data length must be <= 16384 but received 16385 bytes"},
      {data_msg(0, "10:total_sizei0e", 1), "ut_metadata: missing total_size"},
      // The largest total_size: its piece count (262,144) must not wrap in 32 bits.
      {data_msg(262143, "10:total_sizei4294967295e", 16383), "ok"},
      {data_msg(0, "10:total_sizei4294967295e", 16384), "ok"},
      {data_msg(262144, "10:total_sizei4294967295e", 1), "ut_metadata: received piece 262144 > total pieces 262144"},
      {data_msg(0, "", 1), "ut_metadata: missing total_size"},
      {body(3, "d8:msg_typei0e5:piecei0eex"), "ut_metadata: trailing bytes when decoding"},
      {body(3, "d8:msg_typei3e5:piecei0ee"), "ut_metadata: unrecognized message type: 3"},
      {body(3, "d8:msg_typei2e5:piecei4ee"), "ok"},
      {body(3, "d8:msg_typei0ee"), "missing field `piece`"},
      // The dictionary is read from its first 55 bytes only.
      {body(3, "d8:msg_typei0e5:piecei0e5:zzzzz30:012345678901234567890123456789e"), "bencode: "},
  };
  for (const auto& c : cases) {
    auto r = decode(c.in);
    std::string got = r.ok() ? "ok" : r.error().text();
    // Only the start is compared, so the bencode case need not pin down the parser's full wording.
    EXPECT_TRUE(got.starts_with(c.expect)) << got << " vs " << c.expect;
  }

  // A short dictionary straddling the seam asks for a rotation; one ending exactly at the seam
  // leaves the data wholly in the second range.
  Bytes d = data_msg(1, "10:total_sizei20000e", 3616);
  // This decoder takes what follows the extended id, so the id byte is dropped.
  Bytes tail(d.begin() + 1, d.end());
  TwoPartBuffer straddle(ByteSpan(tail).first(10), ByteSpan(tail).subspan(10));
  EXPECT_EQ(deserialize_ut_metadata(straddle).error().kind(), MessageDecodeError::Kind::NeedContiguous);
  std::size_t dict_len = tail.size() - 3616;
  auto exact = deserialize_ut_metadata(TwoPartBuffer(ByteSpan(tail).first(dict_len), ByteSpan(tail).subspan(dict_len)));
  ASSERT_TRUE(exact.ok());
  const auto& data = std::get<UtMetadataData>(exact->v);
  EXPECT_TRUE(data.data_0.empty());
  EXPECT_EQ(data.data_1.size(), 3616u);
  // Equal pointers show that the block is borrowed from the input and not copied.
  EXPECT_EQ(data.data_1.data(), tail.data() + dict_len);

  // Data round trip, split over two ranges.
  Bytes piece(100, 'q');
  UtMetadataData out_data{0, 100, ByteSpan(piece).first(40), ByteSpan(piece).subspan(40)};
  Bytes buf(200);
  // Encoding for a peer with our own ids lets our decoder recognise the result.
  auto n = serialize_extended_message({UtMetadata{out_data}}, buf, PeerExtendedMessageIds{3, 1});
  ASSERT_TRUE(n.ok());
  // Unused buffer bytes would otherwise be counted as part of the block.
  buf.resize(*n);
  auto back = decode(buf);
  ASSERT_TRUE(back.ok());
  const auto& got = std::get<UtMetadataData>(std::get<UtMetadata>(back->v).v);
  Bytes copy(100);
  got.copy_to(copy);
  EXPECT_EQ(copy, piece);
}

// An unknown id is kept along with its parsed dictionary, so it can be written back unchanged
// without any ids from the peer. The message takes 9 bytes, which is why a 4-byte buffer fails.
TEST(Extended, UnknownExtensionsStayGeneric) {
  const Bytes dyn = body(7, "d1:ai1ee");
  auto r = decode(dyn);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->record_form(), "Dyn(7, {\"a\": 1})");
  Bytes out(16);
  auto n = serialize_extended_message(*r, out, {});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n)), "\x07" "d1:ai1ee");
  EXPECT_EQ(serialize_extended_message(*r, MutByteSpan(out).first(4), {}).error().text(), "failed to write whole buffer");
}

}  // namespace
}  // namespace libpeerweave
