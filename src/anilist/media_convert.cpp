/*
 * Converts AniList records into the application's Anime values by moving their texts and lists
 * out, so the source records must not be read for them afterwards. anime_from_media_dto does the
 * conversion of one show, and the list functions call it for each record they keep. The two airing
 * conversions share the filter in shown and then differ: one keeps repeated shows, the other keeps
 * one row per show.
 */
#include "anilist/media_convert.hpp"

#include <unordered_set>
#include <utility>

namespace velmora_anime::anilist {

Anime anime_from_media_dto(MediaDto&& m) {
  Anime a;
  a.id = m.id;
  a.id_mal = m.idMal;
  if (m.title) {
    a.title.romaji = std::move(m.title->romaji);
    a.title.english = std::move(m.title->english);
    a.title.native = std::move(m.title->native);
  }
  if (m.coverImage) {
    if (m.coverImage->extraLarge)
      a.cover_image = std::move(m.coverImage->extraLarge);
    else
      a.cover_image = std::move(m.coverImage->large);
  }
  a.banner_image = std::move(m.bannerImage);
  a.description = std::move(m.description);
  a.episodes = m.episodes;
  a.status = std::move(m.status);
  a.average_score = m.averageScore;
  // An absent list leaves the Anime member at its default, as with the synonyms below.
  if (m.genres) a.genres = std::move(*m.genres);
  if (m.nextAiringEpisode)
    a.next_airing = AiringSchedule{m.nextAiringEpisode->episode, m.nextAiringEpisode->airingAt,
                                   m.nextAiringEpisode->timeUntilAiring};
  if (m.synonyms) a.synonyms = std::move(*m.synonyms);
  a.season = std::move(m.season);
  a.season_year = m.seasonYear;
  a.format = std::move(m.format);
  return a;
}

std::vector<Anime> media_list_to_anime(std::vector<MediaDto>&& media) {
  std::vector<Anime> out;
  out.reserve(media.size());
  for (auto& m : media) out.push_back(anime_from_media_dto(std::move(m)));
  return out;
}

namespace {
// A show whose adult flag is absent counts as not adult.
bool shown(const AiringScheduleEntryDto& e) { return e.media && !e.media->isAdult.value_or(false); }
}  // namespace

std::vector<Anime> airing_entries_to_anime(std::vector<AiringScheduleEntryDto>&& entries) {
  std::vector<Anime> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    if (!shown(e)) continue;
    Anime a = anime_from_media_dto(std::move(*e.media));
    // The entry's own fields are still intact, since only its media was moved from.
    if (!a.next_airing) a.next_airing = AiringSchedule{e.episode, e.airingAt, e.timeUntilAiring};
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<ReleasedEpisode> airing_entries_to_releases(std::vector<AiringScheduleEntryDto>&& entries,
                                                        std::optional<size_t> max_count) {
  std::vector<ReleasedEpisode> out;
  std::unordered_set<uint32_t> seen;
  for (auto& e : entries) {
    // Tested before each entry, so a limit of 0 gives an empty list.
    if (max_count && out.size() >= *max_count) break;
    if (!shown(e)) continue;
    // The first entry wins, so the input order decides which episode is kept: episodes 7, 6 of one
    // show give only 7.
    if (!seen.insert(e.media->id).second) continue;
    out.push_back(ReleasedEpisode{anime_from_media_dto(std::move(*e.media)), e.airingAt, e.episode});
  }
  return out;
}

}  // namespace velmora_anime::anilist
