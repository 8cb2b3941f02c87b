#pragma once
// What happens to a received chunk: it is matched against the peer's requests, collected in the
// piece buffer (the normal road for pieces up to 16 MiB: hashed from memory and written once, on a
// blocking worker, or on the receiving task for pieces of a few KiB) or written straight to the files (pieces with chunks already on storage, above
// 16 MiB or past the buffer budget: checked by reading them back), and every verified piece is
// recorded, announced and wakes the streams waiting for it. A failed check requeues the piece and
// disconnects the peer(s) that sent it.
//
// Events go to "libpeerweave::torrent_state::live", file writes to "libpeerweave::file_ops".

#include <cstdint>
#include <functional>
#include <memory>

#include "peer_context.hpp"
#include "piece_buffer.hpp"

namespace libpeerweave {

// The receipt pipeline of one Piece message; an error ends the connection.
rt::Task<EvStatus> on_received_piece(PeerContextHandle ctx, const Piece& msg);

struct TakenRequest {
  enum class Kind { Answered, Late, Unrequested, NotFound, NotLive };
  Kind kind = Kind::Answered;
  rt::Duration rtt{};  // Answered
  std::string error;   // Unrequested
};
// Matches the chunk with the peer's in-flight requests and removes it.
TakenRequest take_inflight_chunk_request(PeerTable& peers, const SocketAddr& peer, const ChunkInfo& chunk,
                                         rt::Instant now);

// The direct road: writes the chunk to its files and checks the piece when it completes.
EvStatus process_received_chunk(LiveTorrentState& live, const SocketAddr& peer, PeerCounters& counters,
                                const Piece& msg, const ChunkInfo& chunk);
// Queues the check and write of an assembled piece on the blocking pool.
void schedule_chunk_write(const LiveHandle& live, AssembledPiece piece, rt::Duration piece_time, const SocketAddr& peer,
                          std::shared_ptr<PeerCounters> counters);
// Records a verified piece: counters, have bits, file progress, stream wake-ups, bitfield flush,
// the finished torrent's seeders, the have broadcast.
EvStatus on_piece_completed(LiveTorrentState& live, const SocketAddr& peer, PeerCounters& counters, std::uint32_t piece,
                            rt::Duration piece_time);

// What write_torrent_bytes writes: one received chunk, or a whole verified piece. A failure names
// the file it hit ("error writing to file {} (\"{}\")", "error writing piece {} to file {} ...").
enum class TorrentWrite { Chunk, VerifiedPiece };
// Writes `data` at `offset` of the torrent's byte space into the files it spans; padding files are
// skipped. Blocking.
// `peer` is the one whose chunk this is (or completed the piece), for the trace.
EvStatus write_torrent_bytes(LiveTorrentState& live, std::uint64_t offset, ByteSpan part0, ByteSpan part1,
                             std::uint32_t piece, std::uint32_t chunk, TorrentWrite what, const SocketAddr& peer);
// Runs f(file index, offset in the file, offset in the range, bytes) for every part of the
// torrent's byte range [offset, offset + len) in file order, padding files' parts only when
// `with_padding`; stops at f's first error.
EvStatus for_each_file_part(const TorrentMetadata& meta, std::uint64_t offset, std::uint64_t len,
                            const std::function<EvStatus(std::size_t, std::uint64_t, std::uint64_t, std::uint64_t)>& f,
                            bool with_padding = false);

}  // namespace libpeerweave
