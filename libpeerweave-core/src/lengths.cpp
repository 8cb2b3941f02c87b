/*
 * Maps a torrent's total length onto pieces and fixed-size chunks, where the last piece and the
 * last chunk of a piece may be shorter. make checks the sizes once, and the other methods rely on
 * its limits for their 32-bit arithmetic.
 */
#include "libpeerweave-core/lengths.hpp"

#include <fmt/format.h>

namespace libpeerweave {

std::string ChunkInfo::record_form() const {
  return fmt::format("ChunkInfo {{ piece_index: {}, chunk_index: {}, absolute_index: {}, size: {}, offset: {} }}",
                     piece_index.get(), chunk_index, absolute_index, size, offset);
}

std::optional<Lengths> Lengths::make(std::uint64_t total_length, std::uint32_t piece_length) {
  if (piece_length == 0 || total_length == 0) return std::nullopt;
  // Rounds up. A total of 100000 with pieces of 32768 gives 4 pieces, the last one 100000 - 98304
  // = 1696 bytes long.
  std::uint64_t pieces = (total_length + piece_length - 1) / piece_length;
  if (pieces > 0xffffffffull) return std::nullopt;
  Lengths l;
  l.total_length_ = total_length;
  l.piece_length_ = piece_length;
  l.last_piece_id_ = static_cast<std::uint32_t>(pieces - 1);
  l.last_piece_length_ = static_cast<std::uint32_t>(total_length - (pieces - 1) * piece_length);
  l.chunks_per_piece_ = (piece_length + kChunkSize - 1) / kChunkSize;
  // The absolute chunk index is 32 bits wide.
  if ((pieces - 1) * l.chunks_per_piece_ + l.chunks_per_piece_ > 0xffffffffull) return std::nullopt;
  return l;
}

// Every piece before the last has the full number of chunks; only the last is counted from its own
// length.
std::uint32_t Lengths::total_chunks() const {
  return last_piece_id_ * chunks_per_piece_ + (last_piece_length_ + kChunkSize - 1) / kChunkSize;
}

std::optional<PieceIndex> Lengths::validate_piece_index(std::uint32_t index) const {
  if (index > last_piece_id_) return std::nullopt;
  return PieceIndex(index);
}

std::uint32_t Lengths::piece_length(PieceIndex p) const {
  return p.get() == last_piece_id_ ? last_piece_length_ : piece_length_;
}

std::uint64_t Lengths::piece_offset(PieceIndex p) const {
  // Widened before multiplying: piece 200000 of 32768 bytes starts at 6553600000, past 32 bits.
  return static_cast<std::uint64_t>(p.get()) * piece_length_;
}

std::uint32_t Lengths::chunks_per_piece(PieceIndex p) const {
  return (piece_length(p) + kChunkSize - 1) / kChunkSize;
}

std::optional<ChunkInfo> Lengths::chunk_info(PieceIndex p, std::uint32_t chunk_index) const {
  if (chunk_index >= chunks_per_piece(p)) return std::nullopt;
  // The check above keeps the offset below the piece length, so the subtraction that follows
  // cannot wrap.
  std::uint32_t offset = chunk_index * kChunkSize;
  std::uint32_t size = std::min(kChunkSize, piece_length(p) - offset);
  return ChunkInfo{p, chunk_index, first_chunk(p) + chunk_index, size, offset};
}

// Accepts a block only if it is exactly one of our chunks: a known piece, a begin on a chunk
// boundary and the very length expected there.
std::optional<ChunkInfo> Lengths::chunk_info_from_received(std::uint32_t index, std::uint32_t begin,
                                                           std::uint32_t length) const {
  auto p = validate_piece_index(index);
  if (!p || begin % kChunkSize != 0) return std::nullopt;
  auto chunk = chunk_info(*p, begin / kChunkSize);
  if (!chunk || chunk->size != length) return std::nullopt;
  return chunk;
}

}  // namespace libpeerweave
