// The playback port over the program's task bodies: source discovery, AniSkip, the stream
// service and the player front.

#include <atomic>
#include <memory>

#include "app/app.hpp"
#include "app/app_adapters.hpp"
#include "app/torrent_batch.hpp"
#include "player/player_ops.hpp"
#include "rt/log.hpp"
#include "tasks/discovery_tasks.hpp"
#include "tasks/next_episode_task.hpp"
#include "tasks/play_tasks.hpp"
#include "tasks/stream_tasks.hpp"
#include "torrent/engine/stream_linger.hpp"

namespace velmora_anime {
namespace {

// Builds the tasks behind the playback port, each from the port's own handles and the values of
// one call. A launch is first repacked by playback_request, which pairs the shared epoch counter
// with the value this launch owns, so that the task can tell whether a newer one has overtaken it.
// Searches get a source finder made for that call from its preferences. Tasks that have something
// to report are handed the UiSender, and nothing is stored in the port between calls.
// make_playback_port puts it together and fills in the program's own finder when none is given.
tasks::PlaybackRequest playback_request(const PlaybackStart& s, std::shared_ptr<std::atomic<uint64_t>> epoch) {
  tasks::PlaybackRequest r;
  r.ticket = tasks::PlaybackTicket{std::move(epoch), s.epoch};
  r.generation = s.generation;
  r.source_index = s.source_index;
  r.display_title = s.title;
  r.media_title = s.heading;
  r.osd_text = s.detail;
  r.start_position = s.resume;
  r.start_paused = s.start_paused;
  r.prefs = {.volume = s.volume, .speed = s.speed, .sub_delay = s.sub_delay, .muted = s.muted, .on_top = s.on_top};
  r.launch = {.mpv_path = s.player_path.value_or(""),
              .mpv_config_dir = s.mpv_config_dir.value_or(""),
              .audio_langs = s.audio_langs,
              .sub_langs = s.sub_langs,
              .anime4k_mode = s.anime4k_preset};
  return r;
}

// Methods take their arguments by value and move them on into the task, so a task does not depend
// on the caller's objects staying alive.
class TaskPlaybackPort final : public PlaybackPort {
 public:
  TaskPlaybackPort(player::MpvFront front, torrent::engine::StreamServer streams, player::AniSkipClient aniskip,
                   SourceFinderMaker finders)
      : front_(std::move(front)), streams_(std::move(streams)), finders_(std::move(finders)), aniskip_(std::move(aniskip)) {}

  rt::Task<void> discover_sources(SourceSearch s, UiSender ui) override {
    auto find = finder(s);
    return tasks::discover_sources_task(std::move(find), std::move(s.anime), s.episode, s.generation, s.auto_pick,
                                        s.force_refresh, std::move(ui));
  }
  rt::Task<void> fetch_skip_times(uint32_t mal_id, uint32_t anime_id, uint32_t episode, UiSender ui) override {
    return tasks::aniskip_fetch_task(aniskip_, mal_id, anime_id, episode, 0.0, std::move(ui));
  }
  rt::Task<void> prefetch_sources(SourceSearch s) override {
    // The finder reads only the preference strings and never s.anime, so moving the anime in the
    // same call is fine in whichever order the arguments are evaluated.
    return tasks::prefetch_sources_task(finder(s), std::move(s.anime), s.episode);
  }
  rt::Task<void> hover_prefetch(SourceSearch s, rt::SemaphorePermit permit) override {
    return tasks::hover_prefetch_task(finder(s), std::move(s.anime), s.episode, std::move(permit));
  }
  rt::Task<void> start_playback(PlaybackStart s, std::shared_ptr<std::atomic<uint64_t>> epoch, UiSender ui) override {
    // playback_request copies the fields it needs and leaves source and download_dir alone; those
    // two are moved out of s straight into the task.
    auto request = playback_request(s, std::move(epoch));
    return tasks::start_direct_stream_task(front_, streams_, std::move(s.source), s.episode, std::move(s.download_dir),
                                           std::move(request), std::move(ui));
  }
  rt::Task<void> start_next_episode(PlaybackStart s, std::string prepared_key, std::shared_ptr<std::atomic<uint64_t>> epoch,
                                    UiSender ui) override {
    // The same request as in start_playback; only the task body and the prepared key differ.
    auto request = playback_request(s, std::move(epoch));
    return tasks::start_episode_stream_task(front_, streams_, std::move(s.source), s.episode, std::move(s.download_dir),
                                            std::move(prepared_key), std::move(request), std::move(ui));
  }
  rt::Task<void> prepare_next_episode(NextEpisodePrep p, UiSender ui) override {
    // The preferences go into the dependencies, while the remaining fields of p are moved into the
    // request below, each one once.
    auto deps = tasks::program_next_episode_deps({p.preferred_quality, p.preferred_sub_type, p.language}, aniskip_, front_);
    tasks::NextEpisodeRequest r{.anime = std::move(p.anime),
                                .episode = p.episode,
                                .generation = p.generation,
                                .series_prefs = std::move(p.series_prefs),
                                .history_source = std::move(p.history_source),
                                .current_info_hash = std::move(p.playing_hash),
                                .download_dir = std::move(p.download_dir)};
    return tasks::next_episode_prefetch_task(std::move(deps), streams_, std::move(r), std::move(ui));
  }
  rt::Task<void> release_stream(std::string key) override { return tasks::torrent_control_task(streams_, std::move(key)); }
  rt::Task<void> stop_streams(std::shared_ptr<std::atomic<uint64_t>> epoch, uint64_t expected) override {
    // The ticket is the same pair a launch carries: with expected = 7, a new playback that raises
    // the counter to 8 makes this stop outdated.
    return tasks::stop_streams_task(front_, streams_, tasks::PlaybackTicket{std::move(epoch), expected});
  }
  rt::Task<void> watch_player_exits(std::shared_ptr<std::atomic<uint64_t>> epoch, UiSender ui) override {
    // Gets the bare counter and not a ticket, because the watch outlasts single playbacks and has
    // no one value to hold on to.
    return tasks::watch_mpv_exit_task(front_, std::move(epoch), streams_, std::move(ui));
  }
  rt::Task<void> resume_engine() override { return torrent::engine::resume_paused_torrents(streams_); }
  rt::Task<void> set_media_title(std::string heading, std::string detail) override {
    return player::mpv_set_media_title(front_, std::move(heading), std::move(detail));
  }
  // Answers directly instead of building a task, so the calling thread waits for the lookup. The
  // stream server must have a session, which is dereferenced unchecked.
  bool batch_has_episode(std::string_view hash, uint32_t episode) override {
    return torrent_batch_has_episode(*streams_.session, hash, episode);
  }

 private:
  // Made anew for each search, so changed preferences take effect with the next one.
  tasks::SourceFinder finder(const SourceSearch& s) const {
    return finders_(tasks::DiscoveryPrefs{s.preferred_quality, s.preferred_sub_type, s.language});
  }

  // Members are initialised in this order, which the constructor's initialiser list follows though
  // its parameters come in another; keep the two in step.
  player::MpvFront front_;
  torrent::engine::StreamServer streams_;
  SourceFinderMaker finders_;
  player::AniSkipClient aniskip_;
};

}  // namespace

// Hands the port out as the interface only, so callers do not depend on the task bodies behind it.
std::shared_ptr<PlaybackPort> make_playback_port(player::MpvFront front, torrent::engine::StreamServer streams,
                                                 player::AniSkipClient aniskip, SourceFinderMaker finders) {
  // Has to happen before the port is built, since finder() calls the maker without checking it. A
  // maker passed in serves discovery, prefetch and hover searches; prepare_next_episode takes its
  // dependencies from the program regardless.
  if (!finders) finders = tasks::program_source_finder;
  return std::make_shared<TaskPlaybackPort>(std::move(front), std::move(streams), std::move(aniskip), std::move(finders));
}

}  // namespace velmora_anime
