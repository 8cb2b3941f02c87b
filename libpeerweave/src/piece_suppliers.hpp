#pragma once
// Who supplied each chunk of a piece, and what a piece that failed its check with chunks from
// several peers held, chunk by chunk. The live torrent's verdicts on bad peers read these
// (piece_verdicts.hpp).

#include <cstdint>
#include <optional>
#include <vector>

#include "libpeerweave-core/compact.hpp"
#include "libpeerweave-core/ids.hpp"

namespace libpeerweave {

inline constexpr std::uint8_t kUnknownSupplier = 0xFF;
inline constexpr std::size_t kMaxSuppliers = 32;  // more peers on one piece go unrecorded

struct PieceSuppliers {
  std::vector<SocketAddr> peers;         // distinct, in order of their first chunk, at most 32
  std::vector<std::uint8_t> chunk_from;  // per chunk: index into `peers`; kUnknownSupplier when not recorded

  // Notes that `peer` supplied `chunk` (of `chunk_count`); a later supplier of the chunk replaces
  // an earlier one.
  void add(std::uint32_t chunk, const SocketAddr& peer, std::uint32_t chunk_count);
  // The one peer that supplied every chunk (as last sender); none when several did or a chunk's
  // supplier is unknown.
  [[nodiscard]] std::optional<SocketAddr> sole() const;
  [[nodiscard]] std::optional<SocketAddr> of_chunk(std::uint32_t chunk) const;
};

// One failed attempt's chunk: its SHA-1 and who supplied it.
struct FailedChunk {
  Id20 digest;
  SocketAddr supplier;
};

// A piece that failed with chunks from several peers: fetched again by one peer (`fetcher`) so
// that the next outcome names the culprit, and compared chunk by chunk with the good piece.
struct SuspectPiece {
  std::vector<std::vector<FailedChunk>> chunks;  // per chunk, one entry per recorded attempt
  std::uint32_t attempts = 0;                    // failed attempts recorded, at most kMaxRecordedAttempts
  std::optional<SocketAddr> fetcher;             // the peer fetching it now, in the cooperative mode
};

// Failed attempts kept per piece: enough to catch a culprit, bounded against a peer that makes
// the same piece fail again and again.
inline constexpr std::uint32_t kMaxRecordedAttempts = 4;

}  // namespace libpeerweave
