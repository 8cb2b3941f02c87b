#pragma once
// Pieces assembled in memory: the chunks of an in-flight piece collect in one buffer, so that the
// complete piece is hashed from memory and written once. 64 shards by piece index (p & 63), each a
// short-held mutex; no operation holds two shard locks or waits under one.
//
// Limits: a piece above 16 MiB is never buffered, and a new piece is buffered only while the bytes
// in use stay within 96 MiB; past them the caller writes chunks straight to storage.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "libpeerweave-core/compact.hpp"
#include "libpeerweave-core/ids.hpp"
#include "buffer_pool.hpp"
#include "piece_chunk_set.hpp"
#include "piece_suppliers.hpp"

namespace libpeerweave {

inline constexpr std::size_t kPieceShards = 64;
inline constexpr std::uint32_t kMaxBufferedPieceLength = 16 * 1024 * 1024;
inline constexpr std::uint64_t kMaxBufferedBytes = 96 * 1024 * 1024;
inline constexpr std::size_t kMaxContributors = kMaxSuppliers;

// One received block, as one or two slices of the connection's read buffer.
struct ChunkWrite {
  std::uint32_t offset = 0;  // within the piece
  ByteSpan block_0;
  ByteSpan block_1;
  std::uint32_t chunk_index = 0;
  SocketAddr peer;
};

struct BufferedPiece {
  std::optional<ByteBuf> data;          // absent once the complete piece was handed out
  std::vector<SocketAddr> contributors;  // distinct, in order of their first chunk, at most 32
  std::vector<std::uint8_t> chunk_from;  // per chunk: index into contributors, kUnknownSupplier past 32
  PieceChunkSet received;
};

// A complete piece handed out of the buffer, with who supplied each chunk.
struct AssembledPiece {
  PieceIndex piece;
  ByteBuf data;
  PieceSuppliers suppliers;
};

// Copies the block into the piece when it fits (else nothing happens) and notes its chunk and
// peer. Returns whether every chunk of the piece is present.
bool piece_buffer_write_chunk(BufferedPiece& p, const ChunkWrite& w);

enum class TakeOutcome { Gone, Stored, Completed };
// With the piece's shard locked: writes the chunk and, when that completes the piece, takes the
// data out (into `out`), leaving the entry emptied.
TakeOutcome piece_buffer_take_if_complete(BufferedPiece& p, PieceIndex piece, const ChunkWrite& w,
                                          std::optional<AssembledPiece>& out);

// What the live torrent says about buffering a piece that has no entry yet.
enum class BufferAdmission {
  Allowed,
  Unwanted,  // not in flight any more, had, verifying, or the torrent was paused
  Declined,  // chunks of it are on storage already: it goes the direct road
};

class PieceBuffer {
 public:
  enum class Stored { Complete, Stored, Unwanted, Declined };
  struct StoreResult {
    Stored kind = Stored::Stored;
    std::optional<AssembledPiece> piece;  // with Complete
  };

  // Stores one received block of `piece` (`piece_length` bytes, `chunk_count` chunks). `decide` is
  // asked, without any shard lock held, whether a piece without an entry may be buffered.
  StoreResult store_chunk(PieceIndex piece, std::uint32_t piece_length, std::uint32_t chunk_count,
                          const ChunkWrite& w, const std::function<BufferAdmission()>& decide);

  // The chunks held for a buffered piece; none when it is not buffered (or was handed out).
  [[nodiscard]] std::optional<PieceChunkSet> get(PieceIndex piece) const;
  // Removes the entry a handed-out piece left behind; a piece buffered again meanwhile stays.
  void remove(PieceIndex piece);

  [[nodiscard]] PieceBufferPool& pool() { return pool_; }
  [[nodiscard]] std::size_t entries() const;

 private:
  struct Shard {
    mutable std::mutex m;
    std::unordered_map<std::uint32_t, BufferedPiece> map;  // guarded by m
  };
  Shard& shard(PieceIndex p) { return shards_[p.get() & (kPieceShards - 1)]; }
  const Shard& shard(PieceIndex p) const { return shards_[p.get() & (kPieceShards - 1)]; }

  std::array<Shard, kPieceShards> shards_;
  PieceBufferPool pool_;
};

}  // namespace libpeerweave
