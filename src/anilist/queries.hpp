#pragma once
// The GraphQL operation texts sent to AniList. The service sees them byte for byte, and the page
// queries share one media selection, so they are kept verbatim here and nowhere else.

#include <string_view>

namespace velmora_anime::anilist {

// Trending page; variables page, perPage. 548 characters.
extern const std::string_view kTrendingQuery;
// Discover browse and search page; variables from build_browse_variables. 1154 characters.
extern const std::string_view kBrowseQuery;
// Seasonal page; variables season, seasonYear, page, perPage. 632 characters.
extern const std::string_view kSeasonalQuery;
// Airing schedule page; variables page, perPage, airingAtGreater. 631 characters.
extern const std::string_view kAiringQuery;
// Episodes aired in a window, newest first; variables page, perPage, airingAtGreater, airingAtLesser.
extern const std::string_view kLatestQuery;
// Airings in a window, oldest first; variables page, perPage, airingAtGreater, airingAtLesser.
extern const std::string_view kCalendarQuery;
// One show by id; variable id. 425 characters.
extern const std::string_view kDetailsQuery;
// The owner of the token. 28 characters.
extern const std::string_view kViewerQuery;
// Progress and status of one show on the user's list; variables mediaId, progress, status. 187 characters.
extern const std::string_view kProgressMutation;
// The user's watching and planning lists; variable userId. 603 characters.
extern const std::string_view kListCollectionQuery;
// A batch of up to 50 shows by id with their relations; variable ids. 501 characters.
extern const std::string_view kFranchiseQuery;
// The user's entry for one show; variable mediaId. 161 characters.
extern const std::string_view kListEntryQuery;

}  // namespace velmora_anime::anilist
