#pragma once
// The download bookkeeping of a live torrent, kept under its live lock: the chunk tracker, the
// pieces reserved by peers (`inflight_pieces`), the pieces being written and checked
// (`verifying_pieces`), who supplied what (`direct_suppliers`, `suspect_pieces`), with the small routines the schedulers and chunk receipt share. Also the
// per-piece locks, held while a piece's data is written or checked.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "libpeerweave-core/bitvec.hpp"
#include "libpeerweave-core/compact.hpp"
#include "libpeerweave/detail/chunk_tracker.hpp"
#include "piece_chunk_set.hpp"
#include "piece_suppliers.hpp"
#include "rt/clock.hpp"

namespace libpeerweave {

struct InflightPiece {
  SocketAddr owner;
  rt::Instant started;        // reserved or taken over
  rt::Instant last_progress;  // also moved by chunks written straight to storage
};

// The pieces reserved whole by peers, with two orders kept beside the table so that the picker
// finds the longest-held piece, and an owner's pieces by their progress, without walking every
// entry: a torrent of small pieces has thousands in flight.
class InflightTable {
 public:
  using Map = std::unordered_map<std::uint32_t, InflightPiece>;
  using const_iterator = Map::const_iterator;
  // (instant, piece): ordered oldest first, ties by the lower index.
  using Key = std::pair<rt::Instant, std::uint32_t>;
  using Order = std::set<Key>;

  [[nodiscard]] const_iterator begin() const { return map_.begin(); }
  [[nodiscard]] const_iterator end() const { return map_.end(); }
  [[nodiscard]] const_iterator find(std::uint32_t p) const { return map_.find(p); }
  [[nodiscard]] const InflightPiece& at(std::uint32_t p) const { return map_.at(p); }
  [[nodiscard]] std::size_t count(std::uint32_t p) const { return map_.count(p); }
  [[nodiscard]] std::size_t size() const { return map_.size(); }
  [[nodiscard]] bool empty() const { return map_.empty(); }

  // The entries by `started`, longest held first.
  [[nodiscard]] const Order& by_started() const { return by_started_; }
  // Each owner's pieces by `last_progress`, the oldest first.
  [[nodiscard]] const std::unordered_map<SocketAddr, Order, SocketAddrHash>& by_owner() const { return by_owner_; }

  // Reserves the piece for `owner` from `now`; an entry already there is replaced.
  void put(std::uint32_t p, const SocketAddr& owner, rt::Instant now);
  bool erase(std::uint32_t p);
  const_iterator erase(const_iterator it);
  // A chunk of the piece arrived at `now`.
  void set_progress(std::uint32_t p, rt::Instant now);
  // Another peer owns the piece from `now` on.
  void take_over(std::uint32_t p, const SocketAddr& owner, rt::Instant now);
  // Another peer carries on with the piece; its instants stay.
  void reassign(std::uint32_t p, const SocketAddr& owner);

 private:
  void unlink(const_iterator it);
  void link(std::uint32_t p, const InflightPiece& e);

  Map map_;
  Order by_started_;
  std::unordered_map<SocketAddr, Order, SocketAddrHash> by_owner_;
};

struct DownloadBookkeeping {
  ChunkTracker chunk_tracker;
  InflightTable inflight_pieces;
  std::unordered_set<std::uint32_t> verifying_pieces;
  // Who wrote each chunk of the pieces written straight to storage, until they are checked.
  std::unordered_map<std::uint32_t, PieceSuppliers> direct_suppliers;
  // Pieces that failed with chunks from several peers, until one passes (piece_verdicts.hpp).
  std::unordered_map<std::uint32_t, SuspectPiece> suspect_pieces;

  [[nodiscard]] bool has(std::uint32_t p) const { return chunk_tracker.has_piece(PieceIndex(p)); }
  [[nodiscard]] bool inflight(std::uint32_t p) const { return inflight_pieces.count(p) != 0; }
  [[nodiscard]] bool verifying(std::uint32_t p) const { return verifying_pieces.count(p) != 0; }
};

// Hands the piece to `peer`: it leaves the needed queue and enters the in-flight table.
std::uint32_t reserve_piece_for_peer(DownloadBookkeeping& b, std::uint32_t piece, const SocketAddr& peer,
                                     rt::Instant now);
// As above unless the piece is had, in flight or verifying.
std::optional<std::uint32_t> try_reserve_piece(DownloadBookkeeping& b, std::uint32_t piece, const SocketAddr& peer,
                                               rt::Instant now);
// The time since the piece was reserved; none when it is not in flight. The completion that
// calls it erases the entry in the same locked step (it owns the piece's verification).
std::optional<rt::Duration> inflight_piece_elapsed(const DownloadBookkeeping& b, std::uint32_t piece, rt::Instant now);
// A failed check: the piece leaves the verifying set and is needed again from its first chunk.
void on_piece_hash_failed(DownloadBookkeeping& b, std::uint32_t piece);
// In-flight pieces that are neither verifying nor had, with their reservation instants.
std::vector<std::pair<std::uint32_t, rt::Instant>> inflight_candidates(const DownloadBookkeeping& b);

// Chunk bits of a piece: whether any is written, and a copy (none when nothing is written).
bool piece_has_written_chunks(const ChunkTracker& t, PieceIndex p);
std::optional<PieceChunkSet> piece_written_chunks(const ChunkTracker& t, PieceIndex p);

// The first piece the filter accepts, looking at incomplete files in `order`: each file's first
// piece, its last, then the ones between. Only pieces still needed (and, with `peer_has`, that the
// peer has) reach the filter, found a word at a time: a torrent of a hundred thousand pieces is
// otherwise walked from its start at every reservation.
template <class F>
std::optional<std::uint32_t> iter_needed_pieces(const ChunkTracker& t, const std::vector<std::size_t>& order,
                                                const std::vector<FileDetails>& files, F&& filter,
                                                const BitVec* peer_has = nullptr) {
  const BitSpan needed = t.needed_pieces().view();
  const BitSpan has = peer_has ? peer_has->view() : BitSpan();
  const BitSpan* also = peer_has ? &has : nullptr;
  auto wanted = [&](std::uint32_t p) { return needed.get(p) && (!also || also->get(p)); };
  for (std::size_t fi : order) {
    if (fi >= files.size()) continue;
    const auto& f = files[fi];
    if (t.file_have_bytes()[fi] == f.length) continue;
    const std::uint32_t first = f.first_piece.get();
    const std::uint32_t n = f.end_piece.get() > first ? f.end_piece.get() - first : 0;
    if (n == 0) continue;
    if (wanted(first) && filter(first)) return first;
    if (n == 1) continue;
    const std::uint32_t last = first + n - 1;
    if (wanted(last) && filter(last)) return last;
    std::size_t from = std::max<std::size_t>(first + 1, t.needed_floor());
    while (const auto p = find_next_common(needed, also, from, last)) {
      if (filter(static_cast<std::uint32_t>(*p))) return static_cast<std::uint32_t>(*p);
      from = *p + 1;
    }
  }
  return std::nullopt;
}

// One reader-writer lock per piece: direct chunk writes hold it shared, the write and check of a
// whole piece exclusively; the schedulers only try it.
class PieceLocks {
 public:
  explicit PieceLocks(std::size_t pieces) : locks_(new std::shared_mutex[pieces]), n_(pieces) {}
  [[nodiscard]] std::shared_mutex& at(std::uint32_t p) const { return locks_[p]; }
  // True when nobody holds the lock at this moment (it is released again at once).
  [[nodiscard]] bool is_free(std::uint32_t p) const;
  [[nodiscard]] std::size_t size() const { return n_; }

 private:
  std::unique_ptr<std::shared_mutex[]> locks_;
  std::size_t n_;
};

}  // namespace libpeerweave
