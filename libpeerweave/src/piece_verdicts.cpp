/*
 * Turns the record of who sent each chunk into lists of peers to ban. A failed piece either names
 * its one supplier at once or leaves its chunk digests in `suspect_pieces`; when the piece later
 * passes, those are compared with the good digests and the entry is erased. The judges return
 * addresses and ban nobody themselves; `ban_peers` does that on the live torrent.
 */
#include "piece_verdicts.hpp"

#include <algorithm>
#include <set>

#include "live_torrent.hpp"
#include "rt/log.hpp"
#include "upload.hpp"

namespace libpeerweave {

namespace {

constexpr std::string_view kPieceVerdictsLog = "libpeerweave::torrent_state::live";

}  // namespace

void PieceSuppliers::add(std::uint32_t chunk, const SocketAddr& peer, std::uint32_t chunk_count) {
  // Slots start as unknown, so a piece with an unnoted chunk has no sole supplier.
  if (chunk_from.size() < chunk_count) chunk_from.resize(chunk_count, kUnknownSupplier);
  if (chunk >= chunk_from.size()) return;
  auto it = std::find(peers.begin(), peers.end(), peer);
  if (it == peers.end() && peers.size() < kMaxSuppliers) it = peers.insert(peers.end(), peer);
  // With 32 peers already listed, a new one marks the chunk unknown, even over an earlier
  // supplier, so that no listed peer is blamed for its bytes. Stored indexes end at 31 and cannot
  // collide with 0xFF.
  chunk_from[chunk] = it == peers.end() ? kUnknownSupplier : static_cast<std::uint8_t>(it - peers.begin());
}

std::optional<SocketAddr> PieceSuppliers::sole() const {
  // A chunk that came twice counts for its last sender only: that is whose bytes were checked.
  if (chunk_from.empty() || chunk_from[0] >= peers.size()) return std::nullopt;
  for (auto i : chunk_from)
    if (i != chunk_from[0]) return std::nullopt;
  return peers[chunk_from[0]];
}

std::optional<SocketAddr> PieceSuppliers::of_chunk(std::uint32_t chunk) const {
  if (chunk >= chunk_from.size() || chunk_from[chunk] >= peers.size()) return std::nullopt;
  return peers[chunk_from[chunk]];
}

std::vector<Id20> chunk_digests(const Lengths& lengths, PieceIndex piece, ByteSpan data) {
  std::vector<Id20> out;
  const std::uint32_t n = lengths.chunks_per_piece(piece);
  out.reserve(n);
  for (std::uint32_t c = 0; c < n; ++c) {
    const auto info = lengths.chunk_info(piece, c);
    // A chunk that does not fit in `data` ends the list, so the result can be shorter than the
    // piece's chunk count.
    if (!info || std::size_t{info->offset} + info->size > data.size()) break;
    out.push_back(sha1(data.subspan(info->offset, info->size)));
  }
  return out;
}

EvResult<std::vector<Id20>> stored_chunk_digests(const LiveTorrentState& live, PieceIndex piece) {
  std::vector<Id20> out;
  std::vector<std::uint8_t> buf;
  const std::uint32_t n = live.lengths.chunks_per_piece(piece);
  for (std::uint32_t c = 0; c < n; ++c) {
    const auto info = live.lengths.chunk_info(piece, c);
    if (!info) break;
    buf.resize(info->size);
    // One failed read discards the digests gathered so far.
    if (auto r = read_chunk(live, SocketAddr{}, *info, buf); !r) return unexpected(std::move(r).error());
    out.push_back(sha1(ByteSpan(buf)));
  }
  return out;
}

std::vector<SocketAddr> judge_failed_piece(DownloadBookkeeping& b, std::uint32_t piece, const PieceSuppliers& suppliers,
                                           const std::vector<Id20>& digests) {
  if (auto sole = suppliers.sole()) {
    // Its next fetch may be by anyone again; what earlier attempts recorded still counts.
    if (auto it = b.suspect_pieces.find(piece); it != b.suspect_pieces.end()) it->second.fetcher.reset();
    return {*sole};
  }
  // Creating the entry is what makes `fetched_alone` true for the piece, even before a digest is
  // recorded.
  auto& suspect = b.suspect_pieces[piece];
  suspect.fetcher.reset();
  // At the cap the piece stays suspect, but this attempt's digests are not kept.
  if (suspect.attempts >= kMaxRecordedAttempts) return {};
  ++suspect.attempts;
  if (suspect.chunks.size() < digests.size()) suspect.chunks.resize(digests.size());
  for (std::uint32_t c = 0; c < digests.size(); ++c)
    if (auto who = suppliers.of_chunk(c)) suspect.chunks[c].push_back(FailedChunk{digests[c], *who});
  rt::log::debug(kPieceVerdictsLog, "piece {} failed with chunks from {} peers: fetched again by one peer", piece,
                 suppliers.peers.size());
  return {};
}

std::vector<SocketAddr> judge_passed_piece(DownloadBookkeeping& b, std::uint32_t piece, const std::vector<Id20>& good) {
  auto it = b.suspect_pieces.find(piece);
  if (it == b.suspect_pieces.end()) return {};
  // A set names a peer once even when several of its chunks differ.
  std::set<SocketAddr> culprits;
  for (std::uint32_t c = 0; c < it->second.chunks.size() && c < good.size(); ++c)
    for (const auto& f : it->second.chunks[c])
      if (f.digest != good[c]) culprits.insert(f.supplier);
  b.suspect_pieces.erase(it);
  return {culprits.begin(), culprits.end()};
}

void ban_peers(LiveTorrentState& live, const std::vector<SocketAddr>& peers, std::uint32_t piece) {
  for (const auto& p : peers) live.ban_peer(p, fmt::format("sent corrupt data of piece {}", piece));
}

}  // namespace libpeerweave
