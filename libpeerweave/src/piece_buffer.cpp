/*
 * Incoming chunks are copied into a per-piece buffer until the last one completes it. store_chunk
 * writes to an existing entry under its shard lock; for a new piece it drops the lock to ask the
 * caller and get a buffer, then locks and looks again. Completion moves the bytes out but leaves
 * an emptied entry, which answers late chunks with Unwanted until remove erases it.
 */
#include "piece_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace libpeerweave {

// The result describes the piece, not this write: a block that does not fit still returns whether
// the piece is complete.
bool piece_buffer_write_chunk(BufferedPiece& p, const ChunkWrite& w) {
  if (!p.data) return false;
  const std::size_t total = w.block_0.size() + w.block_1.size();
  // Summed in 64 bits, since in 32 bits offset 4294967295 plus 16384 would wrap to 16383 and seem
  // to fit.
  if (std::uint64_t{w.offset} + total <= p.data->size()) {
    std::uint8_t* at = p.data->data() + w.offset;
    if (!w.block_0.empty()) std::memcpy(at, w.block_0.data(), w.block_0.size());
    if (!w.block_1.empty()) std::memcpy(at + w.block_0.size(), w.block_1.data(), w.block_1.size());
    // A repeated chunk is not counted twice, but its bytes and its supplier below are both
    // replaced, so they keep matching.
    p.received.insert(w.chunk_index);
    auto it = std::find(p.contributors.begin(), p.contributors.end(), w.peer);
    if (it == p.contributors.end() && p.contributors.size() < kMaxContributors)
      it = p.contributors.insert(p.contributors.end(), w.peer);
    if (p.chunk_from.size() <= w.chunk_index) p.chunk_from.resize(w.chunk_index + 1, kUnknownSupplier);
    p.chunk_from[w.chunk_index] =
        it == p.contributors.end() ? kUnknownSupplier : static_cast<std::uint8_t>(it - p.contributors.begin());
  }
  return p.received.complete();
}

TakeOutcome piece_buffer_take_if_complete(BufferedPiece& p, PieceIndex piece, const ChunkWrite& w,
                                          std::optional<AssembledPiece>& out) {
  // Checked here because the write returns false both for missing data and for an incomplete
  // piece.
  if (!p.data) return TakeOutcome::Gone;
  if (!piece_buffer_write_chunk(p, w)) return TakeOutcome::Stored;
  out.emplace(AssembledPiece{piece, std::move(*p.data), PieceSuppliers{p.contributors, p.chunk_from}});
  // A moved-from optional still holds a value; the reset is what marks the piece as handed out.
  p.data.reset();
  return TakeOutcome::Completed;
}

PieceBuffer::StoreResult PieceBuffer::store_chunk(PieceIndex piece, std::uint32_t piece_length,
                                                  std::uint32_t chunk_count, const ChunkWrite& w,
                                                  const std::function<BufferAdmission()>& decide) {
  auto& s = shard(piece);
  auto write_existing = [&](BufferedPiece& entry) {
    StoreResult r;
    switch (piece_buffer_take_if_complete(entry, piece, w, r.piece)) {
      case TakeOutcome::Gone: r.kind = Stored::Unwanted; break;
      case TakeOutcome::Stored: r.kind = Stored::Stored; break;
      case TakeOutcome::Completed: r.kind = Stored::Complete; break;
    }
    return r;
  };
  {
    std::lock_guard l(s.m);
    auto it = s.map.find(piece.get());
    if (it != s.map.end()) return write_existing(it->second);
  }
  switch (decide()) {
    case BufferAdmission::Unwanted: return {Stored::Unwanted, std::nullopt};
    case BufferAdmission::Declined: return {Stored::Declined, std::nullopt};
    case BufferAdmission::Allowed: break;
  }
  // With 90 MiB in use, a 6 MiB piece is allowed and an 8 MiB one declined.
  if (piece_length > kMaxBufferedPieceLength || pool_.in_use_bytes() + piece_length > kMaxBufferedBytes)
    return {Stored::Declined, std::nullopt};
  ByteBuf buf = pool_.acquire(piece_length);
  StoreResult r;
  {
    std::lock_guard l(s.m);
    // The lock was dropped meanwhile, so another task may have added the entry.
    auto it = s.map.find(piece.get());
    if (it != s.map.end()) {
      r = write_existing(it->second);
    } else {
      BufferedPiece entry{std::move(buf), {}, std::vector<std::uint8_t>(chunk_count, kUnknownSupplier), PieceChunkSet(chunk_count)};
      auto [ins, _] = s.map.emplace(piece.get(), std::move(entry));
      // A piece of one chunk completes right here.
      r = write_existing(ins->second);
      return r;
    }
  }
  pool_.release(std::move(buf));  // another task made the entry first
  return r;
}

std::optional<PieceChunkSet> PieceBuffer::get(PieceIndex piece) const {
  const auto& s = shard(piece);
  std::lock_guard l(s.m);
  auto it = s.map.find(piece.get());
  if (it == s.map.end() || !it->second.data) return std::nullopt;
  return it->second.received;
}

void PieceBuffer::remove(PieceIndex piece) {
  // Declared outside the lock's scope so the entry is destroyed after unlocking.
  std::optional<BufferedPiece> dropped;
  {
    auto& s = shard(piece);
    std::lock_guard l(s.m);
    auto it = s.map.find(piece.get());
    if (it == s.map.end() || it->second.data) return;
    dropped.emplace(std::move(it->second));
    s.map.erase(it);
  }
}

// Counts emptied entries too; shards are locked in turn, so the sum is no single snapshot.
std::size_t PieceBuffer::entries() const {
  std::size_t n = 0;
  for (const auto& s : shards_) {
    std::lock_guard l(s.m);
    n += s.map.size();
  }
  return n;
}

}  // namespace libpeerweave
