/*
 * Walks AniList's relation graph breadth-first from one show, and separately reads the user's list
 * entry of a show. fetch_franchise sends the ids in Walk::frontier as one batch and passes each
 * returned record to take_record, which files it as a main entry and lets take_edge queue new ids
 * or collect extras. When no ids are left or a limit is reached, finish turns the collected state
 * into two sorted lists. The two task functions wrap the fetches and pass successful results to a
 * Reporter.
 */
#include "anilist/franchise.hpp"

#include <algorithm>
#include <climits>
#include <iostream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "anilist/client.hpp"
#include "anilist/media_convert.hpp"
#include "anilist/queries.hpp"

namespace velmora_anime::anilist {

int32_t franchise_start_key(const std::optional<FuzzyDateDto>& date) {
  // Month and day do not count without a year. With only the year 2021 the key is 20210000 + 1200
  // + 28 = 20211228, after every dated show of that year up to 27 December.
  if (!date || !date->year) return INT32_MAX;
  // Wide arithmetic: the parts are outside input and must not overflow; the key wraps instead.
  const int64_t key = int64_t{*date->year} * 10000 + (date->month ? int64_t{*date->month} * 100 : 1200) +
                      (date->day ? int64_t{*date->day} : 28);
  return static_cast<int32_t>(key);
}

namespace {

enum class EdgeAction { none, follow, extra };

EdgeAction edge_action(std::string_view relation, bool from_root) {
  if (relation == "SEQUEL" || relation == "PREQUEL") return EdgeAction::follow;
  // Only the root's parent widens the walk; the parent of any other show is kept as an extra and
  // its own relations are not fetched.
  if (relation == "PARENT") return from_root ? EdgeAction::follow : EdgeAction::extra;
  for (std::string_view r : {"SIDE_STORY", "SPIN_OFF", "ALTERNATIVE", "COMPILATION", "CONTAINS", "SUMMARY", "OTHER"})
    if (relation == r) return EdgeAction::extra;
  // Any other relation, such as CHARACTER or ADAPTATION, is dropped.
  return EdgeAction::none;
}

void sort_by_start(std::vector<FranchiseEntry>& list) {
  std::stable_sort(list.begin(), list.end(), [](const FranchiseEntry& a, const FranchiseEntry& b) {
    if (a.start_key != b.start_key) return a.start_key < b.start_key;
    // The main list is filled from an unordered_map, whose order is unspecified; the id makes the
    // order of equal keys repeatable.
    return a.anime.id < b.anime.id;
  });
}

struct Walk {
  uint32_t root = 0;
  std::unordered_map<uint32_t, FranchiseEntry> main;
  // Ids queued so far, marked when queued rather than when fetched, so a sequel and prequel
  // pointing at each other are requested once.
  std::unordered_set<uint32_t> visited;
  std::vector<uint32_t> frontier;
  std::vector<FranchiseEntry> extras;

  void take_edge(uint32_t record_id, RelationEdgeDto& edge) {
    if (!edge.node || !edge.relationType) return;
    MediaDto& node = *edge.node;
    // A node without a type passes this test and is treated as anime.
    if (node.type && *node.type != "ANIME") return;  // manga, novels: not watchable
    switch (edge_action(*edge.relationType, record_id == root)) {
      case EdgeAction::none:
        return;
      case EdgeAction::follow:
        if (visited.insert(node.id).second) frontier.push_back(node.id);
        return;
      case EdgeAction::extra: {
        // The cap also counts extras that finish later removes, so the final list can be shorter
        // than 40 although others were turned away.
        if (extras.size() >= kFranchiseMaxExtras) return;
        const uint32_t id = node.id;
        // The first edge to reach a show wins: its relation and via_id stay, and later ones are
        // ignored.
        if (std::any_of(extras.begin(), extras.end(), [&](const FranchiseEntry& e) { return e.anime.id == id; }))
          return;
        const int32_t key = franchise_start_key(node.startDate);
        extras.push_back(FranchiseEntry{anime_from_media_dto(std::move(node)), *edge.relationType, record_id, key});
        return;
      }
    }
  }

  void take_record(MediaDto&& record) {
    const uint32_t id = record.id;
    // Taken out before the conversion, which drops the relations; the edges are still needed
    // below.
    auto relations = std::move(record.relations);
    const int32_t key = franchise_start_key(record.startDate);
    main.insert_or_assign(id, FranchiseEntry{anime_from_media_dto(std::move(record)), "SEASON", 0, key});
    if (!relations) return;
    for (auto& edge : relations->edges) take_edge(id, edge);
  }

  FranchiseOrder finish() {
    FranchiseOrder out;
    out.main.reserve(main.size());
    for (auto& [id, entry] : main) out.main.push_back(std::move(entry));
    sort_by_start(out.main);
    // A show can be met both as an extra and along a followed edge; the main entry wins. The loop
    // above moved only the map's values, so its keys still answer this lookup.
    std::erase_if(extras, [&](const FranchiseEntry& e) { return main.count(e.anime.id) > 0; });
    out.extra = std::move(extras);
    sort_by_start(out.extra);
    return out;
  }
};

}  // namespace

rt::Task<rt::Result<FranchiseOrder>> fetch_franchise(AniListClient client, uint32_t root_id) {
  Walk walk;
  walk.root = root_id;
  walk.visited.insert(root_id);
  walk.frontier.push_back(root_id);
  int batches = 0;
  // The size is checked between requests, not within a batch: 39 main entries still allow another
  // request, 40 do not.
  while (!walk.frontier.empty() && batches < kFranchiseMaxBatches && walk.main.size() <= kFranchiseMainStop) {
    ++batches;
    Variables vars = Variables::object();
    vars["ids"] = walk.frontier;
    auto reply = co_await anilist_graphql_post<PageData>(client, kFranchiseQuery, vars);
    if (!reply) co_return std::move(reply).error();
    // Must come before the records are taken, because take_edge fills the frontier with the ids of
    // the next batch.
    walk.frontier.clear();
    for (auto& record : reply->Page.media) walk.take_record(std::move(record));
  }
  co_return walk.finish();
}

rt::Task<void> anilist_franchise_task(AniListClient client, uint32_t root_id, Reporter<FranchiseOrder> reporter) {
  auto order = co_await fetch_franchise(std::move(client), root_id);
  if (!order) {
    std::cerr << "franchise " << root_id << ": " << order.error().chain() << std::endl;
    co_return;
  }
  reporter.report(std::move(*order));
}

rt::Task<rt::Result<std::optional<FetchedListEntry>>> fetch_list_entry(AniListClient client, std::string token,
                                                                       uint32_t anime_id) {
  Variables vars = Variables::object();
  vars["mediaId"] = anime_id;
  auto reply = co_await anilist_graphql_post_authed<list_entry::Resp>(std::move(client), std::move(token),
                                                                      kListEntryQuery, vars);
  if (!reply) co_return std::move(reply).error();
  // An unlisted show is a success holding an empty optional, distinct from the error returned
  // above.
  if (!reply->Media || !reply->Media->mediaListEntry) co_return std::optional<FetchedListEntry>{};
  auto& e = *reply->Media->mediaListEntry;
  co_return std::optional<FetchedListEntry>(
      FetchedListEntry{e.status.value_or("PLANNING"), e.score.value_or(0.0f), e.progress.value_or(0)});
}

rt::Task<void> anilist_list_entry_task(AniListClient client, std::string token, uint32_t anime_id,
                                       Reporter<ListEntryLoaded> reporter) {
  auto entry = co_await fetch_list_entry(std::move(client), std::move(token), anime_id);
  // Only a failed request stays silent; a show that is not on the list is still reported, with an
  // empty entry.
  if (!entry) co_return;
  reporter.report(ListEntryLoaded{anime_id, std::move(*entry)});
}

}  // namespace velmora_anime::anilist
