/*
 * Looks into a torrent's state variant, where the paused and the live state each hold their own
 * storage, metadata and streams, and reports a state that has none of them as an error. What is
 * handed out is either used under the shared lock or returned as a shared pointer that outlives
 * it.
 */
#include "torrent_accessors.hpp"
#include "managed_torrent_access.hpp"

namespace libpeerweave {

// `op` runs with the shared lock held, because the storage is passed as a plain reference that the
// state owns. It must not keep that reference or do anything that needs the lock exclusively,
// which would deadlock.
EvStatus with_storage_and_file(const ManagedTorrent& t, std::size_t file,
                               const std::function<EvStatus(TorrentStorage&, const FileDetails&)>& op) {
  std::shared_lock l(torrent_lock(t));
  const auto& state = torrent_locked(t).state;
  TorrentStorage* storage = nullptr;
  std::shared_ptr<const TorrentMetadata> meta;
  if (const auto* p = std::get_if<PausedTorrentState>(&state)) {
    storage = p->storage.get();
    meta = p->metadata;
  } else if (const auto* lv = std::get_if<StateLive>(&state)) {
    // A failed cast leaves both pointers null and so ends in the invalid state error below.
    if (auto live = std::dynamic_pointer_cast<LiveTorrentState>(lv->live)) {
      storage = live->storage.get();
      meta = live->metadata;
    }
  }
  if (!storage || !meta) return fail_msg(fmt::format("with_storage_and_file: invalid state: {}", state_name(state)));
  if (file >= meta->files.size()) return fail_msg("invalid file");
  return op(*storage, meta->files[file]);
}

// The shared pointer keeps the registry alive even if the torrent changes state after the return.
EvResult<std::shared_ptr<TorrentStreams>> torrent_streams(const ManagedTorrent& t) {
  std::shared_lock l(torrent_lock(t));
  const auto& state = torrent_locked(t).state;
  if (const auto* p = std::get_if<PausedTorrentState>(&state)) return p->streams;
  if (const auto* lv = std::get_if<StateLive>(&state)) {
    if (auto live = std::dynamic_pointer_cast<LiveTorrentState>(lv->live)) return live->streams;
  }
  return fail_msg(fmt::format("streams: invalid state {}", state_name(state)));
}

EvResult<StateRead> torrent_state_read(const ManagedTorrent& t) {
  std::shared_lock l(torrent_lock(t));
  const auto& state = torrent_locked(t).state;
  if (std::holds_alternative<StateInitializing>(state)) return StateRead::NotYet;
  if (std::holds_alternative<PausedTorrentState>(state) || std::holds_alternative<StateLive>(state)) return StateRead::Ready;
  if (const auto* e = std::get_if<StateError>(&state)) return fail_msg(e->error.multi_line());
  return fail_msg("bug: torrent state is None");
}

// The handle keeps the live state alive, but the torrent may have left that state by the time it
// is used.
LiveHandle live_state_of(const ManagedTorrent& t) {
  std::shared_lock l(torrent_lock(t));
  if (const auto* lv = std::get_if<StateLive>(&torrent_locked(t).state)) return std::dynamic_pointer_cast<LiveTorrentState>(lv->live);
  return nullptr;
}

void torrent_retry_not_needed_peers(const ManagedTorrent& t) {
  // The state lock is already released here, so the retry runs without it.
  if (auto live = live_state_of(t)) live->retry_not_needed_peers();
}

EvResult<bool> torrent_metadata_or_unresolved(const ManagedTorrent& t) {
  auto meta = t.metadata();
  if (!meta) return fail_msg("torrent is not resolved");
  return meta->info.is_private;
}

}  // namespace libpeerweave
