// Internet Archive: reply decoding, the file chosen per item, the row built from it, and the
// search with its parallel item lookups.

#include "torrent/provider/internet_archive.hpp"

#include <gtest/gtest.h>

#include "net/http_clients.hpp"
#include "provider_test_support.hpp"
#include "torrent/provider/source_tags.hpp"

namespace {

using namespace std::chrono_literals;
using namespace velmora_anime;
using namespace velmora_anime::torrent::provider;
using provider_test::data;
using provider_test::titles;
using test_support::Reply;

// Checks how Internet Archive items become rows that point straight at a video file instead of a
// torrent. Small builders make the documents, files and metadata for the tests of
// archive_item_row, which chooses one file of an item and builds the row from it. The later tests
// run the whole search against the fixture server, where one search request is followed by a
// metadata lookup for each item found. The lookups run side by side, so their rows come in the
// order they finish.
ArchiveDoc doc(std::string id, std::string_view title_json = "null") {
  ArchiveDoc d;
  d.identifier = std::move(id);
  // Dereferenced without a check, so title_json must be valid JSON. The default text gives a null
  // title.
  d.title = *json::parse(title_json);
  return d;
}

ArchiveFile file(std::string name, std::optional<std::string> size, std::optional<std::string> height = {}) {
  return ArchiveFile{std::move(name), std::move(size), std::move(height)};
}

// Runs archive_item_row on metadata that holds nothing but the given files. The episode number
// passed on is 5 whatever the candidates are, so the row key ends in ep5 even when a test looks
// for candidate 1.
std::optional<TorrentSource> row_of(std::vector<ArchiveFile> files, std::vector<uint32_t> candidates = {5},
                                    bool single = false, ArchiveDoc d = doc("item")) {
  ArchiveMetadataResponse m;
  m.files = std::move(files);
  return archive_item_row(d, m, candidates, 5, single);
}

TEST(InternetArchive, RecordedItemRow) {
  auto metadata = decode_archive_metadata(data("archive_metadata.json"));
  ASSERT_TRUE(metadata) << metadata.error().chain();
  auto row = archive_item_row(doc("frieren-s01", R"("Sousou no Frieren Season 1")"), *metadata, {5, 17}, 5, false);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->title, std::string(kArchiveDirectTag) + " Sousou no Frieren Season 1 \u2014 Frieren - 05 [1080p].mkv");
  EXPECT_EQ(row->magnet, "https://archive.org/download/frieren-s01/Frieren%20-%2005%20%5B1080p%5D.mkv");
  EXPECT_EQ(row->size, "700.0 MiB");
  EXPECT_EQ(row->seeders, 500u);
  EXPECT_EQ(row->leechers, 0u);
  EXPECT_EQ(row->pub_date, "2024-05-01 12:00:00");
  // The key is made from the item's identifier and the episode number, since the row has no
  // torrent hash.
  EXPECT_EQ(row->info_hash, "archive:frieren-s01:ep5");
  EXPECT_EQ(row->quality, "1080p");
  EXPECT_EQ(row->file_idx, std::nullopt);
  EXPECT_EQ(row->torrent_url, std::nullopt);
  // The absolute number names the episode too; a number named by no file gives no row.
  EXPECT_TRUE(archive_item_row(doc("x"), *metadata, {17, 4}, 17, false));
  EXPECT_FALSE(archive_item_row(doc("x"), *metadata, {9}, 9, false));
  // Names are matched against the candidates alone: with none given there is no row, although the
  // episode number beside them is 5.
  EXPECT_FALSE(archive_item_row(doc("x"), *metadata, {}, 5, false));
}

TEST(InternetArchive, FileChoice) {
  // Equal sizes: the first stays, and its address keeps the name's case.
  auto r = row_of({file("a - 05.MKV", "20000000"), file("b - 05.mp4", "20000000")});
  ASSERT_TRUE(r);
  // The upper-case extension still counts as a video.
  EXPECT_EQ(r->magnet, "https://archive.org/download/item/a%20-%2005.MKV");
  // The 10 MiB boundary, and sizes that do not parse.
  EXPECT_FALSE(row_of({file("Show 05.mkv", "10485759")}));
  // The limit is inclusive: 10 * 1048576 = 10485760 bytes passes, and one byte less does not.
  EXPECT_TRUE(row_of({file("Show 05.mkv", "10485760")}));
  // The size must be plain digits that fit in 64 bits. A space, a sign, an exponent or twenty
  // nines makes it unusable, and as the item has no other file there is no row.
  for (const char* bad : {" 20000000", "", "-20000000", "2e7", "99999999999999999999"})
    EXPECT_FALSE(row_of({file("Show 05.mkv", std::string(bad))})) << bad;
  EXPECT_FALSE(row_of({file("Show 05.mkv", std::nullopt)}));
  // Size and episode number both fit here, so it is the avi extension that rules the file out.
  EXPECT_FALSE(row_of({file("Show 05.avi", "20000000")}));
  // The largest qualifying file wins; one episode test applies to the path with its folders.
  EXPECT_EQ(row_of({file("Show 05.mkv", "20000000"), file("Show 05.webm", "30000000")})->magnet,
            "https://archive.org/download/item/Show%2005.webm");
  // A single-episode show takes the largest video whatever its name says.
  EXPECT_EQ(row_of({file("Movie.mp4", "20000000"), file("Extras 06.mkv", "40000000")}, {5}, true)->magnet,
            "https://archive.org/download/item/Extras%2006.mkv");
  // Without the single-episode flag the name has to carry the number, so the movie file accepted
  // above in a pair is refused here.
  EXPECT_FALSE(row_of({file("Movie.mp4", "20000000")}, {5}, false));
}

TEST(InternetArchive, QualityFromLabelOrHeight) {
  struct Case {
    std::string name;
    std::optional<std::string> height;
    std::optional<std::string> quality;
  } cases[] = {
      {"Show 05.mkv", "1999", "1080p"}, {"Show 05.mkv", "2000", "2160p"}, {"Show 05.mkv", "679", "480p"},
      {"Show 05.mkv", "439", std::nullopt}, {"Show 05.mkv", " 1080 ", "1080p"}, {"Show 05.mkv", "+720", "720p"},
      {"Show 05.mkv", "abc", std::nullopt}, {"Show 05 720p.mkv", "1080", "720p"},
  };
  // A quality label in the name wins over the height, as "720p" does over 1080. Otherwise the
  // height falls into bands: 1999 is still 1080p and 2000 is 2160p, 679 is 480p, and 439 is too
  // low for a label. Unlike a size, a height may have spaces around it or a plus sign. The row is
  // dereferenced unchecked, so a new case needs a name that matches episode 5.
  for (const auto& c : cases) EXPECT_EQ(row_of({file(c.name, "20000000", c.height)})->quality, c.quality) << c.name;
}

TEST(InternetArchive, LabelsAddressesAndDates) {
  auto nested = row_of({file("Season 1/Show Ep 01.mkv", "20000000")}, {1}, false, doc("my item", R"(["Foo","Bar"])"));
  ASSERT_TRUE(nested);
  // Each part of the path is encoded, but the slash between folder and file stays a slash.
  EXPECT_EQ(nested->magnet, "https://archive.org/download/my%20item/Season%201/Show%20Ep%2001.mkv");
  // A list of titles gives its first entry, and the file is shown without its folder.
  EXPECT_EQ(nested->title, std::string(kArchiveDirectTag) + " Foo \u2014 Show Ep 01.mkv");
  // The key holds the identifier as it stands, space included, while the address above has it
  // encoded.
  EXPECT_EQ(nested->info_hash, "archive:my item:ep5");
  // These titles have no usable text, so the identifier takes their place. In the mixed list the
  // first entry is a number, and the string after it is not used.
  for (const char* title : {"5", "null", "[]", "[1,\"x\"]", "{}"}) {
    EXPECT_EQ(row_of({file("Show 05.mkv", "20000000")}, {5}, false, doc("ident", title))->title,
              std::string(kArchiveDirectTag) + " ident \u2014 Show 05.mkv")
        << title;
  }
  ArchiveMetadataResponse m;
  m.files = {file("Show 05.mkv", "20000000")};
  // With the first of the two fields absent, the date comes from the second, with its spaces
  // trimmed.
  m.metadata = ArchiveMetadataInfo{std::nullopt, " 2024-01-02 "};
  EXPECT_EQ(archive_item_row(doc("i"), m, {5}, 5, false)->pub_date, "2024-01-02");
}

TEST(InternetArchive, DecodeTable) {
  struct Case {
    std::string_view name, body;
    bool search, ok;
  } cases[] = {
      {"no response", "{}", true, true},
      {"no docs", R"({"response":{"numFound":0}})", true, true},
      {"response null", R"({"response":null})", true, false},
      {"doc without identifier", R"({"response":{"docs":[{"title":"x"}]}})", true, false},
      {"identifier as number", R"({"response":{"docs":[{"identifier":5}]}})", true, false},
      {"docs not a list", R"({"response":{"docs":{}}})", true, false},
      {"not JSON", "<html>", true, false},
      {"empty metadata", "{}", false, true},
      {"metadata null", R"({"metadata":null,"files":[]})", false, true},
      {"size as number", R"({"files":[{"name":"a.mkv","size":20000000}]})", false, false},
      {"height as number", R"({"files":[{"name":"a.mkv","height":1080}]})", false, false},
      {"name null", R"({"files":[{"name":null}]})", false, false},
      {"metadata as its values", R"([[],{}])", false, false},
      {"file as its values", R"({"files":[["a.mkv","20000000"]]})", false, false},
  };
  // The flag chooses the decoder. A missing response or docs key means no results, but a null
  // response is an error, whereas null metadata is accepted.
  for (const auto& c : cases) {
    bool ok = c.search ? decode_archive_search(c.body).ok() : decode_archive_metadata(c.body).ok();
    EXPECT_EQ(ok, c.ok) << c.name;
  }
}

// Builds a metadata reply with one file of 20000000 bytes, well above the 10 MiB limit. The name
// is pasted in without escaping, so it must not contain quotes or backslashes.
std::string item_files(const std::string& episode_name) {
  return R"({"files":[{"name":")" + episode_name + R"(","size":"20000000"}]})";
}

TEST(InternetArchive, SearchLooksUpFourItemsAndKeepsCompletionOrder) {
  provider_test::Fixture fx;
  fx.server.route("/advancedsearch.php", Reply::json(data("archive_search.json")));
  // Finishing order 3, 1, 2 (the fourth item has no usable file).
  Reply first = Reply::json(item_files("Frieren 05.mkv")), second = Reply::json(item_files("Frieren - 05.mp4"));
  // Steps of 300 ms keep the finishing order steady: the undelayed frieren-bd comes first, then
  // this item, then the one delayed by 600 ms.
  first.delay = 300ms;
  second.delay = 600ms;
  fx.server.route("/metadata/frieren-s01", first);
  // The space in the identifier travels as %20 in the lookup path.
  fx.server.route("/metadata/frieren%20ep", second);
  fx.server.route("/metadata/frieren-bd", Reply::json(item_files("BD 05.mkv")));
  fx.server.route("/metadata/frieren-misc", Reply::json(item_files("Other 06.mkv")));

  auto rows = provider_test::run(search_internet_archive(provider_client(), "Frieren: Beyond (2023)", {5}, 5, false));
  ASSERT_TRUE(rows) << rows.error().chain();
  EXPECT_EQ(titles(*rows), (std::vector<std::string>{std::string(kArchiveDirectTag) + " frieren-bd \u2014 BD 05.mkv",
                                                     std::string(kArchiveDirectTag) + " Sousou no Frieren Season 1 \u2014 Frieren 05.mkv",
                                                     std::string(kArchiveDirectTag) + " Frieren Episodes \u2014 Frieren - 05.mp4"}));
  auto reqs = fx.requests();
  ASSERT_EQ(reqs.size(), 5u);  // one search, four lookups
  // The first request has to be the search, because the lookups need its reply. Their own order is
  // not checked, since they are sent side by side.
  EXPECT_EQ(reqs[0].headers.get("Host"), "archive.org");
  // Of "Frieren: Beyond (2023)" only "Frieren" is searched for: the part after the colon and the
  // year are gone. The query value is encoded, while the brackets and the plus sign of the other
  // parameters are sent as they are.
  EXPECT_EQ(reqs[0].target,
            "/advancedsearch.php?q=title%3A%28%22Frieren%22%29%20AND%20mediatype%3A%28movies%29"
            "&fl[]=identifier,title&sort[]=downloads+desc&rows=5&output=json");
}

TEST(InternetArchive, ShortTitlesAndFailedSearches) {
  provider_test::Fixture fx;
  // Too little is left of this title to search for, so the call succeeds with no rows and sends no
  // request.
  auto none = provider_test::run(search_internet_archive(provider_client(), " K! ", {1}, 1, false));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(fx.requests().empty());
  fx.server.route("/advancedsearch.php", Reply::with_status(503));
  EXPECT_FALSE(provider_test::run(search_internet_archive(provider_client(), "Frieren", {1}, 1, false)));
  fx.server.route("/advancedsearch.php", Reply::json(R"({"response":{"docs":[{"title":"no id"}]}})"));
  // One document without an identifier fails the whole search, unlike a failed lookup, which costs
  // a single item.
  EXPECT_FALSE(provider_test::run(search_internet_archive(provider_client(), "Frieren", {1}, 1, false)));
  // A lookup that fails or gets an error page drops only its own item.
  fx.server.route("/advancedsearch.php", Reply::json(R"({"response":{"docs":[{"identifier":"a"},{"identifier":"b"}]}})"));
  fx.server.route("/metadata/a", Reply{.drop = true});
  fx.server.route("/metadata/b", Reply::json(item_files("Frieren 01.mkv")));
  auto one = provider_test::run(search_internet_archive(provider_client(), "Frieren", {1}, 1, false));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
}

TEST(InternetArchive, DroppingTheSearchCancelsItsLookups) {
  provider_test::Fixture fx;
  fx.server.route("/advancedsearch.php", Reply::json(R"({"response":{"docs":[{"identifier":"a"},{"identifier":"b"}]}})"));
  fx.server.route("/metadata/a", Reply::json(item_files("Frieren 01.mkv")));
  fx.server.route("/metadata/b", Reply{.stall = true});
  // Spawned rather than run to its end, because the test has to act while the search is still
  // waiting.
  auto search = provider_test::runtime().spawn(search_internet_archive(provider_client(), "Frieren", {1}, 1, false));
  // The three requests are the search and both lookups. Waiting for them makes sure the stalled
  // lookup is under way before the abort; otherwise there might be no open request to cancel.
  ASSERT_TRUE(fx.server.wait_for_requests(3));
  // What the provider task's time limit does: the search is dropped while one lookup still waits,
  // and that lookup's request goes with it.
  search.abort();
  EXPECT_TRUE(fx.server.wait_for_closed(1));
}

}  // namespace
