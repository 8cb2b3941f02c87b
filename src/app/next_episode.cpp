// The next episode while the current one plays: its stream prepared ahead, and what happens at the
// end of an episode (the sleep timer's pause, the automatic move on, the next season and rating
// offers at the end of what is out).

#include <algorithm>

#include "app/app.hpp"
#include "app/track_languages.hpp"
#include "rt/log.hpp"
#include "rt/text.hpp"
#include "torrent/debrid/info_hash.hpp"

namespace velmora_anime {
namespace {

constexpr double kMinLength = 60.0;        // shorter media has no end-of-episode logic
constexpr double kMinEndPosition = 30.0;   // no end action before this
constexpr double kEarlyPosition = 25.0;    // preparation: early start
constexpr double kEarlyDownloaded = 15.0;  // percent
constexpr double kEarlyWatched = 0.25;
constexpr double kWeakPosition = 30.0;
constexpr double kWeakDownloaded = 65.0;
constexpr uint32_t kWeakPeers = 4;
constexpr double kWeakRate = 2.0;  // MB/s
// In seconds: preparation starts at the latest 7 minutes before the end.
constexpr double kLateLeft = 420.0;
constexpr double kEndLeft = 0.75;
constexpr double kEndLeftPaused = 1.5;
constexpr double kSeriesEndShare = 0.9;
constexpr double kCountdownKeep = 15.0;

}  // namespace

// Collects by value what choosing a stream depends on, so the background task need not read the
// App's state.
EpisodeStreamChoice App::episode_stream_choice(const Anime& anime, uint32_t episode) const {
  EpisodeStreamChoice c;
  c.anime = anime;
  c.episode = episode;
  c.preferred_quality = config.preferred_quality;
  c.preferred_sub_type = config.preferred_sub_type;
  c.language = track_language_prefs(config, anime.id);
  c.download_dir = config.download_dir;
  if (auto it = config.series_prefs.find(anime.id); it != config.series_prefs.end()) c.series_prefs = it->second;
  for (const auto& h : history) {
    if (h.anime_id == anime.id && h.episode == episode) {
      // The first history row of this episode decides, even if its source is empty.
      c.history_source = h.source;
      break;
    }
  }
  return c;
}

// Marks the state as preparing before the task is spawned, since on_episode_end starts a
// preparation only from idle. The generation goes along so that a late answer for an earlier
// playback can be recognised.
void App::prepare_next_episode_stream(const Anime& anime, uint32_t episode) {
  playback.prepared = PreparedNext::preparing;
  playback.prepared_episode = episode;
  playback.prepared_warm = false;
  NextEpisodePrep p{episode_stream_choice(anime, episode)};
  // The index can be unset or lie past the end of the source list; then no playing hash is passed
  // on.
  if (player.source_index && *player.source_index < player.sources.size())
    p.playing_hash = torrent::debrid::info_hash_hex(player.sources[*player.source_index]);
  p.generation = playback_generation;
  spawn(deps_.playback->prepare_next_episode(std::move(p), ui_sender()));
}

void App::on_next_stream_ready(msg::NextStreamReady m) {
  // The answer counts only if the same playback is still active and the stream is for the episode
  // right after the playing one of the same show.
  if (m.generation == playback_generation && playback_active && m.episode == player.episode + 1 && player.anime &&
      player.anime->id == m.anime.id) {
    playback.prepared = PreparedNext::ready;
    playback.prepared_episode = m.episode;
    playback.prepared_warm = m.warmed;
    prepared_next = std::move(m);
    return;
  }
  // Nobody wants this stream any more; the one play_next_episode took over stays.
  if (m.stream_key.empty() || m.stream_key == playback.promoted_stream_key) return;
  spawn(deps_.playback->release_stream(std::move(m.stream_key)));
}

void App::on_next_stream_failed(const msg::NextStreamFailed& m) {
  if (m.generation != playback_generation || player.episode + 1 != m.episode) return;
  prepared_next.reset();
  // Failed is not idle, so on_episode_end does not start this preparation again while the state
  // stands.
  playback.prepared = PreparedNext::failed;
  playback.prepared_warm.reset();
}

// Works from the current position in three steps: prepare the next stream, act on the end of the
// episode, and drop a countdown the viewer has left behind. The sleep timer is tested first and so
// wins over the automatic move on.
void App::on_episode_end(bool eof, bool paused) {
  if (player.duration <= kMinLength || !player.anime) return;
  const Anime anime = *player.anime;
  const double pos = player.position;
  const double len = player.duration;
  const double left = len - pos;
  const bool next_out = episode_is_available(anime, player.episode);

  if (next_out && config.prebuffer_next_episode && playback.prepared == PreparedNext::idle && !prepared_next) {
    const auto& stats = player.stream_stats;
    const double downloaded = stats ? stats->progress_percent : 0.0;
    const bool weak = stats && (stats->peers < kWeakPeers || stats->download_mbps < kWeakRate);
    // For a 1440-second episode this holds from second 25 with 15 percent downloaded, or from
    // second 360 whatever the download.
    const bool early = pos >= kEarlyPosition && (downloaded >= kEarlyDownloaded || pos >= kEarlyWatched * len);
    const bool weak_swarm = weak && downloaded >= kWeakDownloaded && pos >= kWeakPosition;
    if (early || weak_swarm || left <= kLateLeft) prepare_next_episode_stream(anime, player.episode + 1);
  }

  // A player may stop just short of the end without reporting it, so a paused one counts as ended
  // from 1.5 seconds left instead of 0.75.
  const bool ended = eof || left <= kEndLeft || (left <= kEndLeftPaused && paused);
  // An unset timer does not equal 0; only one that is set and has run down to 0 matches.
  if (player.sleep_timer == 0u && ended && pos > kMinEndPosition) {
    // Without this mark, the next call for the same playback could move on to the next episode,
    // since the timer is cleared just below.
    auto_next_cancelled_for = playback_generation;
    set_sleep_timer(std::nullopt);
    if (player.playing) set_playback_paused(true);
    notice("Sleep Timer: paused at end of episode");
  } else if (next_out) {
    if (config.auto_next_episode && !auto_next_deadline && pos > kMinEndPosition && ended &&
        auto_next_cancelled_for != playback_generation) {
      // Marked before the move, so a further call within the same generation cannot start the next
      // episode twice.
      auto_next_cancelled_for = playback_generation;
      play_next_episode();
      playback.end_pump = true;
      return;
    }
  } else if (pos > kMinEndPosition && (ended || pos / std::max(len, 1.0) >= kSeriesEndShare)) {
    // An offer already made is kept, so the franchise is searched only until a next season is
    // found.
    if (!player.next_season) player.next_season = next_in_franchise(anime.id);
    if (config.anilist_token && !rt::text::trim(*config.anilist_token).empty()) player.rate_prompt = true;
  }

  // A viewer who seeks back from the end keeps watching.
  if (auto_next_deadline && !eof && pos < len - kCountdownKeep) cancel_auto_next_countdown();
}

// Only the main order leads on: an extra, the last main entry and a show without a loaded
// franchise all give none.
std::optional<Anime> App::next_in_franchise(uint32_t anime_id) const {
  auto it = franchises.find(anime_id);
  if (it == franchises.end() || !it->second) return std::nullopt;
  const auto& main = it->second->main;
  auto at = std::find_if(main.begin(), main.end(), [&](const anilist::FranchiseEntry& e) { return e.anime.id == anime_id; });
  if (at == main.end() || std::next(at) == main.end()) return std::nullopt;
  return std::next(at)->anime;
}

}  // namespace velmora_anime
