// Chunk sets, the buffer pool and pieces assembled in memory.

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/ip/address.hpp>

#include "piece_buffer.hpp"

namespace libpeerweave {
namespace {

SocketAddr piece_buffer_peer(int n) { return {boost::asio::ip::make_address("10.0.0." + std::to_string(n)), 6881}; }

TEST(PieceChunkSet, InlineAndHeapForms) {
  for (std::uint32_t n : {1u, 63u, 64u, 65u, 200u}) {
    PieceChunkSet s(n);
    EXPECT_FALSE(s.insert(n)) << n;
    EXPECT_FALSE(s.contains(n)) << n;
    for (std::uint32_t i = 0; i < n; ++i) {
      EXPECT_FALSE(s.complete()) << n;
      EXPECT_TRUE(s.insert(i));
      EXPECT_FALSE(s.insert(i));
    }
    EXPECT_TRUE(s.complete()) << n;
    EXPECT_EQ(s.count(), n);
  }
}

TEST(PieceBufferPool, RecyclesByLengthUpTo16MiBUntilCleared) {
  constexpr std::size_t kMiB = 1024 * 1024;
  PieceBufferPool pool;
  std::vector<ByteBuf> held;
  for (int i = 0; i < 8; ++i) held.push_back(pool.acquire(2 * kMiB));
  auto odd = pool.acquire(1);
  EXPECT_EQ(pool.in_use_bytes(), 16 * kMiB + 1);
  held[0][0] = 7;
  for (auto& b : held) pool.release(std::move(b));  // exactly 16 MiB: kept
  pool.release(std::move(odd));                      // one byte more: freed
  EXPECT_EQ(pool.pooled_bytes(), 16 * kMiB);
  EXPECT_EQ(pool.in_use_bytes(), 0u);
  // Taken again as they were left.
  std::vector<ByteBuf> again;
  for (int i = 0; i < 8; ++i) again.push_back(pool.acquire(2 * kMiB));
  EXPECT_EQ(std::count_if(again.begin(), again.end(), [](const ByteBuf& b) { return b[0] == 7; }), 1);
  EXPECT_EQ(pool.pooled_bytes(), 0u);
  EXPECT_EQ(pool.acquire(3), ByteBuf(3, 0));  // none of that length: a new zeroed one
  // A dropped buffer leaves the count and is not kept.
  pool.drop(std::move(again.back()));
  again.pop_back();
  EXPECT_EQ(pool.in_use_bytes(), 14 * kMiB + 3);
  EXPECT_EQ(pool.pooled_bytes(), 0u);
  for (auto& b : again) pool.release(std::move(b));
  EXPECT_EQ(pool.pooled_bytes(), 14 * kMiB);
  pool.clear();
  EXPECT_EQ(pool.pooled_bytes(), 0u);
  EXPECT_EQ(pool.acquire(2 * kMiB)[0], 0) << "cleared: a fresh buffer";
}

struct BufferFixture : ::testing::Test {
  PieceBuffer buf;
  std::vector<std::uint8_t> block = std::vector<std::uint8_t>(16384, 0xAB);

  PieceBuffer::StoreResult store(std::uint32_t piece, std::uint32_t chunk, int from, std::uint32_t len = 32768,
                                 BufferAdmission a = BufferAdmission::Allowed) {
    ChunkWrite w{chunk * 16384, ByteSpan(block).first(10000), ByteSpan(block).subspan(10000), chunk, piece_buffer_peer(from)};
    return buf.store_chunk(PieceIndex(piece), len, (len + 16383) / 16384, w, [a] { return a; });
  }
};

TEST_F(BufferFixture, AssemblesAPieceAndHandsItOutOnce) {
  EXPECT_EQ(store(3, 0, 1).kind, PieceBuffer::Stored::Stored);
  EXPECT_EQ(store(3, 0, 2).kind, PieceBuffer::Stored::Stored);  // a duplicate changes nothing
  auto done = store(3, 1, 2);
  ASSERT_EQ(done.kind, PieceBuffer::Stored::Complete);
  ASSERT_TRUE(done.piece);
  EXPECT_EQ(done.piece->data, ByteBuf(32768, 0xAB));
  EXPECT_EQ(done.piece->suppliers.peers, (std::vector<SocketAddr>{piece_buffer_peer(1), piece_buffer_peer(2)}));
  EXPECT_EQ(done.piece->suppliers.sole(), piece_buffer_peer(2));  // the duplicate's bytes are the ones kept
  EXPECT_EQ(store(3, 1, 3).kind, PieceBuffer::Stored::Unwanted);  // handed out already
  EXPECT_FALSE(buf.get(PieceIndex(3)));
  buf.remove(PieceIndex(3));
  EXPECT_EQ(buf.entries(), 0u);
  EXPECT_EQ(buf.pool().in_use_bytes(), 32768u);  // the caller releases the data
}

TEST_F(BufferFixture, RemoveKeepsAPieceBufferedAgain) {
  store(1, 0, 1, 16384);  // one chunk completes it
  EXPECT_EQ(store(1, 0, 1, 16384).kind, PieceBuffer::Stored::Unwanted);
  // The handed-out entry is still there; a new chunk of another piece in its shard is unaffected.
  buf.remove(PieceIndex(1));
  EXPECT_EQ(store(1 + 64, 0, 1).kind, PieceBuffer::Stored::Stored);
  buf.remove(PieceIndex(1 + 64));  // holds data: stays
  EXPECT_TRUE(buf.get(PieceIndex(1 + 64)));
}

TEST_F(BufferFixture, AdmissionAndLimits) {
  EXPECT_EQ(store(0, 0, 1, 32768, BufferAdmission::Unwanted).kind, PieceBuffer::Stored::Unwanted);
  EXPECT_EQ(store(0, 0, 1, 32768, BufferAdmission::Declined).kind, PieceBuffer::Stored::Declined);
  EXPECT_EQ(store(1, 0, 1, 20u * 1024 * 1024).kind, PieceBuffer::Stored::Declined);
  // 90 MiB in use: an 8 MiB piece is declined, a 4 MiB one buffered.
  auto held = buf.pool().acquire(90u * 1024 * 1024);
  EXPECT_EQ(store(2, 0, 1, 8u * 1024 * 1024).kind, PieceBuffer::Stored::Declined);
  EXPECT_EQ(store(3, 0, 1, 4u * 1024 * 1024).kind, PieceBuffer::Stored::Stored);
  buf.pool().release(std::move(held));
}

TEST(PieceBufferWrite, ABlockThatDoesNotFitIsIgnoredAndContributorsStopAt32) {
  BufferedPiece p{ByteBuf(20000, 0), {}, std::vector<std::uint8_t>(2, kUnknownSupplier), PieceChunkSet(2)};
  std::vector<std::uint8_t> block(16384, 1);
  ChunkWrite w{16384, ByteSpan(block), {}, 1, piece_buffer_peer(1)};
  EXPECT_FALSE(piece_buffer_write_chunk(p, w));
  EXPECT_FALSE(p.received.contains(1));
  EXPECT_TRUE(p.contributors.empty());
  for (int i = 0; i < 40; ++i) piece_buffer_write_chunk(p, ChunkWrite{0, ByteSpan(block).first(100), {}, 0, piece_buffer_peer(i)});
  EXPECT_EQ(p.contributors.size(), kMaxContributors);
  EXPECT_EQ(p.chunk_from[0], kUnknownSupplier);  // its last sender did not fit
}

}  // namespace
}  // namespace libpeerweave
