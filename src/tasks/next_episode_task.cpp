/*
 * Prepares the next episode ahead of time. Sources and skip times are fetched together, one source
 * is started as a stream, and the UI is told at once; a second report with `warmed` set follows
 * when the stream gets ready. If the episode after that can come from the same torrent,
 * batch_cache_ahead adds its file to the torrent's selection and spawns a task for it. The stream
 * registry is shared, so the helpers copy what they need under its lock and let go before longer
 * waits. The player is asked again after the slow steps, since it may have gone meanwhile.
 */
#include "tasks/next_episode_task.hpp"

#include <set>
#include <utility>

#include "libpeerweave/managed_torrent.hpp"
#include "libpeerweave/session_ops.hpp"
#include "rt/log.hpp"
#include "rt/select.hpp"
#include "rt/spawn.hpp"
#include "rt/text.hpp"
#include "torrent/engine/stream_linger.hpp"
#include "torrent/engine/stream_prepare.hpp"
#include "torrent/engine/stream_start.hpp"
#include "torrent/engine/torrent_add.hpp"
#include "torrent/provider/subtitle_class.hpp"

namespace velmora_anime::tasks {
namespace {

namespace engine = torrent::engine;
namespace lpw = libpeerweave;

constexpr std::string_view kEngineLog = "velmora_anime::torrent::engine";
constexpr std::string_view kUiLog = "velmora_anime::ui";

// One registered stream of the batch, as the cache-ahead reads it.
struct BatchStream {
  std::shared_ptr<engine::TorrentIdSlot> torrent_id;
  std::shared_ptr<engine::TorrentSlot> torrent;
  std::shared_ptr<engine::FileIdSlot> file_id;
  rt::watch::Receiver<bool> stop;
};

// Copies the shared slots out under the registry's read lock, so they stay valid even if an entry
// is removed afterwards. Entries without an info hash are skipped, and letter case does not
// matter.
rt::Task<std::vector<BatchStream>> streams_with_info_hash(const engine::StreamServer& streams, std::string hash) {
  std::vector<BatchStream> out;
  auto lock = co_await streams.registry->lock.read();
  for (const auto& [key, entry] : streams.registry->value) {
    if (entry.info_hash && rt::text::ascii_iequals(*entry.info_hash, hash))
      out.push_back({entry.torrent_id, entry.torrent, entry.file_id, entry.stop.subscribe()});
  }
  co_return out;
}

// Takes the pointer by value so the slot outlives the wait for its mutex. The result is a copy,
// and the slot may change right after.
template <class T>
rt::Task<T> read_slot(std::shared_ptr<engine::MutexSlot<T>> slot) {
  auto lock = co_await slot->mutex.lock();
  co_return slot->value;
}

// The readiness of the registered stream `key`: true once it is ready within the limit; false
// when it is gone, never gets ready, or its preparation ends without.
rt::Task<bool> wait_ready(const engine::StreamServer& streams, std::string key) {
  // Filled inside the block and used after it, so the registry lock is not held during a wait that
  // can last until kNextEpisodeReadyLimit.
  std::optional<rt::watch::Receiver<bool>> ready;
  {
    auto lock = co_await streams.registry->lock.read();
    auto it = streams.registry->value.find(key);
    if (it == streams.registry->value.end()) co_return false;
    ready = it->second.ready;
  }
  if (ready->borrow()) co_return true;
  co_return co_await engine::stream_watch_wait(std::move(*ready), kNextEpisodeReadyLimit);
}

}  // namespace

NextEpisodeDeps program_next_episode_deps(DiscoveryPrefs prefs, player::AniSkipClient aniskip, player::MpvFront front) {
  NextEpisodeDeps d;
  d.find = program_source_finder(std::move(prefs));
  d.skip_times = [client = std::move(aniskip)](uint32_t mal_id,
                                               uint32_t episode) -> rt::Task<std::vector<player::SkipSegment>> {
    auto r = co_await player::fetch_aniskip_times(client, mal_id, episode, 0.0);
    // A failed lookup becomes an empty list, so missing skip times do not stop the prefetch.
    if (!r) co_return std::vector<player::SkipSegment>{};
    co_return std::move(*r);
  };
  d.player_alive = [front = std::move(front)] { return player::mpv_is_connected(front); };
  return d;
}

rt::Task<bool> batch_cache_ahead(engine::StreamServer streams, std::string info_hash, uint32_t episode) {
  auto session = streams.session->get();
  if (!session) co_return false;
  auto batch = co_await streams_with_info_hash(streams, std::move(info_hash));

  // The first stream whose torrent is known gives the torrent.
  std::optional<std::size_t> tid;
  std::shared_ptr<lpw::ManagedTorrent> torrent;
  std::optional<rt::watch::Receiver<bool>> stop;
  for (const auto& s : batch) {
    // Both slots are locked together so that the id and the torrent are read as a pair. A stream
    // still missing either one is passed over.
    auto id_lock = co_await s.torrent_id->mutex.lock();
    auto torrent_lock = co_await s.torrent->mutex.lock();
    if (s.torrent_id->value && s.torrent->value) {
      tid = s.torrent_id->value;
      torrent = s.torrent->value;
      stop = s.stop;
      break;
    }
  }
  if (!torrent) co_return false;

  // By the episode alone: a file the prepared source names is the prepared episode's.
  auto pick = engine::with_metadata_pick_file(*torrent, episode);
  if (!pick) co_return false;
  const auto file = static_cast<std::size_t>(pick->id);
  // No explicit selection means every file is fetched already, the target among them.
  const auto current = lpw::managed_torrent_only_files(*torrent);
  if (!current) co_return false;
  // Starts from the present selection and adds the file of each stream on this torrent, so the
  // update keeps them. With 3 selected, a stream on 4 and target 5, the set becomes 3, 4, 5.
  std::set<std::size_t> files(current->begin(), current->end());
  for (const auto& s : batch) {
    const auto slot_tid = co_await read_slot(s.torrent_id);
    // Streams can share the info hash and still have another torrent id or none yet; their file
    // numbers are left out.
    if (slot_tid != tid) continue;
    if (auto f = co_await read_slot(s.file_id); f) files.insert(*f);
  }
  // A target already in the set is being fetched, so neither an update nor a second task is
  // started.
  if (!files.insert(file).second) co_return false;

  if (lpw::managed_torrent_is_paused(*torrent)) (void)co_await lpw::session_unpause(session, torrent);
  auto updated = co_await lpw::session_update_only_files(session, torrent, files);
  if (!updated) co_return false;
  rt::log::info(kEngineLog, "Batch cache-ahead enabled: tid={} ep={} file_id={} ('{}')", *tid, episode, file, pick->name);
  const auto ex = co_await boost::asio::this_coro::executor;
  // `stop` is set in the same branch as `torrent`, so it holds a value here. The task is detached
  // and goes on after this function returns.
  rt::spawn_detached(ex, engine::batch_cache_ahead_task(streams, std::move(*stop), *tid, torrent, file));
  co_return true;
}

rt::Task<void> next_episode_prefetch_task(NextEpisodeDeps deps, engine::StreamServer streams,
                                          NextEpisodeRequest request, UiSender ui) {
  const uint32_t episode = request.episode;
  auto failed = [&] { ui.send(msg::NextStreamFailed{request.generation, episode}); };

  auto skips = [&]() -> rt::Task<std::vector<player::SkipSegment>> {
    if (!request.anime.id_mal) co_return std::vector<player::SkipSegment>{};
    co_return co_await deps.skip_times(*request.anime.id_mal, episode);
  };
  auto finding = deps.find(request.anime, episode, false);
  // `skips` has to be a named variable: its coroutine reads the captures through the lambda
  // object, which must last until join_all is done.
  auto skipping = skips();
  auto [sources, skip_segments] = co_await rt::join_all(std::move(finding), std::move(skipping));
  if (sources.empty()) co_return failed();
  const bool alive = co_await deps.player_alive();
  if (!alive) co_return failed();

  std::optional<std::string_view> current_hash;
  if (request.current_info_hash) current_hash = *request.current_info_hash;
  // The list is not empty here, so size() - 1 cannot wrap. With five sources, an index of 5 or
  // more becomes 4.
  const size_t chosen = std::min(torrent::provider::find_equivalent_source(sources, request.series_prefs,
                                                                           request.history_source, current_hash),
                                 sources.size() - 1);
  // A copy, because `sources` is moved into the report below while the info hash of this source is
  // still needed.
  const TorrentSource source = sources[chosen];
  auto started = co_await engine::start_stream(streams, source, episode, request.download_dir, true);
  if (!started) {
    rt::log::debug(kUiLog, "Prefetch start failed for ep {}: {}", episode, started.error().chain());
    co_return failed();
  }
  const std::string key = started->key;
  // Starting can take long enough for the player to quit. The stream is then released, since its
  // key has not been reported to anyone.
  const bool still_alive = co_await deps.player_alive();
  if (!still_alive) {
    (void)co_await engine::release_stream(streams, key);
    co_return failed();
  }
  // Kept as a variable because it is sent twice: copied now, moved at the end. `chosen` is an
  // index into the list it carries.
  msg::NextStreamReady report{request.anime, std::move(sources), key, std::move(skip_segments),
                              request.generation, chosen, episode, false};
  ui.send(report);

  // An unknown episode count passes as having a following one. With 12 episodes, preparing 11
  // gives true and preparing 12 gives false.
  const bool has_following = !request.anime.episodes || *request.anime.episodes >= episode + 1;
  const bool shared_torrent = request.current_info_hash && source.info_hash &&
                              rt::text::ascii_iequals(*request.current_info_hash, *source.info_hash);
  const bool ready = co_await wait_ready(streams, key);
  // No failure is sent from here on: the stream was already announced, and only the warmed report
  // stays away.
  if (!ready) co_return;
  const bool alive_when_ready = co_await deps.player_alive();
  if (!alive_when_ready) co_return;
  // The result is dropped because `warmed` speaks of the prepared stream, not of the episode after
  // it.
  if (has_following && shared_torrent)
    (void)co_await batch_cache_ahead(streams, *request.current_info_hash, episode + 1);
  report.warmed = true;
  ui.send(std::move(report));
}

}  // namespace velmora_anime::tasks
