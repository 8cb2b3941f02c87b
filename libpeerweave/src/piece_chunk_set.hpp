#pragma once
// The set of chunks of one piece (which arrived, which are written): one inline word for pieces of
// up to 64 chunks (1 MiB), so the common case never allocates; a word array with a count beyond.

#include <cstdint>
#include <vector>

namespace libpeerweave {

class PieceChunkSet {
 public:
  PieceChunkSet() = default;
  // An empty set for a piece of `n` chunks.
  explicit PieceChunkSet(std::uint32_t n);

  [[nodiscard]] std::uint32_t size() const { return n_; }
  [[nodiscard]] std::uint32_t count() const { return count_; }
  // Indexes at or beyond size() are never members.
  [[nodiscard]] bool contains(std::uint32_t i) const;
  // True when the bit was newly set; an index at or beyond size() changes nothing.
  bool insert(std::uint32_t i);
  // Every chunk of the piece is present.
  [[nodiscard]] bool complete() const { return count_ >= n_; }
  [[nodiscard]] bool empty() const { return count_ == 0; }

  friend bool operator==(const PieceChunkSet&, const PieceChunkSet&) = default;

 private:
  std::uint64_t word_ = 0;            // n <= 64
  std::vector<std::uint64_t> words_;  // n > 64
  std::uint32_t n_ = 0;
  std::uint32_t count_ = 0;
};

}  // namespace libpeerweave
