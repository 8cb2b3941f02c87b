#pragma once
// Large pieces (16 or more chunks) are filled by several peers at once: this decides which piece a
// peer works on and in which assignment mode; the chunk assignment table picks the chunks. The
// streams come first: urgent pieces, then the stream windows, then in-flight pieces, then new
// pieces in file order; slow peers are kept off the pieces a player needs next; overdue chunks
// move to faster peers; endgame re-issues the last chunks. A piece that failed with chunks from
// several peers is the exception: one peer fetches it alone.
//
// Runs with the caller holding the peer's table entry and the live lock for writing; no input or
// output, no waiting.

#include <cstdint>
#include <optional>
#include <vector>

#include "chunk_assignment.hpp"
#include "piece_reservation.hpp"

namespace libpeerweave {

struct CoopRequest {
  SocketAddr peer;
  bool choked = true;
  double peer_rate = 0;   // bytes per second; <= 0 unknown
  double peer_rtt = 0.15; // seconds, in [0.01, 4]
  double best_rate = 0;
  std::uint32_t queued = 0;
  std::uint32_t chunk_budget = 0;
  std::uint32_t urgent_chunk_budget = 0;
  bool slow = false;
  std::uint32_t lookahead = 0;
  std::uint32_t max_coop_pieces = 0;
  std::vector<PieceRange> windows;      // streams without low priority, in the order to walk
  std::vector<PieceRange> low_windows;  // low-priority streams
  std::vector<std::uint32_t> urgent;
  std::uint32_t piece_length = 0;
};

struct CoopGrant {
  std::uint32_t piece = 0;
  std::vector<std::uint32_t> chunks;     // in assignment order
  std::optional<PieceChunkSet> written;  // chunks of the piece already on storage
  bool endgame = false;
};

std::optional<CoopGrant> acquire_cooperative_chunks_locked(SchedulingContext& ctx, ChunkAssignmentTable& table,
                                                           const PeerView& view, const CoopRequest& req);

}  // namespace libpeerweave
