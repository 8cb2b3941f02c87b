#include "tasks/stream_tasks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "player/player_ops.hpp"
#include "rt/log.hpp"
#include "rt/spawn.hpp"
#include "rt/text.hpp"
#include "torrent/engine/engine_session.hpp"
#include "torrent/engine/stream_linger.hpp"
#include "torrent/engine/stream_start.hpp"
#include "torrent/engine/torrent_add.hpp"
#include "torrent/provider/subtitle_class.hpp"

namespace velmora_anime::tasks {
namespace {

using torrent::engine::LocalStream;

// The registered stream `key` taken over for playing as start_stream reuses an entry, and out of
// the lingering table, whose expiry would delete it under the player.
rt::Task<std::optional<LocalStream>> take_prepared(StreamServer streams, std::string key) {
  std::shared_ptr<torrent::engine::TorrentSlot> torrent_slot;
  {
    auto lock = co_await streams.registry->lock.read();
    auto it = streams.registry->value.find(key);
    if (it == streams.registry->value.end()) co_return std::nullopt;
    torrent_slot = it->second.torrent;
  }
  std::shared_ptr<libpeerweave::ManagedTorrent> torrent;
  {
    auto lock = co_await torrent_slot->mutex.lock();
    torrent = torrent_slot->value;
  }
  if (torrent) {
    auto lock = co_await streams.lingering->mutex.lock();
    std::erase_if(streams.lingering->value, [&](const auto& kv) { return kv.second.torrent == torrent; });
  }
  // The copy, the reuse flag cleared and a paused torrent resumed.
  co_return co_await torrent::engine::reuse_registered(streams, key, false);
}

}  // namespace

rt::Task<void> start_direct_stream_task(MpvFront front, StreamServer streams, TorrentSource source, uint32_t episode,
                                        std::optional<std::string> download_dir, PlaybackRequest request, UiSender ui) {
  auto started = co_await torrent::engine::start_stream(streams, std::move(source), episode, std::move(download_dir), false);
  if (!started) {
    ui.send(msg::Error{fmt::format("Failed to start local stream server: {}", started.error().message)});
    co_return;
  }
  co_await play_in_mpv_task(std::move(front), std::move(streams), started->key, started->url, std::move(request),
                            std::move(ui));
}

rt::Task<void> start_episode_stream_task(MpvFront front, StreamServer streams, TorrentSource source, uint32_t episode,
                                         std::optional<std::string> download_dir, std::string prepared_key,
                                         PlaybackRequest request, UiSender ui) {
  auto stream = co_await take_prepared(streams, std::move(prepared_key));
  if (!stream) {
    auto started = co_await torrent::engine::start_stream(streams, std::move(source), episode, std::move(download_dir), false);
    if (!started) {
      ui.send(msg::Error{fmt::format("Failed to start Episode {} stream: {}", episode, started.error().message)});
      co_return;
    }
    stream = std::move(*started);
  }
  co_await play_in_mpv_task(std::move(front), std::move(streams), stream->key, stream->url, std::move(request),
                            std::move(ui));
}

rt::Task<void> torrent_control_task(StreamServer streams, std::string stream_key) {
  (void)co_await torrent::engine::release_stream(std::move(streams), std::move(stream_key));
}

rt::Task<void> stop_streams_task(MpvFront front, StreamServer streams, PlaybackTicket ticket) {
  // Kept out of the if's condition: GCC 12 builds a co_await there that passes on a parameter of
  // this coroutine into a frame it resumes broken (an illegal instruction at the switch to mpv).
  const bool connected = co_await player::mpv_is_connected(front);
  if (connected || !ticket.current()) co_return;
  co_await torrent::engine::stop_all_streams(std::move(streams), true);
}

rt::Task<void> engine_warmup_task(StreamServer streams, std::optional<std::string> download_dir) {
  if (download_dir) co_await torrent::engine::set_download_dir(streams, *download_dir);
  auto session = co_await torrent::engine::init_torrent_session(streams);
  if (!session)
    rt::log::log(rt::log::Level::debug, "velmora_anime::torrent::engine", "Torrent session warmup deferred: {}",
                 session.error().chain());
}

rt::Task<void> details_prewarm_task(StreamServer streams, SourceFinder find, PrewarmRequest request,
                                    std::shared_ptr<std::atomic<uint64_t>> latest, std::shared_ptr<PrewarmSlot> slot) {
  std::optional<std::string> previous;
  {
    auto lock = co_await slot->mutex.lock();
    previous = std::exchange(slot->value, std::nullopt);
  }
  // A pre-warmed stream the player took over is the playing one: it stays.
  std::optional<std::string> playing_key;
  if (request.playing_source) playing_key = torrent::engine::stream_key(*request.playing_source, request.playing_episode);
  if (previous && previous != playing_key) (void)co_await torrent::engine::release_stream(streams, *previous);

  auto sources = co_await find(request.anime, request.episode, false);
  if (latest->load() != request.generation || !request.prebuffer_next || sources.empty()) co_return;
  const size_t chosen = std::min(
      torrent::provider::find_equivalent_source(sources, request.series_prefs, request.history_source, std::nullopt),
      sources.size() - 1);
  // The runner-up's .torrent is fetched and cached meanwhile, so that a switch to it starts at once.
  const size_t runner_up = chosen == 0 ? 1 : 0;
  if (runner_up < sources.size()) {
    const auto ex = co_await boost::asio::this_coro::executor;
    rt::spawn_detached(ex, torrent::engine::prefetch_torrent_file(streams, sources[runner_up]));
  }
  auto started = co_await torrent::engine::start_stream(streams, sources[chosen], request.episode,
                                                        request.download_dir, true);
  if (!started) co_return;
  if (latest->load() != request.generation) {  // another Details page opened meanwhile
    (void)co_await torrent::engine::release_stream(streams, started->key);
    co_return;
  }
  auto lock = co_await slot->mutex.lock();
  slot->value = started->key;
}

}  // namespace velmora_anime::tasks
