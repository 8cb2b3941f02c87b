/*
 * Hands out piece indexes one at a time from two sets of half-open ranges, turning to the second
 * only when the first yields nothing, and consumes the caller's ranges as it goes.
 */
#include "libpeerweave/detail/piece_order.hpp"

namespace libpeerweave {

namespace {

std::optional<std::uint32_t> from_queue(std::deque<PieceRange>& q, std::uint32_t last) {
  while (!q.empty()) {
    PieceRange r = q.front();
    q.pop_front();
    if (r.start < r.end && r.start <= last) {
      const std::uint32_t p = r.start;
      // The remainder may be empty; the next call drops it.
      q.push_front(PieceRange{p + 1, r.end});
      return p;
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> from_list(std::vector<PieceRange>& list, std::size_t& cursor, std::uint32_t last) {
  while (!list.empty()) {
    const std::size_t k = cursor % list.size();
    PieceRange& r = list[k];
    if (r.start < r.end) {
      const std::uint32_t p = r.start++;
      // Moving on after each piece interleaves the ranges: [0,3) and [10,12) give 0, 10, 1, 11, 2.
      cursor = k + 1;
      if (p <= last) return p;
      continue;
    }
    r = list.back();
    list.pop_back();
    if (list.empty()) break;
    // The last range now fills slot k, so the cursor stays there, or wraps to 0 when k was the
    // end.
    cursor = k % list.size();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> next_piece_from_range_queue(RangeQueue& q) {
  if (auto p = from_queue(q.first, q.last_piece)) return p;
  return from_queue(q.second, q.last_piece);
}

std::optional<std::uint32_t> next_piece_round_robin(RoundRobin& r) {
  if (auto p = from_list(r.first, r.cursor_first, r.last_piece)) return p;
  return from_list(r.second, r.cursor_second, r.last_piece);
}

}  // namespace libpeerweave
