#pragma once
// The engine's own hold on a managed torrent: its state lock, the part behind it and the
// state-change wake-up, and its live state. The lifecycle code (start, initialization, pause,
// delete, streams) works through these; an application has only the operations of
// managed_torrent.hpp, so it cannot change a torrent's state behind the engine's back.

#include <memory>
#include <shared_mutex>

#include "libpeerweave/managed_torrent.hpp"

namespace libpeerweave {

class ManagedTorrentAccess {
 public:
  static std::shared_mutex& lock(const ManagedTorrent& t) { return t.lock_; }
  static ManagedTorrent::Locked& locked(ManagedTorrent& t) { return t.locked_; }
  static const ManagedTorrent::Locked& locked(const ManagedTorrent& t) { return t.locked_; }
  static rt::Notify& state_changed(ManagedTorrent& t) { return t.changed_; }
};

// The state lock: taken before the live state's own lock and never held across a wait.
inline std::shared_mutex& torrent_lock(const ManagedTorrent& t) { return ManagedTorrentAccess::lock(t); }
// The part behind the lock; only with the lock held.
inline ManagedTorrent::Locked& torrent_locked(ManagedTorrent& t) { return ManagedTorrentAccess::locked(t); }
inline const ManagedTorrent::Locked& torrent_locked(const ManagedTorrent& t) { return ManagedTorrentAccess::locked(t); }
// Wakes everyone waiting for a change of the torrent's state; call it after every change.
inline void notify_state_change(ManagedTorrent& t) { ManagedTorrentAccess::state_changed(t).notify_waiters(); }
inline rt::Notify& torrent_state_changed(ManagedTorrent& t) { return ManagedTorrentAccess::state_changed(t); }

// The two halves of a live torrent's pause, each with the state lock held for writing; the writes
// in flight are waited for between them (LiveTorrent::drain_writes), with no lock held.
// begin_pause stops every task of the live period (at its next wait) and marks the state as
// pausing; it stays live. end_pause takes the live state apart: the state becomes paused (the
// paused flag is the caller's) and what is still being written is left behind, needed again. On
// failure the state stays live and no longer pausing.
std::shared_ptr<LiveTorrent> begin_pause(StateLive& live);
EvStatus end_pause(ManagedTorrent& t);

// The live state when the torrent is live; null otherwise.
std::shared_ptr<LiveTorrent> managed_torrent_live(const ManagedTorrent& t);

// What a deletion takes out of the torrent: the storage of its paused (or just paused live) state,
// the drain of that pause, and the flusher of its disk-backed have-bitfield, which the taking
// released (its last snapshot is queued).
struct TakenForDelete {
  std::unique_ptr<TorrentStorage> storage;  // null when there was none
  PauseDrain drain;
  std::shared_ptr<FlusherStatus> flusher;  // null when the bitfield was held in memory only
};
// Empties the torrent's state (session_delete).
TakenForDelete take_state_for_delete(const ManagedTorrentHandle& t);

}  // namespace libpeerweave
