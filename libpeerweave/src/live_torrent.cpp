/*
 * Keeps the shared state of a running torrent and carries it from going live to being paused. The
 * constructor moves the chunk tracker and storage out of the paused state, and `pause` moves them
 * into a new one. In between, the download bookkeeping is reached only under the live lock, and
 * its absence is how the other methods learn that the torrent has been paused. Counters are
 * atomics read without that lock, and bans sit behind a mutex of their own. The speed loop at the
 * end samples the counters until the state or its bookkeeping is gone.
 */
#include "live_torrent.hpp"

#include <algorithm>

#include "libpeerweave-peer-protocol/limits.hpp"
#include "spawn_utils.hpp"
#include "rt/log.hpp"
#include "rt/time.hpp"

namespace libpeerweave {

namespace {

using namespace std::chrono_literals;
constexpr std::string_view kLiveTorrentLog = "libpeerweave::torrent_state::live";
constexpr std::string_view kPeerLog = "libpeerweave::torrent_state::live::peer";
constexpr std::string_view kTaskLog = "libpeerweave::torrent_state";
constexpr std::size_t kHaveBroadcastCapacity = 128;

// Splits at every slash and keeps empty parts: "a/b" gives "a" and "b", "a/" gives "a" and an
// empty string, and an empty path gives one empty string, so the result is never empty.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}


}  // namespace

// Comparing components differs from comparing whole strings: "a-b" sorts before "a/b" as text,
// since '-' is below '/', but here "a/b" comes first because its first component "a" is a prefix
// of "a-b". The keys are split once up front, not in each comparison. Files with equal paths keep
// their index order, as the sort is stable.
std::vector<std::size_t> file_priority_order(const std::vector<FileDetails>& files) {
  std::vector<std::vector<std::string>> keys;
  keys.reserve(files.size());
  for (const auto& f : files) keys.push_back(components(f.relative_path));
  std::vector<std::size_t> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return order;
}

// Members are initialised in the order the class declares them, and some rely on it: `session`
// comes first, so the executor, the clock and the peer table read the member and not the `view`
// already moved from, and `clock` is ready when `limits` dereferences it. A paused state without
// streams gets a fresh registry.
LiveTorrentState::LiveTorrentState(PausedTorrentState& paused, SessionView view, FatalErrorSender fatal,
                                   rt::CancellationToken tok, rt::mpsc::UnboundedSender<SocketAddr> peer_queue,
                                   rt::mpsc::UnboundedSender<UploadRequest> uploads)
    : session(std::move(view)),
      shared(paused.shared),
      metadata(paused.metadata),
      storage(std::move(paused.storage)),
      streams(paused.streams ? paused.streams : std::make_shared<TorrentStreams>()),
      lengths(paused.chunk_tracker.lengths()),
      executor(session.executor),
      clock(rt::shared_clock_for(session.executor)),
      token(std::move(tok)),
      peers(session.stats->peers, std::move(peer_queue), [this](const SocketAddr& a) { forget_records(a); }),
      piece_locks(paused.chunk_tracker.lengths().total_pieces()),
      live_peer_semaphore(std::make_shared<rt::Semaphore>(paused.shared->options.live_peer_limit.value_or(kDefaultLivePeerLimit))),
      upload_queue(std::move(uploads)),
      have_broadcast(rt::broadcast::channel<std::uint32_t>(kHaveBroadcastCapacity).first),
      limits(new_rate_limits(paused.shared->options.rate_limits.download_bps, paused.shared->options.rate_limits.upload_bps,
                             *clock)) {
  // Read before the tracker is moved into the bookkeeping below; after that move
  // `paused.chunk_tracker` must not be used for it.
  counters.have_bytes.store(paused.chunk_tracker.progress().have_bytes);
  locked_.fatal_errors_tx.emplace(std::move(fatal));
  locked_.file_priority_order = file_priority_order(metadata->files);
  locked_.bookkeeping.emplace(DownloadBookkeeping{std::move(paused.chunk_tracker), {}, {}});
}

LiveTorrentState::~LiveTorrentState() = default;

// Four of the maps are keyed by the address and lose one entry each. Twin sightings are keyed by a
// pair, so the whole map is walked and every pair with `a` on either side goes.
void LiveTorrentState::forget_records(const SocketAddr& a) {
  peer_ids.remove(a);
  connection_records.remove(a);
  aliases.remove(a);
  recently_kept.remove(a);
  twin_sightings.retain([&](const AddrPair& p, std::uint8_t&) { return p.a != a && p.b != a; });
}


void LiveTorrentState::spawn_task(std::string name, rt::Task<EvStatus> body, const rt::CancellationToken& tok,
                                  const rt::log::Span& span) const {
  spawn_cancellable(executor, std::string(kTaskLog), std::move(name), tok, std::move(body), span);
}

rt::log::Span LiveTorrentState::task_span(std::string name, std::string fields) const {
  return shared->span.child(rt::log::Level::debug, std::string(kTaskLog), std::move(name), std::move(fields));
}

void LiveTorrentState::chunk_write_started() { counters.chunk_writes_in_flight.fetch_add(1); }

void LiveTorrentState::chunk_write_ended() {
  // `fetch_sub` returns the value before the subtraction, so 1 means this was the last write in
  // flight. Each end needs exactly one matching start, or the unsigned count would wrap and a
  // drain would run to its limit.
  if (counters.chunk_writes_in_flight.fetch_sub(1) == 1) writes_drained_.notify_waiters();
}

// True once no chunk write is in flight, false when `limit` runs out first. The deadline is fixed
// once, so repeated wake-ups can't stretch the wait. A wake-up is only a hint: the loop reads the
// count again, because another write may have started meanwhile.
rt::Task<bool> LiveTorrentState::drain_writes(rt::Duration limit) {
  const rt::Instant deadline = clock->now() + limit;
  for (;;) {
    // Armed before the count is read, so that the last write ending in between is not missed.
    auto armed = writes_drained_.arm();
    if (counters.chunk_writes_in_flight.load() == 0) co_return true;
    auto wait = armed.wait();
    auto waited = co_await rt::timeout_at(deadline, std::move(wait));
    if (!waited) {
      rt::log::debug(kLiveTorrentLog, "pause: chunk writes still in flight after the drain limit, not waiting longer id={} "
                           "in_flight={}", id(), counters.chunk_writes_in_flight.load());
      co_return false;
    }
  }
}

void LiveTorrentState::note_yourip(const IpAddr& ip) {
  session.own_addresses->insert_reported(ip);
}

bool LiveTorrentState::is_yourip(const IpAddr& ip) const {
  return session.own_addresses->reported(ip);
}

// Does nothing when no verified bytes are waiting. The count is cleared only after the flush went
// through, so a failed flush is logged and the next call tries again.
void LiveTorrentState::flush_bitfield(LiveLockedState& locked, bool in_background) {
  if (locked.unflushed_bytes == 0) return;
  rt::log::trace(kLiveTorrentLog, "trying to flush bitfield");
  if (locked.bookkeeping) {
    if (auto r = locked.bookkeeping->chunk_tracker.have_pieces().flush(in_background); !r) {
      rt::log::warn(kLiveTorrentLog, "error flushing bitfield: {} id={} info_hash={}", r.error().one_line(), id(), info_hash());
      return;
    }
  }
  rt::log::trace(kLiveTorrentLog, "flushed bitfield");
  locked.unflushed_bytes = 0;
}

// Suspect pieces this peer fetched lose their recorded fetcher first. Then each piece it owns is
// either passed to another assignee or queued again, and only the latter count. If it owns pieces
// 4, 7 and 9 and another peer holds chunks of 7, then 7 changes owner, 4 and 9 leave the in-flight
// table, and the result is 2.
EngineResult<std::size_t> LiveTorrentState::release_pieces_of(const SocketAddr& peer) {
  return with_bookkeeping([&](DownloadBookkeeping& b, LiveLockedState&) {
    for (auto& [p, suspect] : b.suspect_pieces)
      if (suspect.fetcher == peer) suspect.fetcher.reset();
    std::size_t released = 0;
    for (auto it = b.inflight_pieces.begin(); it != b.inflight_pieces.end();) {
      if (it->second.owner != peer) {
        ++it;
      } else if (auto other = chunk_table.other_assignee(PieceIndex(it->first), peer)) {
        b.inflight_pieces.reassign(it->first, *other);
        ++it;
      } else {
        b.chunk_tracker.requeue_piece_if_missing(PieceIndex(it->first));
        // `erase` already yields the next entry, so this branch must not advance the iterator as
        // the other two do.
        it = b.inflight_pieces.erase(it);
        ++released;
      }
    }
    return released;
  });
}

void LiveTorrentState::ban_peer(const SocketAddr& addr, const std::string& reason) {
  // The host is banned, not the port: a client comes back from a new port on every connection.
  const IpAddr ip = unmap_v4(addr.address());
  {
    std::lock_guard l(banned_m_);
    // A repeated ban of the same host ends here, so the warning and the disconnects happen once.
    // The scope drops the ban mutex before the peer table is walked, since that mutex may not be
    // held while a table shard is taken.
    if (!banned_.insert(ip).second) return;
  }
  rt::log::warn(kLiveTorrentLog, "banning peer id={} info_hash={} addr={}: {}", id(), info_hash(), addr, reason);
  // Addresses are collected first and the peers visited afterwards, so `with_live` isn't called
  // from inside the walk over the same table.
  std::vector<SocketAddr> connected;
  peers.states().for_each([&](const SocketAddr& a, const PeerEntry& e) {
    if (std::holds_alternative<LivePeerState>(e.state) && unmap_v4(a.address()) == ip) connected.push_back(a);
  });
  for (const auto& a : connected)
    peers.with_live(a, [&](LivePeerState& l, PeerEntry&) {
      return l.tx.send(WriterRequest{WriterRequest::Disconnect{ErrorValue::msg(reason)}});
    });
}

bool LiveTorrentState::is_banned(const SocketAddr& addr) const {
  std::lock_guard l(banned_m_);
  return banned_.contains(unmap_v4(addr.address()));
}

// The order matters: cancel the tasks, then take the live lock and empty the bookkeeping, then
// take the storage. A second call finds no bookkeeping and fails.
EvResult<PausedTorrentState> LiveTorrentState::pause() {
  token.cancel();
  // The caller holds the managed torrent's lock, so writes of assembled pieces are waited for
  // before (drain_writes, with no lock held). One still running here is marked broken below, and
  // the storage it would write to is taken.
  piece_buffer.pool().clear();
  std::unique_lock l(live_lock_);
  // From here on `on_fatal_error` finds no sender, so an error from a task still winding down is
  // not reported as fatal.
  locked_.fatal_errors_tx.reset();
  if (!locked_.bookkeeping) return fail_msg("bug: pausing already paused torrent");
  DownloadBookkeeping b = std::move(*locked_.bookkeeping);
  // Moving out of an optional leaves it engaged, so the reset is what makes later
  // `with_bookkeeping` calls return `ChunkTrackerEmpty`.
  locked_.bookkeeping.reset();
  // Pieces still in flight or being verified have no finished result, so both groups are marked in
  // the tracker before it is handed on.
  for (const auto& [p, _] : b.inflight_pieces) b.chunk_tracker.mark_piece_broken(PieceIndex(p));
  for (std::uint32_t p : b.verifying_pieces) b.chunk_tracker.mark_piece_broken(PieceIndex(p));
  auto taken = storage->take();
  if (!taken) return unexpected(std::move(taken).error());
  return PausedTorrentState{std::move(b.chunk_tracker), shared, metadata, std::move(*taken), streams};
}

// Each counter is loaded on its own, so the figures may be a moment apart from one another. The
// average piece time stays at its default until a piece has been checked, which also avoids
// dividing by zero.
LiveTorrentStats LiveTorrentState::stats() const {
  LiveTorrentStats s;
  s.checked_bytes = counters.downloaded_and_checked_bytes.load();
  s.fetched_bytes = counters.fetched_bytes.load();
  s.uploaded_bytes = counters.uploaded_bytes.load();
  s.checked_pieces = counters.downloaded_and_checked_pieces.load();
  s.piece_download_ms_total = counters.total_piece_download_ms.load();
  s.finished_downloading = counters.finished_downloading.load();
  s.peers = snapshot(peers.counts());
  constexpr double kMiB = 1024.0 * 1024.0;
  // Speeds are reported in MiB per second: 2,621,440 bytes per second gives 2.5.
  s.download_speed = static_cast<double>(down_speed.bytes_per_second()) / kMiB;
  s.upload_speed = static_cast<double>(up_speed.bytes_per_second()) / kMiB;
  // In seconds as a floating value: whole milliseconds per piece would drop the fraction.
  if (s.checked_pieces > 0)
    s.average_piece_download_time = std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(
        static_cast<double>(s.piece_download_ms_total) / 1000.0 / static_cast<double>(s.checked_pieces)));
  if (auto ms = down_speed.time_remaining_millis()) s.time_remaining = std::chrono::milliseconds(ms);
  return s;
}

// Both figures are read under one hold of the lock, so the total and the per-file bytes describe
// the same moment. Empty once paused.
std::optional<LiveProgress> LiveTorrentState::progress() const {
  std::shared_lock l(live_lock_);
  if (!locked_.bookkeeping) return std::nullopt;
  const auto& t = locked_.bookkeeping->chunk_tracker;
  return LiveProgress{t.progress(), t.file_have_bytes()};
}

EvResult<ByteProgress> LiveTorrentState::update_only_files(const std::set<std::size_t>& files) {
  auto r = with_bookkeeping([&](DownloadBookkeeping& b, LiveLockedState&) {
    return chunk_tracker_update_selection(b.chunk_tracker, metadata->files, files);
  });
  if (!r) return unexpected(r.error().into_value());
  // A new selection can make pieces needed that were not before, so waiting requesters must look
  // again. This runs after the live lock is released, and not at all when the torrent is paused.
  new_pieces_notify.notify_waiters();
  return *r;
}

// `retain` serves as a walk that can modify entries; the callback returns true throughout, so no
// peer is removed. Only peers marked not needed, with a known outgoing address and no ban, are
// queued. Once the queue refuses an address, the remaining entries are left as they are.
void LiveTorrentState::retry_not_needed_peers() {
  bool closed = false;
  peers.states().retain([&](const SocketAddr& addr, PeerEntry& e) {
    if (closed || !std::holds_alternative<PeerNotNeeded>(e.state) || !e.outgoing_addr || is_banned(addr)) return true;
    // An entry stored under its own dialling address becomes queued in place. Otherwise the
    // dialling address is queued instead and this entry keeps its state.
    if (*e.outgoing_addr == addr) {
      peers.transition(e, PeerQueued{});
      closed = !peers.queue_peer(addr);
    } else {
      rt::log::debug(kPeerLog, "peer will by retried on different address peer={} outgoing_addr={}", addr, *e.outgoing_addr);
      closed = !peers.queue_peer(*e.outgoing_addr);
    }
    return true;
  });
}

Expected<bool, EngineError> LiveTorrentState::add_peer_if_not_seen(const SocketAddr& addr) {
  return peers.add_peer_if_not_seen(addr);
}

// Only the first error gets through: the sender is moved out under the lock, so later callers get
// the "already taken" message. A dead receiver is logged, and the caller still receives the fatal
// error to stop with.
ErrorValue LiveTorrentState::on_fatal_error(const ErrorValue& e) {
  std::unique_lock l(live_lock_);
  if (!locked_.fatal_errors_tx) return ErrorValue::msg("fatal_errors_tx already taken");
  FatalErrorSender tx = std::move(*locked_.fatal_errors_tx);
  locked_.fatal_errors_tx.reset();
  ErrorValue out = ErrorValue::msg(fmt::format("fatal error: {}", e.one_line()));
  if (!tx.send(e))
    rt::log::warn(kLiveTorrentLog, "there's nowhere to send fatal error, receiver is dead id={} info_hash={}", id(), info_hash());
  return out;
}

std::optional<ByteProgress> LiveTorrentState::chunk_tracker_progress_snapshot() const {
  std::shared_lock l(live_lock_);
  if (!locked_.bookkeeping) return std::nullopt;
  return locked_.bookkeeping->chunk_tracker.progress();
}

// Needed bytes cover the selection, so a file opened by a stream is checked separately and must be
// complete too. A paused torrent counts as not finished, and a file index beyond the metadata is
// ignored.
bool LiveTorrentState::is_torrent_finished() const {
  // Fetched before the live lock is taken, so the stream registry is not entered while holding it.
  const auto files = streams->open_files();
  std::shared_lock l(live_lock_);
  if (!locked_.bookkeeping) return false;
  const auto& t = locked_.bookkeeping->chunk_tracker;
  if (t.progress().needed_bytes != 0) return false;
  for (std::size_t f : files)
    if (f < metadata->files.size() && !t.range_complete(metadata->files[f])) return false;
  return true;
}

// Ends quietly when the state is gone, and with `ChunkTrackerEmpty` when it finds the torrent
// paused. Needed bytes go only to the download estimator, since an upload has no remaining amount
// to estimate from.
rt::Task<EvStatus> speed_estimator_updater_loop(std::weak_ptr<LiveTorrentState> weak) {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> previous;
  std::uint8_t idle = 0;
  for (;;) {
    auto live = weak.lock();
    if (!live) co_return EvStatus{};
    const rt::Instant now = live->now();
    const std::uint64_t fetched = live->counters.fetched_bytes.load();
    const std::uint64_t uploaded = live->counters.uploaded_bytes.load();
    auto needed = live->chunk_tracker_progress_snapshot();
    if (!needed) co_return unexpected(EngineError(EngineError::Kind::ChunkTrackerEmpty).into_value());
    live->down_speed.add_snapshot(fetched, needed->needed_bytes, now);
    live->up_speed.add_snapshot(uploaded, std::nullopt, now);
    rt::Duration pause = 250ms;
    if (!previous || previous->first != fetched || previous->second != uploaded) {
      previous = std::pair{fetched, uploaded};
      idle = 0;
    } else {
      // Stopping at 255 keeps the 8-bit count from wrapping to 0, which would bring back the short
      // pause on an idle torrent. After a pass that saw movement, two unchanged passes still wait
      // 250 ms and the third waits 1 s; any change in either counter resets this.
      if (idle < 255) ++idle;
      if (idle >= 3) pause = 1s;
    }
    co_await rt::sleep(pause);
  }
}

}  // namespace libpeerweave
