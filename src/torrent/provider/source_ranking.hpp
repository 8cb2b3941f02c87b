#pragma once
// From the rows a search collected to the list discovery returns: rows of the wanted episode
// (with a small Nyaa fallback search when none is), duplicates folded, ranked, TorBox-held
// releases first.

#include <cstdint>
#include <string_view>
#include <vector>

#include "records/types.hpp"
#include "rt/task.hpp"
#include "torrent/provider/provider_tasks.hpp"
#include "torrent/provider/release_classify.hpp"
#include "torrent/provider/search_plan.hpp"

namespace velmora_anime::torrent::provider {

// Sorts by relevance (against `anime` and its wanted episode numbers when given), then seeders;
// ties keep their order. The preferences are the user's texts as chosen.
void rank_sources(std::vector<TorrentSource>& rows, const Anime* anime, const std::vector<uint32_t>& wanted_episodes,
                  std::string_view preferred_quality, std::string_view preferred_group,
                  std::string_view preferred_language);

// The rows that pass the strict check; when none does, those of a Nyaa fallback search (all of
// category "1_0", each bounded to 3.5 s) that pass it; when still none, the rows that pass the
// relaxed check. Every dropped row is traced as "DROP | {title}".
rt::Task<SourceRows> keep_episode_rows(SourceRows all, const ReleaseFilter& filter, const SearchTitles& titles,
                                       uint32_t episode, ProviderOpsPtr ops);

// keep_episode_rows, then folding, ranking and the TorBox promotion.
rt::Task<SourceRows> finish_search(SourceRows all, ReleaseFilter filter, SearchTitles titles, Anime anime,
                                   uint32_t episode, std::string preferred_quality, std::string preferred_group,
                                   std::string preferred_language, ProviderOpsPtr ops);

}  // namespace velmora_anime::torrent::provider
