#pragma once
// Background tasks over source discovery and AniSkip: the source list of an episode about to play,
// its skip intervals (and the re-query with the file's real length), and the early-release probe
// that asks whether the next episodes of a show are already out at the sources.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "player/aniskip.hpp"
#include "records/types.hpp"
#include "rt/http_client.hpp"
#include "rt/semaphore.hpp"
#include "rt/task.hpp"
#include "tasks/ui_message.hpp"

namespace velmora_anime::tasks {

// The discovery preferences, passed unchanged to source discovery.
struct DiscoveryPrefs {
  std::string preferred_quality;
  std::string preferred_group;     // the sub type / release group preference
  std::string preferred_language;  // the show's language preference
};

// Source discovery as the tasks call it (the program's cached search; tests put fixtures behind it).
using SourceFinder = std::function<rt::Task<std::vector<TorrentSource>>(Anime anime, uint32_t episode, bool force)>;
SourceFinder program_source_finder(DiscoveryPrefs prefs);

// Discovers the episode's sources (bypassing the cache with `force`) and reports SourcesFound with
// `generation`; an empty list is sent as such.
rt::Task<void> discover_sources_task(SourceFinder find, Anime anime, uint32_t episode, uint64_t generation,
                                     bool auto_play, bool force, UiSender ui);

// Warms the discovery cache for the episode that will likely play next: 3 s after a playback
// started, a search whose result is dropped.
rt::Task<void> prefetch_sources_task(SourceFinder find, Anime anime, uint32_t episode);
// The same at once, for a card hovered long enough; `permit` (of the hover semaphore, taken by the
// frame loop) goes back when the search ends.
rt::Task<void> hover_prefetch_task(SourceFinder find, Anime anime, uint32_t episode, rt::SemaphorePermit permit);

inline constexpr std::chrono::seconds kArchiveSearchLimit{18};
// The last resort for an episode with the wanted subtitles: the Internet Archive searched for
// "{title} Episode {n}" (the English title, else the romaji one) within kArchiveSearchLimit; the
// rows that name this show and episode are reported as SubtitleSources with `language` and
// `generation`. Without a title, on a failure or past the limit the list is empty.
rt::Task<void> internet_archive_episode_task(rt::http::Client client, Anime anime, uint32_t episode,
                                             std::string language, uint64_t generation, UiSender ui);

// The skip intervals of an episode, length unknown; no MAL id or any failure gives an empty list.
// `episode_length` above 0 is the re-query with the playing file's real length.
rt::Task<void> aniskip_fetch_task(player::AniSkipClient client, std::optional<uint32_t> mal_id, uint32_t anime_id,
                                  uint32_t episode, double episode_length, UiSender ui);

// What the probe needs of discovery: the search itself and the episode numbers under which a
// release may name the episode (the episode first).
struct ProbeSearch {
  SourceFinder find;
  std::function<rt::Task<std::vector<uint32_t>>(uint32_t anime_id, uint32_t episode)> episode_numbers;
};
ProbeSearch program_probe_search(DiscoveryPrefs prefs);

struct ProbeRequest {
  Anime anime;
  uint32_t first_episode = 0;
  std::optional<uint32_t> episode_total;  // absent or 0: no limit
};

// Searches `first_episode` and up to two after it, in order, stopping at the first without an
// accepted release; reports EarlyReleaseCheck with the last episode found and the earliest
// publication date among its accepted releases (the probe's start time when none is dated).
// With `permits`, holds one for the whole probe (a closed semaphore: goes on without).
rt::Task<void> early_release_probe_task(ProbeSearch search, ProbeRequest request,
                                        std::shared_ptr<rt::Semaphore> permits, UiSender ui);

}  // namespace velmora_anime::tasks
