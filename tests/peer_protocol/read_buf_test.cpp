/*
 * Feeds the ring buffer and its two readers, one for the handshake and one for later messages,
 * with scripted input, and checks both the parsed result and the buffer's own state. Bytes left
 * over from one read stay in the buffer and serve the next, so the tests also look at read counts,
 * capacity and start position. Large messages exercise growth, and messages laid across the ring's
 * end show when bytes have to be moved.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "libpeerweave-peer-protocol/read_buf.hpp"

namespace libpeerweave {
namespace {

using test::Bytes;
using test::hex;
constexpr auto kReadBufTimeout = std::chrono::seconds(5);

// A reader that fills whatever space it is offered from a long source.
class Firehose final : public PeerReader {
 public:
  explicit Firehose(Bytes src) : src_(std::move(src)) {}
  std::vector<std::size_t> offered;  // free space offered per read
  // Fills the first span, then the second, and gives 0, which means end of stream, once the source
  // is used up.
  rt::Task<IoResult> read_some(std::array<MutByteSpan, 2> bufs) override {
    offered.push_back(bufs[0].size() + bufs[1].size());
    std::size_t n = 0;
    for (auto& b : bufs) {
      std::size_t k = std::min(b.size(), src_.size() - pos_);
      std::memcpy(b.data(), src_.data() + pos_, k);
      pos_ += k;
      n += k;
    }
    co_return IoResult{{}, n};
  }

 private:
  Bytes src_;
  std::size_t pos_ = 0;
};

// The length field counts the id byte, two 4-byte fields and the block, but not itself. A block of
// 20 gives 29, so the bytes 00 00 00 1d and 33 bytes in total.
Bytes piece_message(std::size_t block) {
  Bytes m = hex("00000000 07 00000001 00000000");
  std::uint32_t l = static_cast<std::uint32_t>(block + 9);
  m[0] = l >> 24, m[1] = (l >> 16) & 0xff, m[2] = (l >> 8) & 0xff, m[3] = l & 0xff;
  m.resize(m.size() + block, 0xab);
  return m;
}

TEST(ReadBuf, GrowsForLargeMessagesUpToTheCap) {
  struct Case {
    std::size_t block;
    std::size_t capacity_after;  // 0: the read fails with ReadBufFull
  };
  // Capacity follows message size: 200 KiB plus 13 header bytes fits 256 KiB, while 600 KiB plus
  // 13 is over 512 KiB and takes 1 MiB. 2 MiB is refused.
  for (auto c : {Case{200 * 1024, 256 * 1024}, Case{600 * 1024, 1024 * 1024}, Case{2 * 1024 * 1024, 0}}) {
    ReadBuf buf;
    Firehose src(piece_message(c.block));
    auto r = test::run(read_next_message(buf, src, kReadBufTimeout));
    if (c.capacity_after) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(std::get<Piece>(r->v).len(), c.block);
      EXPECT_EQ(buf.capacity(), c.capacity_after);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), EngineError::Kind::ReadBufFull);
      // Reads grew the buffer 32 KiB → 128 KiB → 256 KiB and no further.
      EXPECT_EQ(buf.capacity(), 256u * 1024);
      EXPECT_EQ(src.offered.front(), 32u * 1024);
    }
  }
}

TEST(ReadBuf, DisconnectsAndLeftoversAfterTheHandshake) {
  Bytes hs(68);
  hs[0] = 19;
  std::memcpy(hs.data() + 1, "BitTorrent protocol", 19);
  Bytes with_have = hs;
  Bytes have = hex("0000000504 00000009");
  with_have.insert(with_have.end(), have.begin(), have.end());
  // Handshake and Have arrive in one chunk; the single read counted below shows that the message
  // came from what the handshake left in the buffer.
  test::ScriptedReader r;
  r.chunks.push_back(with_have);
  ReadBuf buf;
  auto h = test::run(read_handshake(buf, r, kReadBufTimeout));
  ASSERT_TRUE(h.ok());
  auto m = test::run(read_next_message(buf, r, kReadBufTimeout));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->record_form(), "Have(9)");
  EXPECT_EQ(r.reads, 1);
  auto eof = test::run(read_next_message(buf, r, kReadBufTimeout));
  EXPECT_EQ(eof.error().text(), "peer disconnected");

  test::ScriptedReader half;
  half.chunks.push_back(Bytes(hs.begin(), hs.begin() + 30));
  EXPECT_EQ(test::run(read_handshake(buf, half, kReadBufTimeout)).error().text(), "peer disconnected while reading handshake");

  test::ScriptedReader bad;
  Bytes wrong = hs;
  wrong[0] = 18;
  bad.chunks.push_back(wrong);
  EXPECT_EQ(test::run(read_handshake(buf, bad, kReadBufTimeout)).error().text(),
            "error deserializing handshake: pstr should be 19 bytes long but got 18");

  test::ScriptedReader junk;
  junk.chunks.push_back(hex("000000010a"));
  ReadBuf fresh;
  EXPECT_EQ(test::run(read_next_message(fresh, junk, kReadBufTimeout)).error().text(),
            "error deserializing message: unsupported message id 10");

  test::ScriptedReader silent;
  silent.hang = true;
  ReadBuf idle;
  test::Virtual v;
  EXPECT_EQ(v.run(read_next_message(idle, silent, std::chrono::seconds(10))).error().text(), "timeout reading");
  EXPECT_NEAR(v.elapsed(), 10.0, 0.001);
}

// Places `msg` so that it wraps around the end of a 64-byte ring.
void place_wrapped(ReadBuf& buf, const Bytes& msg, std::size_t start) {
  auto free = buf.free_slices();
  buf.commit(start);
  buf.consume(start);
  free = buf.free_slices();
  std::size_t a = std::min(msg.size(), free[0].size());
  std::memcpy(free[0].data(), msg.data(), a);
  std::memcpy(free[1].data(), msg.data() + a, msg.size() - a);
  buf.commit(msg.size());
}

TEST(ReadBuf, WrappedMessagesRotateOnlyWhenAFieldMustBeContiguous) {
  test::ScriptedReader never;  // no read is needed: the messages are complete
  {
    ReadBuf buf(64);
    Bytes bitfield = hex("0000000b05 0102030405060708090a");
    // Six bytes fit before the end: the 5 of length and id plus one of the bitfield; the other
    // nine start at 0.
    place_wrapped(buf, bitfield, 58);  // the seam falls inside the bitfield's bytes
    auto m = test::run(read_next_message(buf, never, kReadBufTimeout));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(std::get<msg::Bitfield>(m->v).bytes.size(), 10u);
    EXPECT_EQ(buf.start(), 15u);  // rotated to 0, then consumed
  }
  {
    ReadBuf buf(64);
    Bytes piece = piece_message(20);
    // 14 bytes fit before the end, the 13-byte header and one of the block; the other 19 block
    // bytes wrap.
    place_wrapped(buf, piece, 50);
    auto m = test::run(read_next_message(buf, never, kReadBufTimeout));
    ASSERT_TRUE(m.ok());
    const auto& p = std::get<Piece>(m->v);
    EXPECT_FALSE(p.block_1.empty());  // still two parts, no copy
    EXPECT_EQ(p.len(), 20u);
  }
  EXPECT_EQ(never.reads, 0);

  ReadBuf plain(64);
  plain.commit(10);
  auto bug = plain.make_contiguous();
  ASSERT_FALSE(bug.ok());
  EXPECT_EQ(bug.error().text(), "bug: make_contiguous() called on a contiguous buffer; start=0 len=10");
}

TEST(ReadBuf, ReserveKeepsOrderAndShrinkWaitsForIdle) {
  ReadBuf buf(64);
  Bytes data(30);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  place_wrapped(buf, data, 50);
  // The data lies as 14 bytes at the end and 16 at the front; growing has to join them in that
  // order and start again at 0.
  buf.reserve(128);
  auto u = buf.unread();
  EXPECT_EQ(buf.start(), 0u);
  EXPECT_TRUE(u.second.empty());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), u.first.begin()));

  ReadBuf big(kReadBufInitial * 4);
  // One unread byte is enough to hold the capacity; once it is consumed, the buffer can return to
  // its initial size.
  big.commit(1);
  big.shrink_if_idle();
  EXPECT_EQ(big.capacity(), kReadBufInitial * 4);
  big.consume(1);
  big.shrink_if_idle();
  EXPECT_EQ(big.capacity(), kReadBufInitial);
}

}  // namespace
}  // namespace libpeerweave
