#pragma once
// The live torrent gives data back: the Bitfield a connection sends at start, the checks on a
// peer's Request and the torrent-wide upload queue, the scheduler task that drains it in arrival
// order under the upload limits, the chunk read the writer calls, and metadata pieces. There is no
// choking policy: every peer is unchoked and every valid request for a piece we have is served.
//
// Events go to "libpeerweave::torrent_state::live", chunk reads to "libpeerweave::file_ops".

#include <cstdint>

#include "peer_context.hpp"

namespace libpeerweave {

// Serialises our have bitfield as a Bitfield message into `out`; the size written.
Expected<std::size_t, ErrorValue> write_bitfield(const LiveTorrentState& live, MutByteSpan out);
// Checks a peer's request and queues it for upload; an error ends the connection.
EvStatus on_download_request(PeerContext& ctx, const Request& r);
// Drains the upload queue, one request at a time, each after the torrent's and the session's
// upload limiters granted its size.
rt::Task<EvStatus> upload_scheduler_loop(LiveHandle live, rt::mpsc::UnboundedReceiver<UploadRequest> rx);
// Fills `out` with the chunk's bytes from the files (padding reads as zeros). Blocking.
EvStatus read_chunk(const LiveTorrentState& live, const SocketAddr& peer, const ChunkInfo& chunk, MutByteSpan out);
// Queues a metadata piece for the peer.
EvStatus on_ut_metadata_request(PeerContext& ctx, std::uint32_t piece);

}  // namespace libpeerweave
