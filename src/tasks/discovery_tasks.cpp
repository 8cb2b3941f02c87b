/*
 * Wraps source discovery, the archive search and the skip-time lookup as coroutines that send at
 * most one UI message each. The search comes in as a SourceFinder, so playing, prefetching and
 * probing all go through the same call. Generation, episode and show id pass through unchanged,
 * which lets the receiver match a reply to its request. The probe goes further than one search: it
 * tries up to three episodes in turn and filters each result list before it reports.
 */
#include "tasks/discovery_tasks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "rt/time.hpp"
#include "torrent/provider/anizip.hpp"
#include "torrent/provider/discovery.hpp"
#include "torrent/provider/internet_archive.hpp"
#include "torrent/provider/quality.hpp"
#include "torrent/provider/release_classify.hpp"
#include "torrent/provider/release_confirm.hpp"
#include "torrent/provider/release_filter.hpp"

namespace velmora_anime::tasks {

namespace provider = torrent::provider;

SourceFinder program_source_finder(DiscoveryPrefs prefs) {
  // The closure owns the preferences and does not change them, so one finder can be called
  // repeatedly, as the probe does.
  return [prefs = std::move(prefs)](Anime anime, uint32_t episode, bool force) {
    return provider::discover_sources(prefs.preferred_quality, prefs.preferred_group, prefs.preferred_language,
                                      std::move(anime), episode, force);
  };
}

ProbeSearch program_probe_search(DiscoveryPrefs prefs) {
  ProbeSearch s;
  s.find = program_source_finder(std::move(prefs));
  s.episode_numbers = [](uint32_t id, uint32_t episode) { return provider::anizip_episode_candidates(id, episode); };
  return s;
}

rt::Task<void> discover_sources_task(SourceFinder find, Anime anime, uint32_t episode, uint64_t generation,
                                     bool auto_play, bool force, UiSender ui) {
  auto sources = co_await find(std::move(anime), episode, force);
  ui.send(msg::SourcesFound{.sources = std::move(sources), .generation = generation, .episode = episode, .auto_play = auto_play});
}

rt::Task<void> prefetch_sources_task(SourceFinder find, Anime anime, uint32_t episode) {
  co_await rt::sleep(std::chrono::seconds(3));
  (void)co_await find(std::move(anime), episode, false);
}

// The permit is not touched in the body: it lives in the coroutine frame, and its destruction
// gives the slot back.
rt::Task<void> hover_prefetch_task(SourceFinder find, Anime anime, uint32_t episode, rt::SemaphorePermit permit) {
  (void)co_await find(std::move(anime), episode, false);
}

rt::Task<void> internet_archive_episode_task(rt::http::Client client, Anime anime, uint32_t episode,
                                             std::string language, uint64_t generation, UiSender ui) {
  std::vector<TorrentSource> kept;
  // A reference into `anime`, which the coroutine frame keeps alive across the wait below.
  const auto& title = anime.title.english ? anime.title.english : anime.title.romaji;
  if (title) {
    // Every file must name the episode, whatever the show's count: the query asks for one episode.
    auto search = provider::search_internet_archive(std::move(client), fmt::format("{} Episode {}", *title, episode),
                                                    {episode}, episode, false);
    // Two layers to check: the outer one is empty when the time limit passed, the inner one holds
    // an error when the search failed.
    auto rows = co_await rt::timeout(kArchiveSearchLimit, std::move(search));
    if (rows && *rows) {
      kept = provider::retain_strict_class(std::move(**rows), provider::build_release_filter(anime, {episode}));
    }
  }
  ui.send(msg::SubtitleSources{std::move(language), std::move(kept), generation});
}

rt::Task<void> aniskip_fetch_task(player::AniSkipClient client, std::optional<uint32_t> mal_id, uint32_t anime_id,
                                  uint32_t episode, double episode_length, UiSender ui) {
  std::vector<player::SkipSegment> segments;
  if (mal_id) {
    auto r = co_await player::fetch_aniskip_times(std::move(client), *mal_id, episode, episode_length);
    if (r) segments = std::move(*r);
  }
  ui.send(msg::SkipSegments{.segments = std::move(segments), .anime_id = anime_id, .episode = episode});
}

rt::Task<void> early_release_probe_task(ProbeSearch search, ProbeRequest request,
                                        std::shared_ptr<rt::Semaphore> permits, UiSender ui) {
  // Declared outside the condition so that it lives to the end of the coroutine and covers all the
  // searches.
  std::optional<rt::SemaphorePermit> permit;
  if (permits) permit = co_await permits->acquire();
  // Read once, after the wait for the permit, so every episode is judged against the same time.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>((co_await rt::system_now()).time_since_epoch()).count();
  std::optional<std::pair<uint32_t, int64_t>> found;
  const uint32_t limit = request.episode_total.value_or(0);
  for (uint32_t offset = 0; offset < 3; ++offset) {
    const uint32_t first = request.first_episode;
    // Sticks at the largest number instead of wrapping: first 4294967295 with offset 1 would
    // otherwise become episode 0.
    const uint32_t episode =
        first > std::numeric_limits<uint32_t>::max() - offset ? std::numeric_limits<uint32_t>::max() : first + offset;
    // With a total of 12 and first episode 11, episodes 11 and 12 are searched and 13 ends the
    // loop.
    if (episode == 0 || (limit != 0 && limit < episode)) break;
    auto sources = co_await search.find(request.anime, episode, false);
    auto wanted = co_await search.episode_numbers(request.anime.id, episode);
    const auto filter = provider::build_release_filter(request.anime, wanted);
    bool accepted = false;
    std::optional<int64_t> earliest;
    for (const auto& s : sources) {
      if (!provider::source_confirms_episode(s, request.anime, wanted, filter, now)) continue;
      accepted = true;
      // The first dated release sets the minimum. An accepted release without a readable date
      // still counts as accepted but leaves the minimum alone.
      if (auto at = provider::parse_release_date(s.pub_date)) earliest = std::min(earliest.value_or(*at), *at);
    }
    if (!accepted) break;
    // Overwritten each round: when 5 and 6 are accepted and 7 is not, the report carries 6 with
    // the date of 6, not of 5.
    found = std::pair{episode, earliest.value_or(now)};
  }
  // Sent even when nothing was found, with `found` empty.
  ui.send(msg::EarlyReleaseCheck{std::move(request.anime), request.first_episode, found});
}

}  // namespace velmora_anime::tasks
