#pragma once
// Candidate orders over lists of piece ranges, for the schedulers: the range queue walks each range
// to its end before the next; the round robin takes one piece of each range in turn. Both skip
// indexes past the torrent's last piece and consume their state. Whether a candidate is wanted is
// the caller's test.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace libpeerweave {

// [start, end) of piece indexes.
struct PieceRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  [[nodiscard]] bool contains(std::uint32_t p) const { return p >= start && p < end; }
  [[nodiscard]] bool empty() const { return end <= start; }
  friend bool operator==(const PieceRange&, const PieceRange&) = default;
};

struct RangeQueue {
  std::deque<PieceRange> first;   // walked before `second`
  std::deque<PieceRange> second;
  std::uint32_t last_piece = 0;   // the torrent's last valid piece index
};
std::optional<std::uint32_t> next_piece_from_range_queue(RangeQueue& q);

struct RoundRobin {
  std::vector<PieceRange> first;
  std::vector<PieceRange> second;
  std::uint32_t last_piece = 0;
  std::size_t cursor_first = 0;
  std::size_t cursor_second = 0;
};
std::optional<std::uint32_t> next_piece_round_robin(RoundRobin& r);

}  // namespace libpeerweave
