#pragma once
// What a piece's check says about the peers that supplied it. A peer that alone supplied a piece
// that fails is banned from the torrent. A piece that fails with chunks from several peers is no
// proof against any one of them: it is kept chunk by chunk and fetched again by one peer; once it
// passes, each peer whose chunk differs from the good one is banned. The others, honest peers that
// happened to share a bad piece, stay connected.
//
// The judging functions run under the live lock (inside `with_bookkeeping`); digests are computed
// before, without it. Events go to "libpeerweave::torrent_state::live".

#include <cstdint>
#include <vector>

#include "download_bookkeeping.hpp"
#include "libpeerweave-core/digest.hpp"
#include "libpeerweave/torrent_metadata.hpp"
#include "piece_suppliers.hpp"

namespace libpeerweave {

class LiveTorrentState;

// The SHA-1 of each chunk of a piece held in `data`.
std::vector<Id20> chunk_digests(const Lengths& lengths, PieceIndex piece, ByteSpan data);
// The same read back from the torrent's storage (padding reads as zeros). Blocks.
EvResult<std::vector<Id20>> stored_chunk_digests(const LiveTorrentState& live, PieceIndex piece);

// A failed check of `piece`: the peers to ban (its sole supplier), or none when the piece is kept
// as suspect (several suppliers).
std::vector<SocketAddr> judge_failed_piece(DownloadBookkeeping& b, std::uint32_t piece, const PieceSuppliers& suppliers,
                                           const std::vector<Id20>& digests);
// A suspect piece passed with these chunk digests: the peers whose recorded chunks differ. The
// piece is suspect no more.
std::vector<SocketAddr> judge_passed_piece(DownloadBookkeeping& b, std::uint32_t piece, const std::vector<Id20>& good);

// Whether one peer alone fetches the piece (a suspect piece): no other helps with it. Another may
// take it over, whole, from one that stalls or lets its chunks' deadlines pass.
[[nodiscard]] inline bool fetched_alone(const DownloadBookkeeping& b, std::uint32_t piece) {
  return b.suspect_pieces.count(piece) != 0;
}

// Bans each peer from the torrent for `piece`.
void ban_peers(LiveTorrentState& live, const std::vector<SocketAddr>& peers, std::uint32_t piece);

}  // namespace libpeerweave
