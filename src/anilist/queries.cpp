/*
 * Holds the GraphQL texts sent to AniList. The names after "$" are the keys a caller must set in
 * the request's variables, as fetch_franchise does with "ids" and fetch_list_entry with "mediaId".
 * The selected fields decide what the reply can contain, so they have to stay in step with the
 * reply records and with anime_from_media_dto: a field removed here no longer arrives. Most texts
 * repeat one block of show fields, and a change to that block has to be made in each copy.
 */
#include "anilist/queries.hpp"

namespace velmora_anime::anilist {

// Adult shows are excluded by AniList itself through the fixed isAdult argument, so the converters
// need no flag and the selection does not ask for one.
const std::string_view kTrendingQuery = R"gql(query ($page: Int, $perPage: Int) { Page(page: $page, perPage: $perPage) { pageInfo { hasNextPage currentPage } media(type: ANIME, sort: TRENDING_DESC, isAdult: false) {
    id
    idMal
    title {
        romaji
        english
        native
    }
    coverImage {
        extraLarge
        large
    }
    bannerImage
    description(asHtml: false)
    episodes
    status
    averageScore
    season
    seasonYear
    format
    synonyms
    genres
    nextAiringEpisode {
        episode
        airingAt
        timeUntilAiring
    }
} } })gql";

// Every filter is a nullable variable. GraphQL treats an argument as absent when its variable is
// not supplied, so a caller sets only the filters in use. Unlike the trending and seasonal texts,
// isAdult is left to the caller here. The start date bounds are FuzzyDateInt numbers of the form
// YYYYMMDD.
const std::string_view kBrowseQuery = R"gql(query ($search: String, $isAdult: Boolean, $sort: [MediaSort], $genreIn: [String], $genreNotIn: [String], $tagIn: [String], $tagNotIn: [String], $format: MediaFormat, $status: MediaStatus, $season: MediaSeason, $seasonYear: Int, $startDateGreater: FuzzyDateInt, $startDateLesser: FuzzyDateInt, $averageScoreGreater: Int, $page: Int, $perPage: Int) { Page(page: $page, perPage: $perPage) { pageInfo { hasNextPage currentPage } media(type: ANIME, isAdult: $isAdult, search: $search, sort: $sort, genre_in: $genreIn, genre_not_in: $genreNotIn, tag_in: $tagIn, tag_not_in: $tagNotIn, format: $format, status: $status, season: $season, seasonYear: $seasonYear, startDate_greater: $startDateGreater, startDate_lesser: $startDateLesser, averageScore_greater: $averageScoreGreater) {
    id
    idMal
    title {
        romaji
        english
        native
    }
    coverImage {
        extraLarge
        large
    }
    bannerImage
    description(asHtml: false)
    episodes
    status
    averageScore
    season
    seasonYear
    format
    synonyms
    genres
    nextAiringEpisode {
        episode
        airingAt
        timeUntilAiring
    }
} } })gql";

// Season and year are separate variables, and a caller has to set both to get one particular
// season, most popular first.
const std::string_view kSeasonalQuery = R"gql(query ($season: MediaSeason, $seasonYear: Int, $page: Int, $perPage: Int) { Page(page: $page, perPage: $perPage) { pageInfo { hasNextPage currentPage } media(type: ANIME, season: $season, seasonYear: $seasonYear, sort: POPULARITY_DESC, isAdult: false) {
    id
    idMal
    title {
        romaji
        english
        native
    }
    coverImage {
        extraLarge
        large
    }
    bannerImage
    description(asHtml: false)
    episodes
    status
    averageScore
    season
    seasonYear
    format
    synonyms
    genres
    nextAiringEpisode {
        episode
        airingAt
        timeUntilAiring
    }
} } })gql";

// Nothing in the arguments leaves out adult shows, so isAdult is requested with each show for the
// filter in media_convert.cpp. A page can therefore yield fewer shows than perPage. Earliest
// airings come first.
const std::string_view kAiringQuery = R"gql(query ($page: Int, $perPage: Int, $airingAtGreater: Int) { Page(page: $page, perPage: $perPage) { pageInfo { hasNextPage currentPage } airingSchedules(airingAt_greater: $airingAtGreater, sort: TIME) { episode airingAt timeUntilAiring media { isAdult 
    id
    idMal
    title {
        romaji
        english
        native
    }
    coverImage {
        extraLarge
        large
    }
    bannerImage
    description(asHtml: false)
    episodes
    status
    averageScore
    season
    seasonYear
    format
    synonyms
    genres
    nextAiringEpisode {
        episode
        airingAt
        timeUntilAiring
    }
} } } })gql";

// Bounded at both ends and sorted newest first. With this order, airing_entries_to_releases keeps
// the latest episode of each show within the window, because it takes the first entry it meets.
const std::string_view kLatestQuery = R"gql(query ($page: Int, $perPage: Int, $airingAtGreater: Int, $airingAtLesser: Int) { Page(page: $page, perPage: $perPage) { pageInfo { hasNextPage currentPage } airingSchedules(airingAt_greater: $airingAtGreater, airingAt_lesser: $airingAtLesser, sort: TIME_DESC) { episode airingAt timeUntilAiring media { isAdult 
    id
    idMal
    title {
        romaji
        english
        native
    }
    coverImage {
        extraLarge
        large
    }
    bannerImage
    description(asHtml: false)
    episodes
    status
    averageScore
    season
    seasonYear
    format
    synonyms
    genres
    nextAiringEpisode {
        episode
        airingAt
        timeUntilAiring
    }
} } } })gql";

// The same window as the latest query, but earliest first. The current page number is not
// requested, so a caller going through the pages has to keep count itself.
const std::string_view kCalendarQuery = R"gql(query ($page: Int, $perPage: Int, $airingAtGreater: Int, $airingAtLesser: Int) { Page(page: $page, perPage: $perPage) { pageInfo { hasNextPage } airingSchedules(airingAt_greater: $airingAtGreater, airingAt_lesser: $airingAtLesser, sort: TIME) { episode airingAt timeUntilAiring media { isAdult 
    id
    idMal
    title {
        romaji
        english
        native
    }
    coverImage {
        extraLarge
        large
    }
    bannerImage
    description(asHtml: false)
    episodes
    status
    averageScore
    season
    seasonYear
    format
    synonyms
    genres
    nextAiringEpisode {
        episode
        airingAt
        timeUntilAiring
    }
} } } })gql";

// Asks for a single Media object rather than a Page, so the reply has no list and no page
// information.
const std::string_view kDetailsQuery = R"gql(query ($id: Int) { Media(id: $id, type: ANIME) {
    id
    idMal
    title {
        romaji
        english
        native
    }
    coverImage {
        extraLarge
        large
    }
    bannerImage
    description(asHtml: false)
    episodes
    status
    averageScore
    season
    seasonYear
    format
    synonyms
    genres
    nextAiringEpisode {
        episode
        airingAt
        timeUntilAiring
    }
} })gql";

// Takes no variables: the account is the one whose token accompanies the request, so it has to be
// sent authenticated.
const std::string_view kViewerQuery = R"gql(query { Viewer { id name } })gql";

// Addressed by the show's id, not by a list entry's id; AniList creates the entry when the user
// has none and updates it otherwise. The reply returns the values as saved.
const std::string_view kProgressMutation = R"gql(
mutation ($mediaId: Int, $progress: Int, $status: MediaListStatus) {
  SaveMediaListEntry(mediaId: $mediaId, progress: $progress, status: $status) {
    id
    progress
    status
  }
}
)gql";

// Only shows being watched or planned are returned, grouped into lists that a reader has to
// flatten. The status beside progress is the user's list status, while the one inside media is the
// show's airing status.
const std::string_view kListCollectionQuery = R"gql(
query ($userId: Int) {
  MediaListCollection(userId: $userId, type: ANIME, status_in: [CURRENT, PLANNING]) {
    lists {
      entries {
        progress
        status
        media {
          id
          idMal
          title { romaji english native }
          coverImage { extraLarge large }
          bannerImage
          description(asHtml: false)
          episodes
          status
          averageScore
          genres
          synonyms
          season
          seasonYear
          format
          nextAiringEpisode { episode airingAt timeUntilAiring }
        }
      }
    }
  }
}
)gql";

// One request returns at most 50 records. Version 2 of relationType is needed for values such as
// COMPILATION and CONTAINS, which edge_action compares against. The type filter covers only the
// requested shows, so each related node carries its own type for take_edge to reject manga. Nodes
// come without their relations, which is why a followed show needs a later batch. Banner,
// description, genres and synonyms are not requested and stay unset in franchise entries.
const std::string_view kFranchiseQuery = R"gql(query ($ids: [Int]) { Page(perPage: 50) { media(id_in: $ids, type: ANIME) {
    id idMal type
    title { romaji english native }
    coverImage { extraLarge large }
    episodes status averageScore season seasonYear format
    startDate { year month day }
relations { edges { relationType(version: 2) node {
    id idMal type
    title { romaji english native }
    coverImage { extraLarge large }
    episodes status averageScore season seasonYear format
    startDate { year month day }
} } } } } })gql";

// mediaListEntry belongs to the authenticated user and is null when the show is not on their list.
// The format argument fixes the score to the ten-point decimal scale, such as 8.5, whatever scale
// the user has chosen on AniList.
const std::string_view kListEntryQuery = R"gql(
query ($mediaId: Int) {
  Media(id: $mediaId, type: ANIME) {
    mediaListEntry {
      status
      score(format: POINT_10_DECIMAL)
      progress
    }
  }
}
)gql";

}  // namespace velmora_anime::anilist
