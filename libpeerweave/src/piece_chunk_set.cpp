/*
 * Chunk i is bit i % 64 of word i / 64: a 100-chunk piece takes two words, and chunk 70 is bit 6
 * of word 1.
 */
#include "piece_chunk_set.hpp"

namespace libpeerweave {

PieceChunkSet::PieceChunkSet(std::uint32_t n) : n_(n) {
  if (n > 64) words_.assign((n + 63) / 64, 0);
}

bool PieceChunkSet::contains(std::uint32_t i) const {
  if (i >= n_) return false;
  const std::uint64_t w = n_ > 64 ? words_[i / 64] : word_;
  return (w >> (i % 64)) & 1;
}

bool PieceChunkSet::insert(std::uint32_t i) {
  if (i >= n_) return false;
  std::uint64_t& w = n_ > 64 ? words_[i / 64] : word_;
  const std::uint64_t bit = std::uint64_t{1} << (i % 64);
  // Keeps count_ exact for complete().
  if (w & bit) return false;
  w |= bit;
  ++count_;
  return true;
}

}  // namespace libpeerweave
