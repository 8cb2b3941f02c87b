#pragma once
// How many episodes of a show have aired, which episode is worth preparing next, and which early
// releases belong among the latest releases. Pure: time comes in as Unix seconds.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "records/types.hpp"
#include "tasks/ui_message.hpp"

namespace velmora_anime {

// Episodes aired by `t`: from the next airing when known, else none before release, else (while
// releasing) the highest dated episode not after the UTC day of `t`, else the total count (or the
// highest dated episode when larger).
uint32_t aired_episode_count(const Anime& anime, const std::vector<DatedEpisode>* dates, int64_t t);

// The next episode worth preparing, beyond the aired ones and `early` (the highest early-released
// episode, 0 when none); none for finished shows, far-off airings and episodes past the count.
std::optional<uint32_t> known_episode_count(const Anime& anime, const std::vector<DatedEpisode>* dates,
                                            uint32_t early, int64_t t);

using EarlyReleaseMap = std::unordered_map<uint32_t, EarlyRelease>;

// Merges the early releases that have not aired yet into `latest` and, when anything changed,
// sorts it by drop time, newest first (stable).
void collect_early_releases(std::vector<LatestRelease>& latest, const EarlyReleaseMap& early, int64_t t);

}  // namespace velmora_anime
