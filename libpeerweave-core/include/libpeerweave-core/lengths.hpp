#pragma once
// Piece and chunk arithmetic of one torrent. Chunks (the unit of a peer request) are 16 KiB;
// every piece has the same number of chunks except the last, which may be shorter.

#include <cstdint>
#include <optional>
#include <string>

#include "libpeerweave-core/ids.hpp"

namespace libpeerweave {

inline constexpr std::uint32_t kChunkSize = 16384;

// One chunk of a piece, as requests, uploads and the chunk bookkeeping name it.
struct ChunkInfo {
  PieceIndex piece_index;
  std::uint32_t chunk_index = 0;     // within the piece
  std::uint32_t absolute_index = 0;  // within the torrent
  std::uint32_t size = 0;            // bytes
  std::uint32_t offset = 0;          // byte offset within the piece

  friend bool operator==(const ChunkInfo&, const ChunkInfo&) = default;
  // "ChunkInfo { piece_index: 1, chunk_index: 2, absolute_index: 6, size: 16384, offset: 32768 }"
  [[nodiscard]] std::string record_form() const;
};

class Lengths {
 public:
  // Fails (nullopt) when the piece length is 0, the total is 0, or the piece count does not fit
  // 32 bits.
  static std::optional<Lengths> make(std::uint64_t total_length, std::uint32_t piece_length);

  [[nodiscard]] std::uint64_t total_length() const { return total_length_; }
  [[nodiscard]] std::uint32_t default_piece_length() const { return piece_length_; }
  [[nodiscard]] std::uint32_t total_pieces() const { return last_piece_id_ + 1; }
  [[nodiscard]] PieceIndex last_piece_id() const { return PieceIndex(last_piece_id_); }
  [[nodiscard]] std::uint32_t last_piece_length() const { return last_piece_length_; }
  [[nodiscard]] std::uint32_t default_chunks_per_piece() const { return chunks_per_piece_; }
  [[nodiscard]] std::uint32_t total_chunks() const;
  // Bytes of a bitfield with one bit per piece.
  [[nodiscard]] std::size_t piece_bitfield_bytes() const { return (total_pieces() + 7) / 8; }

  // The index when it names a piece of this torrent.
  [[nodiscard]] std::optional<PieceIndex> validate_piece_index(std::uint32_t index) const;
  // These take a valid index (see validate_piece_index).
  [[nodiscard]] std::uint32_t piece_length(PieceIndex p) const;
  [[nodiscard]] std::uint64_t piece_offset(PieceIndex p) const;
  [[nodiscard]] std::uint32_t chunks_per_piece(PieceIndex p) const;
  // Absolute index of the piece's first chunk.
  [[nodiscard]] std::uint32_t first_chunk(PieceIndex p) const { return p.get() * chunks_per_piece_; }
  // Chunk `chunk_index` of a valid piece; nullopt past its last chunk.
  [[nodiscard]] std::optional<ChunkInfo> chunk_info(PieceIndex p, std::uint32_t chunk_index) const;
  // The chunk a peer's request or piece message names: only an exact chunk (its begin and length)
  // is accepted.
  [[nodiscard]] std::optional<ChunkInfo> chunk_info_from_received(std::uint32_t index,
                                                                  std::uint32_t begin,
                                                                  std::uint32_t length) const;

 private:
  std::uint64_t total_length_ = 0;
  std::uint32_t piece_length_ = 0;
  std::uint32_t last_piece_id_ = 0;
  std::uint32_t last_piece_length_ = 0;
  std::uint32_t chunks_per_piece_ = 0;
};

}  // namespace libpeerweave
