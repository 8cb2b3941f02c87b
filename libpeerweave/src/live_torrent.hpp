#pragma once
// A torrent while it downloads and serves: one shared record every task of the torrent reaches
// through a reference-counted handle. It holds the peer table, the schedulers' tables, the piece
// buffer, the per-piece locks, the notifications and channels the tasks meet on, the counters, and
// behind the live lock the download bookkeeping.
//
// `start_live_torrent` (live_start.hpp) builds it from the paused state and starts the torrent-wide
// tasks (speed estimator updater, peer adder, upload scheduler); `pause` takes it apart again. Every task of the
// torrent runs under a child of its cancellation token.
//
// Locks, in order: the managed torrent's state lock, a peer-table shard, the live lock, one shard
// of the chunk assignment table or piece buffer, one rate-board entry. A per-piece lock comes
// before the live lock. The live lock is never held across a wait nor while files are read or
// written. Events go to "libpeerweave::torrent_state::live".

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "libpeerweave-peer-protocol/engine_error.hpp"
#include "chunk_assignment.hpp"
#include "download_bookkeeping.hpp"
#include "peer_connection.hpp"
#include "peer_table.hpp"
#include "piece_buffer.hpp"
#include "libpeerweave/detail/stream_registry.hpp"
#include "libpeerweave/detail/torrent_state.hpp"
#include "session_view.hpp"
#include "rt/broadcast.hpp"
#include "rt/cancellation_token.hpp"
#include "rt/semaphore.hpp"

namespace libpeerweave {

struct RateLimits;

// A peer's request for a chunk, waiting for the upload limits.
struct UploadRequest {
  WriterQueueSender writer;
  ChunkInfo chunk;
  QueuedAnswer held;  // the request's place among the peer's waiting answers
};

// Per-address records of the duplicate-client rules.
struct PeerIdRecord {
  PeerId peer_id;
  bool utp = false;
};
struct ConnectionRecord {
  rt::Instant handshake_at;
  bool utp = false;
  std::optional<std::string> client_version;
};
struct AddrPair {
  SocketAddr a;
  SocketAddr b;
  friend bool operator==(const AddrPair&, const AddrPair&) = default;
};
struct AddrPairHash {
  std::size_t operator()(const AddrPair& p) const noexcept {
    return SocketAddrHash{}(p.a) * 31 + SocketAddrHash{}(p.b);
  }
};

struct LiveLockedState {
  std::optional<FatalErrorSender> fatal_errors_tx;  // until the first fatal error or the pause
  std::vector<std::size_t> file_priority_order;     // file indexes by relative path
  std::optional<DownloadBookkeeping> bookkeeping;   // gone once paused
  std::uint64_t unflushed_bytes = 0;                // verified since the last bitfield flush
};

struct LiveCounters {
  std::atomic<std::uint64_t> unchoking_peers{0};
  std::atomic<std::uint64_t> have_bytes{0};
  std::atomic<std::uint64_t> downloaded_and_checked_bytes{0};
  std::atomic<std::uint64_t> downloaded_and_checked_pieces{0};
  std::atomic<std::uint64_t> total_piece_download_ms{0};
  std::atomic<std::uint64_t> fetched_bytes{0};
  std::atomic<std::uint64_t> uploaded_bytes{0};
  std::atomic<std::uint64_t> chunk_writes_in_flight{0};
  std::atomic<bool> finished_downloading{false};  // a download finished since going live
};

class LiveTorrentState final : public LiveTorrent, public std::enable_shared_from_this<LiveTorrentState> {
 public:
  // Takes the paused state's chunk tracker, storage, metadata and streams; `fatal` is where the
  // first fatal error goes.
  LiveTorrentState(PausedTorrentState& paused, SessionView session, FatalErrorSender fatal, rt::CancellationToken token,
                   rt::mpsc::UnboundedSender<SocketAddr> peer_queue,
                   rt::mpsc::UnboundedSender<UploadRequest> upload_queue);
  ~LiveTorrentState() override;  // where RateLimits is complete

  // LiveTorrent
  EvResult<PausedTorrentState> pause() override;
  rt::Task<bool> drain_writes(rt::Duration limit) override;
  [[nodiscard]] LiveTorrentStats stats() const override;
  [[nodiscard]] std::optional<LiveProgress> progress() const override;
  EvResult<ByteProgress> update_only_files(const std::set<std::size_t>& files) override;
  void retry_not_needed_peers() override;
  Expected<bool, EngineError> add_peer_if_not_seen(const SocketAddr& addr) override;
  void peer_stats_snapshot(bool live_only, std::map<std::string, PeerStats>& out) const override {
    peers.peer_stats_snapshot(live_only, out);
  }
  [[nodiscard]] rt::CancellationToken cancellation_token() const override { return token; }

  // Reports an error that must stop the torrent; returns "fatal error: {}" for the caller to end
  // its own work with (or "fatal_errors_tx already taken").
  ErrorValue on_fatal_error(const ErrorValue& e);
  [[nodiscard]] std::optional<ByteProgress> chunk_tracker_progress_snapshot() const;
  // No needed bytes left, and no open stream reads a file that still misses a piece.
  [[nodiscard]] bool is_torrent_finished() const;

  // Runs f(DownloadBookkeeping&, LiveLockedState&) under the live lock for writing (reading);
  // `ChunkTrackerEmpty` once paused. f must not block, wait or take a lock that comes before the
  // live lock (a peer-table shard, a per-piece lock); it may take a piece-buffer or chunk-table
  // shard.
  template <class F>
  auto with_bookkeeping(F&& f) {
    using R = std::invoke_result_t<F, DownloadBookkeeping&, LiveLockedState&>;
    using V = std::conditional_t<std::is_void_v<R>, Ok, R>;
    std::unique_lock l(live_lock_);
    if (!locked_.bookkeeping) return Expected<V, EngineError>(unexpected(EngineError(EngineError::Kind::ChunkTrackerEmpty)));
    if constexpr (std::is_void_v<R>) {
      f(*locked_.bookkeeping, locked_);
      return Expected<V, EngineError>(Ok{});
    } else {
      return Expected<V, EngineError>(f(*locked_.bookkeeping, locked_));
    }
  }
  template <class F>
  auto read_bookkeeping(F&& f) const {
    using R = std::invoke_result_t<F, const DownloadBookkeeping&>;
    using V = std::conditional_t<std::is_void_v<R>, Ok, R>;
    std::shared_lock l(live_lock_);
    if (!locked_.bookkeeping) return Expected<V, EngineError>(unexpected(EngineError(EngineError::Kind::ChunkTrackerEmpty)));
    if constexpr (std::is_void_v<R>) {
      f(*locked_.bookkeeping);
      return Expected<V, EngineError>(Ok{});
    } else {
      return Expected<V, EngineError>(f(*locked_.bookkeeping));
    }
  }

  [[nodiscard]] rt::Instant now() const { return clock->now(); }
  [[nodiscard]] TorrentId id() const { return shared->id; }
  [[nodiscard]] const InfoHash& info_hash() const { return shared->info_hash; }
  // Either stream option confines the schedulers to the stream windows.
  [[nodiscard]] bool confined_to_windows() const {
    return shared->options.narrow_stream_windows || shared->options.confine_to_stream_windows;
  }
  [[nodiscard]] std::optional<std::uint64_t> max_requests_per_peer() const {
    return shared->options.peer_options.max_requests_per_peer;
  }
  [[nodiscard]] bool is_private() const { return metadata->info.is_private; }
  [[nodiscard]] std::uint32_t piece_length_of(std::uint32_t p) const { return lengths.piece_length(PieceIndex(p)); }

  // Starts a task of the torrent under `token` (a child of the torrent's), named for the logs and
  // run inside `span`.
  void spawn_task(std::string name, rt::Task<EvStatus> body, const rt::CancellationToken& token,
                  const rt::log::Span& span) const;
  // A DEBUG span of one of the torrent's own tasks, a child of the torrent's span.
  [[nodiscard]] rt::log::Span task_span(std::string name, std::string fields = {}) const;
  // A new receiver of verified piece indexes.
  [[nodiscard]] HaveBroadcast subscribe_haves() const { return have_broadcast.subscribe(); }
  void publish_have(std::uint32_t piece) const { have_broadcast.send(piece); }
  // An assembled piece left for its write (or came back): counted for the pause's drain. A buffer
  // that comes back after the pause is freed, not pooled.
  void chunk_write_started();
  void chunk_write_ended();
  // Our public address as a peer reported it ("yourip"), kept in the session's set of its own
  // addresses, so every torrent of the session knows it: dials of it at our listening port are ours.
  void note_yourip(const IpAddr& ip);
  [[nodiscard]] bool is_yourip(const IpAddr& ip) const;
  // Flushes the have bitfield when verified bytes wait for it. Takes the locked part, so it can only
  // run inside with_bookkeeping.
  void flush_bitfield(LiveLockedState& locked, bool in_background);
  // Gives back the in-flight pieces `peer` owns: each goes to another peer holding chunk slots of
  // it, else back to the queue; a piece it fetched alone may be fetched by another. The count of
  // pieces queued again; `ChunkTrackerEmpty` once paused.
  EngineResult<std::size_t> release_pieces_of(const SocketAddr& peer);
  // Bans the host at `addr` (its IP, whatever the port) from this torrent for as long as it is
  // live: its live connections get a Disconnect carrying `reason`, and no address of that IP is
  // dialled or admitted again.
  void ban_peer(const SocketAddr& addr, const std::string& reason);
  [[nodiscard]] bool is_banned(const SocketAddr& addr) const;
  // Drops the duplicate-client records of an address whose entry left the peer table: a torrent
  // hears of addresses without end (each connection of a client comes from a new port), and what
  // it keeps of them must leave with them.
  void forget_records(const SocketAddr& a);

  const SessionView session;  // what the torrent uses of its session
  const std::shared_ptr<const TorrentShared> shared;
  const std::shared_ptr<const TorrentMetadata> metadata;
  const std::unique_ptr<TorrentStorage> storage;
  const std::shared_ptr<TorrentStreams> streams;
  const Lengths lengths;
  const rt::Executor executor;
  const std::shared_ptr<rt::Clock> clock;
  const rt::CancellationToken token;

  PeerTable peers;
  ShardedMap<SocketAddr, PeerIdRecord, SocketAddrHash, 16> peer_ids;
  ShardedMap<SocketAddr, ConnectionRecord, SocketAddrHash, 16> connection_records;
  ShardedMap<SocketAddr, SocketAddr, SocketAddrHash, 16> aliases;  // dropped → kept
  ShardedMap<SocketAddr, rt::Instant, SocketAddrHash, 16> recently_kept;
  ShardedMap<AddrPair, std::uint8_t, AddrPairHash, 16> twin_sightings;
  ChunkAssignmentTable chunk_table;
  PieceBuffer piece_buffer;
  // Assembled pieces waiting for their check and write on the blocking pool (storage_writes.cpp).
  // A few pool jobs take them in turn until none is left, so that a run of small pieces pays one
  // hand-off to the pool, not one each.
  std::mutex pending_checks_m;
  std::deque<std::function<void()>> pending_checks;  // guarded by pending_checks_m
  std::size_t checkers_running = 0;                  // guarded by pending_checks_m
  PieceLocks piece_locks;
  rt::Notify new_pieces_notify;  // work may exist: wakes every waiting requester
  rt::Notify finished_notify;    // the torrent finished downloading
  std::shared_ptr<rt::Semaphore> live_peer_semaphore;
  rt::mpsc::UnboundedSender<UploadRequest> upload_queue;
  rt::broadcast::Sender<std::uint32_t> have_broadcast;
  std::unique_ptr<RateLimits> limits;
  mutable SpeedEstimator down_speed{25};
  mutable SpeedEstimator up_speed{25};
  LiveCounters counters;
  std::atomic<std::uint64_t> steals{0};

 private:
  mutable std::shared_mutex live_lock_;
  LiveLockedState locked_;  // guarded by live_lock_

  mutable std::mutex banned_m_;  // taken after a peer-table shard, never before one
  std::unordered_set<IpAddr, IpAddrHash> banned_;  // hosts (IPv4-mapped as IPv4); guarded by banned_m_
  rt::Notify writes_drained_;  // chunk_writes_in_flight reached 0
};

using LiveHandle = std::shared_ptr<LiveTorrentState>;

// File indexes sorted by their relative paths, component by component.
std::vector<std::size_t> file_priority_order(const std::vector<FileDetails>& files);

// Body of the speed estimator updater: samples the byte counters every 250 ms, every second once
// nothing moved for three passes.
rt::Task<EvStatus> speed_estimator_updater_loop(std::weak_ptr<LiveTorrentState> live);

}  // namespace libpeerweave
