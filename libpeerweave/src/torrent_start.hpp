#pragma once
// Moving a managed torrent forward: spawning the initialization of an initializing torrent,
// turning a paused torrent live (with its fatal-error receiver and external peer adder), and
// rebuilding a torrent that stopped with an error so that it is checked again.
//
// Tasks log under "libpeerweave::torrent_state".

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "libpeerweave/managed_torrent.hpp"
#include "libpeerweave/session.hpp"

namespace libpeerweave {

// Acts on the state found under `guard` (the torrent's write lock, taken by the caller) and always
// returns with it released. Errors: "torrent is already live", "bug: torrent is in empty state",
// "session is dead, cannot start torrent", the storage factory's error on a restart from error.
EvStatus start_torrent(const ManagedTorrentHandle& t, PeerStream peers, bool start_paused, const SessionHandle& session,
                       std::unique_lock<std::shared_mutex> guard, rt::CancellationToken token);

// Turns the live torrent into an errored one when its fatal error arrives, and wakes the reads
// parked on its streams; ends quietly when the channel closes without one or the token fires.
// `id` and `info_hash` name the torrent in its warnings, also once it is gone.
rt::Task<EvStatus> fatal_errors_receiver_loop(rt::oneshot::Receiver<ErrorValue> rx, std::weak_ptr<ManagedTorrent> torrent,
                                              TorrentId id, InfoHash info_hash, rt::CancellationToken token);

// How long the external peer adder waits for an address before it looks whether the torrent is
// still live.
inline constexpr rt::Duration kExternalPeerWait = std::chrono::seconds(5);

// Hands every address of `peers` to the live torrent; ends with the stream, with the live state (at
// the latest one wait after it went) or when adding fails.
rt::Task<EvStatus> external_peer_adder_loop(PeerStream peers, std::weak_ptr<LiveTorrent> live);

}  // namespace libpeerweave
