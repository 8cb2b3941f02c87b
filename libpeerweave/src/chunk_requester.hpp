#pragma once
// One live peer's chunk requester: tells the peer whether we are interested, waits until the peer
// may take more requests, asks the schedulers for work (whole pieces for torrents with fewer than
// 16 chunks per piece, chunk batches for larger pieces), sends the requests through the
// connection's writer, and gives up stale ones. Also the request window's measurements, fed by
// chunk receipt for every answered request.
//
// Events go to "libpeerweave::torrent_state::live".

#include <cstdint>
#include <optional>
#include <vector>

#include "cooperative_scheduler.hpp"
#include "peer_context.hpp"
#include "piece_reservation.hpp"

namespace libpeerweave {

// What the requester works on next.
struct PieceWork {
  enum class Kind { Own, Help, Batch };
  Kind kind = Kind::Own;
  std::uint32_t piece = 0;
  std::vector<std::uint32_t> chunks;     // Batch: the assigned chunks, in order
  std::optional<PieceChunkSet> written;  // chunks already on storage
  std::optional<PieceChunkSet> buffered; // chunks the piece buffer holds
};

// Runs until the peer is not needed any more (success) or a fault ends it. Cancelling the await
// drops every wait.
rt::Task<EngineResult<Ok>> chunk_request_loop(PeerContextHandle ctx);

// Completes when the peer may take more requests, or has left the table or stopped being live.
rt::Task<void> wait_for_request_slot(PeerContext& ctx);
// The window minus the requests in flight (the whole window when the peer is not live).
std::uint64_t free_request_slots(PeerContext& ctx);
// Work from the schedulers; none when there is nothing to do; `ChunkTrackerEmpty` once paused.
EngineResult<std::optional<PieceWork>> acquire_next_piece(PeerContext& ctx);
// Cancels the peer's requests that waited too long, and shrinks its window after a heavy reap.
void reap_stale_requests(PeerContext& ctx);
// One request was answered with `bytes` after `rtt`: feeds the throughput and round-trip
// estimates and resizes the window.
void update_request_window(PeerContext& ctx, std::uint64_t bytes, rt::Duration rtt);

// The chunk list of a work item in sending order, without the chunks it may skip.
std::vector<std::uint32_t> work_chunks(const PieceWork& w, std::uint32_t chunks_in_piece);

// The scheduler entry points: they lock the peer's entry, then the live lock.
struct ReserveAnswer {
  enum class Kind { PeerUnknown, PeerNotLive, Choice };
  Kind kind = Kind::Choice;
  Reservation choice;
  std::optional<Victim> victim;
};
EngineResult<ReserveAnswer> reserve_next_piece(LiveTorrentState& live, const SocketAddr& peer, bool choked);
EngineResult<std::optional<CoopGrant>> acquire_cooperative_chunks(LiveTorrentState& live, const SocketAddr& peer,
                                                                  const CoopRequest& req);

}  // namespace libpeerweave
