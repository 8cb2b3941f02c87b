/*
 * Takes received blocks to storage and decides whether finished pieces are good. on_received_piece
 * matches a block to its request and offers it to the piece buffer. A piece assembled there is
 * queued by schedule_chunk_write, hashed in memory and then written; a block the buffer declines
 * is written at once by process_received_chunk, and its piece is hashed from storage. Good pieces
 * go to on_piece_completed, failed ones are requeued and their suppliers judged. The bookkeeping
 * moves a piece from in flight to verifying to had, and a per-piece lock orders writes against
 * checks.
 */
#include "storage_writes.hpp"

#include <algorithm>

#include "libpeerweave-core/digest.hpp"
#include "chunk_requester.hpp"
#include "initial_check.hpp"
#include "piece_verdicts.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/log.hpp"
#include "rt/spawn.hpp"

namespace libpeerweave {

namespace {

using namespace std::chrono_literals;
constexpr std::string_view kStorageWritesLog = "libpeerweave::torrent_state::live";
constexpr std::string_view kStorageWritesFileOps = "libpeerweave::file_ops";
// Bytes of completed pieces after which on_piece_completed flushes the bitfield, which bounds how
// much checked work is not yet recorded by a flush.
constexpr std::uint64_t kFlushEvery = 16 * 1024 * 1024;

// A negative duration counts as 0; cast to unsigned as it is, it would become a huge number.
std::uint64_t millis(rt::Duration d) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// Holds an assembled piece while it waits for and runs its check: gives the buffer back to the pool
// and ends the write's count when dropped.
class AssembledGuard {
 public:
  AssembledGuard(LiveHandle live, AssembledPiece piece) : live_(std::move(live)), piece_(std::move(piece)) {
    live_->chunk_write_started();
  }
  // The source is left with an empty handle, which its destructor tests. Without that, one write
  // would be ended twice and the buffer handed back twice.
  AssembledGuard(AssembledGuard&& o) noexcept : live_(std::move(o.live_)), piece_(std::move(o.piece_)) {}
  AssembledGuard& operator=(AssembledGuard&&) = delete;
  ~AssembledGuard() {
    if (!live_) return;
    auto& pool = live_->piece_buffer.pool();
    if (live_->token.is_cancelled())
      pool.drop(std::move(piece_.data));  // paused: the torrent's count ends with it
    else
      pool.release(std::move(piece_.data));
    live_->chunk_write_ended();
  }
  [[nodiscard]] const AssembledPiece& piece() const { return piece_; }
  [[nodiscard]] const LiveHandle& live() const { return live_; }

 private:
  LiveHandle live_;
  AssembledPiece piece_;
};

// A piece handed over for its check that will not be checked (a pause is under way, or the task
// went): needed again, or nobody would fetch it again in this live period.
void requeue_unchecked(LiveTorrentState& live, std::uint32_t piece) {
  // If the bookkeeping is already gone, nothing was requeued and there is nobody to wake.
  if (live.with_bookkeeping([&](DownloadBookkeeping& b, LiveLockedState&) { on_piece_hash_failed(b, piece); }))
    live.new_pieces_notify.notify_waiters();
}

// Hashes the piece while it is still in memory, so bytes that fail the check do not reach storage
// on this route. A match is written, judged against earlier failures and recorded as complete; a
// mismatch is requeued and its suppliers judged.
void verify_completed_piece(const LiveHandle& live_handle, const AssembledGuard& guard, rt::Duration piece_time,
                            const SocketAddr& peer, PeerCounters& counters) {
  auto& live = *live_handle;
  const auto& p = guard.piece();
  const std::uint32_t piece = p.piece.get();
  const auto expected = live.metadata->info.piece_hash(p.piece);
  if (!expected) {
    rt::log::warn(kStorageWritesLog, "compare_hash() did not find the piece");
    live.on_fatal_error(ErrorValue::msg(fmt::format("compare_hash() did not find piece {}", piece)));
    return;
  }
  if (sha1(ByteSpan(p.data)) == *expected) {
    EvStatus written;
    {
      // Exclusive, because process_received_chunk writes single chunks of a piece under the same
      // lock held shared.
      std::unique_lock lock(live.piece_locks.at(piece));
      written = write_torrent_bytes(live, live.lengths.piece_offset(p.piece), ByteSpan(p.data), {}, piece, 0,
                                    TorrentWrite::VerifiedPiece, peer);
    }
    if (!written) {
      // A write that fails during a pause is not held against the storage: the piece is requeued.
      // Otherwise the error is fatal for the torrent.
      if (live.token.is_cancelled()) {
        requeue_unchecked(live, piece);
      } else {
        rt::log::error(kStorageWritesLog, "FATAL: error writing piece {} to disk: {}", piece, written.error().one_line());
        live.on_fatal_error(written.error());
      }
      return;
    }
    // A piece that failed before shows, chunk by chunk, who sent the wrong data then.
    std::vector<SocketAddr> culprits;
    const auto suspect = live.read_bookkeeping([&](const DownloadBookkeeping& b) { return fetched_alone(b, piece); });
    if (suspect && *suspect) {
      const auto good = chunk_digests(live.lengths, p.piece, ByteSpan(p.data));
      auto judged = live.with_bookkeeping([&](DownloadBookkeeping& b, LiveLockedState&) { return judge_passed_piece(b, piece, good); });
      if (judged) culprits = std::move(*judged);
    }
    // The piece is recorded before the bans, so the culprits of an earlier failure are dealt with
    // even when this recording stops with an error.
    auto done = on_piece_completed(live, peer, counters, piece, piece_time);
    if (!done && !live.token.is_cancelled())
      rt::log::debug(kStorageWritesLog, "completion recording stopped: {}", done.error().one_line());
    ban_peers(live, culprits, piece);
    return;
  }
  std::vector<Id20> digests;
  // With a sole supplier the blame is already clear, so the per-chunk digests are not computed.
  if (!p.suppliers.sole()) digests = chunk_digests(live.lengths, p.piece, ByteSpan(p.data));
  // Requeuing and judging share one bookkeeping call, so no other bookkeeping step comes between
  // the failure and its verdict.
  auto banned = live.with_bookkeeping([&](DownloadBookkeeping& b, LiveLockedState&) {
    on_piece_hash_failed(b, piece);
    return judge_failed_piece(b, piece, p.suppliers, digests);
  });
  // Only a sole supplier is disconnected; a piece of several is kept as suspect and fetched again.
  if (banned && !banned->empty())
    rt::log::warn(kStorageWritesLog, "checksum for piece={} did not validate. requeuing piece and disconnecting contributor(s).", piece);
  else
    rt::log::warn(kStorageWritesLog, "checksum for piece={} did not validate. requeuing piece.", piece);
  live.chunk_table.forget_piece(p.piece);
  live.new_pieces_notify.notify_waiters();
  if (banned) ban_peers(live, *banned, piece);
}

// Pool jobs that take the queued checks of one torrent at once. More than one keeps large pieces
// hashing in parallel; a job goes on while checks are waiting, so small ones cost no hand-off each.
constexpr std::size_t kMaxCheckers = 2;

// Runs queued checks on the blocking pool until the queue is empty. schedule_chunk_write has
// already counted this checker in checkers_running, so each way out has to take it off again: the
// job when it finds no more work, or Unstarted when the job did not get to run.
rt::Task<void> run_checks(LiveHandle live) {
  // Whoever comes first takes the slot: the job, or this task dropped before its job ran (the run
  // time stopping), which then drops the queued checks, since they hold the live state.
  auto claimed = std::make_shared<std::atomic<bool>>(false);
  struct Unstarted {
    LiveTorrentState& live;
    std::shared_ptr<std::atomic<bool>> claimed;
    ~Unstarted() {
      if (claimed->exchange(true)) return;
      // Declared before the lock, so it is destroyed after the unlock: the dropped checks run
      // their guards' destructors without pending_checks_m held.
      std::deque<std::function<void()>> dropped;
      std::lock_guard l(live.pending_checks_m);
      --live.checkers_running;
      // While another checker is still counted, the queue is left for it to drain.
      if (live.checkers_running == 0) dropped.swap(live.pending_checks);
    }
  } unstarted{*live, claimed};
  auto job = [live, claimed] {
    if (claimed->exchange(true)) return;
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard l(live->pending_checks_m);
        // The empty test and the decrement happen under one lock, the same one
        // schedule_chunk_write pushes under. A new check is therefore either seen here or finds
        // the lowered count and starts a checker; it cannot be left waiting between the two.
        if (live->pending_checks.empty()) {
          --live->checkers_running;
          return;
        }
        next = std::move(live->pending_checks.front());
        live->pending_checks.pop_front();
      }
      // The check runs without the lock, so the other checker can take work and new checks can be
      // queued meanwhile.
      next();
    }
  };
  auto work = rt::spawn_blocking(std::move(job));
  co_await std::move(work);
}

// The assembled piece came out of the buffer: check it, hand its check over, or drop it.
rt::Task<EvStatus> buffered_completion(PeerContextHandle handle, AssembledPiece piece) {
  PeerContext& ctx = *handle;
  auto& live = *ctx.live;
  const std::uint32_t p = piece.piece.get();
  enum class Next { Gone, Had, Verify } next = Next::Verify;
  rt::Duration elapsed = 1ms;
  auto present = live.with_bookkeeping([&](DownloadBookkeeping& b, LiveLockedState&) {
    // A second copy assembled while the first is being checked (two peers' blocks raced past the
    // buffer's admission) is dropped like one of a piece already had.
    if (b.has(p) || b.verifying(p)) {
      next = Next::Had;
      return;
    }
    if (auto e = inflight_piece_elapsed(b, p, live.now())) elapsed = *e;
    // Leaving in flight and entering verifying is one step under the bookkeeping. In between, the
    // piece would look unclaimed and could be reserved again.
    b.inflight_pieces.erase(p);
    b.verifying_pieces.insert(p);
  });
  if (!present) next = Next::Gone;
  // Comes after the move to verifying: a late block is then refused by admission() instead of
  // opening a new buffer for the same piece.
  live.piece_buffer.remove(piece.piece);
  if (next == Next::Gone) {  // paused: nothing of this torrent will reuse the buffer
    live.piece_buffer.pool().drop(std::move(piece.data));
    co_return unexpected(EngineError(EngineError::Kind::ChunkTrackerEmpty).into_value());
  }
  if (next == Next::Had) {
    live.piece_buffer.pool().release(std::move(piece.data));
    co_return EvStatus{};
  }
  // Other peers may still owe blocks of this piece. Their requests are cancelled, since what they
  // would send is already here.
  for (const auto& other : live.chunk_table.take_piece(piece.piece))
    if (other != ctx.addr) live.peers.cancel_piece_requests(other, p, live.lengths);
  schedule_chunk_write(ctx.live, std::move(piece), elapsed, ctx.addr, ctx.counters);
  co_return EvStatus{};
}

// Tells the buffer what to do with a block: drop it when the piece is had, being checked or not in
// flight; leave it to the direct route when chunks are already in storage; otherwise take it.
BufferAdmission admission(const LiveTorrentState& live, std::uint32_t p) {
  auto r = live.read_bookkeeping([&](const DownloadBookkeeping& b) {
    if (b.has(p) || b.verifying(p) || !b.inflight(p)) return BufferAdmission::Unwanted;
    // Part of such a piece is missing from memory, so it could not be assembled and hashed there.
    if (piece_has_written_chunks(b.chunk_tracker, PieceIndex(p))) return BufferAdmission::Declined;
    return BufferAdmission::Allowed;
  });
  // No bookkeeping means the torrent is no longer live, so the block is dropped.
  return r ? *r : BufferAdmission::Unwanted;
}

}  // namespace

// Calls f for each file that a byte range of the torrent touches, with the file index, the
// position in the file, the position in the range and the length. With files of 100 and 50 bytes,
// offset 90 and length 30 give f(0, 90, 0, 10) and f(1, 0, 10, 20). The first error from f stops
// the walk.
EvStatus for_each_file_part(const TorrentMetadata& meta, std::uint64_t offset, std::uint64_t len,
                            const std::function<EvStatus(std::size_t, std::uint64_t, std::uint64_t, std::uint64_t)>& f,
                            bool with_padding) {
  const auto& files = meta.files;
  // Needs the files sorted by offset. The search finds the first file starting after the offset,
  // so the one before it is where the range begins.
  auto it = std::upper_bound(files.begin(), files.end(), offset,
                             [](std::uint64_t v, const FileDetails& fd) { return v < fd.offset; });
  std::size_t fi = it == files.begin() ? 0 : static_cast<std::size_t>(it - files.begin() - 1);
  std::uint64_t done = 0;
  for (; fi < files.size() && done < len; ++fi) {
    const auto& file = files[fi];
    const std::uint64_t at = offset + done;
    // Passes over empty files, which share their offset with the next one. It also keeps the
    // unsigned subtraction below from wrapping.
    if (file.offset + file.length <= at) continue;
    const std::uint64_t in_file = at - file.offset;
    const std::uint64_t n = std::min(len - done, file.length - in_file);
    if (!file.padding || with_padding) {
      if (auto r = f(fi, in_file, done, n); !r) return r;
    }
    // Padding that was not handed to f still counts, or the following files would get the wrong
    // bytes.
    done += n;
  }
  return {};
}

// Writes two adjacent memory parts as one run at a torrent offset, split over the files it covers.
// Padding files are left out, assuming the declaration's default for with_padding leaves them out,
// and a failure is reported with the file's name.
EvStatus write_torrent_bytes(LiveTorrentState& live, std::uint64_t offset, ByteSpan part0, ByteSpan part1,
                             std::uint32_t piece, std::uint32_t chunk, TorrentWrite what, const SocketAddr& peer) {
  const std::uint64_t total = part0.size() + part1.size();
  const bool trace = rt::log::enabled(rt::log::Level::trace, kStorageWritesFileOps);
  return for_each_file_part(*live.metadata, offset, total,
                            [&](std::size_t fi, std::uint64_t in_file, std::uint64_t from, std::uint64_t n) -> EvStatus {
                              if (trace)
                                rt::log::trace(kStorageWritesFileOps, "piece={}, chunk={}, handle={}, begin={}, file={}, writing {} bytes at {}",
                                               piece, chunk, peer, from, fi, n, in_file);
                              // The block may sit in two parts: write what falls in each.
                              std::uint64_t pos = from;
                              std::uint64_t left = n;
                              std::uint64_t file_at = in_file;
                              // With parts of 10 and 6 bytes, a file share starting at 8 and 6
                              // bytes long takes two writes: the last 2 bytes of part0, then the
                              // first 4 of part1.
                              while (left > 0) {
                                const bool first = pos < part0.size();
                                ByteSpan src = first ? part0.subspan(pos) : part1.subspan(pos - part0.size());
                                const std::uint64_t k = std::min<std::uint64_t>(left, src.size());
                                if (auto r = live.storage->write_all_at(fi, file_at, src.first(k)); !r) {
                                  const auto path = libpeerweave::quoted(live.metadata->files[fi].relative_path);
                                  return unexpected(std::move(r).error().context(
                                      what == TorrentWrite::Chunk
                                          ? fmt::format("error writing to file {} (\"{}\")", fi, path)
                                          : fmt::format("error writing piece {} to file {} (\"{}\")", piece, fi, path)));
                                }
                                pos += k;
                                file_at += k;
                                left -= k;
                              }
                              return {};
                            });
}

// Settles a received block against what was asked of the peer. Erasing the request makes the match
// work once, so a second copy of the same block counts as late or unrequested.
TakenRequest take_inflight_chunk_request(PeerTable& peers, const SocketAddr& peer, const ChunkInfo& chunk,
                                         rt::Instant now) {
  TakenRequest out;
  // Stands if the peer has an entry that is not in the live state; a missing entry is told apart
  // at the end.
  out.kind = TakenRequest::Kind::NotLive;
  bool present = peers.with_entry(peer, [&](PeerEntry& e) {
                   auto* l = std::get_if<LivePeerState>(&e.state);
                   if (!l) return 0;
                   if (auto sent = l->inflight_requests.erase(ChunkKey{chunk.piece_index.get(), chunk.chunk_index})) {
                     // Wakes the waiter once the requests in flight have fallen to its threshold,
                     // for example from 11 to 10 with a threshold of 10. Setting kNotifyNever
                     // first disarms it, so later blocks do not wake it again.
                     if (l->notify_at_inflight >= l->inflight_requests.size()) {
                       l->notify_at_inflight = kNotifyNever;
                       l->request_slots_changed->notify_waiters();
                     }
                     out.kind = TakenRequest::Kind::Answered;
                     out.rtt = now - *sent;
                   } else if (l->late_cancelled_request_tolerance > 0) {
                     // Each late block uses up one unit of tolerance. With none left, the next
                     // unmatched block becomes an error for the peer.
                     --l->late_cancelled_request_tolerance;
                     rt::log::trace(kStorageWritesLog, "peer sent us a chunk we did not ask for");
                     out.kind = TakenRequest::Kind::Late;
                   } else {
                     out.kind = TakenRequest::Kind::Unrequested;
                     out.error = fmt::format("peer sent us a piece we did not ask. Inflight requests: {}. Got: {}",
                                             l->inflight_requests.text(), chunk.record_form());
                   }
                   return 0;
                 }).has_value();
  if (!present) out.kind = TakenRequest::Kind::NotFound;
  return out;
}

// Handles one block from a peer: validate, match with its request, count, then buffer or write
// directly. An error return covers a bad or unrequested block, a peer that is no longer live, or a
// failure further down; late and unwanted blocks return success.
rt::Task<EvStatus> on_received_piece(PeerContextHandle handle, const Piece& msg) {
  PeerContext& ctx = *handle;
  auto& live = *ctx.live;
  const std::uint64_t len = msg.len();
  // The length is narrowed to 32 bits below, so a larger one has to be refused before the cast.
  if (len > 0xffffffffu) co_return fail_msg("bug");
  const auto chunk = live.lengths.chunk_info_from_received(msg.index, msg.begin, static_cast<std::uint32_t>(len));
  if (!chunk) co_return fail_msg(fmt::format("peer sent us an invalid piece {}", msg.record_form()));
  // The peer's own counters include late and unrequested blocks. The torrent and session counters
  // further down grow only for blocks that answer a request.
  ctx.counters->fetched_bytes.fetch_add(len);
  ctx.counters->fetched_chunks.fetch_add(1);

  const auto taken = take_inflight_chunk_request(live.peers, ctx.addr, *chunk, live.now());
  switch (taken.kind) {
    case TakenRequest::Kind::NotFound:
    case TakenRequest::Kind::NotLive: co_return fail_msg("peer not found");
    case TakenRequest::Kind::Unrequested: co_return fail_msg(taken.error);
    case TakenRequest::Kind::Late: co_return EvStatus{};
    case TakenRequest::Kind::Answered: break;
  }
  live.chunk_table.mark_chunk(chunk->piece_index, chunk->chunk_index);
  live.counters.fetched_bytes.fetch_add(len);
  live.session.stats->fetched_bytes.fetch_add(len);
  update_request_window(ctx, len, taken.rtt);

  const std::uint32_t p = msg.index;
  ChunkWrite w{msg.begin, msg.block_0, msg.block_1, chunk->chunk_index, ctx.addr};
  // The buffer gets admission() as a callback, so the decision rests on the bookkeeping at the
  // time it asks and not on an earlier look.
  auto stored = live.piece_buffer.store_chunk(chunk->piece_index, live.piece_length_of(p),
                                              live.lengths.chunks_per_piece(chunk->piece_index), w,
                                              [&] { return admission(live, p); });
  switch (stored.kind) {
    case PieceBuffer::Stored::Stored:
    case PieceBuffer::Stored::Unwanted: co_return EvStatus{};
    case PieceBuffer::Stored::Complete: {
      auto done = buffered_completion(handle, std::move(*stored.piece));
      co_return co_await std::move(done);
    }
    case PieceBuffer::Stored::Declined: break;
  }
  auto spawner = live.shared->spawner;
  auto counters = ctx.counters;
  const SocketAddr addr = ctx.addr;
  const ChunkInfo info = *chunk;
  LiveTorrentState* lp = &live;
  // The job borrows msg and the live state. Both hold because it is awaited before this coroutine
  // returns: handle keeps the live state, and the caller has to keep msg until then.
  auto direct = spawner.run_in_place([lp, addr, counters, &msg, info] { return process_received_chunk(*lp, addr, *counters, msg, info); });
  auto processed = co_await std::move(direct);
  if (!processed) co_return unexpected(std::move(processed).error().context(fmt::format("error processing received chunk {}", info.record_form())));
  co_return processed;
}

// Writes one block straight to storage, marks it, and checks the piece if this block completed it.
// The work has three stages: write and mark under the shared piece lock, read back and hash under
// the exclusive one, then record or requeue with neither held.
EvStatus process_received_chunk(LiveTorrentState& live, const SocketAddr& peer, PeerCounters& counters,
                                const Piece& msg, const ChunkInfo& chunk) {
  const std::uint32_t piece = msg.index;
  std::optional<ChunkMarkingResult> marked;
  bool owns_check = false;
  bool suspect = false;
  PieceSuppliers suppliers;
  rt::Duration elapsed = 1ms;
  {
    // Shared, so blocks of one piece can be written side by side while a check has to wait for
    // them.
    std::shared_lock piece_lock(live.piece_locks.at(piece));
    // Asked again under the piece lock, because the piece may have been completed or given up
    // since admission() looked.
    auto wanted = live.read_bookkeeping([&](const DownloadBookkeeping& b) {
      return b.inflight(piece) && !b.verifying(piece) && !b.has(piece);
    });
    if (!wanted) return unexpected(wanted.error().into_value());
    if (!*wanted) {
      rt::log::debug(kStorageWritesLog, "in-flight piece {} not found. it was probably completed by someone else", piece);
      return {};
    }
    // For pieces of 1000 bytes, a chunk at offset 200 of piece 3 lands at 3200 in the torrent.
    const std::uint64_t at = live.lengths.piece_offset(chunk.piece_index) + chunk.offset;
    if (auto r = write_torrent_bytes(live, at, msg.block_0, msg.block_1, piece, chunk.chunk_index, TorrentWrite::Chunk, peer);
        !r) {
      rt::log::error(kStorageWritesLog, "FATAL: error writing chunk to disk: {}", r.error().one_line());
      return unexpected(live.on_fatal_error(r.error()));
    }
    auto rec = live.with_bookkeeping([&](DownloadBookkeeping& b, LiveLockedState&) {
      const rt::Instant now = live.now();
      b.inflight_pieces.set_progress(piece, now);
      // Marked after the write has succeeded, so the tracker does not count a chunk whose bytes
      // are not in storage yet.
      marked = b.chunk_tracker.mark_chunk_written(piece, msg.begin, msg.len());
      rt::log::trace(kStorageWritesLog, "marked chunk {}: {}", chunk.record_form(),
                     marked ? record_form(*marked) : std::string_view("None"));
      if (marked == ChunkMarkingResult::PreviouslyCompleted) return;
      // A block already covered by a completed piece returned above, so its sender is not listed
      // as a supplier and cannot be blamed for the result.
      b.direct_suppliers[piece].add(chunk.chunk_index, peer, live.lengths.chunks_per_piece(chunk.piece_index));
      if (marked != ChunkMarkingResult::Completed) return;
      // The one completion that marks the last chunk owns the check, whether or not the piece
      // is still reserved: nobody else would ever check it.
      if (auto e = inflight_piece_elapsed(b, piece, now)) elapsed = *e;
      b.inflight_pieces.erase(piece);
      b.verifying_pieces.insert(piece);
      // The list moves out with the check, so a later attempt at this piece starts with a new one.
      if (auto it = b.direct_suppliers.find(piece); it != b.direct_suppliers.end()) {
        suppliers = std::move(it->second);
        b.direct_suppliers.erase(it);
      }
      // Read while the piece is being claimed, to decide later whether a good result needs chunk
      // digests.
      suspect = fetched_alone(b, piece);
      owns_check = true;
    });
    if (!rec) return unexpected(rec.error().into_value());
  }
  if (!marked) return fail_msg(fmt::format("bogus data received: {}, cannot map this to a chunk, dropping peer", msg.record_form()));
  if (*marked == ChunkMarkingResult::PreviouslyCompleted) {
    rt::log::debug(kStorageWritesLog, "piece={} was done by someone else, ignoring", piece);
    return {};
  }
  if (!owns_check) return {};
  rt::log::trace(kStorageWritesLog, "piece={} done, will write and checksum", piece);

  // Has three outcomes: true for a match, false for a mismatch, and an error when the piece could
  // not be checked.
  EvResult<bool> matches = false;
  EvResult<std::vector<Id20>> digests = std::vector<Id20>{};
  {
    // Exclusive: no late duplicate chunk is written while the piece is read back.
    std::unique_lock piece_lock(live.piece_locks.at(piece));
    // The shared lock was released above and this one taken anew, but the piece is already marked
    // as verifying, so blocks arriving in between are turned away by the test at the top.
    matches = compare_hash(FileOps{*live.metadata, *live.storage}, chunk.piece_index);
    // What each chunk holds tells a good piece's earlier culprits, or a failed one's candidates.
    if (matches && (*matches ? suspect : !suppliers.sole())) digests = stored_chunk_digests(live, chunk.piece_index);
  }
  if (matches && *matches) {
    std::vector<SocketAddr> culprits;
    if (suspect && digests) {
      auto judged = live.with_bookkeeping([&](DownloadBookkeeping& b, LiveLockedState&) { return judge_passed_piece(b, piece, *digests); });
      if (judged) culprits = std::move(*judged);
    }
    // The result is kept while the bans are carried out, so a failed recording does not spare the
    // culprits.
    auto done = on_piece_completed(live, peer, counters, piece, elapsed);
    ban_peers(live, culprits, piece);
    return done;
  }
  // A piece that could not be checked is requeued as well, but without a verdict: a read error
  // says nothing about who sent what.
  auto failed = live.with_bookkeeping([&](DownloadBookkeeping& b, LiveLockedState&) -> std::vector<SocketAddr> {
    on_piece_hash_failed(b, piece);
    if (!matches) return {};
    return judge_failed_piece(b, piece, suppliers, digests ? *digests : std::vector<Id20>{});
  });
  if (matches) {
    // Only a sole supplier is disconnected; a piece of several is kept as suspect and fetched again.
    if (failed && !failed->empty())
      rt::log::warn(kStorageWritesLog, "checksum for piece={} did not validate. disconnecting peer.", piece);
    else
      rt::log::warn(kStorageWritesLog, "checksum for piece={} did not validate. requeuing piece.", piece);
  }
  live.chunk_table.forget_piece(chunk.piece_index);
  live.new_pieces_notify.notify_waiters();
  if (!failed) return unexpected(failed.error().into_value());
  // Returned after the requeue and the wake-up, so the piece can be fetched again whatever the
  // caller does with the error.
  if (!matches) return unexpected(std::move(matches).error().context(fmt::format("error checking piece={}", piece)));
  // The peer whose chunk completed the piece is not thereby the one that spoilt it.
  ban_peers(live, *failed, piece);
  return {};
}

// Queues the check of an assembled piece and starts a checker if fewer than kMaxCheckers are
// running. Takes over the piece's buffer and expects the piece to be marked as verifying.
void schedule_chunk_write(const LiveHandle& live, AssembledPiece piece, rt::Duration piece_time, const SocketAddr& peer,
                          std::shared_ptr<PeerCounters> counters) {
  const std::uint32_t p = piece.piece.get();
  // Built before the cancellation test, so the early return also hands the buffer back and ends
  // the count.
  AssembledGuard guard(live, std::move(piece));
  if (live->token.is_cancelled()) {
    requeue_unchecked(*live, p);
    return;
  }
  // The queue holds std::function, which needs a copyable callable, and the guard can only be
  // moved; the shared pointer bridges the two.
  auto held = std::make_shared<AssembledGuard>(std::move(guard));
  auto check = [held, piece_time, peer, counters = std::move(counters)] {
    verify_completed_piece(held->live(), *held, piece_time, peer, *counters);
    AssembledGuard done(std::move(*held));  // the buffer goes back before the next check
  };
  bool start = false;
  {
    std::lock_guard l(live->pending_checks_m);
    live->pending_checks.push_back(std::move(check));
    // Counted here under the lock and not when the job starts, so calls in quick succession cannot
    // pass the limit. Of three pieces arriving together, the first two start checkers and the
    // third waits in the queue.
    if (live->checkers_running < kMaxCheckers) {
      ++live->checkers_running;
      start = true;
    }
  }
  if (start) rt::spawn_detached(live->executor, run_checks(live));
}

// Records a piece whose bytes are checked and in storage: bookkeeping first, then counters, files,
// streams and the finished state, and last the notices to others. Returns an error if the torrent
// stops being live on the way.
EvStatus on_piece_completed(LiveTorrentState& live, const SocketAddr& peer, PeerCounters& counters, std::uint32_t piece,
                            rt::Duration piece_time) {
  const PieceIndex pi(piece);
  live.chunk_table.forget_piece(pi);
  auto had = live.with_bookkeeping([&](DownloadBookkeeping& b, LiveLockedState&) {
    // Both changes sit in one bookkeeping call, so the piece does not appear as neither verifying
    // nor had, which would invite another fetch.
    b.verifying_pieces.erase(piece);
    b.chunk_tracker.mark_piece_have(pi);
  });
  if (!had) return unexpected(had.error().into_value());

  const std::uint64_t len = live.piece_length_of(piece);
  const std::uint64_t ms = millis(piece_time);
  live.counters.have_bytes.fetch_add(len);
  live.counters.downloaded_and_checked_bytes.fetch_add(len);
  live.counters.downloaded_and_checked_pieces.fetch_add(1);
  live.counters.total_piece_download_ms.fetch_add(ms);
  counters.total_piece_download_ms.fetch_add(ms);
  counters.downloaded_and_checked_pieces.fetch_add(1);
  counters.downloaded_and_checked_bytes.fetch_add(len);
  live.peers.reset_peer_backoff(peer);
  rt::log::trace(kStorageWritesLog, "successfully downloaded and verified piece={}", piece);
  // A storage error here is logged and the piece still counts, since its bytes are already written
  // and checked.
  if (auto r = live.storage->on_piece_completed(pi); !r)
    rt::log::debug(kStorageWritesLog, "file storage errored in on_piece_completed(): {}", r.error().one_line());

  bool finished = false;
  bool disconnect_seeders = false;
  auto recorded = live.with_bookkeeping([&](DownloadBookkeeping& b, LiveLockedState& locked) {
    const auto& files = live.metadata->files;
    // The piece range of a file is half open, and a piece can span several files. With files
    // covering pieces 0 to 3 and 2 to 5, ends excluded, piece 2 adds bytes to both.
    for (std::size_t fi = 0; fi < files.size(); ++fi)
      if (files[fi].first_piece.get() <= piece && piece < files[fi].end_piece.get())
        b.chunk_tracker.add_file_have_bytes(pi, fi, files[fi]);
    for (std::uint64_t id : live.streams->wake_streams_at(piece, live.lengths.default_piece_length()))
      rt::log::debug(kStorageWritesLog, "waking stream stream_id={} piece={}", id, piece);
    locked.unflushed_bytes += len;
    // With 4 MiB pieces and a count starting at 0, the fourth piece reaches the limit.
    if (locked.unflushed_bytes >= kFlushEvery) live.flush_bitfield(locked, true);
    if (b.chunk_tracker.progress().needed_bytes == 0) {
      // A piece outside the selection can complete when nothing is needed any more; it must not
      // announce the end of the download again.
      if (b.chunk_tracker.selected_pieces().get(piece)) {
        live.flush_bitfield(locked, false);
        rt::log::info(kStorageWritesLog, "torrent finished downloading id={} info_hash={}", live.id(), live.info_hash());
        live.counters.finished_downloading.store(true);
        finished = true;
      }
      // An open stream may read a file outside the selection, so seeders are kept until the open
      // files are complete too.
      bool streams_complete = true;
      for (std::size_t f : live.streams->open_files())
        if (f < files.size() && !b.chunk_tracker.range_complete(files[f])) streams_complete = false;
      disconnect_seeders = streams_complete;
    }
  });
  if (!recorded) return unexpected(recorded.error().into_value());
  if (disconnect_seeders) {
    live.piece_buffer.pool().clear();  // nothing left to assemble
    const std::uint32_t n = live.lengths.total_pieces();
    // Moves peers that have the full torrent to the not-needed state and disconnects them. The
    // callback returns true throughout, so entries change state but none is removed.
    live.peers.states().retain([&](const SocketAddr&, PeerEntry& e) {
      auto* l = std::get_if<LivePeerState>(&e.state);
      // A bitfield too short to cover the torrent cannot prove a seeder, so that peer stays.
      if (!l || l->bitfield.size() < n) return true;
      auto gap = l->bitfield.find_next(false);
      // Bits past the last piece are filler: with 10 pieces in 16 bits, a gap at 10 still means a
      // seeder, while one at 9 does not.
      if (gap && *gap < n) return true;
      // Copied before the transition, which replaces the state that l points into.
      auto tx = l->tx;
      live.peers.transition(e, PeerNotNeeded{});
      tx.send(WriterRequest{WriterRequest::Disconnect{}});
      return true;
    });
  }
  // The notices go out after the bookkeeping is updated, so those who wake up or hear of the piece
  // find it recorded.
  if (finished) live.finished_notify.notify_waiters();
  live.publish_have(piece);
  live.new_pieces_notify.notify_waiters();
  return {};
}

}  // namespace libpeerweave
