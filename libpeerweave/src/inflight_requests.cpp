/*
 * Keeps the request map and the per-piece counts in step: a new key raises its piece's count, a
 * removed one lowers it.
 */
#include "inflight_requests.hpp"

#include <fmt/format.h>

namespace libpeerweave {

bool InflightRequests::insert(ChunkKey k, rt::Instant sent) {
  if (!map_.emplace(k, sent).second) return false;
  ++per_piece_[k.piece];
  return true;
}

std::optional<rt::Instant> InflightRequests::erase(ChunkKey k) {
  auto it = map_.find(k);
  if (it == map_.end()) return std::nullopt;
  rt::Instant sent = it->second;
  map_.erase(it);
  unref(k.piece);
  return sent;
}

void InflightRequests::unref(std::uint32_t piece) {
  auto it = per_piece_.find(piece);
  // Zero counts are dropped because requests_piece tests only whether the key is present.
  if (it != per_piece_.end() && --it->second == 0) per_piece_.erase(it);
}

std::string InflightRequests::text() const {
  std::string s = "{";
  bool first = true;
  for (const auto& [k, _] : map_) {
    s += fmt::format("{}(piece {}, chunk {})", first ? "" : ", ", k.piece, k.chunk);
    first = false;
  }
  return s + "}";
}

}  // namespace libpeerweave
