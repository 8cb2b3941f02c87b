#pragma once
// The states a managed torrent moves through, and the seam to the live torrent layer.
//
// Initializing: its stored data is being checked (`InitializingState`, shared with the
// initialization task). Paused: checked, holding its chunk tracker, metadata and storage
// (`PausedTorrentState`). Live: downloading and serving, behind the `LiveTorrent` interface, which
// the live torrent layer implements and the session starts through a `LiveTorrentFactory`.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "libpeerweave-core/compact.hpp"
#include "libpeerweave-peer-protocol/engine_error.hpp"
#include "libpeerweave/detail/chunk_tracker.hpp"
#include "libpeerweave/ev_result.hpp"
#include "libpeerweave/fs_storage.hpp"
#include "libpeerweave/peer_source.hpp"
#include "libpeerweave/session_stats.hpp"
#include "libpeerweave/detail/stream_registry.hpp"
#include "libpeerweave/torrent_metadata.hpp"
#include "libpeerweave/detail/torrent_shared.hpp"
#include "rt/cancellation_token.hpp"
#include "rt/clock.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"

namespace libpeerweave {

// Shared between the managed torrent's state and its initialization task.
struct InitializingState {
  std::optional<std::vector<std::size_t>> only_files;  // none: every file
  std::unique_ptr<TorrentStorage> storage;             // used by the initialization task only
  std::shared_ptr<const TorrentShared> shared;
  std::shared_ptr<const TorrentMetadata> metadata;
  std::atomic<std::uint64_t> check_progress{0};        // bytes checked by the running check
  bool restarted_from_error = false;
  std::atomic<bool> pause_requested{false};            // the check stops at the next piece
  std::atomic<bool> init_task_running{false};
  // Peer sources of an unpause that came while the task ran; the task goes live with them.
  PeerStream handed_over_peers;  // guarded by the torrent's state lock
};

struct PausedTorrentState {
  ChunkTracker chunk_tracker;
  std::shared_ptr<const TorrentShared> shared;
  std::shared_ptr<const TorrentMetadata> metadata;
  std::unique_ptr<TorrentStorage> storage;
  // The torrent's open file streams; they survive a pause.
  std::shared_ptr<TorrentStreams> streams = std::make_shared<TorrentStreams>();
};

// Byte counters and per-file progress of the live chunk tracker.
struct LiveProgress {
  ByteProgress bytes;
  std::vector<std::uint64_t> file_progress;
};

// How long a pause's drain waits for the writes its live period still has in flight.
inline constexpr rt::Duration kPauseDrainLimit = std::chrono::seconds(5);

// A torrent while it is live. Thread-safe; every call may come from any task. The managed torrent
// calls these with its own lock held, so an implementation must never call back into it.
class LiveTorrent {
 public:
  virtual ~LiveTorrent() = default;
  // Stops the live torrent and hands back its paused state; on failure it stays live. Never waits:
  // a pause that keeps what its writes in flight finish cancels the token and awaits
  // `drain_writes` first; writes still in flight after that end on their own (against the taken
  // storage they fail and count for nothing).
  virtual EvResult<PausedTorrentState> pause() = 0;
  // With no lock held: completes once the writes in flight have ended (true) or `limit` passed on
  // the run time's clock (false). Any task; cancelling the await stops the wait.
  virtual rt::Task<bool> drain_writes(rt::Duration limit) = 0;
  [[nodiscard]] virtual LiveTorrentStats stats() const = 0;
  // None once the chunk tracker is gone (the torrent was paused).
  [[nodiscard]] virtual std::optional<LiveProgress> progress() const = 0;
  // Applies a new file selection to the chunk tracker; `ChunkTrackerEmpty` without one.
  virtual EvResult<ByteProgress> update_only_files(const std::set<std::size_t>& files) = 0;
  // Gives peers set aside as not needed another chance.
  virtual void retry_not_needed_peers() = 0;
  // True when the address is new and queued for connecting; false when it is known already.
  virtual Expected<bool, EngineError> add_peer_if_not_seen(const SocketAddr& addr) = 0;
  // The text of each peer's address → its statistics; only the connected peers when asked. Adds
  // nothing where there is no peer table.
  virtual void peer_stats_snapshot(bool /*live_only*/, std::map<std::string, PeerStats>& /*out*/) const {}
  [[nodiscard]] virtual rt::CancellationToken cancellation_token() const = 0;
};

using FatalErrorSender = rt::oneshot::Sender<ErrorValue>;

struct SessionView;

class LiveTorrentFactory {
 public:
  virtual ~LiveTorrentFactory() = default;
  // Builds and starts the live state. `session` is what the torrent may use of its session;
  // `fatal` reports an error the torrent cannot survive; every task of the live torrent stops with
  // `token`. Fails with "session is dead, cannot start torrent" when the session is gone.
  virtual EvResult<std::shared_ptr<LiveTorrent>> start(PausedTorrentState paused, SessionView session,
                                                       FatalErrorSender fatal, rt::CancellationToken token) = 0;
};

// A live state without a swarm engine: the torrent is live with its verified bitfield, files and
// storage ready, remembers the peer addresses it is given and connects to none. Stands in until the
// live torrent layer provides its factory.
std::shared_ptr<LiveTorrentFactory> standby_live_torrent_factory();

}  // namespace libpeerweave
