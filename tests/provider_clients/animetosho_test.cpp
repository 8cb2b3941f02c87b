// AnimeTosho: the two request forms, reply decoding and the 60-item window.

#include "torrent/provider/animetosho.hpp"

#include <gtest/gtest.h>

#include "net/http_clients.hpp"
#include "provider_test_support.hpp"
#include "torrent/provider/magnet_links.hpp"

namespace {

using namespace velmora_anime;
using namespace velmora_anime::torrent::provider;
using provider_test::data;
using provider_test::titles;
using test_support::Reply;

// Checks the path from an AnimeTosho feed reply to torrent rows: the decoder turns the body into a
// list of items or an error, and the mapper turns those items into rows. The first three tests
// call these two functions directly, on a recorded reply or on input built in place. The last test
// sends both request forms to the fixture server, so the host and target it records show what was
// asked for.
TEST(AnimeTosho, RecordedReplyRows) {
  auto items = decode_animetosho_reply(data("animetosho.json"));
  ASSERT_TRUE(items) << items.error().chain();
  auto rows = map_animetosho_items(*items);
  ASSERT_EQ(titles(rows), (std::vector<std::string>{"[SubsPlease] Frieren - 05 (1080p) [A1B2C3D4].mkv",
                                                    "[Group] Frieren - 05 [720p]", "[Group] Frieren - 05 old"}));
  const auto& r = rows[0];
  EXPECT_EQ(r.info_hash, "5a1f2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c");
  // The base-32 spelling of the hash above: its first five bytes, 5a1f2b3c4d, give LIPSWPCN. With
  // one tracker and no name, it differs from the build_magnet link expected for row 1.
  EXPECT_EQ(r.magnet, "magnet:?xt=urn:btih:LIPSWPCNLZXXBAMSUO2MLVXH7AERUKZ4&tr=http%3A%2F%2Fnyaa.tracker.wf%3A7777%2Fannounce");
  EXPECT_EQ(r.torrent_url, "https://animetosho.org/storage/torrent/5a1f/x.torrent");
  EXPECT_EQ(r.size, "1.35 GiB");
  EXPECT_EQ(r.seeders, 812u);
  EXPECT_EQ(r.leechers, 31u);
  EXPECT_EQ(r.pub_date, "2024-05-01T12:00:00+00:00");
  EXPECT_EQ(r.quality, "1080p");
  EXPECT_EQ(r.language, "Japanese (Sub)");

  EXPECT_EQ(rows[1].magnet, build_magnet("6a1f2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c", rows[1].title));
  EXPECT_EQ(rows[1].torrent_url, std::nullopt);
  EXPECT_EQ(rows[1].size, "Unknown");
  EXPECT_EQ(rows[1].pub_date, "");
  EXPECT_EQ(rows[2].pub_date, "");
}

TEST(AnimeTosho, OnlyTheFirstSixtyItemsAreLookedAt) {
  std::vector<AnimeToshoItem> items(100);
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].title = "Show - " + std::to_string(i);
    char hash[41];
    // Pads to 40 hex digits, which with the end mark fills the 41 characters. Counting from i + 1
    // keeps the first hash from being all zeros.
    std::snprintf(hash, sizeof hash, "%040zx", i + 1);
    items[i].info_hash = hash;
  }
  items[3].info_hash.reset();  // skipped, but still counts towards the sixty
  auto rows = map_animetosho_items(items);
  // Items 0 to 59 are looked at and item 3 has no hash, so 60 - 1 = 59 rows. If the limit counted
  // rows instead, the last title would be "Show - 60".
  ASSERT_EQ(rows.size(), 59u);
  EXPECT_EQ(rows.back().title, "Show - 59");
}

TEST(AnimeTosho, DecodeTable) {
  struct Case {
    std::string_view name, body;
    bool ok;
  } cases[] = {
      {"empty list", "[]", true},
      {"nulls", R"([{"title":"a","info_hash":null,"seeders":null,"timestamp":null}])", true},
      {"object", R"({"error":"x"})", false},
      {"title null", R"([{"title":null}])", false},
      {"seeders as text", R"([{"title":"a","seeders":"5"}])", false},
      {"fraction", R"([{"title":"a","total_size":1.5}])", false},
      {"negative count", R"([{"title":"a","leechers":-2}])", false},
      {"size beyond 64 bits", R"([{"title":"a","total_size":18446744073709551616}])", false},
      {"item as its values", R"([["a"]])", false},
      {"not JSON", "Service Unavailable", false},
  };
  // One bad field fails the whole reply rather than dropping its item. The size case is 2^64, one
  // more than an unsigned 64-bit number can hold.
  for (const auto& c : cases) EXPECT_EQ(decode_animetosho_reply(c.body).ok(), c.ok) << c.name;
}

TEST(AnimeTosho, TextAndIdRequests) {
  provider_test::Fixture fx;
  fx.server.route("/json", Reply::json(data("animetosho.json")));
  auto text = provider_test::run(search_animetosho(provider_client(), " Sōsō no Frieren "));
  ASSERT_TRUE(text) << text.error().chain();
  EXPECT_EQ(text->size(), 3u);
  auto by_id = provider_test::run(search_animetosho_aid(provider_client(), 17617));
  ASSERT_TRUE(by_id);
  // A blank query succeeds with no rows and sends nothing, which is why two requests are counted
  // below.
  EXPECT_TRUE(provider_test::run(search_animetosho(provider_client(), "   "))->empty());
  auto reqs = fx.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.get("Host"), "feed.animetosho.org");
  EXPECT_EQ(reqs[0].target, "/json?qx=1&q=S%C5%8Ds%C5%8D%20no%20Frieren");
  EXPECT_EQ(reqs[1].target, "/json?aids=17617&qx=1");

  // The body is a valid empty list, so it is the 404 status that makes this search fail.
  fx.server.route("/json", Reply::with_status(404, "[]"));
  EXPECT_FALSE(provider_test::run(search_animetosho_aid(provider_client(), 1)));
}

}  // namespace
