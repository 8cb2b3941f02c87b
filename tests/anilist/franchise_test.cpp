// The franchise walk over a relation graph held by the fixture, and the list-entry read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "anilist/client.hpp"
#include "anilist/franchise.hpp"
#include "support.hpp"

namespace {

using namespace velmora_anime;
using namespace velmora_anime::anilist;
using namespace anilist_test;
using Json = nlohmann::json;
using test_support::AniListFixture;
using test_support::Reply;

// The default start is an empty object, while passing `{}` gives a JSON null, so both forms of a
// missing date occur in the graphs. A null `type` pointer leaves the key out altogether.
Json node(uint32_t id, Json start = Json::object(), const char* type = "ANIME") {
  Json n = {{"id", id}, {"idMal", nullptr}, {"title", {{"romaji", "Show " + std::to_string(id)}}}, {"startDate", start}};
  if (type != nullptr) n["type"] = type;
  return n;
}

// A graph node: the show with its relation edges (relation type, target node).
Json with_edges(Json n, std::vector<std::pair<Json, Json>> edges) {
  // Starting from an explicit array makes an empty edge list serialise as [] and not as null.
  Json list = Json::array();
  // The relation is a Json value, not a string, so that a test can pass nullptr and get an edge
  // whose relationType is null.
  for (auto& [relation, target] : edges) list.push_back({{"relationType", relation}, {"node", target}});
  n["relations"] = {{"edges", list}};
  return n;
}

Json date(int y, std::optional<int> m = std::nullopt, std::optional<int> d = std::nullopt) {
  Json j = {{"year", y}};
  // Both branches are wrapped in Json because the conditional operator needs one common type. A
  // missing part is sent as null, not left out.
  j["month"] = m ? Json(*m) : Json(nullptr);
  j["day"] = d ? Json(*d) : Json(nullptr);
  return j;
}

std::vector<uint32_t> ids(const std::vector<FranchiseEntry>& list) {
  std::vector<uint32_t> out;
  for (const auto& e : list) out.push_back(e.anime.id);
  return out;
}

// Checks which relations extend the main line, which become extras, the order of both lists and
// the exact requests made on the way.
TEST(AniListFranchise, WalksSequelsTheRootsParentAndCollectsExtras) {
  // 1 (root) -> sequel 2 -> sequel 3; 1 has parent 10; 2 has parent 11 (an extra, later also a main
  // through 3's prequel); side story 20 listed by 1 and 2; a manga adaptation; an unknown relation;
  // an edge without a type; a node without a type.
  AniListFixture anilist;
  Json graph;
  // A target node here is only the short form inside an edge. Its own relations become known when
  // the walk requests that id and gets the record stored under it.
  graph["1"] = with_edges(node(1, date(2019, 4, 3)),
                          {{"SEQUEL", node(2)}, {"PARENT", node(10)}, {"SIDE_STORY", node(20, date(2020))},
                           {"ADAPTATION", node(30, {}, "MANGA")}, {"CHARACTER", node(31)}, {nullptr, node(32)}});
  graph["2"] = with_edges(node(2, date(2019, 4)),
                          {{"PREQUEL", node(1)}, {"SEQUEL", node(3)}, {"PARENT", node(11)}, {"SIDE_STORY", node(20)},
                           {"SPIN_OFF", node(21, {}, nullptr)}, {"SEQUEL", node(40, {}, "MANGA")}});
  graph["3"] = with_edges(node(3, date(2019)), {{"PREQUEL", node(2)}, {"PREQUEL", node(11)}});
  graph["10"] = node(10, date(2018, 1, 1));
  graph["11"] = node(11, date(2015));
  anilist.set_franchise_graph(graph);
  Env env;
  auto client = anilist_client_new(anilist.endpoint(), 300s);

  std::vector<FranchiseOrder> got;
  env.run(anilist_franchise_task(client, 1, {[&](FranchiseOrder o) { got.push_back(std::move(o)); }, {}}));
  // The whole order arrives as one message, not batch by batch.
  ASSERT_EQ(got.size(), 1u);
  const auto& order = got[0];
  // Start keys: 11 -> 20151228, 10 -> 20180101, 1 -> 20190403, 2 -> 20190428, 3 -> 20191228.
  EXPECT_EQ(ids(order.main), (std::vector<uint32_t>{11, 10, 1, 2, 3}));
  // Main entries carry the fixed relation "SEASON" and no source id, however they were reached;
  // only extras name the relation and the show that listed them.
  for (const auto& e : order.main) {
    EXPECT_EQ(e.relation, "SEASON");
    EXPECT_EQ(e.via_id, 0u);
  }
  // A missing month counts as 12 and a missing day as 28, so 2015 alone gives 20151228 and April
  // 2019 gives 20190428.
  EXPECT_EQ(order.main[0].start_key, 20151228);
  EXPECT_EQ(order.main[3].start_key, 20190428);
  // 11 was an extra of 2 but became a main entry; 20 is listed once, via the first record.
  ASSERT_EQ(ids(order.extra), (std::vector<uint32_t>{20, 21}));
  EXPECT_EQ(order.extra[0].relation, "SIDE_STORY");
  EXPECT_EQ(order.extra[0].via_id, 1u);
  // Show 1 lists 20 with the year 2020 and show 2 lists it without a date. This key therefore
  // proves that the first listing was kept.
  EXPECT_EQ(order.extra[0].start_key, 20201228);
  EXPECT_EQ(order.extra[1].relation, "SPIN_OFF");
  // An entry without a start date gets the largest key and so sorts behind the dated ones.
  EXPECT_EQ(order.extra[1].start_key, INT32_MAX);

  std::vector<Json> batches;
  // The ids of each request show the walk level by level.
  for (const auto& r : anilist.requests("franchise")) batches.push_back(r.variables["ids"]);
  // Show 1 leads to its sequel 2 and its parent 10, which share a request. The parent of 2 is not
  // followed; 11 is asked for only after 3 names it as a prequel. The manga nodes 30 and 40 are
  // never requested, though 40 is a sequel, and no id is asked for twice.
  EXPECT_EQ(batches, (std::vector<Json>{Json{1}, Json{2, 10}, Json{3}, Json{11}}));
}

// The walk has two limits: one on requests, shown by a long chain, and one on main entries, shown
// by a wide graph.
TEST(AniListFranchise, StopsAfterTenRequestsOrFortyMainEntries) {
  AniListFixture anilist;
  Json chain;
  // Each record reveals just one new id, so every show costs a request. Fifteen shows would need
  // more than the ten allowed.
  for (uint32_t id = 1; id <= 15; ++id) chain[std::to_string(id)] = with_edges(node(id, date(2000 + id)), {{"SEQUEL", node(id + 1)}});
  anilist.set_franchise_graph(chain);
  Env env;
  auto client = anilist_client_new(anilist.endpoint(), 300s);
  auto long_chain = env.run(fetch_franchise(client, 1));
  ASSERT_TRUE(long_chain.ok());
  // Reaching the limit is not an error: the ten shows found so far are returned.
  EXPECT_EQ(long_chain->main.size(), 10u);
  EXPECT_EQ(anilist.requests("franchise").size(), 10u);

  // One batch carries the count from 1 to 45: no further request, all 45 kept.
  AniListFixture wide;
  std::vector<std::pair<Json, Json>> edges;
  Json graph;
  for (uint32_t id = 2; id <= 45; ++id) {
    edges.emplace_back("SEQUEL", node(id));
    // Each of the 44 sequels names a further one (102 to 145), so there is more to fetch and only
    // the entry limit can end the walk after the second request.
    graph[std::to_string(id)] = with_edges(node(id), {{"SEQUEL", node(id + 100)}});
  }
  graph["1"] = with_edges(node(1), edges);
  wide.set_franchise_graph(graph);
  auto wide_client = anilist_client_new(wide.endpoint(), 300s);
  auto many = env.run(fetch_franchise(wide_client, 1));
  ASSERT_TRUE(many.ok());
  // The limit of forty is applied between batches and does not cut a batch: 1 + 44 = 45 entries
  // stay.
  EXPECT_EQ(many->main.size(), 45u);
  EXPECT_EQ(wide.requests("franchise").size(), 2u);
  // Shows without a start date sort by id.
  EXPECT_EQ(many->main.front().anime.id, 1u);
  EXPECT_EQ(many->main.back().anime.id, 45u);
}

// An error partway must not deliver a partial order, even though the first two batches were good.
TEST(AniListFranchise, AFailedBatchDiscardsTheWalk) {
  AniListFixture anilist;
  Json chain;
  for (uint32_t id = 1; id <= 5; ++id) chain[std::to_string(id)] = with_edges(node(id), {{"SEQUEL", node(id + 1)}});
  anilist.set_franchise_graph(chain);
  // This handler takes the place of the graph's own answers. Indexes start at 0, so index 2 is the
  // third request; its media record has no id, which the strict decoder refuses.
  anilist.on("franchise", [chain](const test_support::GraphQlRequest& r) {
    if (r.index == 2) return Reply::json(R"({"data":{"Page":{"media":[{"type":"ANIME"}]}}})");
    // Answering for the first id alone is enough, as a chain yields one id per request.
    Json media = Json::array({chain[std::to_string(r.variables["ids"][0].get<int>())]});
    return Reply::json(Json{{"data", {{"Page", {{"media", media}}}}}}.dump());
  });
  Env env;
  auto client = anilist_client_new(anilist.endpoint(), 300s);

  int sent = 0;
  testing::internal::CaptureStderr();
  // Both callbacks raise the same counter, so a zero afterwards means that neither was called.
  env.run(anilist_franchise_task(client, 1, {[&](FranchiseOrder) { ++sent; }, [&] { ++sent; }}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(anilist.requests("franchise").size(), 3u);
  // The failure shows up only on stderr, with the starting id and the JSON path of the bad
  // element.
  EXPECT_EQ(err, "franchise 1: Failed to parse AniList GraphQL JSON: `data`: `Page`: `media`: [0]: missing field `id`\n");
}

// The key is year * 10000 + month * 100 + day, with 12 and 28 for missing parts. This puts a full
// date in April before "April 2019", and that before "2019".
TEST(AniListFranchise, StartKeysSortDayMonthYearThenNone) {
  auto key = [](std::optional<int> y, std::optional<int> m = {}, std::optional<int> d = {}) {
    return franchise_start_key(FuzzyDateDto{y, m, d});
  };
  EXPECT_EQ(key(2019, 4, 3), 20190403);
  EXPECT_EQ(key(2019, 4), 20190428);
  EXPECT_EQ(key(2019), 20191228);
  // Without a year the month and day are ignored, and the result equals that of a missing date.
  EXPECT_EQ(key(std::nullopt, 4, 3), INT32_MAX);
  EXPECT_EQ(franchise_start_key(std::nullopt), INT32_MAX);
  EXPECT_LT(key(2019, 4, 3), key(2019, 4));
  EXPECT_LT(key(2019, 4), key(2019));
}

// Three outcomes must stay apart: a message with an entry, a message without one when the show is
// not on the list, and no message at all on failure.
TEST(AniListListEntry, ReportsTheEntryOrItsAbsenceAndNothingOnFailure) {
  AniListFixture anilist;
  Env env;
  auto client = anilist_client_new(anilist.endpoint(), 300s);
  // Each call registers a new reply, runs the task to its end and returns the messages it sent, so
  // the cases below do not see each other's results.
  auto read = [&](std::string reply_body, std::string token = "tok") {
    anilist.on("list_entry", Reply::json(std::move(reply_body)));
    std::vector<ListEntryLoaded> got;
    env.run(anilist_list_entry_task(client, std::move(token), 42, {[&](ListEntryLoaded m) { got.push_back(m); }, {}}));
    return got;
  };

  auto full = read(R"({"data":{"Media":{"mediaListEntry":{"status":"PAUSED","score":7.5,"progress":5}}}})");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].anime_id, 42u);
  EXPECT_EQ(full[0].entry, (FetchedListEntry{"PAUSED", 7.5f, 5}));

  auto defaults = read(R"({"data":{"Media":{"mediaListEntry":{"status":null,"score":null,"progress":3}}}})");
  ASSERT_EQ(defaults.size(), 1u);
  // A null status becomes "PLANNING" and a null score 0, while the progress that was sent is kept.
  EXPECT_EQ(defaults[0].entry, (FetchedListEntry{"PLANNING", 0.0f, 3}));

  // A null entry and a null Media both count as a successful read that found nothing.
  for (const char* none : {R"({"data":{"Media":{"mediaListEntry":null}}})", R"({"data":{"Media":null}})"}) {
    auto absent = read(none);
    ASSERT_EQ(absent.size(), 1u);
    EXPECT_FALSE(absent[0].entry.has_value());
  }

  // A token made of blanks yields no message, not a message without an entry.
  EXPECT_TRUE(read(R"({"data":{}})", "  ").empty());
  anilist.on("list_entry", Reply::with_status(401, "unauthorized"));
  std::vector<ListEntryLoaded> got;
  env.run(anilist_list_entry_task(client, "tok", 42, {[&](ListEntryLoaded m) { got.push_back(m); }, {}}));
  EXPECT_TRUE(got.empty());
  // The variables hold the media id and nothing else; the token is not among them.
  EXPECT_EQ(anilist.requests("list_entry").back().variables, (nlohmann::json{{"mediaId", 42}}));
}

}  // namespace
