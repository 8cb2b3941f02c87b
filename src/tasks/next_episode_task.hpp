#pragma once
// The next episode prepared while one plays: its sources and skip intervals found, the source to
// play started as a prefetch stream, and, when it lives in the batch torrent that plays now, the
// episode after it added to that torrent's selection so it is cached ahead.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "player/aniskip.hpp"
#include "player/mpv_controller.hpp"
#include "records/config.hpp"
#include "tasks/discovery_tasks.hpp"
#include "torrent/engine/stream_registry.hpp"

namespace velmora_anime::tasks {

// How long the prepared stream may take to become ready before the task gives up on the second
// report.
inline constexpr std::chrono::seconds kNextEpisodeReadyLimit{45};

// The next episode of the playing show, with what choosing its source needs.
struct NextEpisodeRequest {
  Anime anime;              // the playing show
  uint32_t episode = 0;     // the playing episode plus one
  uint64_t generation = 0;  // the App's playback generation, echoed in the reports
  std::optional<SeriesPrefs> series_prefs;
  std::optional<TorrentSource> history_source;   // what the history played for this episode
  std::optional<std::string> current_info_hash;  // of the source playing now
  std::optional<std::string> download_dir;
};

// What the preparation asks besides the stream service.
struct NextEpisodeDeps {
  SourceFinder find;
  // The AniSkip intervals of an episode, length unknown; any failure is an empty list.
  std::function<rt::Task<std::vector<player::SkipSegment>>(uint32_t mal_id, uint32_t episode)> skip_times;
  // A player is alive: mpv runs, or the built-in player has a session.
  std::function<rt::Task<bool>()> player_alive;
};

// The program's: source discovery with `prefs`, AniSkip through `aniskip`, and the player front
// asked whether a player is connected.
NextEpisodeDeps program_next_episode_deps(DiscoveryPrefs prefs, player::AniSkipClient aniskip, player::MpvFront front);

// Finds the sources and skip intervals of `request.episode` at once, chooses the source to play
// and starts it as a prefetch stream. Reports NextStreamReady (not warmed) once it is registered,
// and again (warmed) once it is ready, within kNextEpisodeReadyLimit, with the player still
// there; before that second report the batch cache-ahead runs. No sources, no player, or a failed
// start report NextStreamFailed; a player gone right after the start also releases the stream.
rt::Task<void> next_episode_prefetch_task(NextEpisodeDeps deps, torrent::engine::StreamServer streams,
                                          NextEpisodeRequest request, UiSender ui);

// Adds the file of `episode` in the torrent of the registered streams whose info hash is
// `info_hash` (letter case aside) to that torrent's selection, next to the files those streams
// play, resuming the torrent when paused, and starts the stream service's cache-ahead of that
// file. Does nothing without a session, a resolved torrent, a matching file, or when the file is
// already selected. True when the selection grew.
rt::Task<bool> batch_cache_ahead(torrent::engine::StreamServer streams, std::string info_hash, uint32_t episode);

}  // namespace velmora_anime::tasks
