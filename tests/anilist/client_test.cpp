// The GraphQL transport against the local fixture: request bodies and headers, the error texts of
// both paths, stalled servers, and the reply cache on the virtual clock.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "anilist/account.hpp"
#include "anilist/browse.hpp"
#include "anilist/catalogue.hpp"
#include "anilist/client.hpp"
#include "anilist/franchise.hpp"
#include "support.hpp"

namespace {

using namespace velmora_anime;
using namespace velmora_anime::anilist;
using namespace anilist_test;
using test_support::AniListFixture;
using test_support::anilist_data;
using test_support::Reply;

// Fetches the reference text of a query from the test data by name. A wrong name makes at() throw,
// so it cannot pass as an empty query.
std::string query_text(const std::string& name) {
  return nlohmann::json::parse(anilist_data("queries.json")).at(name).get<std::string>();
}

// The query goes through dump() so that its line breaks and quotes are escaped as JSON. The
// variables are already JSON text and are pasted in as they stand, because parsing them again
// could change the order of the keys.
std::string expected_body(const std::string& query_name, const std::string& variables) {
  return "{\"query\":" + nlohmann::json(query_text(query_name)).dump() + ",\"variables\":" + variables + "}";
}

// Every operation once, each captured as it went out.
TEST(AniListClient, SendsEachOperationByteForByte) {
  AniListFixture anilist;
  anilist.on("trending", Reply::json(anilist_data("trending_page.json")));
  anilist.on("seasonal", Reply::json(anilist_data("seasonal_page.json")));
  anilist.on("airing", Reply::json(anilist_data("airing_page.json")));
  anilist.on("details", Reply::json(anilist_data("details.json")));
  anilist.on("browse", Reply::json(anilist_data("trending_page.json")));
  anilist.on("viewer", Reply::json(anilist_data("viewer.json")));
  anilist.on("list_collection", Reply::json(anilist_data("list_collection.json")));
  anilist.on("save_entry", Reply::json(R"({"data":{"SaveMediaListEntry":{"id":1,"progress":12,"status":"COMPLETED"}}})"));
  anilist.on("list_entry", Reply::json(anilist_data("list_entry.json")));
  // The graph holds one show without relations, so the franchise lookup ends after a single
  // request for id 1.
  anilist.set_franchise_graph({{"1", {{"id", 1}, {"type", "ANIME"}}}});
  Env env;
  auto client = anilist_client_new(anilist.endpoint(), 300s);
  // The blanks around the token are deliberate. The header check below expects "Bearer tok-123",
  // so they must be trimmed before sending. A raw line break would also not be valid inside a
  // header.
  const std::string token = "  tok-123\n";

  // The last argument of the page calls bypasses the cache, so each one is certain to reach the
  // server and be captured.
  ASSERT_TRUE(env.run(anilist_trending_page(client, 2, 18, true)).ok());
  ASSERT_TRUE(env.run(anilist_seasonal_page(client, " fall ", 2025, 1, 18, true)).ok());
  ASSERT_TRUE(env.run(anilist_airing_page(client, 1, 18, true)).ok());
  ASSERT_TRUE(env.run(anilist_media_details(client, 171018, true)).ok());
  BrowseFilters filters;
  filters.page = 0;
  // The search returns no result to assert on and its reporter is empty. Its request is checked in
  // the table instead, where page 0 has become page 1.
  env.run(anilist_search_task(client, filters, 1, {}));
  ASSERT_TRUE(env.run(verify_anilist_token(client, token)).ok());
  ASSERT_TRUE(env.run(save_media_list_progress(client, token, 5, 12, 12)).ok());
  // This call sends two requests, since it looks up the viewer before the list. That is why ten
  // calls leave eleven rows and "viewer" is listed twice.
  ASSERT_TRUE(env.run(fetch_synced_list(client, token)).ok());
  ASSERT_TRUE(env.run(fetch_franchise(client, 1)).ok());
  ASSERT_TRUE(env.run(fetch_list_entry(client, token, 9)).ok());

  struct Row {
    const char* operation;
    std::string body;
    bool authed;
  };
  // The rows follow the order of the calls above, so a call that is added or moved needs the same
  // change here. The time in the airing row is the starting time of the test clock.
  const std::vector<Row> rows = {
      {"trending", expected_body("kTrendingQuery", R"({"page":2,"perPage":18})"), false},
      {"seasonal", expected_body("kSeasonalQuery", R"({"season":"FALL","seasonYear":2025,"page":1,"perPage":18})"), false},
      {"airing", expected_body("kAiringQuery", R"({"page":1,"perPage":18,"airingAtGreater":1763000000})"), false},
      {"details", expected_body("kDetailsQuery", R"({"id":171018})"), false},
      {"browse", expected_body("kBrowseQuery", R"({"page":1,"perPage":24,"sort":["TRENDING_DESC"],"isAdult":false})"), false},
      {"viewer", expected_body("kViewerQuery", "{}"), true},
      {"save_entry", expected_body("kProgressMutation", R"({"mediaId":5,"progress":12,"status":"COMPLETED"})"), true},
      {"viewer", expected_body("kViewerQuery", "{}"), true},
      {"list_collection", expected_body("kListCollectionQuery", R"({"userId":5123456})"), true},
      {"franchise", expected_body("kFranchiseQuery", R"({"ids":[1]})"), false},
      {"list_entry", expected_body("kListEntryQuery", R"({"mediaId":9})"), true},
  };
  // The counts must agree before the loop indexes both lists. A surplus request, such as a season
  // falling back to trending, would also show up here.
  auto seen = anilist.requests();
  ASSERT_EQ(seen.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].operation);
    const auto& raw = seen[i].raw;
    // The fixture's name for the operation shows which request arrived. The raw body is then
    // compared as text, which a comparison of parsed JSON could not replace because it would miss
    // changed spacing or key order.
    EXPECT_EQ(seen[i].operation, rows[i].operation);
    EXPECT_EQ(raw.method, "POST");
    EXPECT_EQ(raw.body, rows[i].body);
    EXPECT_EQ(raw.headers.get("User-Agent"), "velmora-anime/0.2");
    EXPECT_EQ(raw.headers.get("Content-Type"), "application/json");
    // The token must not leak into public queries, so the absence of the header is checked as
    // strictly as its value.
    if (rows[i].authed)
      EXPECT_EQ(raw.headers.get("Authorization"), "Bearer tok-123");
    else
      EXPECT_FALSE(raw.headers.contains("Authorization"));
  }
}

TEST(AniListClient, QueryTextsHaveTheirKnownLengths) {
  // A quick guard against an edit that changes a text by a character (a trailing line break).
  const std::pair<const char*, size_t> lengths[] = {
      {"kTrendingQuery", 548}, {"kBrowseQuery", 1154},       {"kSeasonalQuery", 632}, {"kAiringQuery", 631},
      {"kDetailsQuery", 425},  {"kViewerQuery", 28},         {"kProgressMutation", 187},
      {"kListCollectionQuery", 603}, {"kFranchiseQuery", 501}, {"kListEntryQuery", 161}};
  // size() counts bytes, not characters, so any change to the length of a reference text fails
  // here under the name of the query.
  for (auto [name, length] : lengths) EXPECT_EQ(query_text(name).size(), length) << name;
}

// One row per failure; each is run on the path it belongs to.
TEST(AniListClient, FailuresCarryTheirFixedTexts) {
  AniListFixture anilist;
  Env env;
  auto client = anilist_client_new(anilist.endpoint(), 300s);
  // Longer than the 180 characters that the token path keeps of an error body. The path without a
  // token repeats all 400.
  const std::string body400(400, 'x');
  // The limit counts characters, not bytes. The 179 letters and the two-byte character make 180
  // characters in 181 bytes, and a cut at 180 bytes would split that last character and leave
  // invalid UTF-8.
  const std::string long_utf8 = std::string(179, 'a') + "\xC3\xA9" + "tail";  // the 180th character is two bytes

  // Both paths get the same failure but word it differently. Without a token the text has the
  // status phrase and the full body, with one it has the bare number and a shortened body. Errors
  // inside a 200 reply read the same on both.
  struct Row {
    const char* name;
    Reply reply;
    std::string unauthenticated;
    std::string authenticated;
    std::optional<Reply> viewer_reply = std::nullopt;  // when the page reply would not fit the viewer
  };
  const std::vector<Row> rows = {
      {"429", Reply::with_status(429, "slow down"), "AniList API returned HTTP 429 Too Many Requests: slow down",
       "AniList HTTP 429: slow down"},
      {"500 with a long body", Reply::with_status(500, body400),
       "AniList API returned HTTP 500 Internal Server Error: " + body400, "AniList HTTP 500: " + body400.substr(0, 180)},
      {"cut by characters", Reply::with_status(503, long_utf8),
       "AniList API returned HTTP 503 Service Unavailable: " + long_utf8,
       "AniList HTTP 503: " + std::string(179, 'a') + "\xC3\xA9"},
      {"unknown status", Reply::with_status(599, "?"), "AniList API returned HTTP 599 <unknown status code>: ?",
       "AniList HTTP 599: ?"},
      {"401", Reply::with_status(401, R"({"errors":[{"message":"Invalid token"}]})"),
       R"(AniList API returned HTTP 401 Unauthorized: {"errors":[{"message":"Invalid token"}]})",
       R"(AniList HTTP 401: {"errors":[{"message":"Invalid token"}]})"},
      {"errors beside data", Reply::json(anilist_data("graphql_errors.json")),
       "AniList GraphQL error: Too Many Requests.; Validation error",
       "AniList GraphQL error: Too Many Requests.; Validation error",
       Reply::json(R"({"data":null,"errors":[{"message":"Too Many Requests."},{"message":"Validation error"}]})")},
      {"no errors and no data", Reply::json(R"({"errors":[]})"), "AniList GraphQL response missing data",
       "AniList GraphQL response missing data"},
      {"not an envelope", Reply::json("<html>bad gateway</html>"), "Failed to parse AniList GraphQL JSON",
       "Failed to parse AniList GraphQL JSON"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Setting a reply again replaces the one of the previous row, so both operations are set on
    // each pass before either is called.
    anilist.on("trending", row.reply);
    anilist.on("viewer", row.viewer_reply.value_or(row.reply));
    auto open = env.run(anilist_trending_page(client, 1, 18, true));
    ASSERT_FALSE(open.ok());
    EXPECT_EQ(open.error().message, row.unauthenticated);
    auto authed = env.run(verify_anilist_token(client, "token"));
    ASSERT_FALSE(authed.ok());
    EXPECT_EQ(authed.error().message, row.authenticated);
  }

  // The parse failure keeps the reader's error as its cause.
  anilist.on("trending", Reply::json(R"({"data":{"Page":{"media":[{"idMal":1}]}}})"));
  // This reply is a proper envelope with data, but its one show has no id. The message stays the
  // fixed text, and the missing field is named only further down the chain of causes, so callers
  // that show just the message lose that detail.
  auto parse = env.run(anilist_trending_page(client, 1, 18, true));
  ASSERT_FALSE(parse.ok());
  EXPECT_TRUE(parse.error().chain().starts_with("Failed to parse AniList GraphQL JSON: "));
  EXPECT_TRUE(parse.error().chain().ends_with("missing field `id`")) << parse.error().chain();

  // A blank token sends nothing.
  const size_t before = anilist.requests().size();
  // An ideographic space is blank too, so trimming by ASCII rules alone would let the last text
  // through as a token.
  for (const char* blank : {"", "   ", "\n\t \u3000"}) {
    auto r = env.run(verify_anilist_token(client, blank));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "AniList token is empty");
  }
  EXPECT_EQ(anilist.requests().size(), before);
}

// Which text is given depends on how far the reply got. No head at all is a failed send, and a
// head without a complete body is a failed read. The token path treats the second case differently
// from the public one.
TEST(AniListClient, StalledOrUnreachableServerEndsInTheTransportTexts) {
  AniListFixture anilist;
  Env env;
  // The limit of 400ms keeps the stalled cases below short, as each of them has to wait for it to
  // run out.
  auto client = anilist_client_new(anilist.endpoint(), 300s, 400ms);

  Reply stall;
  stall.stall = true;
  anilist.on("trending", stall);
  anilist.on("viewer", stall);
  auto open = env.run(anilist_trending_page(client, 1, 18, true));
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().message, "Failed to send request to AniList GraphQL API");
  // The fixed message does not say why the send failed, so the underlying error has to be attached
  // as the cause.
  EXPECT_TRUE(open.error().cause != nullptr);
  auto authed = env.run(verify_anilist_token(client, "token"));
  ASSERT_FALSE(authed.ok());
  EXPECT_EQ(authed.error().message, "AniList request failed");

  // The head arrived, then the body stopped.
  Reply cut = Reply::json(anilist_data("trending_page.json"));
  // Ten bytes are enough to prove that the head and part of the body arrived, and they are too few
  // to parse.
  cut.stall_after_body_bytes = 10;
  anilist.on("trending", cut);
  auto body = env.run(anilist_trending_page(client, 1, 18, true));
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().message, "Failed to read AniList response body");
  // The token path reads the broken body as empty: a 200 with nothing to parse, or the status.
  anilist.on("viewer", cut);
  auto empty = env.run(verify_anilist_token(client, "token"));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "Failed to parse AniList GraphQL JSON");
  // Ten bytes of this body do arrive, yet the expected text ends right after the colon. What was
  // read before the break is thrown away, and the status is still reported.
  Reply cut_error = Reply::with_status(500, std::string(300, 'e'));
  cut_error.stall_after_body_bytes = 10;
  anilist.on("viewer", cut_error);
  auto status = env.run(verify_anilist_token(client, "token"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "AniList HTTP 500: ");
  // The head arrived and the body never started: still a body that failed, on both paths.
  Reply silent = Reply::json(anilist_data("trending_page.json"));
  // Zero is a real stall point and not the same as leaving the field unset: the head is sent and
  // no body byte follows. If it were handled like a stall before the head, the text would be the
  // one for a failed send.
  silent.stall_after_body_bytes = 0;
  anilist.on("trending", silent);
  auto no_body = env.run(anilist_trending_page(client, 1, 18, true));
  ASSERT_FALSE(no_body.ok());
  EXPECT_EQ(no_body.error().message, "Failed to read AniList response body");
  Reply silent_error = Reply::with_status(502, "bad gateway");
  silent_error.stall_after_body_bytes = 0;
  anilist.on("viewer", silent_error);
  auto no_body_status = env.run(verify_anilist_token(client, "token"));
  ASSERT_FALSE(no_body_status.ok());
  EXPECT_EQ(no_body_status.error().message, "AniList HTTP 502: ");

  // Nobody listening.
  auto nowhere = anilist_client_new("http://127.0.0.1:1/graphql", 300s, 400ms);
  // A refused connection ends in the same text as a server that accepts and then stays silent, so
  // a caller cannot tell the two apart by the message alone.
  auto refused = env.run(anilist_trending_page(nowhere, 1, 18, true));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Failed to send request to AniList GraphQL API");
}

// Only the cache functions are called here, and they send nothing, so the address needs no server
// behind it.
TEST(AniListCache, EntriesLiveUntilJustBeforeTheirExpiry) {
  Env env;
  auto client = anilist_client_new("http://127.0.0.1:1/graphql", 300s);
  env.run(anilist_cache_put(client, "trending:1:18", {sample_show(1)}));
  // The entry was stored at time 0 with a life of 300 seconds. At 299.9 seconds it is still
  // served, and at exactly 300.0 it is gone, so the moment of expiry already counts as expired.
  env.advance(299'900ms);
  auto hit = env.run(anilist_cache_get(client, "trending:1:18"));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->at(0).id, 1u);
  env.advance(100ms);
  EXPECT_FALSE(env.run(anilist_cache_get(client, "trending:1:18")).has_value());

  // A page never answers a single-show lookup and the other way round; a store replaces either.
  env.run(anilist_cache_put_single(client, "details:7", sample_show(7)));
  EXPECT_FALSE(env.run(anilist_cache_get(client, "details:7")).has_value());
  EXPECT_TRUE(env.run(anilist_cache_get_single(client, "details:7")).has_value());
  // An empty page is a valid entry. The lookup below must return a value that holds no shows,
  // which is different from a miss.
  env.run(anilist_cache_put(client, "details:7", {}));
  EXPECT_FALSE(env.run(anilist_cache_get_single(client, "details:7")).has_value());
  auto empty = env.run(anilist_cache_get(client, "details:7"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Copies share one cache; clearing empties it for all.
  AniListClient copy = client;
  EXPECT_TRUE(env.run(anilist_cache_get(copy, "details:7")).has_value());
  env.run(anilist_cache_clear(copy));
  EXPECT_FALSE(env.run(anilist_cache_get(client, "details:7")).has_value());

  // With a life of zero an entry has expired at the moment it is stored, so both kinds of lookup
  // miss even though the clock has not moved.
  auto no_ttl = anilist_client_new("http://127.0.0.1:1/graphql", rt::Duration::zero());
  env.run(anilist_cache_put(no_ttl, "k", {sample_show(1)}));
  env.run(anilist_cache_put_single(no_ttl, "s", sample_show(1)));
  EXPECT_FALSE(env.run(anilist_cache_get(no_ttl, "k")).has_value());
  EXPECT_FALSE(env.run(anilist_cache_get_single(no_ttl, "s")).has_value());
}

TEST(AniListCatalogue, PagesAnswerFromTheCacheUnlessBypassed) {
  AniListFixture anilist;
  anilist.on("trending", Reply::json(anilist_data("trending_page.json")));
  Env env;
  auto client = anilist_client_new(anilist.endpoint(), 300s);

  auto first = env.run(anilist_trending_page(client, 1, 18, false));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->size(), 3u);
  // The same page and size give the same key, "trending:1:18", so this call is answered without a
  // second request.
  auto cached = env.run(anilist_trending_page(client, 1, 18, false));
  EXPECT_EQ(anilist.requests("trending").size(), 1u);
  EXPECT_EQ(*cached, *first);

  // Bypass fetches and renews: the new (empty) reply replaces the entry.
  anilist.on("trending", Reply::json(anilist_data("empty_page.json")));
  // Bypassing skips the lookup but not the store. If it skipped both, later calls would go on
  // serving the three old shows.
  auto fresh = env.run(anilist_trending_page(client, 1, 18, true));
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->empty());
  EXPECT_EQ(anilist.requests("trending").size(), 2u);
  auto after = env.run(anilist_cache_get(client, "trending:1:18"));
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->empty());

  // A failed call leaves the entry as it was.
  anilist.on("trending", Reply::with_status(500, "down"));
  // The fetch has to succeed before the store is touched. Dropping the old entry first would leave
  // nothing to show while the server is down.
  EXPECT_FALSE(env.run(anilist_trending_page(client, 1, 18, true)).ok());
  EXPECT_TRUE(env.run(anilist_cache_get(client, "trending:1:18")).has_value());
}

TEST(AniListCatalogue, EmptySeasonFallsBackToTrendingPageOne) {
  AniListFixture anilist;
  anilist.on("seasonal", Reply::json(anilist_data("empty_page.json")));
  anilist.on("trending", Reply::json(anilist_data("trending_page.json")));
  Env env;
  auto client = anilist_client_new(anilist.endpoint(), 300s);

  // Page 3 was asked for, yet the fallback starts at trending page 1 with the same page size. The
  // result is stored under both keys, so a repeated seasonal call finds the trending shows without
  // going through the empty season again.
  auto list = env.run(anilist_seasonal_page(client, "Fall", 2025, 3, 18, true));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 3u);
  ASSERT_EQ(anilist.requests("trending").size(), 1u);
  EXPECT_EQ(anilist.requests("trending")[0].variables, (nlohmann::json{{"page", 1}, {"perPage", 18}}));
  EXPECT_EQ(env.run(anilist_cache_get(client, "seasonal:FALL:2025:3:18")), *list);
  EXPECT_EQ(env.run(anilist_cache_get(client, "trending:1:18")), *list);

  // A failing fallback is the seasonal call's error and stores nothing.
  anilist.on("trending", Reply::with_status(429, "later"));
  // Trending page 1 is still cached from the first half of the test. The 429 can reach the caller
  // only because the bypass also applies to the fallback.
  auto failed = env.run(anilist_seasonal_page(client, "winter", 2026, 1, 18, true));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "AniList API returned HTTP 429 Too Many Requests: later");
  EXPECT_FALSE(env.run(anilist_cache_get(client, "seasonal:WINTER:2026:1:18")).has_value());

  // The season is trimmed and upper-cased by Unicode rules in both key and variables.
  EXPECT_EQ(prepare_season(" fall "), "FALL");
  EXPECT_EQ(prepare_season("\u3000Spring\n"), "SPRING");
}

TEST(AniListCatalogue, AiringKeyHoldsNoTimeAndDropsHiddenEntries) {
  AniListFixture anilist;
  anilist.on("airing", Reply::json(anilist_data("airing_page.json")));
  Env env;
  auto client = anilist_client_new(anilist.endpoint(), 300s);

  auto list = env.run(anilist_airing_page(client, 1, 18, true));
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, 180001u);
  // The last number is not worked out from the clock: the test time is 1763000000 and the airing
  // time 1763001000, a gap of 1000, but 2200 is expected.
  EXPECT_EQ((*list)[0].next_airing, (AiringSchedule{9, 1763001000, 2200}));
  EXPECT_EQ((*list)[1].next_airing, (AiringSchedule{15, 1763300000, 400000}));

  // The request carries the current time, so a minute later it asks from 1763000060. The key must
  // leave that time out, or each second would start a new entry and the cache would hardly be hit.
  // The bypass forces the second request, which the cache would otherwise have answered.
  env.advance(60s);
  ASSERT_TRUE(env.run(anilist_airing_page(client, 1, 18, true)).ok());
  auto sent = anilist.requests("airing");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].variables["airingAtGreater"], 1763000000);
  EXPECT_EQ(sent[1].variables["airingAtGreater"], 1763000060);
  EXPECT_TRUE(env.run(anilist_cache_get(client, "airing:1:18")).has_value());
}

TEST(AniListCatalogue, DetailsUseSingleEntries) {
  AniListFixture anilist;
  anilist.on("details", Reply::json(anilist_data("details.json")));
  Env env;
  auto client = anilist_client_new(anilist.endpoint(), 300s);

  // The stored title differs from the one in the reply data, so it shows where the answer came
  // from.
  env.run(anilist_cache_put_single(client, "details:5", sample_show(5, "Cached")));
  auto hit = env.run(anilist_media_details(client, 5, false));
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(hit->title.romaji, "Cached");
  EXPECT_TRUE(anilist.requests().empty());

  // Puts a page under the key of a single show. The details call must not take it as an answer, so
  // it fetches even though the bypass is off, and its result replaces the page.
  env.run(anilist_cache_put(client, "details:171018", {sample_show(171018)}));
  auto fetched = env.run(anilist_media_details(client, 171018, false));
  ASSERT_TRUE(fetched.ok());
  EXPECT_EQ(fetched->title.english, "Stardust Post Office");
  EXPECT_EQ(env.run(anilist_cache_get_single(client, "details:171018")), *fetched);

  // The show itself is required, so a null here is a parse failure and not an empty result.
  anilist.on("details", Reply::json(R"({"data":{"Media":null}})"));
  auto null_media = env.run(anilist_media_details(client, 9, true));
  ASSERT_FALSE(null_media.ok());
  EXPECT_EQ(null_media.error().message, "Failed to parse AniList GraphQL JSON");

  // Without a time to live the result still comes back, but nothing stays.
  anilist.on("details", Reply::json(anilist_data("details.json")));
  // Success does not depend on the store: the show is returned from the reply itself and not read
  // back from the cache.
  auto no_ttl = anilist_client_new(anilist.endpoint(), rt::Duration::zero());
  EXPECT_TRUE(env.run(anilist_media_details(no_ttl, 171018, true)).ok());
  EXPECT_FALSE(env.run(anilist_cache_get_single(no_ttl, "details:171018")).has_value());
}

TEST(AniListClient, BodiesAreReadAsText) {
  AniListFixture anilist;
  // The byte 0xFF cannot occur in UTF-8. It is replaced by U+FFFD, the three bytes EF BF BD below,
  // so one damaged title does not cost the whole page.
  anilist.on("trending", Reply::json("{\"data\":{\"Page\":{\"media\":[{\"id\":1,\"title\":{\"romaji\":\"a\xFF\"}}]}}}"));
  Env env;
  auto client = anilist_client_new(anilist.endpoint(), 300s);
  auto page = env.run(anilist_trending_page(client, 1, 18, true));
  ASSERT_TRUE(page.ok()) << page.error().chain();
  EXPECT_EQ(page->at(0).title.romaji, "a\xEF\xBF\xBD");
}

TEST(AniListClient, StatusTextsUseTheStandardPhrases) {
  EXPECT_EQ(http_status_text(429), "429 Too Many Requests");
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  // A code without a standard phrase keeps its number and gets a fixed placeholder, so the error
  // texts built from it still have something after the status.
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
}

}  // namespace
