#pragma once
// Turning a paused torrent live: the live state is built from the paused one and the torrent-wide
// tasks start (speed estimator updater, peer adder, upload scheduler), each under a child of the
// torrent's token. Kept apart from the live state itself, which the tasks include.

#include <memory>

#include "live_torrent.hpp"

namespace libpeerweave {

// Builds the live state and starts its tasks. Fails with "session is dead, cannot start torrent"
// when the session is gone (everything given is dropped).
EvResult<LiveHandle> start_live_torrent(PausedTorrentState paused, SessionView session, FatalErrorSender fatal,
                                        rt::CancellationToken token);

// The session's way to start live torrents.
std::shared_ptr<LiveTorrentFactory> live_torrent_factory();

}  // namespace libpeerweave
