/*
 * Turns collected rows into the final list in a fixed order: episode filter, folding of
 * duplicates, ranking, then promotion of cached releases. finish_search drives these steps and
 * owns the filter, titles and show while they run. keep_episode_rows relaxes its demands only when
 * the stage before has yielded nothing.
 */
#include "torrent/provider/source_ranking.hpp"

#include <utility>

#include "rt/task.hpp"
#include "torrent/provider/debrid_check.hpp"
#include "torrent/provider/disc_debug.hpp"
#include "torrent/provider/source_merge.hpp"
#include "torrent/provider/task_set.hpp"
#include "torrent/provider/title_match.hpp"

namespace velmora_anime::torrent::provider {

void rank_sources(std::vector<TorrentSource>& rows, const Anime* anime, const std::vector<uint32_t>& wanted_episodes,
                  std::string_view preferred_quality, std::string_view preferred_group,
                  std::string_view preferred_language) {
  if (rows.size() < 2) return;
  const bool debrid = debrid_configured();
  if (anime == nullptr) {
    // The typed null pointer selects the scoring overload, here without a show to score against.
    rank_sources(rows, static_cast<const ScoreContext*>(nullptr), preferred_quality, preferred_group,
                 preferred_language, debrid);
    return;
  }
  const ScoreContext ctx = make_score_context(*anime, wanted_episodes);
  rank_sources(rows, &ctx, preferred_quality, preferred_group, preferred_language, debrid);
}

// filter and titles are references held across suspension, so the caller must keep them alive
// until the task ends; finish_search does so with its own parameters.
rt::Task<SourceRows> keep_episode_rows(SourceRows all, const ReleaseFilter& filter, const SearchTitles& titles,
                                       uint32_t episode, ProviderOpsPtr ops) {
  auto [kept, dropped] = split_by_strict_class(std::move(all), filter);
  if (disc_debug_enabled()) {
    for (const auto& row : dropped) disc_debug_line("DROP | " + row.title);
  }
  if (!kept.empty()) co_return std::move(kept);

  auto ex = co_await rt::asio::this_coro::executor;
  TaskSet<SourceRows> fallback(ex);
  for (auto& q : fallback_nyaa_requests(titles, episode)) fallback.spawn(provider_leaf_nyaa(ops, std::move(q)));
  while (!fallback.empty()) {
    auto next = co_await fallback.join_next();
    // A request that gives no value is skipped, so rows from the others still count.
    if (!next.value) continue;
    for (auto& row : strict_sources(*next.value, filter)) kept.push_back(std::move(row));
  }
  if (!kept.empty()) co_return std::move(kept);
  // Only rows of the original search get the relaxed check; fallback rows that failed the strict
  // one are not kept.
  co_return retain_lenient_class(std::move(dropped), filter);
}

rt::Task<SourceRows> finish_search(SourceRows all, ReleaseFilter filter, SearchTitles titles, Anime anime,
                                   uint32_t episode, std::string preferred_quality, std::string preferred_group,
                                   std::string preferred_language, ProviderOpsPtr ops) {
  auto kept = co_await keep_episode_rows(std::move(all), filter, titles, episode, std::move(ops));
  // Folding comes first so that ranking sees the merged seeder counts and titles.
  SourceRows merged = merge_duplicate_sources(std::move(kept));
  rank_sources(merged, &anime, filter.episodes, preferred_quality, preferred_group, preferred_language);
  auto promoted = co_await promote_debrid_cached(std::move(merged));
  co_return promoted;
}

}  // namespace velmora_anime::torrent::provider
