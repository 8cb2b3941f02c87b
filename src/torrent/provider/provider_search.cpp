/*
 * Runs one episode search from start to end as a single coroutine. It reads the episode mappings,
 * builds a plan from them, spawns a task for each planned provider request, and passes the task
 * set to the collector together with a filter and a start time. The collected rows then go to the
 * final ranking step. Later steps take over values by move, so the order of the calls matters.
 */
#include "torrent/provider/provider_search.hpp"

#include <fmt/format.h>

#include <utility>

#include "rt/time.hpp"
#include "torrent/provider/anizip.hpp"
#include "torrent/provider/disc_debug.hpp"
#include "torrent/provider/release_filter.hpp"
#include "torrent/provider/search_plan.hpp"
#include "torrent/provider/source_ranking.hpp"
#include "torrent/provider/task_set.hpp"

namespace velmora_anime::torrent::provider {

namespace {

// Spawns the tasks in the plan's order; each owns copies of its inputs.
void start_provider_tasks(TaskSet<ProviderBatch>& tasks, const SearchPlan& plan, const Anime& anime,
                          uint32_t episode, const std::vector<uint32_t>& wanted, const ProviderOpsPtr& ops) {
  const uint32_t id = anime.id;
  tasks.spawn(provider_task_seadex(ops, id, episode));
  tasks.spawn(provider_task_torrentio(ops, id, episode));
  tasks.spawn(provider_task_torrentsdb(ops, id, episode));
  tasks.spawn(provider_task_knaben(ops, plan.knaben));
  tasks.spawn(provider_task_torrents_csv(ops, plan.torrents_csv));
  tasks.spawn(provider_task_apibay(ops, plan.apibay));
  tasks.spawn(provider_task_animetosho(ops, plan.animetosho_text, id));
  tasks.spawn(provider_task_internet_archive(ops, plan.titles.primary, wanted, episode, plan.single_episode));
  tasks.spawn(provider_task_subsplease(ops, plan.subsplease, episode));
  // The remaining tasks depend on the plan: an absent alternative title, Anilibria or native
  // search spawns nothing, and each Nyaa query gets its own task.
  if (plan.alt_title) tasks.spawn(provider_task_alt_title(ops, *plan.alt_title));
  for (const auto& q : plan.nyaa) tasks.spawn(provider_task_nyaa(ops, q));
  if (plan.anilibria) tasks.spawn(provider_task_anilibria(ops, plan.titles.search_titles, episode));
  if (plan.native) tasks.spawn(provider_task_nyaa(ops, *plan.native));
}

}  // namespace

rt::Task<std::vector<TorrentSource>> search_all_providers(std::string preferred_quality, std::string preferred_group,
                                                          std::string preferred_language, Anime anime,
                                                          uint32_t episode, SearchEnv env) {
  AniZipView anizip;
  anizip.fresh = co_await anizip_mappings_fresh(anime.id);
  anizip.candidates = co_await anizip_episode_candidates(anime.id, episode);
  SearchPlan plan = build_search_plan(anime, episode, preferred_group, preferred_language, anizip);
  // Without a title to search for, the search ends here, before any task is spawned.
  if (plan.titles.search_titles.empty()) co_return std::vector<TorrentSource>{};
  for (uint32_t n : plan.absolute_numbers) disc_debug_line(fmt::format("ABS ep {} -> {}", episode, n));

  auto ex = co_await rt::asio::this_coro::executor;
  TaskSet<ProviderBatch> tasks(ex);
  start_provider_tasks(tasks, plan, anime, episode, anizip.candidates, env.ops);

  // Taken after the tasks are spawned, so the time spent on mappings and planning is not counted
  // from this instant.
  const rt::Instant start = co_await rt::now();
  // The numbers are asked for again for the filter; the tasks were given the earlier answer.
  // Spawning came first, so this wait does not delay their start.
  auto wanted = co_await anizip_episode_candidates(anime.id, episode);
  ReleaseFilter filter = build_release_filter(anime, std::move(wanted));
  // The collector gets a copy because the ranking step below still needs the preference and takes
  // the original.
  std::string language = preferred_language;
  BatchObserver observer = env.on_batch;
  auto all = co_await collect_provider_batches(tasks, filter, anime.id, episode, std::move(language), start,
                                               std::move(observer));
  // The filter, titles and anime are given away here, so nothing after this call may use them.
  auto ranked = co_await finish_search(std::move(all), std::move(filter), std::move(plan.titles), std::move(anime),
                                       episode, std::move(preferred_quality), std::move(preferred_group),
                                       std::move(preferred_language), std::move(env.ops));
  co_return ranked;
}

}  // namespace velmora_anime::torrent::provider
