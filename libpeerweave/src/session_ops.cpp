/*
 * Carries out the operations that span a session's table, a torrent's state and the persistence
 * store. Pausing, resuming and selecting files change the torrent first and write its record
 * afterwards, so a refused change leaves the store alone. Deleting and stopping take the torrent
 * out of the table, take its state with take_state_for_delete and wait for the drain that comes
 * with it. Only then does a delete go on to the record and the files, and a stop to the next
 * torrent.
 */
#include "libpeerweave/session_ops.hpp"

#include "peer_sources.hpp"
#include "rt/log.hpp"
#include "rt/time.hpp"
#include "managed_torrent_access.hpp"
#include "session_access.hpp"

namespace libpeerweave {

namespace {
constexpr std::string_view kSessionOpsLog = "libpeerweave::session";
}

// Returns no status: a failed write is logged and the change already made to the torrent stands.
// Without a persistence store there is nothing to do.
rt::Task<void> session_update_metadata(SessionHandle s, ManagedTorrentHandle t) {
  if (!s->config.persistence) co_return;
  auto task = s->config.persistence->update(t->id(), t);
  auto r = co_await std::move(task);
  if (!r) rt::log::warn(kSessionOpsLog, "error updating metadata storage={} error={}", s->config.persistence->describe(), r.error().one_line());
}

rt::Task<EvStatus> session_update_only_files(SessionHandle s, ManagedTorrentHandle t, std::set<std::size_t> files) {
  if (auto st = update_only_files(t, files); !st) co_return st;
  auto task = session_update_metadata(s, t);
  co_await std::move(task);
  co_return EvStatus{};
}

rt::Task<EvStatus> session_pause(SessionHandle s, ManagedTorrentHandle t) {
  auto pausing = pause_torrent(t);
  auto paused = co_await std::move(pausing);
  if (!paused) co_return paused;
  auto task = session_update_metadata(s, t);
  co_await std::move(task);
  co_return EvStatus{};
}

rt::Task<EvStatus> session_unpause(SessionHandle s, ManagedTorrentHandle t) {
  // The peer sources are gathered first because unpause_torrent takes them over.
  auto peers = torrent_peer_sources(*t, true);
  if (auto st = unpause_torrent(t, std::move(peers), false); !st) co_return st;
  auto task = session_update_metadata(s, t);
  co_await std::move(task);
  co_return EvStatus{};
}

namespace {

// Gives null when the bitfield is not a disk-backed one; there is then no flusher to wait for.
std::shared_ptr<FlusherStatus> flusher_of(PausedTorrentState& paused) {
  auto* disk = dynamic_cast<DiskBackedBitV*>(&paused.chunk_tracker.have_pieces());
  return disk ? disk->flusher_status() : nullptr;
}

}  // namespace

// Empties the torrent's state under its exclusive lock and hands over what was in it. A live
// torrent is paused here and gives its storage, a drain for its writes and its flusher; a paused
// one gives storage and flusher with an empty drain. For other states, or when the pause fails,
// the result is empty and the caller has to manage without storage.
TakenForDelete take_state_for_delete(const ManagedTorrentHandle& t) {
  std::unique_lock l(torrent_lock(*t));
  auto& lk = torrent_locked(*t);
  // Swapped out in one step, so a second call finds no state and returns an empty result.
  auto state = std::exchange(lk.state, std::monostate{});
  notify_state_change(*t);
  if (auto* live = std::get_if<StateLive>(&state)) {
    auto paused = live->live->pause();
    if (!paused) {
      rt::log::warn(kSessionOpsLog, "error pausing torrent: {} id={}", paused.error().one_line(), t->id());
      return {};
    }
    return {std::move(paused->storage), PauseDrain(live->live), flusher_of(*paused)};
  }
  if (auto* paused = std::get_if<PausedTorrentState>(&state)) return {std::move(paused->storage), {}, flusher_of(*paused)};
  return {};
}

// Deletes in a fixed order: table entry, running tasks, state, pending writes, stored record,
// files. Failures to pause or to remove the record are logged and do not stop the later steps.
rt::Task<EvStatus> session_delete(SessionHandle s, TorrentIdOrHash key, bool delete_files) {
  auto found = s->get_torrent(key);
  // The removal decides who deletes. Of two concurrent calls for one torrent, both may find it,
  // but only one gets it from the table; the other ends with "no such torrent in db".
  std::shared_ptr<ManagedTorrent> t = found ? SessionAccess::remove_torrent(*s, found->id()) : nullptr;
  if (!t) co_return fail_msg("no such torrent in db");
  const auto id = t->id();
  auto pausing = pause_torrent(t);
  auto paused = co_await std::move(pausing);
  if (!paused) rt::log::debug(kSessionOpsLog, "error pausing torrent before deletion: {}", paused.error().one_line());
  {
    // Every task of the torrent stops with its token (an initialization in a blocking check finishes
    // that piece first and then finds the torrent gone).
    std::shared_lock l(torrent_lock(*t));
    if (torrent_locked(*t).token) torrent_locked(*t).token->cancel();
  }
  auto taken = take_state_for_delete(t);
  auto storage = std::move(taken.storage);
  // No write of the live period may still be on its way to the files about to go.
  auto drained = taken.drain.wait();
  (void)co_await std::move(drained);
  // Kept rather than returned at once: the stored record must still go, and the error matters only
  // if the files are to be deleted.
  EvStatus storage_error;
  if (!storage) {
    auto meta = t->metadata();
    auto params = t->shared().storage_params();
    // Opened afresh only to find the files: never create any.
    params.allow_overwrite = true;
    auto made = meta ? t->shared().storage_factory->create_and_init(params, *meta)
                     : EvResult<std::unique_ptr<TorrentStorage>>(fail_msg("torrent is not resolved"));
    if (made) storage = std::move(made).value();
    else storage_error = unexpected(std::move(made).error());
  }
  if (s->config.persistence) {
    auto task = s->config.persistence->remove(id);
    auto removed = co_await std::move(task);
    if (!removed) rt::log::error(kSessionOpsLog, "error deleting torrent from persistence database: {} id={}", removed.error().one_line(), id);
    else rt::log::debug(kSessionOpsLog, "deleted torrent from persistence database id={}", id);
  }
  if (delete_files) {
    if (!storage)
      co_return unexpected(std::move(storage_error).error().context("torrent deleted, but could not delete files"));
    rt::log::debug(kSessionOpsLog, "will delete files id={}", id);
    auto meta = t->metadata();
    // Shared with the jobs: a job still running when this task is dropped at the run time's
    // shutdown keeps the storage it works on.
    std::shared_ptr<TorrentStorage> st(std::move(storage));
    auto job = [meta, st] { delete_torrent_files(meta->files, *st); };
    auto task = s->config.spawner.run(std::move(job));
    co_await std::move(task);
    const auto folder = t->shared().options.output_folder;
    // The session's default folder stays even when this torrent's files were the last in it. For
    // another folder this has to follow the file job, since the folder can be empty only after it.
    if (folder != s->config.default_output_folder) {
      auto rm = [st] { return st->remove_directory_if_empty(""); };
      auto rm_task = s->config.spawner.run(std::move(rm));
      auto removed = co_await std::move(rm_task);
      if (!removed) rt::log::warn(kSessionOpsLog, "error removing {}: {} id={}", libpeerweave::quoted(folder.string()), removed.error().one_line(), id);
    }
  } else {
    rt::log::debug(kSessionOpsLog, "not deleting files id={}", id);
  }
  rt::log::info(kSessionOpsLog, "deleted torrent id={}", id);
  co_return EvStatus{};
}

// Cancels the session's token, empties the table torrent by torrent, then waits for the bitfield
// flushers. No stored record or file is deleted.
rt::Task<void> session_stop(SessionHandle s) {
  s->config.token.cancel();
  std::vector<std::shared_ptr<FlusherStatus>> flushers;
  // Walks a copy of the table, so removing entries inside the loop does not disturb it.
  for (const auto& [id, listed] : s->torrent_list()) {
    auto t = SessionAccess::remove_torrent(*s, id);
    // Another task removed this torrent after the copy was made.
    if (!t) continue;
    auto taken = take_state_for_delete(t);
    // Pieces whose writes are still in flight are not in the bitfield; the files stay consistent.
    auto drained = taken.drain.wait();
    (void)co_await std::move(drained);
    if (taken.flusher) flushers.push_back(std::move(taken.flusher));
  }
  for (auto& f : flushers) {
    // The limit applies to each flusher in turn, so three stuck ones can take three times
    // kSessionStopFlushLimit.
    auto ended = co_await rt::timeout(kSessionStopFlushLimit, wait_flusher_ended(f));
    if (!ended) rt::log::warn(kSessionOpsLog, "bitv flusher still running at session stop");
  }
  rt::log::debug(kSessionOpsLog, "session stopped torrents_flushed={}", flushers.size());
}

std::vector<std::pair<TorrentId, ManagedTorrentHandle>> session_torrent_list(const Session& s) { return s.torrent_list(); }
std::vector<TorrentId> session_torrent_ids(const Session& s) { return s.torrent_ids(); }

}  // namespace libpeerweave
