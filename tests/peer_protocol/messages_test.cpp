/*
 * Checks the wire format of peer messages and of the opening handshake in both directions. A table
 * pins down decoded records, consumed lengths and error texts, while a corpus made by the
 * serializer is decoded again with the buffer split at each possible offset. Decoded messages are
 * views into the input bytes, so the tests keep those bytes alive, and the owned copy is tested
 * for outliving them.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "libpeerweave-peer-protocol/messages.hpp"

namespace libpeerweave {
namespace {

using test::Bytes;
using test::hex;

// One row of the decode table. consumed is compared only when decoding succeeds, so error rows
// leave it at 0.
struct DecodeCase {
  const char* input;  // hex
  std::string expect;  // record form on success, error text otherwise
  std::size_t consumed = 0;
};

TEST(PeerMessages, DecodeTable) {
  // The length prefix counts the id byte but not itself, so a full message consumes 4 plus that
  // length: a piece with prefix 10 consumes 14. What is still lacking follows the same way:
  // 4294967295 less the id and 3 payload bytes leaves 4294967291. A wrong payload size is reported
  // once the message is complete, and the smallest valid bitfield and piece carry 1 byte of data.
  const DecodeCase cases[] = {
      {"000000", "not enough data (msgid=None): expected at least 1 more bytes"},
      // The codec puts no cap on a length; the read buffer refuses what it cannot hold.
      {"ffffffff07 000000", "not enough data (msgid=Some(piece)): expected at least 4294967291 more bytes"},
      {"00000000", "KeepAlive", 4},
      {"00000005", "not enough data (msgid=None): expected at least 5 more bytes"},
      {"000000050400 00", "not enough data (msgid=Some(have)): expected at least 2 more bytes"},
      {"0000000504000000 07", "Have(7)", 9},
      {"000000060400000001 00", "incorrect message length msg_id=have, expected=4, received=5"},
      {"0000000105", "incorrect message length msg_id=bitfield, expected=1, received=0"},
      {"0000000205 ff", "Bitfield(<1 bytes>)", 6},
      {"0000000907 00000001 00000000", "incorrect message length msg_id=piece, expected=9, received=8"},
      {"0000000a07 00000001 00004000 ab", "Piece(Piece { index: 1, begin: 16384, len: 1, len_0: 1, len_1: 0 })", 14},
      {"0000000d06 00000001 00000002 00004000", "Request(Request { index: 1, begin: 2, length: 16384 })", 17},
      {"0000000d08 00000001 00000002 00004000", "Cancel(Request { index: 1, begin: 2, length: 16384 })", 17},
      {"0000000d10 00000001 00000002 00004000", "RejectRequest(Request { index: 1, begin: 2, length: 16384 })", 17},
      {"0000000c06 00000001 00000002 000000", "incorrect message length msg_id=request, expected=12, received=11"},
      {"0000000309 1ae1", "Port(6881)", 7},
      {"000000050d 00000003", "SuggestPiece(3)", 9},
      {"0000000511 00000003", "AllowedFast(3)", 9},
      {"0000000100", "Choke", 5},
      {"0000000101", "Unchoke", 5},
      {"0000000102", "Interested", 5},
      {"0000000103", "NotInterested", 5},
      {"000000010e", "HaveAll", 5},
      {"000000010f", "HaveNone", 5},
      {"0000000200 00", "incorrect message length msg_id=choke, expected=0, received=1"},
      {"000000010a", "unsupported message id 10"},
      {"000000010b", "unsupported message id 11"},
      {"000000010c", "unsupported message id 12"},
      {"0000000112", "unsupported message id 18"},
      {"0000000113", "unsupported message id 19"},
      {"0000000115", "unsupported message id 21"},
      {"0000000114", "not enough data (msgid=Some(extended)): expected at least 1 more bytes"},
      {"000000041400 6465", "Extended(Handshake(ExtendedHandshake { m: PeerExtendedMessageIds { ut_metadata: None, ut_pex: None }, p: None, v: None, yourip: None, ipv6: None, ipv4: None, reqq: None, metadata_size: None, complete_ago: None, upload_only: None }))", 8},
  };
  for (const auto& c : cases) {
    // Must stay in scope while r is used, as the decoded message can point into it.
    Bytes in = hex(c.input);
    auto r = deserialize_peer_message(TwoPartBuffer(in));
    if (r.ok()) {
      EXPECT_EQ(r->first.record_form(), c.expect) << c.input;
      EXPECT_EQ(r->second, c.consumed) << c.input;
    } else {
      // A row that should have succeeded fails here too, since its record form does not match an
      // error text.
      EXPECT_EQ(r.error().text(), c.expect) << c.input;
    }
  }
}

// Builds one encoded sample per message. The messages only view bits and block, which therefore
// live until the loop has serialized them; the returned buffers own their bytes.
std::vector<Bytes> corpus() {
  std::vector<PeerMessage> msgs = {
      {msg::KeepAlive{}}, {msg::Choke{}}, {msg::Unchoke{}}, {msg::Interested{}}, {msg::NotInterested{}},
      {msg::HaveAll{}}, {msg::HaveNone{}}, {msg::Have{0x01020304}}, {msg::SuggestPiece{9}}, {msg::AllowedFast{10}},
      {msg::Port{6881}}, {msg::RequestMsg{{1, 16384, 16384}}}, {msg::Cancel{{2, 0, 100}}},
      {msg::RejectRequest{{3, 32768, 5}}},
  };
  Bytes bits = hex("ff00ff00a5");
  msgs.push_back({msg::Bitfield{bits}});
  Bytes block(300);
  // 7 is odd, so the pattern runs through all 256 byte values before it repeats, and a block
  // joined in the wrong order or at a wrong offset does not match.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7);
  msgs.push_back({Piece{5, 16384, block, {}}});
  msgs.push_back({ExtendedMessage{ExtendedHandshake::make()}});
  std::vector<Bytes> out;
  for (const auto& m : msgs) {
    Bytes buf(1024);
    auto n = serialize_peer_message(m, buf, PeerExtendedMessageIds{3, 1});
    EXPECT_TRUE(n.ok());
    // Trimmed to the message itself, so the buffer's size can serve as the expected consumed
    // length.
    buf.resize(*n);
    out.push_back(buf);
  }
  return out;
}

// Every message decodes the same wherever the ring buffer's seam falls inside it; only fields
// that must be contiguous (bitfields, extended bodies) ask for a rotation.
TEST(PeerMessages, SplitAnywhereDecodesTheSame) {
  for (const auto& wire : corpus()) {
    auto whole = deserialize_peer_message(TwoPartBuffer(wire));
    ASSERT_TRUE(whole.ok());
    const std::string expect = whole->first.record_form();
    // Both ends are included, so either range can be empty, and the seam also falls inside the
    // length prefix and the integers.
    for (std::size_t s = 0; s <= wire.size(); ++s) {
      TwoPartBuffer split(ByteSpan(wire).first(s), ByteSpan(wire).subspan(s));
      auto r = deserialize_peer_message(split);
      if (!r.ok()) {
        // The bytes are all present, so asking for a contiguous range is the one acceptable
        // failure.
        ASSERT_EQ(r.error().kind(), MessageDecodeError::Kind::NeedContiguous) << expect << " at " << s;
        ASSERT_TRUE(expect.starts_with("Bitfield") || expect.starts_with("Extended")) << expect;
        continue;
      }
      EXPECT_EQ(r->second, wire.size());
      if (auto* p = std::get_if<Piece>(&r->first.v)) {
        // A block stays in two parts; the record form names them.
        EXPECT_EQ(p->len(), 300u);
        Bytes joined(p->block_0.begin(), p->block_0.end());
        joined.insert(joined.end(), p->block_1.begin(), p->block_1.end());
        // The block starts after 13 bytes: 4 of length, 1 of id, 4 of piece index and 4 of offset.
        EXPECT_TRUE(std::equal(joined.begin(), joined.end(), wire.begin() + 13));
      } else {
        EXPECT_EQ(r->first.record_form(), expect) << " at " << s;
      }
    }
  }
  // A bitfield wholly in the second range, the first range ending with its id byte, needs no copy.
  Bytes wire = hex("0000000305 abcd");
  auto r = deserialize_peer_message(TwoPartBuffer(ByteSpan(wire).first(5), ByteSpan(wire).subspan(5)));
  ASSERT_TRUE(r.ok());
  // Pointer equality shows that the bitfield is a view into the second range.
  EXPECT_EQ(std::get<msg::Bitfield>(r->first.v).bytes.data(), wire.data() + 5);
}

TEST(PeerMessages, EncodeEdges) {
  Bytes eight(8, 0xee);
  auto no = serialize_peer_message({msg::Have{3}}, eight);
  ASSERT_FALSE(no.ok());
  EXPECT_EQ(no.error().text(), "not enough space in buffer");
  // A Have needs 9 bytes. With room for 8 the call fails and leaves the buffer untouched, so no
  // partial message is written.
  EXPECT_EQ(eight, Bytes(8, 0xee));
  Bytes nine(9);
  ASSERT_EQ(*serialize_peer_message({msg::Have{3}}, nine), 9u);
  EXPECT_EQ(nine, hex("0000000504 00000003"));

  Bytes block(16384, 1), out(16397);
  auto n = serialize_peer_message({Piece{1, 0, ByteSpan(block).first(10000), ByteSpan(block).subspan(10000)}}, out);
  // 13 header bytes plus the 16384 of the block, whose two parts are written one after the other.
  // The prefix 0x4009 is 16393: 1 id byte, 8 bytes of index and offset, and the block.
  ASSERT_EQ(*n, 16397u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), hex("00004009"));

  Bytes pre(13);
  ChunkInfo chunk{PieceIndex(3), 2, 0, 16384, 32768};
  // Writes just the 13 bytes that precede a block, though the prefix already counts the block's
  // 16384 bytes. The caller has to send exactly that much data next. The offset written is the
  // chunk's last value, 32768 or 0x8000.
  EXPECT_EQ(write_piece_preamble(chunk, pre), 13u);
  EXPECT_EQ(pre, hex("00004009 07 00000003 00008000"));

  // Room for the length prefix, the message id and the extended id, but none for the dictionary.
  Bytes ext(6);
  EXPECT_FALSE(serialize_peer_message({ExtendedMessage{ExtendedHandshake::make()}}, ext).ok());
}

TEST(Handshake, BytesAndChecks) {
  auto ih = *InfoHash::from_hex("c9e15763f722f23e98a29decdfae341b98d53056");
  PeerId pid;
  std::fill(pid.bytes.begin(), pid.bytes.end(), 'p');
  auto h = Handshake::make(ih, pid);
  Bytes out(68);
  // 1 length byte, 19 of protocol name, 8 reserved, 20 of info hash and 20 of peer id.
  ASSERT_EQ(serialize_handshake(h, out), 68u);
  EXPECT_EQ(out[0], 0x13);
  EXPECT_EQ(std::string(out.begin() + 1, out.begin() + 20), "BitTorrent protocol");
  // In the reserved bytes, 0x10 in the sixth announces the extension protocol and 0x04 in the last
  // the fast extension, which the two supports_ checks below read back.
  EXPECT_EQ(Bytes(out.begin() + 20, out.begin() + 28), hex("0000000000100005"));
  auto back = deserialize_handshake(out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->first, h);
  EXPECT_TRUE(back->first.supports_extended());
  EXPECT_TRUE(back->first.supports_fast());

  // The zero first byte is also a wrong name length, yet the missing byte is reported: the total
  // size is checked first.
  Bytes short_bad(67, 0);
  EXPECT_EQ(deserialize_handshake(short_bad).error().text(),
            "not enough data (msgid=None): expected at least 1 more bytes");
  Bytes wrong_len = out;
  wrong_len[0] = 18;
  EXPECT_EQ(deserialize_handshake(wrong_len).error().text(), "pstr should be 19 bytes long but got 18");
  Bytes wrong_text = out;
  // The length byte still says 19, so this reaches the comparison of the text itself, where the
  // fifth letter now differs.
  wrong_text[5] = 'X';
  EXPECT_EQ(deserialize_handshake(wrong_text).error().text(), "pstr doesn't match BitTorrent protocol");
}

TEST(PeerMessages, OwnedCopyOutlivesTheBuffer) {
  // Declared outside the block so that it outlives the wire bytes it was made from.
  std::optional<OwnedPeerMessage> owned;
  {
    Bytes wire = hex("0000000a07 00000001 00004000 ab");
    auto r = deserialize_peer_message(TwoPartBuffer(wire));
    owned.emplace(r->first);
    // Overwritten before being freed, so a copy that still pointed here would most likely read 0
    // and not 0xab.
    std::fill(wire.begin(), wire.end(), 0);
  }
  // Moving the owner must leave its message pointing at live storage, so the block is read through
  // the moved object.
  auto moved = std::move(*owned);
  const auto& p = std::get<Piece>(moved.get().v);
  EXPECT_EQ(p.block_0[0], 0xab);
}

}  // namespace
}  // namespace libpeerweave
