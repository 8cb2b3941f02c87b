// torrents-csv and apibay: reply decoding and mapping tables, and the requests sent.

#include "torrent/provider/torrents_csv_apibay.hpp"

#include <gtest/gtest.h>

#include "net/http_clients.hpp"
#include "provider_test_support.hpp"

namespace {

using namespace velmora_anime;
using namespace velmora_anime::torrent::provider;
using provider_test::data;
using provider_test::titles;
using test_support::Reply;

// A reply that fails to decode gives an empty list here without failing the test, so a caller
// notices it only by comparing the rows with a non-empty expectation.
std::vector<TorrentSource> csv_rows(std::string_view body) {
  auto reply = decode_torrents_csv_reply(body);
  return reply ? map_torrents_csv_items(reply->torrents) : std::vector<TorrentSource>{};
}

TEST(TorrentsCsv, RecordedReplyRows) {
  auto rows = csv_rows(data("torrents_csv.json"));
  // A mismatch ends the test at once, because the checks below index rows 0 to 2 and would read
  // out of bounds on a shorter list.
  ASSERT_EQ(titles(rows), (std::vector<std::string>{"[SubsPlease] Frieren - 05 (1080p) [A1B2C3D4].mkv",
                                                    "Frieren 05 720p", "Frieren 05 old"}));
  const auto& r = rows[0];
  EXPECT_EQ(r.info_hash, "5a1f2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c");
  // Only the start of the link is compared. The name goes into dn percent-encoded, so [ becomes
  // %5B and a space becomes %20; what follows the matched part is left open.
  EXPECT_TRUE(r.magnet.starts_with("magnet:?xt=urn:btih:5a1f2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c&dn=%5BSubsPlease%5D%20Frieren"));
  EXPECT_EQ(r.size, "1.35 GiB");
  EXPECT_EQ(r.seeders, 812u);
  EXPECT_EQ(r.leechers, 31u);
  EXPECT_EQ(r.pub_date, "2024-05-01T12:00:00+00:00");
  EXPECT_EQ(r.quality, "1080p");
  EXPECT_EQ(r.language, "Japanese (Sub)");
  EXPECT_EQ(r.file_idx, std::nullopt);
  EXPECT_EQ(r.torrent_url, std::nullopt);
  // The all-zero hash is not special here; no size, no time and no counts give the defaults.
  EXPECT_EQ(rows[1].info_hash, std::string(40, '0'));
  // Missing values become fixed defaults instead of empty optionals, so code that shows a row
  // needs no extra test for these fields.
  EXPECT_EQ(rows[1].size, "Unknown");
  EXPECT_EQ(rows[1].pub_date, "");
  EXPECT_EQ(rows[1].seeders, 0u);
  EXPECT_EQ(rows[2].pub_date, "");  // negative time
  // Sizes use binary units: 700.0 MiB is 700 * 1024 * 1024 = 734003200 bytes. The MiB text has one
  // decimal, the GiB text of the first row two.
  EXPECT_EQ(rows[2].size, "700.0 MiB");
}

// One badly typed field refuses the whole reply, not just its item. Null is accepted for a count
// but refused for the list and for a name, and a repeated key is an error even when the key is an
// unknown one. The 32-bit case uses 4294967296, which is 2^32 and so one more than a uint32_t can
// hold; it has to be refused, not wrapped to 0.
TEST(TorrentsCsv, DecodeTable) {
  struct Case {
    std::string_view name, body;
    bool ok;
    size_t rows;
  } cases[] = {
      {"empty object", "{}", true, 0},
      {"empty list", R"({"torrents":[]})", true, 0},
      {"null list", R"({"torrents":null})", false, 0},
      {"seeders as text", R"({"torrents":[{"infohash":"1111111111111111111111111111111111111111","name":"a","seeders":"5"}]})", false, 0},
      {"negative count", R"({"torrents":[{"infohash":"1111111111111111111111111111111111111111","name":"a","leechers":-1}]})", false, 0},
      {"fraction", R"({"torrents":[{"infohash":"1111111111111111111111111111111111111111","name":"a","size_bytes":1.5}]})", false, 0},
      {"count beyond 32 bits", R"({"torrents":[{"infohash":"1111111111111111111111111111111111111111","name":"a","seeders":4294967296}]})", false, 0},
      {"key twice", R"({"torrents":[{"infohash":"1111111111111111111111111111111111111111","name":"a","name":"b"}]})", false, 0},
      {"unknown key twice", R"({"torrents":[],"next":1,"next":2})", false, 0},
      {"name null", R"({"torrents":[{"infohash":"1111111111111111111111111111111111111111","name":null}]})", false, 0},
      {"nulls for counts", R"({"torrents":[{"infohash":"1111111111111111111111111111111111111111","name":"a","seeders":null}]})", true, 1},
      {"reply as its values", "[]", false, 0},
      {"item as its values", R"({"torrents":[["1111111111111111111111111111111111111111","a"]]})", false, 0},
      {"not JSON", "<html>502 Bad Gateway</html>", false, 0},
      {"truncated", R"({"torrents":[{"infohash":"11)", false, 0},
      {"deep nesting", std::string_view("[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["), false, 0},
  };
  for (const auto& c : cases) {
    auto reply = decode_torrents_csv_reply(c.body);
    EXPECT_EQ(reply.ok(), c.ok) << c.name;
    // The decoded value exists only on success, so the row count is compared just for accepted
    // bodies.
    if (reply.ok()) {
      EXPECT_EQ(map_torrents_csv_items(reply->torrents).size(), c.rows) << c.name;
    }
  }
}

TEST(Apibay, RecordedReplyRows) {
  auto items = decode_apibay_reply(data("apibay.json"));
  ASSERT_TRUE(items) << items.error().message;
  auto rows = map_apibay_items(*items);
  ASSERT_EQ(titles(rows), (std::vector<std::string>{"Frieren - 05 [1080p][Multiple Subtitle]", "Frieren - 05 [720p]",
                                                    "Frieren odd numbers"}));
  // Numbers written as texts are not numbers: the row stays, with the defaults.
  EXPECT_EQ(rows[0].info_hash, "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12");
  // The apibay decoder is more lenient with numbers than the torrents-csv one, where seeders given
  // as text refuse the whole reply.
  EXPECT_EQ(rows[0].seeders, 0u);
  EXPECT_EQ(rows[0].leechers, 0u);
  EXPECT_EQ(rows[0].size, "Unknown");
  EXPECT_EQ(rows[0].pub_date, "");
  EXPECT_EQ(rows[1].seeders, 40u);
  EXPECT_EQ(rows[1].leechers, 2u);
  EXPECT_EQ(rows[1].size, "700.0 MiB");
  // The time is written in UTC: Unix time 1714564800, which is midnight 1714521600 plus 12 * 3600
  // seconds.
  EXPECT_EQ(rows[1].pub_date, "2024-05-01T12:00:00+00:00");
  EXPECT_EQ(rows[2].seeders, 0u);  // negative, fraction, list and object all leave the field absent
  EXPECT_EQ(rows[2].leechers, 0u);
  EXPECT_EQ(rows[2].size, "Unknown");
}

// The leniency for numbers does not reach the texts: a name or hash of the wrong type, null
// included, refuses the whole list. An empty body is an error, while an empty list is a valid
// reply without items.
TEST(Apibay, DecodeTable) {
  struct Case {
    std::string_view name, body;
    bool ok;
  } cases[] = {
      {"empty list", "[]", true},
      {"object", R"({"name":"x"})", false},
      {"item not an object", R"([1])", false},
      {"name as number", R"([{"name":5,"info_hash":"x"}])", false},
      {"hash null", R"([{"name":"a","info_hash":null}])", false},
      {"key twice", R"([{"name":"a","name":"b"}])", false},
      {"not JSON", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_apibay_reply(c.body).ok(), c.ok) << c.name;
}

TEST(IndexSearches, SendTheirQueriesAndReadTheReplies) {
  provider_test::Fixture fx;
  fx.server.route("/service/search", Reply::json(data("torrents_csv.json")));
  fx.server.route("/q.php", Reply::json(data("apibay.json")));

  // The blanks and the tab around the query must be gone from the request, and each ō must be sent
  // as its two UTF-8 bytes, %C5%8D.
  auto csv = provider_test::run(search_torrents_csv(provider_client(), "  Sōsō no Frieren 05\t"));
  ASSERT_TRUE(csv) << csv.error().chain();
  EXPECT_EQ(csv->size(), 3u);
  auto bay = provider_test::run(search_apibay(provider_client(), "Frieren"));
  ASSERT_TRUE(bay) << bay.error().chain();
  EXPECT_EQ(bay->size(), 3u);
  // The ideographic space U+3000 counts as blank too, so nothing is left to search for. The result
  // is an empty success, and the count of two requests below shows that nothing was sent.
  EXPECT_TRUE(provider_test::run(search_apibay(provider_client(), " \u3000 "))->empty());

  auto reqs = fx.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/service/search?q=S%C5%8Ds%C5%8D%20no%20Frieren%2005&size=35");
  // One test server answers both services, so the Host header is what shows that each request was
  // meant for the right one.
  EXPECT_EQ(reqs[0].headers.get("Host"), "torrents-csv.com");
  EXPECT_EQ(reqs[0].headers.get("User-Agent"), "velmora-anime/0.3");
  EXPECT_EQ(reqs[1].target, "/q.php?q=Frieren&cat=200");
  EXPECT_EQ(reqs[1].headers.get("Host"), "apibay.org");
}

TEST(IndexSearches, RefusedAndUnreadableRepliesAreErrors) {
  provider_test::Fixture fx;
  // The body would decode to an empty list, so the error can only come from the status being
  // checked.
  fx.server.route("/service/search", Reply::with_status(503, R"({"torrents":[]})"));
  // This one arrives with a good status but is an object where a list is expected, so the decoder
  // has to refuse it.
  fx.server.route("/q.php", Reply::json(R"({"error":"rate limited"})"));
  auto csv = provider_test::run(search_torrents_csv(provider_client(), "x"));
  ASSERT_FALSE(csv);
  EXPECT_EQ(csv.error().message, "HTTP status 503");
  EXPECT_FALSE(provider_test::run(search_apibay(provider_client(), "x")));
  fx.server.route("/q.php", Reply{.drop = true});
  EXPECT_FALSE(provider_test::run(search_apibay(provider_client(), "x")));
  // A reply body beyond the cap is refused, not held.
  fx.server.route("/q.php", Reply::json("[" + std::string(9u << 20, ' ') + "]"));
  // The body is 9 * 1048576 = 9437184 spaces between brackets, still valid JSON for an empty list,
  // so only the size limit can make this search fail.
  EXPECT_FALSE(provider_test::run(search_apibay(provider_client(), "x")));
}

}  // namespace
