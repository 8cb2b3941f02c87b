// SubsPlease: which releases are kept for an episode, the rows of their downloads, the request.

#include "torrent/provider/subsplease.hpp"

#include <gtest/gtest.h>

#include "net/http_clients.hpp"
#include "provider_test_support.hpp"

namespace {

using namespace velmora_anime;
using namespace velmora_anime::torrent::provider;
using provider_test::data;
using provider_test::titles;
using test_support::Reply;

std::vector<TorrentSource> rows_of(std::string_view body, uint32_t episode) {
  auto tree = json::parse(body);
  EXPECT_TRUE(tree) << body;
  return tree ? map_subsplease_reply(*tree, episode) : std::vector<TorrentSource>{};
}

TEST(SubsPlease, RecordedReplyForEpisodeFive) {
  auto rows = rows_of(data("subsplease.json"), 5);
  EXPECT_EQ(titles(rows), (std::vector<std::string>{
                              "[SubsPlease] Sousou no Frieren (01-12) (1080p)",
                              "[SubsPlease] Sousou no Frieren - 05 (480p)",
                              "[SubsPlease] Sousou no Frieren - 05 (720p)",
                              "[SubsPlease] Sousou no Frieren - 05 (1080p)",
                              "[SubsPlease] Sousou no Frieren - 05v2 (1080p)",
                              "[SubsPlease] Sousou no Frieren - 5 (720p)",
                          }));
  const auto& r = rows[1];
  EXPECT_EQ(r.magnet, "magnet:?xt=urn:btih:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA&dn=a");
  EXPECT_EQ(r.info_hash, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  EXPECT_EQ(r.size, "SubsPlease");
  EXPECT_EQ(r.seeders, 140u);
  EXPECT_EQ(r.leechers, 2u);
  EXPECT_EQ(r.pub_date, "05/01/24");
  EXPECT_EQ(r.quality, "480p");
  EXPECT_EQ(r.language, "Japanese (Sub)");
  EXPECT_EQ(r.file_idx, std::nullopt);
  EXPECT_EQ(r.torrent_url, std::nullopt);
  // A base-32 hash stays as the magnet writes it, lower-cased; a missing or broken one is absent.
  EXPECT_EQ(rows[2].info_hash, "lipswpcnlzxxbamsuo2mlvxh7aerukz4");
  EXPECT_EQ(rows[3].info_hash, std::nullopt);
  EXPECT_EQ(rows[5].info_hash, std::nullopt);  // "ab" is no hash, the row stays
}

TEST(SubsPlease, KeepRules) {
  // Six readable releases, so the fewer-than-five rule is off.
  const std::string many = R"({"a":{"episode":"05"},"b":{"episode":"5"},"c":{"episode":"05-v2"},)"
                           R"("d":{"episode":"01-12"},"e":{"episode":"13-24"},"f":{"episode":"06"}})";
  struct Case {
    uint32_t episode;
    std::string_view kept;  // names of the kept releases
  } cases[] = {{5, "abcd"}, {6, "df"}, {13, "de"}, {1, "d"}};
  for (const auto& c : cases) {
    std::string body = many;
    // One download per release, so every kept release gives one row titled by its name.
    for (char name = 'a'; name <= 'f'; ++name) {
      std::string key = std::string("\"") + name + "\":{";
      body.replace(body.find(key), key.size(), key + R"("downloads":[{"res":"1080","magnet":"magnet:?xt=urn:btih:x"}],)");
    }
    std::string kept;
    for (const auto& r : rows_of(body, c.episode)) kept += r.title[13];
    EXPECT_EQ(kept, c.kept) << c.episode;
  }
  // Fewer than five releases in all (unreadable ones counted): every readable one is kept.
  auto few = rows_of(R"({"x":{"episode":"01","downloads":[{"res":"720","magnet":"magnet:?"}]},)"
                     R"("y":{"episode":"02","downloads":[{"res":"720","magnet":"magnet:?"}]},"z":{"episode":7}})", 9);
  EXPECT_EQ(few.size(), 2u);
  // Episode 100: both texts are "100".
  EXPECT_EQ(rows_of(R"({"a":{"episode":"100","downloads":[{"res":"1080","magnet":"magnet:?"}]},"b":{},"c":{},"d":{},"e":{}})", 100).size(), 1u);
}

TEST(SubsPlease, VisitsNamesInByteOrder) {
  auto rows = rows_of(R"({"a - 05":{"episode":"05","downloads":[{"res":"720","magnet":"magnet:?a"}]},)"
                      R"("B - 05":{"episode":"05","downloads":[{"res":"720","magnet":"magnet:?b"}]}})", 5);
  EXPECT_EQ(titles(rows), (std::vector<std::string>{"[SubsPlease] B - 05 (720p)", "[SubsPlease] a - 05 (720p)"}));
}

TEST(SubsPlease, NonObjectRepliesAndReleasesGiveNoRows) {
  for (std::string_view body : {"[]", "null", "\"x\"", "5"}) EXPECT_TRUE(rows_of(body, 5).empty()) << body;
  // A release or a download given as the list of its values is unreadable.
  for (std::string_view body : {R"({"a":["05","",[{"res":"720","magnet":"magnet:?"}]]})",
                                R"({"a":{"episode":"05","downloads":[["720","magnet:?"]]}})"})
    EXPECT_TRUE(rows_of(body, 5).empty()) << body;
}

TEST(SubsPlease, SearchRequestAndErrors) {
  provider_test::Fixture fx;
  fx.server.route("/api/", Reply::json(data("subsplease.json")));
  auto client = subsplease_api_base();
  auto rows = provider_test::run(search_subsplease(client, "Sousou no Frieren: Beyond Journey's End", 5));
  ASSERT_TRUE(rows) << rows.error().chain();
  EXPECT_EQ(rows->size(), 6u);
  EXPECT_TRUE(provider_test::run(search_subsplease(client, " :!? ", 5))->empty());  // cleans to nothing
  auto reqs = fx.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.get("Host"), "subsplease.org");
  EXPECT_EQ(reqs[0].target, "/api/?f=search&tz=UTC&s=Sousou%20no%20Frieren");

  fx.server.route("/api/", Reply::json("[]"));
  auto empty = provider_test::run(search_subsplease(client, "Frieren", 5));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  fx.server.route("/api/", Reply::text("<html>", "text/html"));
  EXPECT_FALSE(provider_test::run(search_subsplease(client, "Frieren", 5)));
  fx.server.route("/api/", Reply::with_status(502));
  EXPECT_FALSE(provider_test::run(search_subsplease(client, "Frieren", 5)));
}

}  // namespace
