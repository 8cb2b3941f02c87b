// AniLibria: title scores and the release choice, HLS rows of an episode, decoding, and the order
// of the search's requests.

#include "torrent/provider/anilibria.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "provider_test_support.hpp"
#include "support/fixture_server.hpp"

namespace {

using namespace velmora_anime;
using namespace velmora_anime::torrent::provider;
using provider_test::data;
using provider_test::titles;
using test_support::Reply;

// A search hit with the fields the scoring looks at. Names left out stay unset, which is different
// from an empty text.
AnilibriaSearchItem item(uint64_t id, std::optional<std::string> main, std::optional<std::string> english = {},
                         std::optional<std::string> alias = {}) {
  AnilibriaSearchItem it;
  it.id = id;
  it.name.main = std::move(main);
  it.name.english = std::move(english);
  it.alias = std::move(alias);
  return it;
}

TEST(Anilibria, ReleaseTitleScores) {
  // `wanted` holds titles already in their cleaned form, while the names of the hit are raw and
  // are cleaned by the scorer. No score means the hit is not a candidate.
  struct Case {
    std::vector<std::string> wanted;
    AnilibriaSearchItem hit;
    std::optional<uint32_t> score;
  } cases[] = {
      {{"frieren beyond journey s end"}, item(1, {}, "Frieren: Beyond Journey's End"), 1000},
      {{"frieren"}, item(1, {}, "Frieren: Beyond Journey's End"), 600},  // wanted inside the name
      {{"sousou no frieren"}, item(1, {}, {}, "frieren"), 600},         // name inside the wanted title
      {{"show"}, item(1, {}, "Show Two"), 100},                          // 4 bytes: no containment; 1 word of 2
      {{"show"}, item(1, {}, "Show Two Three"), std::nullopt},           // 1 word of 3
      {{"alpha beta gamma"}, item(1, {}, "alpha beta delta epsilon"), 200},
      {{"alpha beta gamma delta"}, item(1, {}, "alpha zeta"), std::nullopt},  // 1 shared of 4 wanted
      {{"one two"}, item(1, {}, "one three"), 100},                           // 1 shared, name has 2 words
      {{"one two"}, item(1, {}, "one three four"), std::nullopt},             // 1 shared, name too long
      {{"frieren"}, item(1, "Фрирен"), std::nullopt},                         // Cyrillic names reduce to nothing
      {{}, item(1, {}, "Frieren"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(release_title_score(c.wanted, c.hit), c.score) << c.wanted.size();
}

TEST(Anilibria, PicksTheBestHitTheLaterAmongEquals) {
  // The first two hits have the same score for "Frieren", so the later one, 2, must win.
  std::vector<AnilibriaSearchItem> items = {item(1, {}, "Frieren"), item(2, {}, "Frieren"), item(3, {}, "Other")};
  EXPECT_EQ(pick_anilibria_release(items, {"Frieren"})->id, 2u);
  // The choice compares against every title, not only the searched ones.
  items.push_back(item(4, {}, "Sousou no Frieren"));
  // Hit 4 equals the third title and scores 1000, level with hits 1 and 2, and wins as the last of
  // them. Against "Frieren" alone it would get 600 for containment, and hit 2 would be chosen.
  EXPECT_EQ(pick_anilibria_release(items, {"Frieren", "Beyond", "Sousou no Frieren"})->id, 4u);
  // Neither title leaves anything to compare once cleaned, so there is no choice instead of a
  // random hit.
  EXPECT_FALSE(pick_anilibria_release(items, {"Фрирен", "  "}));
  EXPECT_FALSE(pick_anilibria_release({item(1, "Фрирен")}, {"Frieren"}));
}

TEST(Anilibria, RowsOfAnEpisode) {
  auto release = decode_anilibria_release(data("anilibria_release.json"));
  ASSERT_TRUE(release) << release.error().chain();
  auto rows = anilibria_hls_sources(*release, 5);
  // One row per playlist the episode has, higher quality first.
  ASSERT_EQ(titles(rows), (std::vector<std::string>{
                              "[Direct HLS • RUS] Frieren: Beyond Journey's End - Ep 05 (720p) - Фантомы мёртвых",
                              "[Direct HLS • RUS] Frieren: Beyond Journey's End - Ep 05 (480p) - Фантомы мёртвых"}));
  const auto& r = rows[0];
  EXPECT_EQ(r.magnet, "  https://cache.libria.fun/videos/media/ts/9000/5/720/x.m3u8 ");  // as received
  EXPECT_EQ(r.size, "HLS Stream");
  EXPECT_EQ(r.seeders, 900u);
  EXPECT_EQ(r.leechers, 0u);
  EXPECT_EQ(r.pub_date, "");
  // A playlist has no torrent hash, so release id, episode and quality are joined into a key that
  // differs from row to row.
  EXPECT_EQ(r.info_hash, "anilibria-9000-5-720p");
  EXPECT_EQ(r.quality, "720p");
  EXPECT_EQ(r.language, "Russian (Dub)");
  // The number of rows follows the playlists of the episode: this one has three qualities, episode
  // 5 has two.
  EXPECT_EQ(anilibria_hls_sources(*release, 4).size(), 3u);
  EXPECT_TRUE(anilibria_hls_sources(*release, 6).empty());  // 5.5 is neither 5 nor 6
  EXPECT_TRUE(anilibria_hls_sources(AnilibriaReleaseDetail{}, 1).empty());
}

TEST(Anilibria, TitleFallbacksAndNumbers) {
  AnilibriaReleaseDetail rel;
  rel.id = 77;
  // A blank English name is treated as missing. The main name is not set either, so the title
  // falls back to "Anilibria Stream".
  rel.name.english = "  ";
  AnilibriaEpisode ep;
  ep.ordinal = 7;
  ep.hls_1080 = "https://cdn.example/7.m3u8";
  ep.hls_480 = "file:///etc/passwd";  // not a web address: no row
  rel.episodes = {ep};
  auto rows = anilibria_hls_sources(rel, 7);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "[Direct HLS • RUS] Anilibria Stream - Ep 07 (1080p)");
  EXPECT_EQ(rows[0].info_hash, "anilibria-77-7-1080p");
  // An empty main name is set, unlike before, and is used as it is, which leaves two spaces after
  // the bracket. The empty episode name likewise still adds its dash at the end.
  rel.name.main = "";
  // Numbers are padded to two digits in the title, so 7 becomes "07" and 123 stays whole. The key
  // in `info_hash` uses the number without padding.
  rel.episodes[0].ordinal = 123;
  rel.episodes[0].name = "";
  EXPECT_EQ(anilibria_hls_sources(rel, 123).at(0).title, "[Direct HLS • RUS]  - Ep 123 (1080p) - ");
}

TEST(Anilibria, DecodeTable) {
  struct Case {
    std::string_view name, body;
    // `search` picks the decoder: true for the list of hits, false for a single release.
    bool search, ok;
  } cases[] = {
      {"empty search", "[]", true, true},
      {"search as object", R"({"data":[]})", true, false},
      {"item without id", R"([{"name":{}}])", true, false},
      {"item without name", R"([{"id":1}])", true, false},
      {"negative id", R"([{"id":-1,"name":{}}])", true, false},
      {"fractional id", R"([{"id":1.5,"name":{}}])", true, false},
      {"alias null", R"([{"id":1,"name":{"main":null},"alias":null}])", true, true},
      {"name null", R"([{"id":1,"name":null}])", true, false},
      {"item as its values", R"([[1,"alias",{}]])", true, false},
      {"name as its values", R"([{"id":1,"name":["Main"]}])", true, false},
      {"release without episodes", R"({"id":1,"name":{}})", false, true},
      {"episode without ordinal", R"({"id":1,"name":{},"episodes":[{"name":"x"}]})", false, false},
      {"ordinal as text", R"({"id":1,"name":{},"episodes":[{"ordinal":"5"}]})", false, false},
      {"playlist as number", R"({"id":1,"name":{},"episodes":[{"ordinal":5,"hls_720":5}]})", false, false},
      {"release as its values", R"([1,{},[]])", false, false},
      {"episode as its values", R"({"id":1,"name":{},"episodes":[[5]]})", false, false},
      {"not JSON", "<html>", false, false},
  };
  for (const auto& c : cases) {
    bool ok = c.search ? decode_anilibria_search(c.body).ok() : decode_anilibria_release(c.body).ok();
    EXPECT_EQ(ok, c.ok) << c.name;
  }
}

TEST(Anilibria, SearchesFormsInOrderUntilOneGivesRows) {
  provider_test::Fixture fx;
  std::mutex m;
  std::vector<std::string> queries;
  fx.server.route("/api/v1/app/search/releases", [&](const test_support::RecordedRequest& r) {
    // The handler may run on another thread than the test, and the answer depends on how many
    // queries have come in, so adding and counting stay under one lock.
    std::lock_guard lock(m);
    // Keeps the text after the first "=" in its encoded form, so the expected queries also check
    // the escaping.
    queries.push_back(r.target.substr(r.target.find('=') + 1));
    // The first form finds the mini series, which has no episode 5; the English title finds the show.
    if (queries.size() == 1) return Reply::json(R"([{"id":9001,"name":{"english":"Frieren"}}])");
    // A failed search does not end the attempt; the next form is tried.
    if (queries.size() == 2) return Reply::with_status(500);
    return Reply::json(data("anilibria_search.json"));
  });
  // This release has just episode 1, so asking for 5 gives no rows and the search goes on.
  fx.server.route("/api/v1/anime/releases/9001", Reply::json(R"({"id":9001,"name":{},"episodes":[{"ordinal":1}]})"));
  fx.server.route("/api/v1/anime/releases/9000", Reply::json(data("anilibria_release.json")));

  auto rows = provider_test::run(
      search_anilibria(anilibria_api_base(), {"Frieren", "Frieren - Beyond Journey's End", "Third"}, 5));
  EXPECT_EQ(rows.size(), 2u);
  // The first title's cleaned form repeats it; the third title is never searched.
  EXPECT_EQ(queries, (std::vector<std::string>{"Frieren", "Frieren%20-%20Beyond%20Journey%27s%20End",
                                               "Frieren%20Beyond%20Journey%20s%20End"}));
  auto reqs = fx.requests();
  // Three searches and two release lookups, in this order: search, release 9001, the failed
  // search, search, release 9000. A lookup follows its own search at once, before the next form is
  // tried.
  ASSERT_EQ(reqs.size(), 5u);
  // The requests land on the local fixture, yet they must still carry the real host name.
  EXPECT_EQ(reqs[0].headers.get("Host"), "anilibria.top");
  EXPECT_EQ(reqs[1].target, "/api/v1/anime/releases/9001");
  EXPECT_EQ(reqs[4].target, "/api/v1/anime/releases/9000");
}

TEST(Anilibria, NothingToSearch) {
  provider_test::Fixture fx;
  EXPECT_TRUE(provider_test::run(search_anilibria(anilibria_api_base(), {}, 1)).empty());
  // The ideographic space U+3000 counts as blank too, so these titles leave nothing to search for,
  // and no request is sent.
  EXPECT_TRUE(provider_test::run(search_anilibria(anilibria_api_base(), {"   ", "\t\u3000"}, 1)).empty());
  EXPECT_TRUE(fx.requests().empty());
}

}  // namespace
