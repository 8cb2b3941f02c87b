#pragma once
// The chunk assignment table of cooperatively fetched pieces: which peer was asked for which chunk,
// when, and when it is due. It hands free chunks of a piece to a peer with a per-chunk deadline
// and, in the re-issuing modes, moves chunks that a slower peer holds to a faster one. Beside it
// the peer rate board: the last measured rate and round-trip time of every peer.
//
// 64 shards by piece index; every operation locks one shard at a time (releasing a peer visits
// each in turn) and never waits under it. Time is passed in by the caller.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "libpeerweave-core/compact.hpp"
#include "libpeerweave-core/ids.hpp"
#include "libpeerweave-core/sharded_map.hpp"
#include "inflight_requests.hpp"
#include "piece_buffer.hpp"
#include "piece_chunk_set.hpp"
#include "rt/clock.hpp"

namespace libpeerweave {

struct ChunkAssignment {
  rt::Instant requested_at;
  rt::Instant deadline;
  std::uint32_t piece = 0;
  SocketAddr assignee;
  float assignee_rate = 0;         // bytes per second when given; 0 unknown
  std::uint16_t queue_position = 0;  // 1-based, saturating
  std::uint8_t reissues = 0;         // saturating
};

struct CoopPiece {
  std::vector<std::optional<ChunkAssignment>> slots;  // one per chunk; none = free
  std::vector<SocketAddr> reissue_peers;               // distinct, at most 16
  PieceChunkSet received;
  std::uint32_t chunk_count = 0;
  std::uint32_t received_count = 0;
  std::uint32_t cursor = 0;
};

// One peer's last measured rate; replaced on every measured block.
struct PeerRate {
  double rate = 0;    // bytes per second
  double rtt = 0;     // seconds, in [0.01, 4]
  rt::Instant at;
};

enum class AssignMode : std::uint8_t {
  FreeOnly = 0,  // free chunks only
  Urgent = 1,    // then re-issue chunks of urgent pieces
  Overdue = 2,   // then re-issue overdue chunks
  Endgame = 3,   // then endgame re-issue
};

// Who asks, and how fast it is.
struct AssignContext {
  SocketAddr peer;
  double peer_rate = 0;   // bytes per second; <= 0 unknown
  double peer_rtt = 0.15; // seconds
  double best_rate = 0;   // best fresh rate on the board
  std::uint32_t queued = 0;  // the peer's requests in flight
  const InflightRequests* inflight = nullptr;
  rt::Instant now;
};

class ChunkAssignmentTable {
 public:
  static constexpr std::size_t kMaxReissuePeers = 16;

  // Assigns up to `budget` chunks of `piece` (of `chunk_count` chunks) to the context's peer;
  // none when no chunk was given. A piece without an entry gets one whose received chunks are
  // `written()` (the chunks already on storage).
  std::optional<std::vector<std::uint32_t>> assign_chunks(PieceIndex piece, std::uint32_t chunk_count,
                                                          const AssignContext& ctx, std::uint32_t budget,
                                                          AssignMode mode,
                                                          const std::function<std::optional<PieceChunkSet>()>& written);
  // A chunk arrived: marks it received and frees its slot.
  void mark_chunk(PieceIndex piece, std::uint32_t chunk);
  // Frees the chunk's slot when `peer` holds it (rejected or reaped requests).
  void unassign_chunk(PieceIndex piece, std::uint32_t chunk, const SocketAddr& peer);
  // The assignee of the first slot of the piece held by a peer other than `peer`.
  [[nodiscard]] std::optional<SocketAddr> other_assignee(PieceIndex piece, const SocketAddr& peer) const;
  // Drops the peer's rate record and frees every slot it holds.
  void release_peer(const SocketAddr& peer);
  // Removes the piece's entry; returns its re-issue peers.
  std::vector<SocketAddr> take_piece(PieceIndex piece);
  void forget_piece(PieceIndex piece);
  // Removes the piece's entry; returns the distinct peers holding its slots.
  std::vector<SocketAddr> remove_piece_assignees(PieceIndex piece);
  // (received, chunk count) of a piece with an entry.
  [[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> piece_progress(PieceIndex piece) const;
  // A copy of the piece's entry, for inspection.
  [[nodiscard]] std::optional<CoopPiece> get(PieceIndex piece) const;

  void set_peer_rate(const SocketAddr& peer, PeerRate r) { board_.insert(peer, r); }
  [[nodiscard]] std::optional<PeerRate> peer_rate(const SocketAddr& peer) const { return board_.get(peer); }
  // The highest rate among records at most 2 s old; 0 without one.
  [[nodiscard]] double best_fresh_peer_rate(rt::Instant now) const;

 private:
  struct Shard {
    mutable std::mutex m;
    std::unordered_map<std::uint32_t, CoopPiece> map;  // guarded by m
  };
  Shard& shard(PieceIndex p) { return shards_[p.get() & (kPieceShards - 1)]; }
  const Shard& shard(PieceIndex p) const { return shards_[p.get() & (kPieceShards - 1)]; }
  bool reissue_due(const CoopPiece& cp, const ChunkAssignment& slot, const AssignContext& ctx, AssignMode mode,
                   std::uint32_t handed_out) const;

  std::array<Shard, kPieceShards> shards_;
  ShardedMap<SocketAddr, PeerRate, SocketAddrHash, 16> board_;
};

// Seconds as a clock duration (saturating at a day) and back.
rt::Duration seconds_f(double s);
double to_seconds(rt::Duration d);

}  // namespace libpeerweave
