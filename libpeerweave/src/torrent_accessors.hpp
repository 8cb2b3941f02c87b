#pragma once
// Reading a managed torrent's storage, streams and state from outside the live layer. Each takes
// the managed torrent's state lock for reading for the duration of the call only.

#include <functional>
#include <memory>

#include "live_torrent.hpp"
#include "libpeerweave/managed_torrent.hpp"

namespace libpeerweave {

// Runs `op` with the paused or live state's storage and the file's entry, under the state lock.
// Errors: "with_storage_and_file: invalid state: {}" (state name), "invalid file".
EvStatus with_storage_and_file(const ManagedTorrent& t, std::size_t file,
                               const std::function<EvStatus(TorrentStorage&, const FileDetails&)>& op);
// The registry of open streams of a paused or live torrent; "streams: invalid state {}" otherwise.
EvResult<std::shared_ptr<TorrentStreams>> torrent_streams(const ManagedTorrent& t);
enum class StateRead { NotYet, Ready };
// "not yet" while initializing, "ready" when paused or live; for an errored torrent the stored
// error's diagnostic text (its messages one a line), "bug: torrent state is None" for the empty
// slot. The session's wait for the end of initialization polls it.
EvResult<StateRead> torrent_state_read(const ManagedTorrent& t);
// Gives a live torrent's not-needed peers another chance.
void torrent_retry_not_needed_peers(const ManagedTorrent& t);
// The private flag of the resolved metadata; "torrent is not resolved" before.
EvResult<bool> torrent_metadata_or_unresolved(const ManagedTorrent& t);
// The torrent's live state when it is live.
LiveHandle live_state_of(const ManagedTorrent& t);

}  // namespace libpeerweave
