#pragma once
// The one conversion from an AniList media record to the shared `Anime`, and the list conversions
// built on it. The records are taken over: texts and lists move, nothing is copied.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "anilist/records.hpp"
#include "records/types.hpp"

namespace velmora_anime::anilist {

// `isAdult`, `type`, `startDate` and `relations` are dropped; the cover is the extra-large image,
// else the large one.
Anime anime_from_media_dto(MediaDto&& media);

// Same length and order.
std::vector<Anime> media_list_to_anime(std::vector<MediaDto>&& media);

// One show per entry, in order, leaving out entries without a show and adult shows. A show without
// its own next airing takes the entry's episode, airing time and time until airing.
std::vector<Anime> airing_entries_to_anime(std::vector<AiringScheduleEntryDto>&& entries);

// An episode that has aired: the show, when it aired (Unix seconds), which episode.
struct ReleasedEpisode {
  Anime anime;
  int64_t airing_at = 0;
  uint32_t episode = 0;

  bool operator==(const ReleasedEpisode&) const = default;
};

// The first entry of each show (entries without a show and adult ones skipped, and not counted as
// seen), in order, stopping at `max_count` rows when given.
std::vector<ReleasedEpisode> airing_entries_to_releases(std::vector<AiringScheduleEntryDto>&& entries,
                                                        std::optional<size_t> max_count = std::nullopt);

}  // namespace velmora_anime::anilist
