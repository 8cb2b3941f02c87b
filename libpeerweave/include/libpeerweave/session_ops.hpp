#pragma once
// The session operations the stream service calls on managed torrents: pause, resume, change of
// the selected files, deletion, and the torrent list. Each keeps the session database (when there
// is one) in step. Events go to "libpeerweave::session".
//
// The tasks run on the session's executor and never block a worker; none holds a torrent's lock
// across a wait. Abandoning one of them after its state change keeps the change and skips only the
// database update (and, for a delete, the removal of files).

#include <optional>
#include <set>
#include <vector>

#include "libpeerweave/managed_torrent.hpp"
#include "libpeerweave/session.hpp"

namespace libpeerweave {

// Updates the torrent's stored record; a failure is only logged. Does nothing without a database.
rt::Task<void> session_update_metadata(SessionHandle s, ManagedTorrentHandle t);

// Replaces the selected files, then updates the stored record. The store is left alone when the
// change fails.
rt::Task<EvStatus> session_update_only_files(SessionHandle s, ManagedTorrentHandle t, std::set<std::size_t> files);

// Pauses the torrent (see pause_torrent), waits for its writes in flight to drain, then updates the
// stored record.
rt::Task<EvStatus> session_pause(SessionHandle s, ManagedTorrentHandle t);

// Resumes the torrent with a fresh peer source. Errors: unpause_torrent's ("torrent is already
// live", "session is dead, cannot start torrent", ...).
rt::Task<EvStatus> session_unpause(SessionHandle s, ManagedTorrentHandle t);

// Removes the torrent from the session (pausing it first and stopping its tasks), from the
// database, and with `delete_files` its files and the folders they leave empty. Errors: "no such
// torrent in db"; "torrent deleted, but could not delete files" when no storage could be opened.
rt::Task<EvStatus> session_delete(SessionHandle s, TorrentIdOrHash key, bool delete_files);

// Ends the session for good, in the order that keeps what its torrents verified: the token is
// cancelled, every torrent leaves the table and gives up its state (a live one is paused and its
// writes drained), so each have-bitfield is released while the run time still runs and its flusher
// writes the last snapshot. Completes once every flusher has ended, waiting at most
// kSessionStopFlushLimit for each. The database and the files are left as they are. Await it
// before the run time shuts down: a flusher cancelled by the shutdown loses what it had not written.
rt::Task<void> session_stop(SessionHandle s);
inline constexpr auto kSessionStopFlushLimit = std::chrono::seconds(10);

// Snapshots of the torrent table, sorted by id; any thread.
std::vector<std::pair<TorrentId, ManagedTorrentHandle>> session_torrent_list(const Session& s);
std::vector<TorrentId> session_torrent_ids(const Session& s);

}  // namespace libpeerweave
