/*
 * Keeps the table of reserved pieces in step with its two ordered indexes, and moves pieces
 * between needed, in flight and verifying. Index keys are built from values stored in the entry,
 * so a change takes the old keys out, alters the entry, then puts the new keys in. The table does
 * no locking of its own and relies on the caller's lock.
 */
#include "download_bookkeeping.hpp"

namespace libpeerweave {

void InflightTable::link(std::uint32_t p, const InflightPiece& e) {
  by_started_.emplace(e.started, p);
  by_owner_[e.owner].emplace(e.last_progress, p);
}

// Must run while the entry still holds its old values, because the keys to remove are rebuilt from
// them. An owner left without pieces is dropped, so by_owner() lists no empty sets.
void InflightTable::unlink(const_iterator it) {
  const auto& [p, e] = *it;
  by_started_.erase({e.started, p});
  auto o = by_owner_.find(e.owner);
  o->second.erase({e.last_progress, p});
  if (o->second.empty()) by_owner_.erase(o);
}

void InflightTable::put(std::uint32_t p, const SocketAddr& owner, rt::Instant now) {
  // Clears the old keys of a replaced entry. `owner` must not refer into that entry, which is gone
  // before the address is copied.
  erase(p);
  const InflightPiece e{owner, now, now};
  map_.emplace(p, e);
  link(p, e);
}

bool InflightTable::erase(std::uint32_t p) {
  auto it = map_.find(p);
  if (it == map_.end()) return false;
  erase(it);
  return true;
}

InflightTable::const_iterator InflightTable::erase(const_iterator it) {
  unlink(it);
  return map_.erase(it);
}

void InflightTable::set_progress(std::uint32_t p, rt::Instant now) {
  auto it = map_.find(p);
  if (it == map_.end() || it->second.last_progress == now) return;
  // Only the owner's order depends on progress; by_started_ stays as it is.
  auto& o = by_owner_.at(it->second.owner);
  o.erase({it->second.last_progress, p});
  it->second.last_progress = now;
  o.emplace(now, p);
}

void InflightTable::take_over(std::uint32_t p, const SocketAddr& owner, rt::Instant now) {
  auto it = map_.find(p);
  if (it == map_.end()) return;
  unlink(it);
  it->second = InflightPiece{owner, now, now};
  link(p, it->second);
}

void InflightTable::reassign(std::uint32_t p, const SocketAddr& owner) {
  auto it = map_.find(p);
  if (it == map_.end() || it->second.owner == owner) return;
  unlink(it);
  it->second.owner = owner;
  link(p, it->second);
}

// Makes no check of its own: called for a piece already in flight, it would replace the other
// peer's reservation. try_reserve_piece() is the guarded way in.
std::uint32_t reserve_piece_for_peer(DownloadBookkeeping& b, std::uint32_t piece, const SocketAddr& peer,
                                     rt::Instant now) {
  b.chunk_tracker.take_needed_piece(PieceIndex(piece));
  b.inflight_pieces.put(piece, peer, now);
  return piece;
}

std::optional<std::uint32_t> try_reserve_piece(DownloadBookkeeping& b, std::uint32_t piece, const SocketAddr& peer,
                                               rt::Instant now) {
  if (b.has(piece) || b.inflight(piece) || b.verifying(piece)) return std::nullopt;
  return reserve_piece_for_peer(b, piece, peer, now);
}

std::optional<rt::Duration> inflight_piece_elapsed(const DownloadBookkeeping& b, std::uint32_t piece, rt::Instant now) {
  auto it = b.inflight_pieces.find(piece);
  if (it == b.inflight_pieces.end()) return std::nullopt;
  return now - it->second.started;
}

void on_piece_hash_failed(DownloadBookkeeping& b, std::uint32_t piece) {
  b.verifying_pieces.erase(piece);
  b.chunk_tracker.mark_piece_broken(PieceIndex(piece));
}

std::vector<std::pair<std::uint32_t, rt::Instant>> inflight_candidates(const DownloadBookkeeping& b) {
  std::vector<std::pair<std::uint32_t, rt::Instant>> out;
  for (const auto& [p, e] : b.inflight_pieces) {
    if (b.verifying(p)) continue;
    if (b.has(p)) continue;
    out.emplace_back(p, e.started);
  }
  return out;
}

bool piece_has_written_chunks(const ChunkTracker& t, PieceIndex p) {
  const auto& l = t.lengths();
  const std::uint32_t first = l.first_chunk(p);
  const std::uint32_t n = l.chunks_per_piece(p);
  for (std::uint32_t c = 0; c < n; ++c)
    if (t.chunk_written().get(first + c)) return true;
  return false;
}

std::optional<PieceChunkSet> piece_written_chunks(const ChunkTracker& t, PieceIndex p) {
  const auto& l = t.lengths();
  const std::uint32_t first = l.first_chunk(p);
  const std::uint32_t n = l.chunks_per_piece(p);
  PieceChunkSet s(n);
  // The set holds indices within the piece: if its first chunk is 48 and chunk 50 is written, the
  // set holds 2.
  for (std::uint32_t c = 0; c < n; ++c)
    if (t.chunk_written().get(first + c)) s.insert(c);
  if (s.empty()) return std::nullopt;
  return s;
}

bool PieceLocks::is_free(std::uint32_t p) const {
  auto& m = locks_[p];
  // Fails while anyone holds the lock, shared or exclusive. The answer may be stale at once, and
  // the calling thread must not hold this lock itself.
  if (!m.try_lock()) return false;
  m.unlock();
  return true;
}

}  // namespace libpeerweave
