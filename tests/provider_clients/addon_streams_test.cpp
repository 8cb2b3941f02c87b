// Torrentio and TorrentsDB: stream rows, reply decoding, the add-on URLs, and the order and
// fallbacks of the two searches.

#include "torrent/provider/addon_streams.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "net/http_clients.hpp"
#include "provider_test_support.hpp"
#include "torrent/provider/magnet_links.hpp"

namespace {

using namespace std::chrono_literals;
using namespace velmora_anime;
using namespace velmora_anime::torrent::provider;
using provider_test::data;
using provider_test::titles;
using test_support::Reply;

TEST(AddonStreams, RecordedReplyRows) {
  auto reply = decode_stremio_reply(data("torrentio.json"));
  ASSERT_TRUE(reply) << reply.error().chain();
  auto rows = map_stremio_streams(reply->streams, kTorrentioFallbackLabel);
  // A title joins the release line and the file name with a dash. When both are the same the text
  // is written once, and a stream without a usable release line gets the fallback label.
  ASSERT_EQ(titles(rows), (std::vector<std::string>{
                              "[SubsPlease] Frieren - 05 (1080p) \u2014 Frieren - 05 (1080p).mkv",
                              "[Group] Frieren S01 720p \u2014 Frieren S01E05.mkv",  // the hint, file name only
                              "Show.S01E05.1080p \u2014 Show.S01E05.1080p.mkv",      // backslash separates too
                              "Same line",
                              "Torrentio Release \u2014 Show 05.mkv",
                              "👤 abc 💾   ⚙️ x \u2014 Next",  // only the second line is tested for markers
                          }));
  const auto& r = rows[0];
  EXPECT_EQ(r.info_hash, "c12fe1c06bba254a9dc9f519b335aa7c1367a88a");
  EXPECT_EQ(r.seeders, 12u);
  EXPECT_EQ(r.size, "1.4 GB");
  EXPECT_EQ(r.file_idx, 3u);
  EXPECT_EQ(r.quality, "1080p");
  EXPECT_EQ(r.leechers, 0u);
  EXPECT_EQ(r.pub_date, "");
  EXPECT_EQ(r.torrent_url, std::nullopt);
  // The link must begin with exactly what `build_magnet` makes from hash and title; the remainder
  // is then compared on its own, so an extra or repeated tracker would show up.
  const std::string base = build_magnet("c12fe1c06bba254a9dc9f519b335aa7c1367a88a", r.title);
  EXPECT_TRUE(r.magnet.starts_with(base));
  // Trackers the link already names, and repeats, are written once.
  EXPECT_EQ(r.magnet.substr(base.size()), "&tr=udp%3A%2F%2Ftracker.example.org%3A6969%2Fannounce");
  EXPECT_EQ(rows[1].file_idx, std::nullopt);
  EXPECT_EQ(rows[1].size, "8.2 GB");
  EXPECT_EQ(rows[1].seeders, 4u);
  EXPECT_EQ(rows[3].seeders, 1u);  // no silhouette: one, not zero
  EXPECT_EQ(rows[3].size, "Unknown");
  EXPECT_EQ(rows[5].seeders, 1u);
  EXPECT_EQ(rows[5].size, "Unknown");
}

TEST(AddonStreams, OnlyTheFirst150StreamsAreLookedAt) {
  // More streams than the limit, each with its own title, so the last row tells where the mapping
  // stopped.
  std::vector<TorrentioStream> streams(200);
  for (size_t i = 0; i < streams.size(); ++i) {
    streams[i].title = "S" + std::to_string(i);
    char hash[41];
    // Pads to 40 hex digits, the length of an info hash; the buffer has one more byte for the
    // closing zero. Counting from i + 1 keeps the hashes distinct and not zero.
    std::snprintf(hash, sizeof hash, "%040zx", i + 1);
    streams[i].infoHash = hash;
  }
  // A stream without a hash gives no row but still uses up a place: streams 0 to 149 are looked
  // at, and 149 rows remain, ending with S149. If the limit counted rows, there would be 150,
  // ending with S150.
  streams[0].infoHash.reset();
  auto rows = map_stremio_streams(streams, kTorrentsDbFallbackLabel);
  ASSERT_EQ(rows.size(), 149u);
  EXPECT_EQ(rows.back().title, "S149");
}

TEST(AddonStreams, DecodeTable) {
  struct Case {
    std::string_view name, body;
    // Missing and null fields are accepted, but one field of a wrong type fails the whole reply
    // and not just its stream. A key given twice is refused even when the decoder has no use for
    // it, and so is an array of values in place of an object.
    bool ok;
  } cases[] = {
      {"empty object", "{}", true},
      {"no streams", R"({"streams":[]})", true},
      {"file index null", R"({"streams":[{"infoHash":"x","fileIdx":null}]})", true},
      {"negative file index", R"({"streams":[{"infoHash":"x","fileIdx":-1}]})", false},
      {"hints null", R"({"streams":[{"behaviorHints":null}]})", true},
      {"sources not texts", R"({"streams":[{"sources":[1]}]})", false},
      {"unknown key twice", R"({"streams":[],"cacheMaxAge":1,"cacheMaxAge":2})", false},
      {"title as number", R"({"streams":[{"title":5}]})", false},
      {"stream as its values", R"({"streams":[["n","t","x",null,[],null]]})", false},
      {"reply as its values", R"([[]])", false},
      {"not JSON", "<html>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_stremio_reply(c.body).ok(), c.ok) << c.name;
}

TEST(AddonStreams, Urls) {
  const std::string options(kTorrentioOptions);
  // The options are part of the request path, so a change in their length should be a deliberate
  // one.
  EXPECT_EQ(options.size(), 143u);
  // The two forms number episodes differently: the Kitsu address uses 29, counted within that
  // entry, and the IMDb address uses season 2, episode 1.
  auto t = torrentio_urls(46474, "tt22248376", 29, 2, 1);
  EXPECT_EQ(t.kitsu, "https://torrentio.strem.fun/" + options + "/stream/anime/kitsu:46474:29.json");
  EXPECT_EQ(t.imdb, "https://torrentio.strem.fun/" + options + "/stream/series/tt22248376:2:1.json");
  auto d = torrentsdb_urls(46474, "tt22248376", 29, 2, 1);
  EXPECT_EQ(d.imdb, "https://torrentsdb.com/stream/series/tt22248376:2:1.json");
  // TorrentsDB takes Kitsu ids under "series", where Torrentio wants "anime".
  EXPECT_EQ(d.kitsu, "https://torrentsdb.com/stream/series/kitsu:46474:29.json");
  // Without an id there is no address, so the search has nothing to ask in that form.
  EXPECT_FALSE(torrentio_urls(std::nullopt, std::nullopt, 1, 1, 1).kitsu);
  // An IMDb id that is not one would change the request's path.
  for (const char* bad : {"tt1/../../x", "tt1?x=", "tt", "nm123", "tt12#"}) {
    EXPECT_FALSE(torrentio_urls(1, std::string(bad), 1, 1, 1).imdb) << bad;
    EXPECT_FALSE(torrentsdb_urls(1, std::string(bad), 1, 1, 1).imdb) << bad;
  }
}

std::string stream_reply(std::string_view title, char hash_digit) {
  // The title goes into the JSON as it is, so it must not contain quotes or backslashes. One digit
  // repeated 40 times makes a valid hash that differs between the two add-on replies.
  return R"({"streams":[{"title":")" + std::string(title) + R"(","infoHash":")" + std::string(40, hash_digit) + "\"}]}";
}

// A fixture with AniZip and both add-ons; the add-on replies are chosen per path.
struct AddonFixture : provider_test::Fixture {
  // Guards `replies` and `asked`, which the request handler uses while the test may be setting
  // another reply.
  std::mutex m;
  std::map<std::string, Reply> replies;  // by path
  std::vector<std::string> asked;

  explicit AddonFixture(std::string mappings) {
    // Maps episode 1 to season 2, episode 1, which is why the IMDb paths below end in ":2:1" while
    // the Kitsu paths end in ":1".
    server.route("/mappings", Reply::json(R"({"mappings":)" + mappings +
                                          R"(,"episodes":{"1":{"seasonNumber":2,"episodeNumber":1,"absoluteEpisodeNumber":25}}})"));
  }
  // May be called again for the same path to change the answer in the middle of a test. The reply
  // is stored before the route is set, so the handler finds an entry for the path it serves.
  void on(const std::string& path, Reply reply) {
    {
      std::lock_guard lock(m);
      replies[path] = reply;
    }
    server.route(path, [this](const test_support::RecordedRequest& r) {
      std::lock_guard lock(m);
      asked.push_back(r.path);
      return replies.at(r.path);
    });
  }
};

const std::string kOptionsPath = "/" + std::string(kTorrentioOptions);

TEST(AddonStreams, TorrentioPutsKitsuRowsFirstWhateverArrivesFirst) {
  AddonFixture fx(R"({"kitsu_id":46474,"imdb_id":"tt22248376"})");
  Reply kitsu = Reply::json(stream_reply("Kitsu row", 'a'));
  // Makes the Kitsu reply arrive last. The rows must still begin with it, so their order comes
  // from the kind of id and not from timing.
  kitsu.delay = 300ms;
  fx.on(kOptionsPath + "/stream/anime/kitsu:46474:1.json", kitsu);
  fx.on(kOptionsPath + "/stream/series/tt22248376:2:1.json", Reply::json(stream_reply("IMDb row", 'b')));
  auto rows = provider_test::run(search_torrentio(provider_client(), 800001, 1));
  ASSERT_TRUE(rows) << rows.error().chain();
  EXPECT_EQ(titles(*rows), (std::vector<std::string>{"Kitsu row", "IMDb row"}));
  EXPECT_EQ(fx.asked.size(), 2u);
}

TEST(AddonStreams, TorrentioWithOneIdOrAFailingForm) {
  AddonFixture fx(R"({"imdb_id":"tt22248376"})");
  // The mapping has no Kitsu id, so this failing request is the only one sent. The search still
  // succeeds, with an empty list.
  fx.on(kOptionsPath + "/stream/series/tt22248376:2:1.json", Reply::with_status(500));
  auto rows = provider_test::run(search_torrentio(provider_client(), 800002, 1));
  ASSERT_TRUE(rows);  // a failing form only gives no rows
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(fx.asked.size(), 1u);
}

TEST(AddonStreams, TorrentsDbAsksKitsuOnlyWithoutImdbRows) {
  AddonFixture fx(R"({"kitsu_id":46474,"imdb_id":"tt22248376"})");
  fx.on("/stream/series/tt22248376:2:1.json", Reply::json(stream_reply("IMDb row", 'b')));
  fx.on("/stream/series/kitsu:46474:1.json", Reply::json(stream_reply("Kitsu row", 'a')));
  auto rows = provider_test::run(search_torrentsdb(provider_client(), 800003, 1));
  ASSERT_TRUE(rows);
  EXPECT_EQ(titles(*rows), std::vector<std::string>{"IMDb row"});
  // The IMDb form gave a row, so the Kitsu address was not requested at all.
  EXPECT_EQ(fx.asked.size(), 1u);

  // An empty list and, further down, a dropped connection both count as "no IMDb rows" and lead to
  // the Kitsu request.
  fx.on("/stream/series/tt22248376:2:1.json", Reply::json(R"({"streams":[]})"));
  rows = provider_test::run(search_torrentsdb(provider_client(), 800003, 1));
  EXPECT_EQ(titles(*rows), std::vector<std::string>{"Kitsu row"});
  fx.on("/stream/series/tt22248376:2:1.json", Reply{.drop = true});
  rows = provider_test::run(search_torrentsdb(provider_client(), 800003, 1));
  EXPECT_EQ(titles(*rows), std::vector<std::string>{"Kitsu row"});
}

TEST(AddonStreams, MappingFailuresAndMissingIds) {
  provider_test::Fixture fx;
  fx.server.route("/mappings", Reply::with_status(502));
  // Without the mapping no address can be built, so this is reported as an error, unlike a failing
  // add-on.
  EXPECT_FALSE(provider_test::run(search_torrentio(provider_client(), 800004, 1)));
  EXPECT_FALSE(provider_test::run(search_torrentsdb(provider_client(), 800004, 1)));
  // A mapping that arrives but holds neither id is a normal answer: the search succeeds with no
  // rows.
  fx.server.route("/mappings", Reply::json(R"({"mappings":null})"));
  auto none = provider_test::run(search_torrentio(provider_client(), 800005, 1));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  fx.server.route("/mappings", Reply::json(R"({"mappings":{"mal_id":1}})"));
  EXPECT_TRUE(provider_test::run(search_torrentsdb(provider_client(), 800006, 1))->empty());
  // In all of these cases the search ended at the mapping, and no add-on was contacted.
  for (const auto& r : fx.requests()) EXPECT_EQ(r.path, "/mappings");
}

}  // namespace
