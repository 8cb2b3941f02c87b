/*
 * Serves one file of a torrent as a byte stream that waits for missing pieces and steers the
 * download towards the read position. read() and pass() both await readable(), which repeats
 * poll_read() until the piece at the position is had, and then move on through advance(); read()
 * also copies the bytes from storage, while pass() only steps over them. The position is held both
 * in the stream and in the shared StreamState from which the download windows are derived, and
 * advance() updates the two together. Creating a stream registers that state, and the destructor
 * removes it.
 */
#include "libpeerweave/file_stream.hpp"

#include "torrent_accessors.hpp"
#include "rt/log.hpp"
#include "managed_torrent_access.hpp"

namespace libpeerweave {

namespace {

constexpr std::string_view kFileStreamLog = "libpeerweave::torrent_state::streaming";
constexpr std::string_view kLiveLog = "libpeerweave::torrent_state::live";
// Totals of bytes read, 512 KiB and 4 MiB, at which advance() wakes the schedulers even when the
// position stays within one piece.
constexpr std::uint64_t kRefocusAt[] = {512 * 1024, 4 * 1024 * 1024};

ErrorValue stream_error(ErrorValue e) {
  rt::log::debug(kFileStreamLog, "stream error {}", e.one_line());
  return e;
}

}  // namespace

FileStream::FileStream(std::shared_ptr<ManagedTorrent> torrent, std::shared_ptr<const TorrentMetadata> metadata,
                       std::shared_ptr<TorrentStreams> streams, std::uint64_t stream_id, std::size_t file_id,
                       std::uint64_t position, std::uint64_t file_length, std::uint64_t file_offset)
    : torrent_(std::move(torrent)),
      metadata_(std::move(metadata)),
      streams_(std::move(streams)),
      stream_id_(stream_id),
      file_id_(file_id),
      position_(position),
      file_length_(file_length),
      file_offset_(file_offset) {}

FileStream::~FileStream() {
  rt::log::debug(kFileStreamLog, "dropping stream stream_id={}", stream_id_);
  streams_->remove(stream_id_);
}

// Reports how many bytes can be read at the position now, without reading them or moving. When the
// piece is missing it leaves the waker in the stream's state and returns Pending.
FileStream::Poll FileStream::poll_read(std::size_t room) {
  if (position_ >= file_length_) {
    rt::log::debug(kFileStreamLog, "stream completed, EOF stream_id={} file_id={}", stream_id_, file_id_);
    return Eof{};
  }
  const auto& lengths = metadata_->lengths();
  // Offset within the whole torrent. With 1 MiB pieces, a file starting at 3.5 MiB and a position
  // of 1 MiB, this is 4.5 MiB: piece 4, with 0.5 MiB left to its end.
  const std::uint64_t abs = file_offset_ + position_;
  // The quotient is compared with the 32-bit limit before the cast; a larger one would otherwise
  // wrap round to a small index that looks valid.
  const auto piece = abs / lengths.default_piece_length() <= 0xffffffffu
                         ? lengths.validate_piece_index(static_cast<std::uint32_t>(abs / lengths.default_piece_length()))
                         : std::nullopt;
  if (!piece) return stream_error(ErrorValue::msg("invalid position"));
  const std::uint64_t to_end = lengths.piece_offset(*piece) + lengths.piece_length(*piece) - abs;
  auto park = [&] { streams_->with_mut(stream_id_, [&](StreamState& s) { s.waker = waker_; }); };

  bool had = false;
  // Declared outside the locked block, so the live state is kept alive and can be notified after
  // the torrent lock is released.
  LiveHandle live;
  {
    // Held while pointers into the state are in use, so the torrent cannot change state under
    // them. The live lock is taken inside this one, and other code that needs both must keep that
    // order.
    std::shared_lock l(torrent_lock(*torrent_));
    const auto& state = torrent_locked(*torrent_).state;
    if (const auto* p = std::get_if<PausedTorrentState>(&state)) {
      had = p->chunk_tracker.has_piece(*piece);
      if (!had) park();
    } else if (const auto* lv = std::get_if<StateLive>(&state); lv && (live = std::dynamic_pointer_cast<LiveTorrentState>(lv->live))) {
      // The have test and the parking happen under the live lock, so a completion cannot slip
      // between them.
      auto r = live->read_bookkeeping([&](const DownloadBookkeeping& b) {
        const bool h = b.has(piece->get());
        if (!h) park();
        return h;
      });
      if (!r) return stream_error(r.error().into_value().context("error getting chunks"));
      had = *r;
    } else {
      return stream_error(ErrorValue::msg("no chunk tracker, torrent neither paused nor live"));
    }
  }
  if (!had) {
    // Remembers the missing piece, so that repeated polls for it wake the schedulers once and not
    // at every poll.
    if (waiting_for_ != piece->get()) {
      waiting_for_ = piece->get();
      if (live && live->confined_to_windows()) live->new_pieces_notify.notify_waiters();
    }
    rt::log::debug(kFileStreamLog, "poll pending, not have stream_id={} file_id={} piece_id={}", stream_id_, file_id_, piece->get());
    return Pending{};
  }
  // Forgotten once the piece is had, so a later wait, even for the same piece, notifies again.
  waiting_for_.reset();
  // A read stops at the end of the piece, because the next piece has not been tested. With 0.5 MiB
  // left in the piece, room for 64 KiB and plenty of file left, the result is 64 KiB.
  return Had{static_cast<std::size_t>(std::min<std::uint64_t>({to_end, room, file_length_ - position_}))};
}

// `len` must come from readable() for the current position and fit in `out`. The position moves
// only after the read succeeds, so a failed read can be tried again from the same place.
EvResult<std::size_t> FileStream::read_had(MutByteSpan out, std::size_t len) {
  const auto started = std::chrono::steady_clock::now();
  auto r = with_storage_and_file(*torrent_, file_id_, [&](TorrentStorage& st, const FileDetails&) {
    return st.read_exact_at(file_id_, position_, out.first(len));
  });
  if (!r) return unexpected(stream_error(std::move(r).error()));
  rt::log::trace(kFileStreamLog, "will write bytes buflen={} stream_id={} file_id={} read_time={}us", len, stream_id_, file_id_,
                 std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
  advance(len);
  return len;
}

void FileStream::advance(std::size_t len) {
  const std::uint64_t next = position_ + len;
  const std::uint64_t pl = metadata_->lengths().default_piece_length();
  // Compares piece-sized steps within the file. With 1 MiB pieces, going from 1,000,000 to
  // 1,065,536 passes 1,048,576, so the quotient changes from 0 to 1 and the schedulers are woken.
  bool refocus = position_ / pl != next / pl;
  streams_->with_mut(stream_id_, [&](StreamState& s) {
    const std::uint64_t before = s.bytes_read;
    s.position = next;
    // The total stops at the largest 64-bit value instead of wrapping, which would make it cross
    // the marks again.
    s.bytes_read = before > ~std::uint64_t{0} - len ? ~std::uint64_t{0} : before + len;
    // True only for the step that crosses a mark: going from 500 KiB to 564 KiB crosses 512 KiB,
    // and the next step starts above it.
    for (std::uint64_t t : kRefocusAt) refocus |= before < t && s.bytes_read >= t;
  });
  position_ = next;
  if (refocus) {
    // Sent after the shared state has the new position, so whoever wakes sees the moved window.
    if (auto live = live_state_of(*torrent_)) live->new_pieces_notify.notify_waiters();
  }
}

rt::Task<EvResult<std::size_t>> FileStream::readable(std::size_t room) {
  for (;;) {
    auto step = poll_read(room);
    if (std::holds_alternative<Eof>(step)) co_return std::size_t{0};
    if (auto* e = std::get_if<ErrorValue>(&step)) co_return unexpected(std::move(*e));
    if (std::holds_alternative<Pending>(step)) {
      auto woken = waker_->notified();
      co_await std::move(woken);
      continue;
    }
    co_return std::get<Had>(step).len;
  }
}

rt::Task<EvResult<std::size_t>> FileStream::read(MutByteSpan out) {
  auto ready = co_await readable(out.size());
  // Zero means the end of the file, but also an empty buffer, since no room gives a length of
  // zero.
  if (!ready || *ready == 0) co_return ready;
  const std::size_t len = *ready;
  auto spawner = torrent_->shared().spawner;
  // The job uses this stream and the caller's buffer from the spawner. Both must stay alive, and
  // no other read or pass may run on the stream until it ends, because the job moves the position.
  auto job = spawner.run([this, out, len] { return read_had(out, len); });
  co_return co_await std::move(job);
}

// Moves past bytes that are already had without touching storage, waiting for the piece just as
// read() does.
rt::Task<EvResult<std::size_t>> FileStream::pass(std::size_t room) {
  auto ready = co_await readable(room);
  if (ready && *ready > 0) advance(*ready);
  co_return ready;
}

bool stream_file_is_complete(const ManagedTorrent& t, std::size_t file) {
  auto meta = t.metadata();
  if (!meta || file >= meta->files.size()) return false;
  const auto& f = meta->files[file];
  std::optional<bool> complete;
  {
    std::shared_lock l(torrent_lock(t));
    const auto& state = torrent_locked(t).state;
    if (const auto* p = std::get_if<PausedTorrentState>(&state)) {
      complete = p->chunk_tracker.range_complete(f);
    } else if (const auto* lv = std::get_if<StateLive>(&state)) {
      if (auto live = std::dynamic_pointer_cast<LiveTorrentState>(lv->live)) {
        auto r = live->read_bookkeeping([&](const DownloadBookkeeping& b) { return b.chunk_tracker.range_complete(f); });
        if (r) complete = *r;
      }
    }
  }
  // A torrent that is neither paused nor live, or whose bookkeeping cannot be read, counts as not
  // complete.
  return complete.value_or(false);
}

// More than a query: for an incomplete file it also has peers that were set aside as not needed
// tried again.
bool stream_file_needs_download(const ManagedTorrent& t, std::size_t file) {
  if (stream_file_is_complete(t, file)) return false;
  torrent_retry_not_needed_peers(t);
  return true;
}

// Frees peers from work outside the stream windows after a jump. Pieces are released under the
// bookkeeping lock and collected in a list; the cancels go out after that, then the schedulers are
// woken to hand out the window pieces.
void preempt_for_seek(LiveTorrentState& live) {
  const WindowSet windows(live.streams->windows(live.lengths.default_piece_length()), live.lengths);
  if (windows.empty()) return;
  std::vector<std::pair<std::uint32_t, SocketAddr>> released;
  auto preempted = live.with_bookkeeping([&](DownloadBookkeeping& b, LiveLockedState&) {
    for (auto it = b.inflight_pieces.begin(); it != b.inflight_pieces.end();) {
      const std::uint32_t p = it->first;
      // A piece whose lock is held is being written or checked, so it is left alone.
      bool take = !windows.contains(p) && live.piece_locks.is_free(p);
      if (take) {
        // Pieces at least half done are kept: 7 of 16 chunks is released, 8 of 16 is not. A piece
        // without an entry in the chunk table is released, and the maximum with 1 avoids a
        // division by zero.
        if (auto pr = live.chunk_table.piece_progress(PieceIndex(p)))
          take = static_cast<float>(pr->first) / static_cast<float>(std::max<std::uint32_t>(pr->second, 1)) < 0.5f;
      }
      if (!take) {
        ++it;
        continue;
      }
      released.emplace_back(p, it->second.owner);
      b.chunk_tracker.requeue_piece_if_missing(PieceIndex(p));
      // Erasing returns the next entry, so the loop does not advance again.
      it = b.inflight_pieces.erase(it);
    }
  });
  if (!preempted) return;
  if (!released.empty())
    rt::log::debug(kLiveLog, "pre-empted non-priority in-flight pieces on stream seek cancelled_pieces={}", released.size());
  for (const auto& [p, owner] : released) {
    auto peers = live.chunk_table.remove_piece_assignees(PieceIndex(p));
    // The owner may hold no chunk assignment, as when it reserved the whole piece, so it is added
    // to be sent the cancel too.
    if (std::find(peers.begin(), peers.end(), owner) == peers.end()) peers.push_back(owner);
    for (const auto& a : peers) live.peers.cancel_piece_requests(a, p, live.lengths);
  }
  live.new_pieces_notify.notify_waiters();
}

rt::Task<EvResult<std::unique_ptr<FileStream>>> session_create_stream(std::shared_ptr<ManagedTorrent> torrent,
                                                                     std::size_t file, CreateStreamOptions options) {
  // The add awaits the same wait first, so on the play path this answers at its first check.
  if (auto ready = co_await managed_torrent_wait_until_initialized(torrent); !ready)
    co_return unexpected(std::move(ready).error());
  auto meta = torrent->metadata();
  if (!meta) co_return fail_msg("torrent metadata is not resolved");
  std::uint64_t length = 0;
  std::uint64_t offset = 0;
  auto found = with_storage_and_file(*torrent, file, [&](TorrentStorage&, const FileDetails& f) -> EvStatus {
    length = f.length;
    offset = f.offset;
    return {};
  });
  if (!found) co_return unexpected(std::move(found).error());
  auto streams = torrent_streams(*torrent);
  if (!streams) co_return unexpected(std::move(streams).error());
  StreamState s;
  s.read_ahead = options.read_ahead;
  s.file_id = file;
  s.file_length = length;
  s.file_offset = offset;
  // A start beyond the file is clamped to its length, so such a stream reports end of file at its
  // first read.
  s.start_offset = s.position = std::min(options.start, length);
  s.narrow = torrent->shared().options.narrow_stream_windows;
  s.low_priority = options.low_priority;
  // Copied out now because the state is moved away on the next line.
  const std::uint64_t position = s.position;
  const std::uint64_t id = (*streams)->register_stream(std::move(s));
  std::unique_ptr<FileStream> stream(new FileStream(torrent, meta, *streams, id, file, position, length, offset));
  // Called for its effect on the peers; the answer is not needed.
  stream_file_needs_download(*torrent, file);
  if (auto live = live_state_of(*torrent)) {
    // Must follow the registration, since preempt_for_seek() works out the windows from the
    // registered streams. A stream from the start of the file only wakes the schedulers and takes
    // no piece back.
    if (options.start > 0 && options.preempt) preempt_for_seek(*live);
    else live->new_pieces_notify.notify_waiters();
  }
  rt::log::debug(kFileStreamLog, "started stream stream_id={} file_id={} pos={} refocus={} max_lookahead={}", id, file, position,
                 options.preempt, options.read_ahead ? std::to_string(*options.read_ahead) : std::string("None"));
  co_return std::move(stream);
}

}  // namespace libpeerweave
