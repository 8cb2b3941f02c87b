#pragma once
// The AniList task bodies of the browse pages and the Details page, and the user's list-entry
// save. None but the save uses the token; each reports once through `ui`.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "anilist/client_fwd.hpp"
#include "rt/task.hpp"
#include "tasks/ui_message.hpp"
#include "torrent/provider/episode_catalog.hpp"
#include "ui/page.hpp"

namespace velmora_anime::tasks {

// A score on the 0..10 scale as AniList's whole-number 0..100 "scoreRaw"; none when no score was
// chosen (absent or negative).
std::optional<int> score_raw(std::optional<float> score);

// Saves the status (left out when empty) and the score of one show on the user's list. Reports
// ListEntrySaved with the saved entry ("CURRENT" and 0 for what AniList left out) or the error.
rt::Task<void> save_list_entry_task(anilist::AniListClient client, std::string token, uint32_t media_id,
                                    std::string status, std::optional<float> score, UiSender ui);

// The Home row of episodes aired in the last seven days: each show once, with its newest episode,
// at most 18. Reports LatestReleases, or LatestReleasesFailed.
rt::Task<void> latest_releases_task(anilist::AniListClient client, UiSender ui);

// Airings from six hours back to seven days ahead, at most two pages of 50; each (show, episode)
// once, carrying that airing as its next one. Reports CalendarLoaded with every page or the error.
rt::Task<void> calendar_task(anilist::AniListClient client, UiSender ui);

// One page (0 reads as 1) of 24 of a Home section's full list. Reports SectionPage with
// `generation`, or "Failed to load page: {}".
rt::Task<void> home_sections_task(anilist::AniListClient client, ui::HomeSection section, uint32_t page,
                                  uint64_t generation, UiSender ui);

// The episode catalogue of a show; none when not asked for or not to be had.
using CatalogueLoader =
    std::function<rt::Task<std::optional<torrent::provider::EpisodeCatalog>>(bool load, uint32_t id)>;

// Fresh details of one show and, with `load_catalogue`, its dated episodes, both at once. Without
// the details a catalogue still arrives, on a record holding only the id; with neither, the
// report is AnimeDetailsFailed.
rt::Task<void> refresh_details_task(anilist::AniListClient client, CatalogueLoader catalogue, uint32_t id,
                                    bool load_catalogue, UiSender ui);

}  // namespace velmora_anime::tasks
