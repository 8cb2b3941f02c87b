// The user's account: viewer check, progress write and list sync with the token.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "anilist/account.hpp"
#include "anilist/client.hpp"
#include "support.hpp"

namespace {

using namespace velmora_anime;
using namespace velmora_anime::anilist;
using namespace anilist_test;
using test_support::AniListFixture;
using test_support::anilist_data;
using test_support::Reply;

// Progress at or past the episode count is sent as COMPLETED, anything below it or with no known
// count as CURRENT. So 13 of 12 still completes the show, while 30 with no count stays CURRENT.
TEST(AniListAccount, ProgressWriteSendsTheStatusItImplies) {
  AniListFixture anilist;
  anilist.on("save_entry", Reply::json(R"({"data":{"SaveMediaListEntry":{"id":1}}})"));
  Env env;
  auto client = anilist_client_new(anilist.endpoint(), 300s);

  struct Row {
    uint32_t progress;
    std::optional<uint32_t> episodes;
    const char* status;
  };
  const Row rows[] = {{12, 12, "COMPLETED"}, {13, 12, "COMPLETED"}, {11, 12, "CURRENT"},
                      {30, std::nullopt, "CURRENT"}, {0, 0, "CURRENT"}, {1, 1, "COMPLETED"}};
  for (const auto& row : rows) {
    auto r = env.run(save_media_list_progress(client, "tok", 77, row.progress, row.episodes));
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  // The fixture returns the requests in the order they arrived, which is what lets sent[i] be
  // paired with rows[i]. The size check has to come first because the loop indexes both.
  auto sent = anilist.requests("save_entry");
  ASSERT_EQ(sent.size(), std::size(rows));
  for (size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(sent[i].variables,
              (nlohmann::json{{"mediaId", 77}, {"progress", rows[i].progress}, {"status", rows[i].status}}));

  // Whatever data comes back is a success; only its absence is not.
  anilist.on("save_entry", Reply::json(R"({"data":"saved"})"));
  // A bare string under data is enough, so the fields of the saved entry are not needed for
  // success. An explicit null counts the same as data that is absent.
  EXPECT_TRUE(env.run(save_media_list_progress(client, "tok", 77, 1, 12)).ok());
  anilist.on("save_entry", Reply::json(R"({"data":null})"));
  auto missing = env.run(save_media_list_progress(client, "tok", 77, 1, 12));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "AniList GraphQL response missing data");
}

TEST(AniListAccount, ListSyncReportsEveryEntryOfEveryList) {
  AniListFixture anilist;
  anilist.on("viewer", Reply::json(anilist_data("viewer.json")));
  anilist.on("list_collection", Reply::json(anilist_data("list_collection.json")));
  Env env;
  auto client = anilist_client_new(anilist.endpoint(), 300s);

  std::vector<ListSynced> got;
  int repaints = 0;
  // The task takes a pair of callbacks, one for the result message and one for the repaint. The
  // counts below hold it to a single message and a single repaint per run.
  env.run(watchlist_sync_task(client, "tok", {[&](ListSynced m) { got.push_back(std::move(m)); }, [&] { ++repaints; }}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(repaints, 1);
  // The result holds either a SyncedList or an error text. get_if gives null for the error case,
  // so the assertion must stop the test before list is read.
  auto* list = std::get_if<SyncedList>(&got[0].result);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->user_name, "mirei");
  std::vector<std::tuple<uint32_t, std::string, uint32_t>> rows;
  for (const auto& e : list->entries) rows.emplace_back(e.anime.id, e.status, e.progress);
  // A show on two lists gives two rows; missing status and progress take their defaults.
  EXPECT_EQ(rows, (std::vector<std::tuple<uint32_t, std::string, uint32_t>>{
                      {101, "CURRENT", 4}, {102, "PLANNING", 0}, {103, "PLANNING", 0}, {101, "PLANNING", 0}}));
  // The id 5123456 is not passed in by the test. It comes out of the viewer reply, so the viewer
  // request has to finish before the list request can be built.
  EXPECT_EQ(anilist.requests("list_collection").at(0).variables, (nlohmann::json{{"userId", 5123456}}));

  // A null collection is a user without lists, not a failure. The viewer reply set earlier is
  // still in force and serves this second call.
  anilist.on("list_collection", Reply::json(R"({"data":{"MediaListCollection":null}})"));
  auto empty = env.run(fetch_synced_list(client, "tok"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->entries.empty());
}

TEST(AniListAccount, ListSyncStopsAtTheFirstFailure) {
  AniListFixture anilist;
  Env env;
  auto client = anilist_client_new(anilist.endpoint(), 300s);
  // Runs one whole sync and returns its error text, or a marker if it succeeded. The repaint
  // callback is left empty here, so the task must cope without one.
  auto sync = [&](std::string token) {
    std::vector<ListSynced> got;
    env.run(watchlist_sync_task(client, std::move(token), {[&](ListSynced m) { got.push_back(std::move(m)); }, {}}));
    EXPECT_EQ(got.size(), 1u);
    auto* text = std::get_if<std::string>(&got.at(0).result);
    return text ? *text : std::string("<no error>");
  };

  EXPECT_EQ(sync(" \n "), "AniList token is empty");
  EXPECT_TRUE(anilist.requests().empty());

  // The body is repeated in the error text as received. Since the viewer step failed, there is no
  // user id and the list must not be asked for.
  anilist.on("viewer", Reply::with_status(401, R"({"errors":[{"message":"Invalid token","status":401}]})"));
  EXPECT_EQ(sync("expired"), R"(AniList HTTP 401: {"errors":[{"message":"Invalid token","status":401}]})");
  EXPECT_TRUE(anilist.requests("list_collection").empty());

  // Here data is present but the viewer inside it is null, which is a parse failure and not the
  // "missing data" error.
  anilist.on("viewer", Reply::json(R"({"data":{"Viewer":null}})"));
  EXPECT_EQ(sync("tok"), "Failed to parse AniList GraphQL JSON");

  // The good viewer reply is put back so that the failure can come from the list step alone. With
  // both null data and an errors array, the server's own message wins.
  anilist.on("viewer", Reply::json(anilist_data("viewer.json")));
  anilist.on("list_collection", Reply::json(R"({"data":null,"errors":[{"message":"Private list"}]})"));
  EXPECT_EQ(sync("tok"), "AniList GraphQL error: Private list");
}

}  // namespace
