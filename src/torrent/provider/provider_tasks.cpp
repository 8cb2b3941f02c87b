/*
 * Runs the provider searches as coroutines and turns each outcome into a batch of rows tagged with
 * its provider family. A task takes its operation from the shared ProviderOps, awaits it under a
 * limit through bounded(), and treats a failure or time-out like an empty answer, so callers see
 * rows or no rows but no error. Tasks with several texts spawn one leaf per text into a TaskSet,
 * and collect_leaves() merges what comes back. The alternate-title task first needs the AniZip
 * numbering, from which alt_title_plan() derives the Nyaa requests and texts that it then fans out
 * in the same way.
 */
#include "torrent/provider/provider_tasks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "net/http_clients.hpp"
#include "rt/text.hpp"
#include "rt/time.hpp"
#include "torrent/provider/addon_streams.hpp"
#include "torrent/provider/anilibria.hpp"
#include "torrent/provider/animetosho.hpp"
#include "torrent/provider/anizip.hpp"
#include "torrent/provider/internet_archive.hpp"
#include "torrent/provider/knaben.hpp"
#include "torrent/provider/nyaa.hpp"
#include "torrent/provider/seadex.hpp"
#include "torrent/provider/subsplease.hpp"
#include "torrent/provider/task_set.hpp"
#include "torrent/provider/text_normalize.hpp"
#include "torrent/provider/torrents_csv_apibay.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

namespace {

using namespace std::chrono_literals;

constexpr auto kIdProviderLimit = 4500ms;  // SeaDex, Torrentio, TorrentsDB
constexpr auto kProviderLimit = 3500ms;    // every other call and leaf
// Kept short because this lookup runs before the search itself and its time adds up:
// provider_task_animetosho can spend 1.2 s here, then 3.5 s on the id search and 3.5 s on the text
// search, 8.2 s in all.
constexpr auto kAniZipStepLimit = 1200ms;

// The rows of one bounded call; an error or the limit gives none.
rt::Task<SourceRows> bounded(rt::Duration limit, rt::Task<RowsResult> call) {
  // There are two layers to unwrap: the outer result is empty when the limit passed, the inner one
  // when the operation itself failed. Both must be checked before the double dereference.
  auto r = co_await rt::timeout(limit, std::move(call));
  if (!r || !*r) co_return SourceRows{};
  co_return std::move(**r);
}

// The operation comes by reference, so the caller has to keep its ProviderOps alive until this
// task ends; the id tasks do so by holding ops in their own frame while they await.
rt::Task<SourceRows> id_call(const std::function<rt::Task<RowsResult>(uint32_t, uint32_t)>& op, uint32_t id,
                             uint32_t episode) {
  if (!op) co_return SourceRows{};
  auto call = op(id, episode);
  auto rows = co_await bounded(kIdProviderLimit, std::move(call));
  co_return rows;
}

// The pointer to member picks which text operation to run, so one leaf body serves every provider
// that takes a single text. The leaf owns its ops pointer and its text, since it runs on its own
// inside a TaskSet.
rt::Task<SourceRows> provider_leaf_text(ProviderOpsPtr ops, std::function<rt::Task<RowsResult>(std::string)> ProviderOps::*op,
                                        std::string text) {
  // This reference points into *ops and stays valid across the awaits because the coroutine frame
  // holds the shared pointer.
  const auto& f = (*ops).*op;
  if (!f) co_return SourceRows{};
  auto call = f(std::move(text));
  auto rows = co_await bounded(kProviderLimit, std::move(call));
  co_return rows;
}

// Separate from provider_leaf_text because this operation also takes the episode, so its signature
// does not fit the shared pointer to member.
rt::Task<SourceRows> provider_leaf_subsplease(ProviderOpsPtr ops, std::string text, uint32_t episode) {
  if (!ops->subsplease) co_return SourceRows{};
  auto call = ops->subsplease(std::move(text), episode);
  auto rows = co_await bounded(kProviderLimit, std::move(call));
  co_return rows;
}

// Every leaf's rows in the order the leaves end; leaves that do not complete add nothing.
rt::Task<SourceRows> collect_leaves(TaskSet<SourceRows>& set) {
  SourceRows all;
  while (!set.empty()) {
    auto next = co_await set.join_next();
    // A leaf that ended without a value is skipped and the loop goes on, so one broken leaf does
    // not cost the rows of the others.
    if (!next.value) continue;
    for (auto& row : *next.value) all.push_back(std::move(row));
  }
  co_return all;
}

// The limit applies to each leaf and not to the group. As the leaves run side by side, four texts
// take about as long as the slowest one, not four times 3.5 s.
rt::Task<ProviderBatch> text_task(ProviderOpsPtr ops, std::function<rt::Task<RowsResult>(std::string)> ProviderOps::*op,
                                  std::vector<std::string> texts) {
  auto ex = co_await rt::asio::this_coro::executor;
  TaskSet<SourceRows> set(ex);
  // Each leaf gets its own copy of the ops pointer but takes over its text, so texts holds only
  // moved-from strings after this loop.
  for (auto& text : texts) set.spawn(provider_leaf_text(ops, op, std::move(text)));
  auto rows = co_await collect_leaves(set);
  co_return ProviderBatch{kKindOther, std::move(rows)};
}

// Pads to at least two digits and cuts nothing: 5 gives "05" and 112 gives "112".
std::string provider_tasks_two_digits(uint32_t n) { return fmt::format("{:02}", n); }

}  // namespace

// Every entry is filled here, so the checks for an empty operation matter only for other
// ProviderOps objects. The clients and base addresses are looked up inside the lambdas, at each
// call and not when the set is built.
ProviderOpsPtr default_provider_ops() {
  auto ops = std::make_shared<ProviderOps>();
  ops->seadex = [](uint32_t id, uint32_t episode) { return search_seadex(provider_client(), id, episode); };
  ops->torrentio = [](uint32_t id, uint32_t episode) { return search_torrentio(provider_client(), id, episode); };
  ops->torrentsdb = [](uint32_t id, uint32_t episode) { return search_torrentsdb(provider_client(), id, episode); };
  ops->knaben = [](std::string text) { return search_knaben(provider_client(), std::move(text)); };
  ops->torrents_csv = [](std::string text) { return search_torrents_csv(provider_client(), std::move(text)); };
  ops->apibay = [](std::string text) { return search_apibay(provider_client(), std::move(text)); };
  ops->animetosho = [](std::string text) { return search_animetosho(provider_client(), std::move(text)); };
  ops->animetosho_aid = [](uint32_t aid) { return search_animetosho_aid(provider_client(), aid); };
  ops->subsplease = [](std::string text, uint32_t episode) {
    return search_subsplease(subsplease_api_base(), std::move(text), episode);
  };
  ops->internet_archive = [](std::string title, std::vector<uint32_t> candidates, uint32_t episode, bool single) {
    return search_internet_archive(provider_client(), std::move(title), std::move(candidates), episode, single);
  };
  ops->anilibria = [](std::vector<std::string> titles, uint32_t episode) {
    return search_anilibria(anilibria_api_base(), std::move(titles), episode);
  };
  ops->nyaa = [](NyaaQuery query) { return fetch_nyaa_rss(NyaaClient(), std::move(query)); };
  ops->anizip_mappings = [](uint32_t id) { return fetch_anizip_mappings(provider_client(), id); };
  return ops;
}

// Works without I/O, so the plan depends on the arguments alone. For the title "Foo", episode 3,
// season 2, season episode 3 and candidates {3, 15}, it gives the texts "Foo S02", "Foo S02E03"
// and "Foo 15", plus one Nyaa request for S02E03 and at least one for episode 15.
AltTitlePlan alt_title_plan(const AltTitleInput& input, const std::vector<uint32_t>& candidates, uint32_t season,
                            uint32_t season_episode) {
  AltTitlePlan plan;
  // The base title is preferred because a season code is appended below, and a title that still
  // carries its own season marker would then name the season twice.
  const std::string& main = input.base_title.empty() ? input.primary_title : input.base_title;
  auto absolute_request = [&](const std::string& query, uint32_t n) {
    NyaaQuery q = nyaa_query_with_category(nyaa_query_new(query), "1_0");
    q.episode = n;
    plan.nyaa.push_back(std::move(q));
  };
  // When the titles already name this season, the season-coded requests are left out; the
  // candidate loop below still runs.
  const bool named = std::find(input.title_seasons.begin(), input.title_seasons.end(), season) !=
                     input.title_seasons.end();
  if (season >= 2 && !named) {
    const std::string code = fmt::format("S{}E{}", provider_tasks_two_digits(season), provider_tasks_two_digits(season_episode));
    plan.nyaa.push_back(nyaa_query_with_category(nyaa_query_with_term(nyaa_query_new(main), code), "1_0"));
    plan.texts.push_back(fmt::format("{} S{}", main, provider_tasks_two_digits(season)));
    plan.texts.push_back(fmt::format("{} {}", main, code));
  }
  for (uint32_t n : candidates) {
    // The episode's own number is skipped, as this plan is for its other numberings. If candidates
    // hold nothing else and the season block was skipped, the plan stays empty.
    if (n == input.episode) continue;
    plan.texts.push_back(fmt::format("{} {}", main, provider_tasks_two_digits(n)));
    // Each remaining number yields between one and four Nyaa requests, one per available title
    // form, but just one plain text built from the main title.
    absolute_request(input.primary_title, n);
    if (input.short_alias) absolute_request(*input.short_alias, n);
    if (input.second_title) absolute_request(*input.second_title, n);
    if (auto stripped = year_stripped_title(input.primary_title)) absolute_request(*stripped, n);
  }
  return plan;
}

rt::Task<SourceRows> provider_leaf_nyaa(ProviderOpsPtr ops, NyaaQuery query) {
  if (!ops->nyaa) co_return SourceRows{};
  auto call = ops->nyaa(std::move(query));
  auto rows = co_await bounded(kProviderLimit, std::move(call));
  co_return rows;
}

rt::Task<ProviderBatch> provider_task_seadex(ProviderOpsPtr ops, uint32_t id, uint32_t episode) {
  auto rows = co_await id_call(ops->seadex, id, episode);
  co_return ProviderBatch{kKindSeaDex, std::move(rows)};
}

rt::Task<ProviderBatch> provider_task_torrentio(ProviderOpsPtr ops, uint32_t id, uint32_t episode) {
  auto rows = co_await id_call(ops->torrentio, id, episode);
  co_return ProviderBatch{kKindAddon, std::move(rows)};
}

rt::Task<ProviderBatch> provider_task_torrentsdb(ProviderOpsPtr ops, uint32_t id, uint32_t episode) {
  auto rows = co_await id_call(ops->torrentsdb, id, episode);
  co_return ProviderBatch{kKindAddon, std::move(rows)};
}

rt::Task<ProviderBatch> provider_task_knaben(ProviderOpsPtr ops, std::vector<std::string> texts) {
  auto batch = co_await text_task(std::move(ops), &ProviderOps::knaben, std::move(texts));
  co_return batch;
}

rt::Task<ProviderBatch> provider_task_torrents_csv(ProviderOpsPtr ops, std::vector<std::string> texts) {
  auto batch = co_await text_task(std::move(ops), &ProviderOps::torrents_csv, std::move(texts));
  co_return batch;
}

rt::Task<ProviderBatch> provider_task_apibay(ProviderOpsPtr ops, std::vector<std::string> texts) {
  auto batch = co_await text_task(std::move(ops), &ProviderOps::apibay, std::move(texts));
  co_return batch;
}

rt::Task<ProviderBatch> provider_task_subsplease(ProviderOpsPtr ops, std::vector<std::string> texts, uint32_t episode) {
  auto ex = co_await rt::asio::this_coro::executor;
  TaskSet<SourceRows> set(ex);
  for (auto& text : texts) set.spawn(provider_leaf_subsplease(ops, std::move(text), episode));
  auto rows = co_await collect_leaves(set);
  co_return ProviderBatch{kKindOther, std::move(rows)};
}

// Prefers the search by AniDB id and falls back to the text. The steps run one after another
// because each depends on the outcome of the one before.
rt::Task<ProviderBatch> provider_task_animetosho(ProviderOpsPtr ops, std::string text, uint32_t id) {
  SourceRows rows;
  std::optional<uint32_t> anidb;
  if (ops->anizip_mappings) {
    auto fetching = ops->anizip_mappings(id);
    auto mapped = co_await rt::timeout(kAniZipStepLimit, std::move(fetching));
    // Three layers guard the value: the time limit, the lookup's own error, and an answer that
    // holds no mapping. If one of them is empty, anidb stays unset and only the text search runs.
    if (mapped && *mapped && **mapped) anidb = (***mapped).anidb_id;
  }
  if (anidb && ops->animetosho_aid) {
    auto call = ops->animetosho_aid(*anidb);
    rows = co_await bounded(kProviderLimit, std::move(call));
  }
  // The text search also runs when the id search failed or timed out, because bounded() reports
  // those as empty rows too.
  if (rows.empty() && ops->animetosho) {
    auto call = ops->animetosho(std::move(text));
    auto more = co_await bounded(kProviderLimit, std::move(call));
    for (auto& row : more) rows.push_back(std::move(row));
  }
  co_return ProviderBatch{kKindOther, std::move(rows)};
}

rt::Task<ProviderBatch> provider_task_internet_archive(ProviderOpsPtr ops, std::string title,
                                                       std::vector<uint32_t> candidates, uint32_t episode,
                                                       bool single_episode) {
  SourceRows rows;
  if (ops->internet_archive) {
    auto call = ops->internet_archive(std::move(title), std::move(candidates), episode, single_episode);
    rows = co_await bounded(kProviderLimit, std::move(call));
  }
  co_return ProviderBatch{kKindOther, std::move(rows)};
}

rt::Task<ProviderBatch> provider_task_anilibria(ProviderOpsPtr ops, std::vector<std::string> titles, uint32_t episode) {
  SourceRows rows;
  if (ops->anilibria) {
    auto call = ops->anilibria(std::move(titles), episode);
    // This operation returns bare rows and not a Result, so bounded() does not fit and there is
    // only the time-out layer to unwrap.
    auto r = co_await rt::timeout(kProviderLimit, std::move(call));
    if (r) rows = std::move(*r);
  }
  co_return ProviderBatch{kKindOther, std::move(rows)};
}

rt::Task<ProviderBatch> provider_task_nyaa(ProviderOpsPtr ops, NyaaQuery query) {
  auto rows = co_await provider_leaf_nyaa(std::move(ops), std::move(query));
  co_return ProviderBatch{kKindOther, std::move(rows)};
}

// The order matters: the mapping fetch comes first, then the two lookups, then the plan, and
// leaves are spawned only once the plan is complete.
rt::Task<ProviderBatch> provider_task_alt_title(ProviderOpsPtr ops, AltTitleInput input) {
  if (ops->anizip_mappings) {
    // Only fills the AniZip caches for the two lookups below; its answer is not needed.
    auto fetching = ops->anizip_mappings(input.anilist_id);
    auto ignored = co_await rt::timeout(kAniZipStepLimit, std::move(fetching));
    (void)ignored;
  }
  const auto candidates = co_await anizip_episode_candidates(input.anilist_id, input.episode);
  const auto [season, season_episode] = co_await anizip_season_episode(input.anilist_id, input.episode);
  AltTitlePlan plan = alt_title_plan(input, candidates, season, season_episode);
  // With nothing to ask, the task ends here with an empty batch of its own kind, so the caller
  // still receives its one batch.
  if (plan.nyaa.empty() && plan.texts.empty()) co_return ProviderBatch{kKindAltTitle, {}};

  auto ex = co_await rt::asio::this_coro::executor;
  TaskSet<SourceRows> set(ex);
  for (auto& q : plan.nyaa) set.spawn(provider_leaf_nyaa(ops, std::move(q)));
  // A text goes to two providers and is therefore copied, not moved. Two Nyaa requests and three
  // texts make 2 + 3 * 2 = 8 leaves.
  for (const auto& text : plan.texts) {
    set.spawn(provider_leaf_text(ops, &ProviderOps::knaben, text));
    set.spawn(provider_leaf_text(ops, &ProviderOps::torrents_csv, text));
  }
  auto rows = co_await collect_leaves(set);
  co_return ProviderBatch{kKindAltTitle, std::move(rows)};
}

}  // namespace velmora_anime::torrent::provider
