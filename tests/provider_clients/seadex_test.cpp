// SeaDex: reply decoding, the rows of listed torrents for an episode, and the reply cache.

#include "torrent/provider/seadex.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <rt/time.hpp>

#include "net/http_clients.hpp"
#include "provider_test_support.hpp"
#include "torrent/provider/anizip.hpp"
#include "torrent/provider/magnet_links.hpp"

namespace {

using namespace std::chrono_literals;
using namespace velmora_anime;
using namespace velmora_anime::torrent::provider;
using provider_test::data;
using provider_test::titles;
using test_support::Reply;

// Checks how SeaDex listings become rows and how replies are remembered. Decoding gives the
// torrents of a reply, seadex_rows keeps those that fit one of the wanted episode numbers, and
// search_seadex does both behind a cache that the caller owns. The cache is keyed by show id and
// holds torrents rather than rows, so one entry can answer for several episodes. How long an entry
// lasts depends on the outcome: 300 s with torrents, 90 s for an empty reply and 45 s after a
// timeout.
SeaDexTorrent torrent(std::string hash, std::string group, std::vector<SeaDexFile> files = {}) {
  SeaDexTorrent t;
  t.infoHash = std::move(hash);
  t.releaseGroup = std::move(group);
  t.files = std::move(files);
  return t;
}

// Lower case, so it can be compared with a row's key directly. Some cases below cut it short or
// add to it to make hashes that must be refused.
const std::string kHash = "c12fe1c06bba254a9dc9f519b335aa7c1367a88a";

TEST(SeaDex, RecordedReplyRows) {
  auto torrents = decode_seadex_reply(data("seadex.json"));
  ASSERT_TRUE(torrents) << torrents.error().chain();
  ASSERT_EQ(torrents->size(), 3u);  // entries with a null or missing expand add nothing
  auto rows = seadex_rows(*torrents, {5});
  ASSERT_EQ(titles(rows), (std::vector<std::string>{"[SeaDex Best] [Group] Frieren - 05 [1080p].mkv",
                                                    "[SeaDex] [Foo] Foo"}));
  const auto& best = rows[0];
  EXPECT_EQ(best.language, "Dual Audio");
  EXPECT_EQ(best.quality, "1080p");
  EXPECT_EQ(best.size, "1024.0 MiB");
  EXPECT_EQ(best.file_idx, 1u);
  // The hash keeps SeaDex's case in the magnet and is lower-cased as the row key.
  EXPECT_EQ(best.magnet, build_magnet("C12FE1C06BBA254A9DC9F519B335AA7C1367A88A", "Frieren - 05 [1080p].mkv"));
  EXPECT_EQ(best.info_hash, kHash);
  EXPECT_EQ(best.torrent_url, "https://nyaa.si/download/1791234.torrent");
  EXPECT_EQ(best.seeders, 0u);
  EXPECT_EQ(best.leechers, 0u);
  EXPECT_EQ(best.pub_date, "");
  const auto& listed = rows[1];
  // No file was chosen for this row, so it has no index, and the word "SeaDex" fills the place of
  // the size.
  EXPECT_EQ(listed.size, "SeaDex");
  EXPECT_EQ(listed.file_idx, std::nullopt);
  EXPECT_EQ(listed.torrent_url, std::nullopt);
  // Episode 4 gives 1.00 GiB where episode 5 gave 1024.0 MiB: the size follows the wanted
  // episode's file, and the two values pin down the change of unit.
  EXPECT_EQ(seadex_rows(*torrents, {4})[0].size, "1.00 GiB");
}

TEST(SeaDex, TorrentRules) {
  struct Case {
    std::string_view name;
    SeaDexTorrent t;
    std::vector<uint32_t> numbers;
    std::optional<std::string> title;  // none: no row
  } cases[] = {
      {"withheld hash", torrent("abc redacted " + kHash, "G"), {5}, std::nullopt},
      {"31 bytes", torrent(kHash.substr(0, 31), "G"), {5}, std::nullopt},
      {"magnet parameters in the hash", torrent(kHash.substr(0, 36) + "&tr=", "G"), {5}, std::nullopt},
      {"base-32 hash", torrent("YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK", "G"), {5}, "[SeaDex] [G] G"},
      {"blank group", torrent(kHash, "  ", {{20, "Show - 05.mkv"}}), {5}, "[SeaDex] Show - 05.mkv"},
      {"group name untrimmed without files", torrent(kHash, " Foo "), {5}, "[SeaDex] [Foo]  Foo "},
      {"absolute numbering through the second number",
       torrent(kHash, "G", {{1, "Show - 16.mkv"}, {1, "Show - 17.mkv"}, {1, "Show - 18.mkv"}}), {5, 17},
       "[SeaDex] [G] Show - 17.mkv"},
      {"neither number", torrent(kHash, "G", {{1, "Show - 16.mkv"}, {1, "Show - 18.mkv"}}), {5, 17}, std::nullopt},
  };
  // A torrent without a file list still gives a row, titled by its group, because no names speak
  // against it. One with files needs a name that carries a wanted number. The hash made of 36
  // digits and "&tr=" is 40 characters long, so a check of length alone would let it through.
  for (const auto& c : cases) {
    auto rows = seadex_rows({c.t}, c.numbers);
    ASSERT_EQ(rows.size(), c.title ? 1u : 0u) << c.name;
    if (c.title) {
      EXPECT_EQ(rows[0].title, *c.title) << c.name;
    }
  }
  // A length of 0 is treated as unknown, not shown as a size of zero.
  auto zero = seadex_rows({torrent(kHash, "G", {{0, "Show - 05.mkv"}})}, {5});
  EXPECT_EQ(zero.at(0).size, "SeaDex");
}

TEST(SeaDex, DecodeTable) {
  struct Case {
    std::string_view name, body;
    bool ok;
  } cases[] = {
      {"no items", "{}", true},
      {"expand null", R"({"items":[{"expand":null}]})", true},
      {"trs null", R"({"items":[{"expand":{"trs":null}}]})", false},
      {"hash null", R"({"items":[{"expand":{"trs":[{"infoHash":null}]}}]})", false},
      {"flag as text", R"({"items":[{"expand":{"trs":[{"isBest":"true"}]}}]})", false},
      {"negative length", R"({"items":[{"expand":{"trs":[{"files":[{"length":-1}]}]}}]})", false},
      {"key twice", R"({"items":[{"expand":{"trs":[{"url":"a","url":"b"}]}}]})", false},
      // Records are objects with SeaDex's keys, never arrays of their values.
      {"torrent as its values", R"({"items":[{"expand":{"trs":[["AB","Foo",false,true,"Nyaa","u",[]]]}}]})", false},
      {"file as its values", R"({"items":[{"expand":{"trs":[{"files":[[5,"Show - 05.mkv"]]}]}}]})", false},
      {"page as its values", R"([[{"expand":null}]])", false},
      {"not JSON", "Bad Gateway", false},
  };
  // A null is accepted for expand but not for trs or a hash, and a key given twice is an error.
  // One bad torrent fails the whole reply.
  for (const auto& c : cases) EXPECT_EQ(decode_seadex_reply(c.body).ok(), c.ok) << c.name;
}

TEST(SeaDex, CacheKeepsAtMost128Ids) {
  SeaDexCache cache;
  // The cache is told the time on each call, so made-up instants are enough and the test never
  // waits.
  const rt::Instant t0{};
  // Ids 0 to 127 are stored one second apart, so an id is also its fetch time in seconds.
  for (uint32_t id = 0; id < 128; ++id) seadex_cache_insert(cache, id, {}, t0 + std::chrono::seconds(id), 300s);
  // All still answer: the one fetched longest ago goes.
  seadex_cache_insert(cache, 1000, {}, t0 + 200s, 300s);
  // At 200 s the oldest entry is 200 s old and none has reached 300, so the new id pushes out id 0
  // and the count stays at 128.
  EXPECT_EQ(cache.entries.size(), 128u);
  EXPECT_FALSE(cache.entries.contains(0));
  EXPECT_TRUE(cache.entries.contains(1));
  // Expired entries present: only they go.
  seadex_cache_insert(cache, 1001, {}, t0 + 310s, 300s);  // ids 1..10 fetched more than 300 s before
  // Ten ids go and one comes: 128 - 10 + 1 = 119. At 310 s id 10 is exactly 300 s old and goes,
  // while id 11, at 299 s, stays, so an entry ends on reaching its time to live.
  EXPECT_EQ(cache.entries.size(), 119u);
  EXPECT_FALSE(cache.entries.contains(10));
  EXPECT_TRUE(cache.entries.contains(11));
  // A new store for a known id replaces it.
  seadex_cache_insert(cache, 11, {torrent(kHash, "G")}, t0 + 311s, 300s);
  // Id 11 was first stored with no torrents, so a size of 1 shows that the new list took its
  // place.
  EXPECT_EQ(cache.entries.at(11).torrents.size(), 1u);
}

// AniZip answers for show 154587 that episodes 1 to 12 are absolute 13 to 24.
void route_anizip(test_support::FixtureServer& server) {
  // The doubled braces in the format string stand for single ones in the JSON. Episode n gets the
  // absolute number n + 12, and the comma is left out before the first entry to keep the object
  // valid.
  std::string episodes;
  for (int n = 1; n <= 12; ++n)
    episodes += (n > 1 ? "," : "") + fmt::format(R"("{}":{{"episodeNumber":{},"seasonNumber":2,"absoluteEpisodeNumber":{}}})", n, n, n + 12);
  server.route("/mappings", Reply::json(R"({"mappings":{"kitsu_id":1,"imdb_id":"tt1"},"episodes":{)" + episodes + "}}"));
}

TEST(SeaDex, SearchFetchesOnceAndAnswersFromTheCache) {
  provider_test::Fixture fx;
  route_anizip(fx.server);
  // The files are named 16 and 17, so episode 5 can be found only through its absolute number, 5 +
  // 12 = 17.
  std::string reply = R"({"items":[{"expand":{"trs":[{"infoHash":")" + kHash +
                      R"(","releaseGroup":"G","files":[{"length":9,"name":"Show - 16.mkv"},{"length":9,"name":"Show - 17.mkv"}]}]}}]})";
  fx.server.route("/api/collections/entries/records", Reply::json(reply));
  // Has to run before the searches: they use the absolute numbers without asking AniZip again, as
  // the count of two requests shows. The mapping is remembered outside the SeaDexCache, which does
  // not exist yet.
  ASSERT_TRUE(provider_test::run(fetch_anizip_mappings(provider_client(), 154587)));
  SeaDexCache cache;
  auto rows = provider_test::run(search_seadex(provider_client(), 154587, 5, cache));
  ASSERT_TRUE(rows) << rows.error().chain();
  EXPECT_EQ(titles(*rows), std::vector<std::string>{"[SeaDex] [G] Show - 17.mkv"});
  // Another episode of the same show: the stored torrents are matched again with new numbers and
  // no request is sent.
  auto again = provider_test::run(search_seadex(provider_client(), 154587, 6, cache));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());  // episode 6 is absolute 18: not in the torrent
  auto reqs = fx.requests();
  ASSERT_EQ(reqs.size(), 2u);  // AniZip, then one SeaDex request
  EXPECT_EQ(reqs[1].headers.get("Host"), "releases.moe");
  // The filter reads alID=154587, with its equals sign encoded as %3D.
  EXPECT_EQ(reqs[1].target, "/api/collections/entries/records?filter=alID%3D154587&expand=trs");
  EXPECT_EQ(cache.entries.at(154587).ttl, 300s);
}

TEST(SeaDex, ErrorsAreNotCachedButEmptyRepliesAre) {
  provider_test::Fixture fx;
  SeaDexCache cache;
  fx.server.route("/api/collections/entries/records", Reply::with_status(404, "{}"));
  EXPECT_FALSE(provider_test::run(search_seadex(provider_client(), 900001, 1, cache)));
  EXPECT_FALSE(provider_test::run(search_seadex(provider_client(), 900001, 1, cache)));
  EXPECT_TRUE(cache.entries.empty());
  fx.server.route("/api/collections/entries/records", Reply::json(R"({"items":[]})"));
  EXPECT_TRUE(provider_test::run(search_seadex(provider_client(), 900001, 1, cache))->empty());
  // An empty reply is kept for 90 s rather than 300 s, so a show without a listing is asked about
  // again sooner.
  EXPECT_EQ(cache.entries.at(900001).ttl, 90s);
  // Both failed calls and the one that succeeded sent a request, so the first error was not
  // answered from memory.
  EXPECT_EQ(fx.requests().size(), 3u);
}

TEST(SeaDex, ATimedOutRequestIsRememberedFor45Seconds) {
  provider_test::Fixture fx;
  fx.server.route("/api/collections/entries/records", Reply{.stall = true});
  SeaDexCache cache;
  auto rt_ = provider_test::virtual_runtime();
  auto search = rt_->spawn(search_seadex(provider_client(), 900002, 1, cache));
  // The order matters: the search first runs until it waits, then its request reaches the server
  // in real time, and only then does the clock move. Moving the clock sooner could end the search
  // before the server had seen the request.
  rt_->run_until_idle();
  ASSERT_TRUE(fx.server.wait_for_requests(1));
  rt_->advance(3500ms);
  auto rows = rt_->block_on(search.join());
  // A timeout counts as success with no rows, unlike the 404 above, which is an error.
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(cache.entries.at(900002).ttl, 45s);
  EXPECT_TRUE(fx.server.wait_for_closed(1));  // the abandoned request went with its connection
  // Within the 45 s no request is sent; after them one is.
  fx.server.route("/api/collections/entries/records", Reply::json("{}"));
  // 44 s after the timeout the entry still answers, so the new reply is not fetched. One second
  // more makes exactly 45 s, and the entry has ended.
  rt_->advance(44s);
  EXPECT_TRUE(rt_->block_on(search_seadex(provider_client(), 900002, 1, cache))->empty());
  EXPECT_EQ(fx.requests().size(), 1u);
  rt_->advance(1s);
  EXPECT_TRUE(rt_->block_on(search_seadex(provider_client(), 900002, 1, cache)));
  EXPECT_EQ(fx.requests().size(), 2u);
  // The reply "{}" has no items, so it is stored as an empty one and its 90 s replace the 45 s.
  EXPECT_EQ(cache.entries.at(900002).ttl, 90s);
}

}  // namespace
