/*
 * Decides what becomes of a torrent once a stream no longer needs it, and hands present torrents
 * to new streams. Ending a stream takes its entry out of the registry, signals its server and
 * passes the torrent to the lingering table, where a detached timer deletes it unless a new stream
 * has claimed it first. The registry, the lingering table and the set of paused ids are shared by
 * all these coroutines. Each is copied or swapped out under its lock and worked on after the lock
 * is released, so state can change between steps and is checked again before a deletion.
 */
#include "torrent/engine/stream_linger.hpp"

#include <map>
#include <set>
#include <vector>

#include "libpeerweave/managed_torrent.hpp"
#include "libpeerweave/session.hpp"
#include "libpeerweave/session_ops.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/log.hpp"
#include "rt/spawn.hpp"
#include "rt/time.hpp"
#include "torrent/debrid/info_hash.hpp"
#include "torrent/engine/engine_files.hpp"
#include "torrent/engine/local_request.hpp"
#include "torrent/engine/stream_server.hpp"
#include "torrent/engine/stream_start.hpp"
#include "torrent/engine/stream_prepare.hpp"
#include "torrent/engine/torrent_add.hpp"
#include "torrent/engine/tracker_list.hpp"
#include "torrent/debrid/debrid_resolve.hpp"
#include "torrent/debrid/debrid_settings.hpp"

namespace velmora_anime::torrent::engine {

namespace lpw = libpeerweave;

namespace {

lpw::TorrentIdOrHash by_id(std::size_t id) { return lpw::TorrentIdOrHash(lpw::TorrentId(id)); }

// The last argument keeps the downloaded files on disk; without a session there is nothing to
// delete.
rt::Task<void> delete_torrent(const StreamServer& handles, std::size_t id) {
  if (auto session = handles.session->get()) (void)co_await lpw::session_delete(session, by_id(id), false);
}


// The slots in others belong to the streams that may share the torrent. They let the caller keep
// those streams' files selected, and they stay empty for a lingering torrent, which no stream
// plays.
struct PresentTorrent {
  std::size_t id = 0;
  std::shared_ptr<lpw::ManagedTorrent> torrent;
  std::vector<std::pair<std::shared_ptr<TorrentIdSlot>, std::shared_ptr<FileIdSlot>>> others;
};

// The live torrent of another entry with the same info_hash text (start_stream's batch reuse).
rt::Task<std::optional<PresentTorrent>> live_batch_torrent(const StreamServer& handles, const std::string& hash) {
  struct Slots {
    std::shared_ptr<TorrentIdSlot> id;
    std::shared_ptr<TorrentSlot> torrent;
    std::shared_ptr<FileIdSlot> file;
  };
  // The shared slots are copied under the registry's read lock and examined after it is released,
  // so no slot mutex is awaited while the registry is held.
  std::vector<Slots> collected;
  {
    auto lock = co_await handles.registry->lock.read();
    for (const auto& [key, entry] : handles.registry->value)
      if (entry.info_hash == hash) collected.push_back({entry.torrent_id, entry.torrent, entry.file_id});
  }
  std::optional<PresentTorrent> found;
  for (const auto& s : collected) {
    auto id_lock = co_await s.id->mutex.lock();
    auto torrent_lock = co_await s.torrent->mutex.lock();
    // An entry still being prepared may have an id but no torrent, or neither; it is passed over
    // and the next one tried.
    if (s.id->value && s.torrent->value) {
      found = PresentTorrent{*s.id->value, s.torrent->value, {}};
      break;
    }
  }
  if (!found) co_return std::nullopt;
  // Every entry with the hash is handed on, the matching one included. The caller drops those
  // whose id turns out to differ.
  for (const auto& s : collected) found->others.emplace_back(s.id, s.file);
  co_return found;
}

// The source's lingering torrent, taken out of the table and resumed.
rt::Task<std::optional<PresentTorrent>> reclaim_lingering(const StreamServer& handles, const std::string& hash) {
  // Moving the entry out under the lock settles the race with linger_expiry_task: whichever erases
  // it first owns the torrent, and the other finds nothing.
  std::optional<LingeringTorrent> taken;
  {
    auto lock = co_await handles.lingering->mutex.lock();
    auto& table = handles.lingering->value;
    if (auto it = table.find(hash); it != table.end()) {
      taken = std::move(it->second);
      table.erase(it);
    }
  }
  if (!taken) co_return std::nullopt;
  auto session = handles.session->get();
  // The session must still hold this very torrent under the id; otherwise it was deleted or
  // replaced meanwhile and cannot be reused.
  if (!session || lpw::session_get_torrent(*session, by_id(taken->id)) != taken->torrent) co_return std::nullopt;
  if (!lpw::managed_torrent_is_live(*taken->torrent)) {
    auto resumed = co_await lpw::session_unpause(session, taken->torrent);
    if (!resumed) {
      // It stays paused: the preparation's add finds it managed and unpauses it, and stopping every
      // stream deletes it with the other torrents that are not lingering.
      rt::log::debug(kLogTarget, "Failed unpausing lingering torrent id={}: {}", taken->id, resumed.error().one_line());
      co_return std::nullopt;
    }
    std::vector<boost::asio::ip::tcp::endpoint> peers;
    try {
      // Named: g++ 12 miscompiles a lambda temporary handed to a coroutine inside co_await.
      auto job = [h = hash] { return load_cached_peers(h); };
      peers = co_await rt::spawn_blocking(std::move(job));
    } catch (const std::exception&) {
      peers.clear();  // no known peers: the swarm's own sources remain
    }
    // The stored peers are offered again after the resume so that downloading need not wait for
    // new ones to be found. A peer that cannot be added is ignored.
    for (const auto& peer : peers) (void)lpw::managed_torrent_add_peer(*taken->torrent, peer);
  }
  rt::log::info(kLogTarget, "Reclaimed lingering torrent id={}", taken->id);
  co_return PresentTorrent{taken->id, taken->torrent, {}};
}

}  // namespace

// Works in a fixed order: save, pause, enter into the table, delete what was displaced, start the
// timer. The torrent pointer may be null, because a stream can end before its torrent slot was
// filled; the id then finds it.
rt::Task<void> linger_torrent(StreamServer handles, std::size_t torrent_id, std::shared_ptr<lpw::ManagedTorrent> torrent) {
  auto session = handles.session->get();
  if (!session) co_return;
  if (!torrent) torrent = lpw::session_get_torrent(*session, by_id(torrent_id));
  // Only a live torrent lingers: one still checking its files, failed or paused goes.
  if (!torrent || !lpw::managed_torrent_is_live(*torrent)) {
    (void)co_await lpw::session_delete(session, by_id(torrent_id), false);
    co_return;
  }
  // Saved while the torrent is still live. The expiry task saves only live torrents, so a torrent
  // that stays paused until its expiry is not saved again.
  co_await save_torrent_cache(torrent);
  auto paused = co_await lpw::session_pause(session, torrent);
  if (!paused) {
    rt::log::debug(kLogTarget, "Torrent id={} pause before linger failed: {}", torrent_id, paused.error().one_line());
    (void)co_await lpw::session_delete(session, by_id(torrent_id), false);
    co_return;
  }
  std::string hash = torrent->info_hash().to_hex();
  // fetch_add returns the old value, so adding one gives this lingering its own number. The timer
  // uses it to recognise its entry, and the loop below uses it to find the oldest.
  const uint64_t generation = handles.linger_generation->fetch_add(1) + 1;
  std::vector<std::size_t> doomed;
  {
    auto lock = co_await handles.lingering->mutex.lock();
    auto& table = handles.lingering->value;
    // The same hash under a different id means an older torrent object, which the assignment below
    // would drop from the table without deleting it. With the same id the entry is merely renewed.
    if (auto it = table.find(hash); it != table.end() && it->second.id != torrent_id) doomed.push_back(it->second.id);
    table.insert_or_assign(hash, LingeringTorrent{torrent, torrent_id, generation});
    // The lowest generation goes until one entry is left: of generations 4 and 5, number 4 is
    // erased and its torrent doomed.
    while (table.size() > 1) {
      auto oldest = table.begin();
      for (auto it = table.begin(); it != table.end(); ++it)
        if (it->second.generation < oldest->second.generation) oldest = it;
      doomed.push_back(oldest->second.id);
      table.erase(oldest);
    }
  }
  // Deletion happens after the table's lock is released, and a torrent that a registered stream
  // has picked up in the meantime is spared.
  for (std::size_t id : doomed) {
    const bool in_use = co_await find_stream_torrent(handles, nullptr, id);
    if (!in_use) co_await delete_torrent(handles, id);
  }
  const auto linger_secs = std::chrono::duration_cast<std::chrono::seconds>(handles.limits->linger).count();
  rt::log::info(kLogTarget, "Torrent id={} paused & lingering {}s for instant reopen", torrent_id, linger_secs);
  const auto ex = co_await boost::asio::this_coro::executor;
  // The timer gets copies of the handles and its own hash and generation, because it outlives this
  // coroutine.
  rt::spawn_detached(ex, linger_expiry_task(handles, std::move(hash), generation));
}

rt::Task<void> linger_expiry_task(StreamServer handles, std::string info_hash, uint64_t generation) {
  co_await rt::sleep(handles.limits->linger);
  std::optional<LingeringTorrent> removed;
  {
    auto lock = co_await handles.lingering->mutex.lock();
    auto& table = handles.lingering->value;
    // A torrent that lingered as generation 3, was reclaimed and lingers again as 4 is left alone
    // by the timer of 3; the timer of 4 will deal with it.
    if (auto it = table.find(info_hash); it != table.end() && it->second.generation == generation) {
      removed = std::move(it->second);
      table.erase(it);
    }
  }
  if (!removed) co_return;
  const bool in_use = co_await find_stream_torrent(handles, nullptr, removed->id);
  // The entry is out of the table by now, but a stream holds the torrent, so ending that stream
  // will decide its fate.
  if (in_use) co_return;
  if (removed->torrent && lpw::managed_torrent_is_live(*removed->torrent)) co_await save_torrent_cache(removed->torrent);
  co_await delete_torrent(handles, removed->id);
}

// Erasing under the write lock makes the release happen once: a second call with the same key
// finds nothing and returns false. The remaining streams' slots are collected under the same lock,
// so the list matches the registry at the moment of removal.
rt::Task<bool> release_stream(StreamServer handles, std::string key) {
  std::optional<StreamEntry> removed;
  std::vector<std::pair<std::shared_ptr<TorrentIdSlot>, std::shared_ptr<FileIdSlot>>> remaining;
  {
    auto lock = co_await handles.registry->lock.write();
    auto& registry = handles.registry->value;
    auto it = registry.find(key);
    if (it == registry.end()) co_return false;
    removed.emplace(std::move(it->second));
    registry.erase(it);
    for (const auto& [k, entry] : registry) remaining.emplace_back(entry.torrent_id, entry.file_id);
  }
  if (removed->stop.receiver_count() > 0) removed->stop.send(true);
  std::optional<std::size_t> id;
  {
    auto lock = co_await removed->torrent_id->mutex.lock();
    id = removed->torrent_id->value;
  }
  auto session = handles.session->get();
  if (session && id) {
    // Any other entry holding the id still uses the torrent, also one whose preparation has not
    // filled its torrent slot yet: pausing it would stall that stream.
    bool in_use = false;
    std::set<std::size_t> needed;
    for (const auto& [id_slot, file_slot] : remaining) {
      {
        auto lock = co_await id_slot->mutex.lock();
        // An empty slot never equals the id, since id is known to be set here. Such a stream has
        // not reached a torrent yet and does not count as a user.
        if (id_slot->value != id) continue;
      }
      in_use = true;
      auto lock = co_await file_slot->mutex.lock();
      if (file_slot->value) needed.insert(*file_slot->value);
    }
    if (in_use) {
      // When the other users have not chosen a file yet, the selection stays as it is, because an
      // empty set would leave them nothing to download.
      if (!needed.empty())
        if (auto torrent = lpw::session_get_torrent(*session, by_id(*id)))
          (void)co_await lpw::session_update_only_files(session, torrent, needed);
    } else {
      std::shared_ptr<lpw::ManagedTorrent> torrent;
      {
        auto lock = co_await removed->torrent->mutex.lock();
        torrent = removed->torrent->value;
      }
      co_await linger_torrent(handles, *id, std::move(torrent));
    }
  }
  co_return true;
}

// Empties the registry in one step, ends each torrent once, then sweeps the session for torrents
// that no entry named.
rt::Task<void> stop_all_streams(StreamServer handles, bool linger) {
  {
    auto lock = co_await handles.paused_torrents->mutex.lock();
    // Forgotten first, so that a later resume does not try to wake torrents that are being ended
    // here.
    handles.paused_torrents->value.clear();
  }
  Registry taken;
  {
    auto lock = co_await handles.registry->lock.write();
    // The swap leaves an empty registry behind, so the slow work below runs without the lock and
    // does not include streams registered later.
    taken.swap(handles.registry->value);
  }
  std::set<std::size_t> handled;
  for (auto& [key, entry] : taken) {
    if (entry.stop.receiver_count() > 0) entry.stop.send(true);
    std::optional<std::size_t> id;
    {
      auto lock = co_await entry.torrent_id->mutex.lock();
      id = entry.torrent_id->value;
    }
    auto session = handles.session->get();
    // Several episodes of a batch can share one torrent. If three entries carry id 7, the first
    // insertion succeeds and the other two are skipped, though their servers were still told to
    // stop.
    if (!session || !id || !handled.insert(*id).second) continue;
    std::shared_ptr<lpw::ManagedTorrent> torrent;
    {
      auto lock = co_await entry.torrent->mutex.lock();
      torrent = entry.torrent->value;
    }
    if (linger) {
      co_await linger_torrent(handles, *id, std::move(torrent));
    } else {
      if (torrent) co_await save_torrent_cache(torrent);
      (void)co_await lpw::session_delete(session, by_id(*id), false);
    }
  }
  // Read after the loop, when linger_torrent has already reduced the table, so displaced torrents
  // are not protected from the sweep.
  std::set<std::size_t> keep;
  {
    auto lock = co_await handles.lingering->mutex.lock();
    if (linger) {
      for (const auto& [hash, l] : handles.lingering->value) keep.insert(l.id);
    } else {
      // With the table empty, timers still running find no entry and end without deleting
      // anything.
      handles.lingering->value.clear();
    }
  }
  if (auto session = handles.session->get())
    for (auto id : lpw::session_torrent_ids(*session))
      if (!keep.count(id)) (void)co_await lpw::session_delete(session, by_id(id), false);
}

rt::Task<void> pause_all_session_torrents(StreamServer handles) {
  // Set before any waiting, so that a resume arriving during the loop leaves a trace that the last
  // line can see.
  handles.all_paused->store(true);
  if (auto session = handles.session->get()) {
    std::vector<std::size_t> paused;
    for (const auto& [id, torrent] : lpw::session_torrent_list(*session)) {
      const auto was_paused = co_await lpw::session_pause(session, torrent);
      // Torrents whose pause failed are not remembered, so the resume does not touch them.
      if (was_paused) paused.push_back(id);
    }
    if (!paused.empty()) {
      auto lock = co_await handles.paused_torrents->mutex.lock();
      // Added to the set rather than replacing it: a second pause before any resume must not
      // forget what the first one paused.
      handles.paused_torrents->value.insert(paused.begin(), paused.end());
    }
  }
  std::map<std::string, LingeringTorrent> lingering;
  {
    auto lock = co_await handles.lingering->mutex.lock();
    lingering.swap(handles.lingering->value);
  }
  for (auto& [hash, l] : lingering) {
    co_await save_torrent_cache(l.torrent);
    const bool in_use = co_await find_stream_torrent(handles, nullptr, l.id);
    if (!in_use) co_await delete_torrent(handles, l.id);
  }
  // A resume that came while this was still pausing may have found the set empty or incomplete.
  // Its cleared flag shows that, and the resume is repeated for the ids recorded since.
  if (!handles.all_paused->load()) co_await resume_paused_torrents(handles);
}

rt::Task<void> resume_paused_torrents(StreamServer handles) {
  // Cleared before the check for an empty set, because a pause still in progress relies on seeing
  // it.
  handles.all_paused->store(false);
  std::set<std::size_t> ids;
  {
    auto lock = co_await handles.paused_torrents->mutex.lock();
    if (handles.paused_torrents->value.empty()) co_return;
    // Swapping hands each recorded id to one resume only, even when two run at once.
    ids.swap(handles.paused_torrents->value);
  }
  auto session = handles.session->get();
  if (!session) co_return;
  // A torrent deleted since the pause is not found, and one already running is skipped.
  for (auto id : ids)
    if (auto torrent = lpw::session_get_torrent(*session, by_id(id)); torrent && lpw::managed_torrent_is_paused(*torrent))
      (void)co_await lpw::session_unpause(session, torrent);
}

// Tries the live batch by the source's own hash text first, then the lingering table by the
// normalised hash. An empty result means that the torrent has to be added in the usual way.
rt::Task<std::optional<StreamTorrent>> reuse_present_torrent(StreamServer handles, TorrentSource source,
                                                             std::optional<uint32_t> episode, NewEntrySlots slots) {
  std::optional<PresentTorrent> present;
  if (source.info_hash) present = co_await live_batch_torrent(handles, *source.info_hash);
  if (!present) {
    const auto hash = debrid::info_hash_hex(source);
    if (!hash) co_return std::nullopt;
    present = co_await reclaim_lingering(handles, *hash);
    if (!present) co_return std::nullopt;
  }
  auto pick = pick_file_for_source(*present->torrent, source, episode);
  if (!pick) co_return std::nullopt;
  const std::size_t file = static_cast<std::size_t>(pick->id);
  // The selection is replaced as a whole, so it must name the other streams' files too. If another
  // stream plays file 3 and the new episode is file 7, the set becomes 3 and 7; with 7 alone the
  // other stream would lose its download.
  std::set<std::size_t> files{file};
  for (const auto& [id_slot, file_slot] : present->others) {
    {
      auto lock = co_await id_slot->mutex.lock();
      // Matching hash text does not prove the same torrent; an entry with another id, or none yet,
      // adds no file.
      if (id_slot->value != present->id) continue;
    }
    auto lock = co_await file_slot->mutex.lock();
    if (file_slot->value) files.insert(*file_slot->value);
  }
  if (auto session = handles.session->get()) {
    if (lpw::managed_torrent_is_paused(*present->torrent)) (void)co_await lpw::session_unpause(session, present->torrent);
    (void)co_await lpw::session_update_only_files(session, present->torrent, files);
  }
  {
    auto lock = co_await slots.torrent_id->mutex.lock();
    // Filling the new entry's slots makes it count as a user of the torrent: release_stream
    // compares these ids before it lets a torrent linger.
    slots.torrent_id->value = present->id;
  }
  {
    auto lock = co_await slots.torrent->mutex.lock();
    slots.torrent->value = present->torrent;
  }
  {
    auto lock = co_await slots.file_id->mutex.lock();
    slots.file_id->value = file;
  }
  rt::log::info(kLogTarget, "Reusing live batch torrent id={} for new episode file_id={} ('{}')", present->id, file,
                pick->name);
  co_return StreamTorrent{present->torrent, engine_torrent_files(present->torrent), present->id, file,
                          std::string(stream_content_type(pick->name))};
}

// Does nothing while the slot is still empty, that is, while the first request's preparation has
// not delivered a torrent.
rt::Task<void> resume_reused(StreamServer handles, std::shared_ptr<TorrentSlot> slot) {
  std::shared_ptr<lpw::ManagedTorrent> torrent;
  {
    auto lock = co_await slot->mutex.lock();
    torrent = slot->value;
  }
  auto session = handles.session->get();
  if (torrent && session && lpw::managed_torrent_is_paused(*torrent)) (void)co_await lpw::session_unpause(session, torrent);
}

// Bundles the engine's functions in one table, built on the first call and shared afterwards.
// Callers reach them through the handles, as try_debrid_for_stream does, instead of naming them
// directly.
std::shared_ptr<const StreamEngineSide> engine_stream_side() {
  static const auto side = [] {
    auto s = std::make_shared<StreamEngineSide>();
    s->start_session = [](std::filesystem::path folder, lpw::SessionOptions options) {
      return lpw::session_new(std::move(folder), std::move(options));
    };
    s->tracker_list_url = std::string(kPublicTrackerListUrl);
    s->debrid_configured = [] { return debrid::debrid_configured(); };
    s->resolve_debrid = [](TorrentSource source, std::optional<uint32_t> episode) {
      return debrid::resolve_via_debrid(std::move(source), episode);
    };
    s->prepare = &prepare_stream;
    s->reuse_present_torrent = &reuse_present_torrent;
    s->resume_reused = &resume_reused;
    return std::shared_ptr<const StreamEngineSide>(std::move(s));
  }();
  return side;
}

}  // namespace velmora_anime::torrent::engine
