#pragma once
// The session's handle of one torrent: its identity and metadata, and its lifecycle state
// (initializing, paused, live, error, or a transient empty slot), with the operations on it.
//
// Locking: the state, the file selection and the paused flag sit behind one reader-writer lock,
// always taken before the live state's own lock and never held across a wait. Every state change
// happens under it and wakes everyone waiting for a change.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "libpeerweave/ev_result.hpp"
#include "libpeerweave/peer_source.hpp"
#include "libpeerweave/detail/torrent_state.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"

namespace libpeerweave {

struct StateInitializing {
  std::shared_ptr<InitializingState> init;
};
struct StateLive {
  std::shared_ptr<LiveTorrent> live;
  bool pausing = false;  // a pause has stopped its tasks and waits for its writes in flight
  bool failing = false;  // that pause is a fatal error's: no start ends it, the error follows it
};
struct StateError {
  ErrorValue error;
};
// The empty alternative (std::monostate) only exists inside a replacement under the state lock.
using ManagedTorrentState = std::variant<StateInitializing, PausedTorrentState, StateLive, StateError, std::monostate>;

// "initializing", "paused", "live", "error", "<invalid: none>".
std::string_view state_name(const ManagedTorrentState& s);

// The state byte of `TorrentStats`; its values are fixed (the stream service shows them).
enum class TorrentStatsState : std::uint8_t {
  Initializing = 0,
  InitializingPaused = 1,  // initializing, with the user's pause set
  Live = 2,
  Paused = 3,
  Error = 4,  // also the empty slot
};

struct TorrentStats {
  std::vector<std::uint64_t> file_progress;
  std::optional<std::string> error;
  std::optional<LiveTorrentStats> live;
  std::uint64_t progress_bytes = 0;
  std::uint64_t uploaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool finished = false;
  TorrentStatsState state = TorrentStatsState::Initializing;
};

// "initializing", "live", "paused", "error".
std::string_view torrent_state_name_fmt(TorrentStatsState state);

// The state code of `TorrentBriefStats`; its values are the ones the trackers are told.
enum class BriefStateCode : std::uint8_t {
  ErrorOrEmpty = 0,
  Initializing = 1,
  Paused = 2,
  Live = 3,
};

struct TorrentBriefStats {
  std::uint64_t progress_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t uploaded_bytes = 0;
  BriefStateCode state_code = BriefStateCode::ErrorOrEmpty;
  std::uint32_t live_peers = 0;
};

class ManagedTorrent {
 public:
  // The part behind the lock.
  struct Locked {
    std::optional<std::vector<std::size_t>> only_files;  // none: every file
    ManagedTorrentState state;
    bool paused = false;  // the user's intent
    std::optional<rt::CancellationToken> token;  // of the latest start
  };

  // A new torrent in the initializing state.
  ManagedTorrent(std::shared_ptr<const TorrentShared> shared, std::shared_ptr<const TorrentMetadata> metadata,
                 std::optional<std::vector<std::size_t>> only_files, std::unique_ptr<TorrentStorage> storage,
                 bool paused);

  [[nodiscard]] const TorrentShared& shared() const { return *shared_; }
  [[nodiscard]] const std::shared_ptr<const TorrentShared>& shared_ptr() const { return shared_; }
  [[nodiscard]] TorrentId id() const { return shared_->id; }
  [[nodiscard]] const InfoHash& info_hash() const { return shared_->info_hash; }
  // A snapshot of the metadata, taken without the lock.
  [[nodiscard]] std::shared_ptr<const TorrentMetadata> metadata() const { return std::atomic_load(&metadata_); }

 private:
  // The lock, the locked part and the state-change wake-up belong to the engine's lifecycle code.
  friend class ManagedTorrentAccess;

  std::shared_ptr<const TorrentShared> shared_;
  std::shared_ptr<const TorrentMetadata> metadata_;  // atomic_load/atomic_store only
  mutable std::shared_mutex lock_;
  Locked locked_;  // guarded by lock_
  rt::Notify changed_;
};

using ManagedTorrentHandle = std::shared_ptr<ManagedTorrent>;

// What a deletion's pause leaves behind: the writes its live period still has in flight. They end
// on their own; `wait` waits for them, at most kPauseDrainLimit on the run time's clock.
class PauseDrain {
 public:
  PauseDrain() = default;  // nothing in flight
  explicit PauseDrain(std::shared_ptr<LiveTorrent> stopped) : stopped_(std::move(stopped)) {}
  // True once every write ended, false when the limit passed first. Await it with no lock held;
  // cancelling the await stops only the wait.
  [[nodiscard]] rt::Task<bool> wait() const;

 private:
  std::shared_ptr<LiveTorrent> stopped_;
};

// Pauses the torrent: an initializing one stops its check at the next piece and stays
// initializing. A live one stops its tasks at once, then waits on the run time, with no lock held
// and at most kPauseDrainLimit, for the piece writes it has in flight, and only then becomes
// paused: a piece whose write ends meanwhile is kept. Meanwhile it reads as live; an unpause ends
// the pause at once (without the writes) and resumes it, and an operation that settles the state
// meanwhile (a second pause, a fatal error, a deletion) leaves this pause nothing to do. Errors:
// "torrent is already paused", "can't pause torrent in error state", "bug: torrent is in empty
// state", or the live stop's error.
rt::Task<EvStatus> pause_torrent(ManagedTorrentHandle t);

// Starts or resumes the torrent (see start_torrent) with `peers` as its peer source. Fails with
// "session is dead, cannot start torrent" once the session is gone.
EvStatus unpause_torrent(const ManagedTorrentHandle& t, PeerStream peers, bool start_paused);

// Replaces the file selection. Errors: "torrent is not resolved", "only_files contains invalid
// value {}" (nothing changed), "can't update initializing torrent", the chunk tracker's errors.
EvStatus update_only_files(const ManagedTorrentHandle& t, const std::set<std::size_t>& files);

// A snapshot of the torrent's state, progress and (when live) speeds and peers. Any thread; takes
// the state lock shared for the copy only, so it never waits on the network or the disk.
TorrentStats managed_torrent_stats(const ManagedTorrent& t);
TorrentBriefStats managed_torrent_brief_stats(const ManagedTorrent& t);
// Completes once the torrent is paused or live (polling every 100 ms); the stored error's text when
// it went to error, "bug: torrent state is None" for the empty slot. No time limit of its own.
rt::Task<EvStatus> managed_torrent_wait_until_initialized(ManagedTorrentHandle t);
// Whether the torrent is live now.
bool managed_torrent_is_live(const ManagedTorrent& t);
std::optional<std::string> managed_torrent_name(const ManagedTorrent& t);
std::optional<std::vector<std::size_t>> managed_torrent_only_files(const ManagedTorrent& t);
bool managed_torrent_is_paused(const ManagedTorrent& t);
// Queues a peer of a live torrent: true when new, false when known or the torrent is not live;
// `TorrentIsNotLive` when the live torrent no longer takes peers.
Expected<bool, EngineError> managed_torrent_add_peer(const ManagedTorrent& t, const SocketAddr& addr);
// The live torrent's per-peer statistics keyed by address text (only the connected peers when
// asked); empty when the torrent is not live.
std::map<std::string, PeerStats> managed_torrent_peer_stats(const ManagedTorrent& t, bool live_only);

inline constexpr auto kInitializedPollEvery = std::chrono::milliseconds(100);

}  // namespace libpeerweave
