#pragma once
// The chunk requests sent to one peer and not answered yet, each with the instant it was sent,
// with a count per piece so that "does this peer request anything of piece p" is one lookup.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "rt/clock.hpp"

namespace libpeerweave {

struct ChunkKey {
  std::uint32_t piece = 0;
  std::uint32_t chunk = 0;  // within the piece
  friend bool operator==(const ChunkKey&, const ChunkKey&) = default;
};

struct ChunkKeyHash {
  std::size_t operator()(const ChunkKey& k) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t{k.piece} << 32) | k.chunk);
  }
};

class InflightRequests {
 public:
  // False (and nothing changes) when the request is in flight already.
  bool insert(ChunkKey k, rt::Instant sent);
  // The instant the request was sent, when it was in flight.
  std::optional<rt::Instant> erase(ChunkKey k);
  [[nodiscard]] bool contains(ChunkKey k) const { return map_.count(k) != 0; }
  [[nodiscard]] bool requests_piece(std::uint32_t piece) const { return per_piece_.count(piece) != 0; }
  [[nodiscard]] std::size_t size() const { return map_.size(); }
  [[nodiscard]] bool empty() const { return map_.empty(); }
  [[nodiscard]] const std::unordered_map<ChunkKey, rt::Instant, ChunkKeyHash>& entries() const { return map_; }

  // Removes every request for which drop(key, sent) is true; returns how many.
  template <class F>
  std::size_t remove_if(F&& drop) {
    std::size_t n = 0;
    for (auto it = map_.begin(); it != map_.end();) {
      if (drop(it->first, it->second)) {
        unref(it->first.piece);
        it = map_.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

  // "{(piece 1, chunk 2), ...}" for error texts.
  [[nodiscard]] std::string text() const;

 private:
  void unref(std::uint32_t piece);
  std::unordered_map<ChunkKey, rt::Instant, ChunkKeyHash> map_;
  std::unordered_map<std::uint32_t, std::uint32_t> per_piece_;
};

}  // namespace libpeerweave
