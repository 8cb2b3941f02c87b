// Chunk sets, the buffer pool and pieces assembled in memory.

#include <gtest/gtest.h>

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

TEST(PieceBufferPool, KeepsAtMostSixteenMiBAndRecyclesByLength) {
  PieceBufferPool pool;
  auto a = pool.acquire(8 * 1024 * 1024);
  auto b = pool.acquire(8 * 1024 * 1024);
  auto c = pool.acquire(1);
  EXPECT_EQ(pool.in_use_bytes(), 16u * 1024 * 1024 + 1);
  a[0] = 7;
  pool.release(std::move(a));
  pool.release(std::move(b));  // exactly 16 MiB pooled: kept
  EXPECT_EQ(pool.pooled_bytes(), 16u * 1024 * 1024);
  pool.release(std::move(c));  // one byte more: freed
  EXPECT_EQ(pool.pooled_bytes(), 16u * 1024 * 1024);
  EXPECT_EQ(pool.in_use_bytes(), 0u);
  auto again = pool.acquire(8 * 1024 * 1024);
  EXPECT_TRUE(again[0] == 7 || again[0] == 0);  // a pooled buffer comes back as it was left
  EXPECT_EQ(pool.pooled_bytes(), 8u * 1024 * 1024);
  auto fresh = pool.acquire(3);
  EXPECT_EQ(fresh, ByteBuf(3, 0));
  pool.clear();
  EXPECT_EQ(pool.pooled_bytes(), 0u);
  EXPECT_EQ(pool.in_use_bytes(), 8u * 1024 * 1024 + 3);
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
