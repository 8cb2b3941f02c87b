// Knaben: the request body, reply decoding and mapping, and the label correction by category.

#include "torrent/provider/knaben.hpp"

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

// Checks the Knaben search from the posted JSON body to the finished rows. Decoding gives the list
// of hits or an error, and mapping turns hits into rows, dropping a hit whose hash is not valid
// and correcting the subtitle label by category. Two tests read the same recorded reply and
// address its rows by position, so a change to that data affects both. The last test goes through
// the fixture server and inspects the request it recorded.
TEST(Knaben, RecordedReplyRows) {
  auto reply = decode_knaben_reply(data("knaben.json"));
  ASSERT_TRUE(reply) << reply.error().chain();
  auto rows = map_knaben_hits(reply->hits);
  ASSERT_EQ(titles(rows), (std::vector<std::string>{"[SubsPlease] Frieren - 05 (1080p) [A1B2C3D4].mkv",
                                                    "[Ohys] Frieren - 05 [1080p]", "[Group] Frieren - 05 (Eng Sub)",
                                                    "[Group] Frieren - 05 [msub]", "[Group] Frieren - 05 [1080p]"}));
  const auto& r = rows[0];
  EXPECT_EQ(r.info_hash, "5a1f2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c");
  // This row's link is built from hash and title, unlike row 1, which keeps the link that came
  // with the reply.
  EXPECT_EQ(r.magnet, build_magnet("5a1f2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c", r.title));
  EXPECT_EQ(r.torrent_url, "https://nyaa.si/download/1791234.torrent");
  EXPECT_EQ(r.size, "1.35 GiB");
  EXPECT_EQ(r.seeders, 812u);
  EXPECT_EQ(r.leechers, 31u);
  EXPECT_EQ(r.pub_date, "2024-05-01T12:00:00+00:00");
  EXPECT_EQ(r.quality, "1080p");
  EXPECT_EQ(r.language, "Japanese (Sub)");

  // The reply's own magnet is kept when it is one (trimmed); "Magnet:" is not.
  EXPECT_EQ(rows[1].magnet, "magnet:?xt=urn:btih:6a1f2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c&dn=x");
  EXPECT_EQ(rows[1].torrent_url, std::nullopt);  // not a Nyaa page
  EXPECT_EQ(rows[1].size, "Unknown");
  EXPECT_EQ(rows[1].seeders, 0u);
  EXPECT_EQ(rows[1].pub_date, "");
  EXPECT_TRUE(rows[2].magnet.starts_with("magnet:?xt=urn:btih:7a1f2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c&dn="));
}

TEST(Knaben, CategoriesCorrectTheSubtitleLabel) {
  // The decoded reply is used unchecked here; RecordedReplyRows is the test that reports a
  // decoding error for the same data.
  auto rows = map_knaben_hits(decode_knaben_reply(data("knaben.json"))->hits);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1].language, "Japanese (Raw)");     // raw category, no English marker, no "sub"
  EXPECT_EQ(rows[2].language, "Japanese (Sub)");     // "eng" marks it English
  EXPECT_EQ(rows[3].language, "Japanese (Sub)");     // "msub" in a non-English category
  // This title has no subtitle marker, so the category alone sets the label. Row 3 keeps "Japanese
  // (Sub)" because of its "msub".
  EXPECT_EQ(rows[4].language, "Non-English (Sub)");  // non-English category
}

TEST(Knaben, DecodeTable) {
  struct Case {
    std::string_view name, body;
    bool ok;
    size_t rows;
  } cases[] = {
      {"empty object", "{}", true, 0},
      {"no hits", R"({"hits":[]})", true, 0},
      {"nulls for optional keys",
       R"({"hits":[{"title":"a","hash":"1111111111111111111111111111111111111111","bytes":null,"date":null,"magnetUrl":null}]})", true, 1},
      {"category list null", R"({"hits":[{"title":"a","categoryId":null}]})", false, 0},
      {"seeders as text", R"({"hits":[{"title":"a","seeders":"9"}]})", false, 0},
      {"hits not a list", R"({"hits":{}})", false, 0},
      {"hit as its values", R"({"hits":[["a","1111111111111111111111111111111111111111"]]})", false, 0},
      {"reply as its values", R"([[]])", false, 0},
      {"HTML error page", "<!DOCTYPE html><title>429</title>", false, 0},
      {"injected hash",
       R"({"hits":[{"title":"a","hash":"1111111111111111111111111111111111111111&x.pe=10.0.0.1:1"}]})", true, 0},
  };
  // The row count is compared only for replies that decode, which separates a refused reply from
  // an accepted one whose hit is dropped. The hash with extra text after its 40 digits is of the
  // second kind: it decodes but gives no row, so that text never reaches a magnet link.
  for (const auto& c : cases) {
    auto reply = decode_knaben_reply(c.body);
    EXPECT_EQ(reply.ok(), c.ok) << c.name;
    if (reply.ok()) {
      EXPECT_EQ(map_knaben_hits(reply->hits).size(), c.rows) << c.name;
    }
  }
}

TEST(Knaben, PostsTheSortedJsonBodyAndIgnoresTheStatus) {
  provider_test::Fixture fx;
  // The status says failure but the body is a good reply, and the five rows below show that the
  // body decides.
  fx.server.route("/v1", Reply::with_status(500, data("knaben.json")));
  auto rows = provider_test::run(search_knaben(provider_client(), "  Frieren \"05\"  "));
  ASSERT_TRUE(rows) << rows.error().chain();
  EXPECT_EQ(rows->size(), 5u);
  // Blank after trimming, so nothing is sent and one request is counted below.
  EXPECT_TRUE(provider_test::run(search_knaben(provider_client(), "  "))->empty());

  auto reqs = fx.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].headers.get("Host"), "api.knaben.org");
  EXPECT_EQ(reqs[0].headers.get("Content-Type"), "application/json");
  // Compared as text, so key order and spacing matter: the keys are in alphabetical order with no
  // spaces between them. The query has lost its outer spaces, and its inner quotes are escaped.
  EXPECT_EQ(reqs[0].body,
            R"({"categories":[6000000,2000000,3000000],"order_by":"seeders","order_direction":"desc",)"
            R"("query":"Frieren \"05\"","size":50})");

  // This body is not JSON, and that is what makes the search fail.
  fx.server.route("/v1", Reply::text("<html>Bad Gateway</html>", "text/html"));
  EXPECT_FALSE(provider_test::run(search_knaben(provider_client(), "Frieren")));
}

}  // namespace
