#include <gtest/gtest.h>

#include "torrent/provider/source_merge.hpp"
#include "torrent/provider/tracker_urls.hpp"

using namespace velmora_anime;
using namespace velmora_anime::torrent::provider;

namespace {

constexpr const char* kHash = "0123456789abcdef0123456789abcdef01234567";

TorrentSource merge_src(std::string title, std::optional<std::string> hash, std::optional<uint64_t> file = std::nullopt,
                  uint32_t seeders = 1) {
  TorrentSource s;
  s.title = std::move(title);
  s.magnet = "magnet:?xt=urn:btih:" + hash.value_or("none") + "&dn=" + s.title;
  s.size = "1 GiB";
  s.seeders = seeders;
  s.info_hash = std::move(hash);
  s.file_idx = file;
  return s;
}

std::vector<std::string> titles(const std::vector<TorrentSource>& rows) {
  std::vector<std::string> t;
  for (const auto& r : rows) t.push_back(r.title);
  return t;
}

}  // namespace

TEST(MergeDuplicates, KeysAndPositions) {
  // Whole torrent then a file of it: one row at the whole torrent's place, now naming the file.
  auto out = merge_duplicate_sources({merge_src("A", kHash, std::nullopt, 5), merge_src("X", "ffff"), merge_src("B", kHash, 3, 9)});
  ASSERT_EQ(titles(out), (std::vector<std::string>{"A", "X"}));
  EXPECT_EQ(out[0].file_idx, 3u);
  EXPECT_EQ(out[0].seeders, 9u);
  // A later whole-torrent row merges into the file row stored first.
  out = merge_duplicate_sources({merge_src("B", kHash, 3), merge_src("A", kHash)});
  EXPECT_EQ(titles(out), (std::vector<std::string>{"B"}));
  // Different files of one torrent stay apart; the same file merges.
  out = merge_duplicate_sources({merge_src("F2", kHash, 2), merge_src("F3", kHash, 3), merge_src("F3 again", kHash, 3)});
  EXPECT_EQ(titles(out), (std::vector<std::string>{"F2", "F3"}));
  // Hash case does not matter; an empty hash counts as none.
  std::string upper = kHash;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  out = merge_duplicate_sources({merge_src("L", kHash), merge_src("U", upper)});
  EXPECT_EQ(titles(out), (std::vector<std::string>{"L"}));
  auto e1 = merge_src("E1", std::string());
  auto e2 = merge_src("E2", std::string());
  auto e3 = merge_src("E3", std::string());
  e2.magnet = e1.magnet;
  out = merge_duplicate_sources({e1, e2, e3});
  EXPECT_EQ(titles(out), (std::vector<std::string>{"E1", "E3"}));
}

TEST(MergeFields, SeaDexAndNyaaRows) {
  TorrentSource seadex = merge_src("[SeaDex Best] [Group] Show - 05", kHash, 4, 0);
  seadex.size = "SeaDex";
  seadex.magnet = std::string("magnet:?xt=urn:btih:") + kHash;
  TorrentSource nyaa = merge_src("[Group] Show - 05", kHash, std::nullopt, 37);
  nyaa.leechers = 8;
  nyaa.pub_date = "Wed, 01 May 2024 12:30:00 -0000";
  nyaa.size = "1.2 GiB";
  nyaa.torrent_url = "https://nyaa.example/download/1.torrent";

  TorrentSource kept = seadex;
  merge_source_fields(kept, nyaa);
  EXPECT_EQ(kept.seeders, 37u);
  EXPECT_EQ(kept.leechers, 8u);
  EXPECT_EQ(kept.pub_date, nyaa.pub_date);
  EXPECT_EQ(kept.size, "1.2 GiB");
  EXPECT_EQ(kept.magnet, nyaa.magnet);
  EXPECT_EQ(kept.title, seadex.title);
  EXPECT_EQ(kept.torrent_url, nyaa.torrent_url);

  kept = nyaa;
  merge_source_fields(kept, seadex);
  EXPECT_EQ(kept.title, "[SeaDex Best] [Group] Show - 05");
  EXPECT_EQ(kept.file_idx, 4u);
  EXPECT_EQ(kept.size, "1.2 GiB");
  EXPECT_EQ(kept.seeders, 37u);

  TorrentSource plain = merge_src("[SeaDex] [Group] Show - 05", kHash);
  merge_source_fields(plain, seadex);
  EXPECT_EQ(plain.title, "[SeaDex Best] [Group] Show - 05");
  TorrentSource once = merge_src("[SeaDex] [Group] Show - 05", kHash);
  merge_source_fields(once, merge_src("[SeaDex] Other", kHash));
  EXPECT_EQ(once.title, "[SeaDex] [Group] Show - 05");
  TorrentSource tagged = merge_src("[Group] Show - 05", kHash);
  merge_source_fields(tagged, merge_src("[SeaDex] Other", kHash));
  EXPECT_EQ(tagged.title, "[SeaDex] [Group] Show - 05");
}

TEST(MergeFields, LanguagesAndSizes) {
  auto with_lang = [](std::string title, std::optional<std::string> lang) {
    auto s = merge_src(std::move(title), kHash);
    s.language = std::move(lang);
    return s;
  };
  auto dub = with_lang("Show", "English (Dub)");
  merge_source_fields(dub, with_lang("Show", "Dual Audio"));
  EXPECT_EQ(dub.language, "English (Dub)");
  auto multi = with_lang("Show [Multi-Subs]", "Japanese (Sub)");
  merge_source_fields(multi, with_lang("x", "Non-English (Sub)"));
  EXPECT_EQ(multi.language, "Japanese (Sub)");
  merge_source_fields(multi, with_lang("x", "Dual Audio"));
  EXPECT_EQ(multi.language, "Dual Audio");
  auto revenge = with_lang("Show Revenge", std::nullopt);
  merge_source_fields(revenge, with_lang("x", "Japanese (Raw)"));
  EXPECT_EQ(revenge.language, std::nullopt);
  auto plain = with_lang("Show", std::nullopt);
  merge_source_fields(plain, with_lang("x", "Japanese (Raw)"));
  EXPECT_EQ(plain.language, "Japanese (Raw)");

  auto unknown = merge_src("Show", kHash);
  unknown.size = "Unknown";
  auto also_unknown = merge_src("Show", kHash);
  also_unknown.size = "Unknown";
  merge_source_fields(unknown, also_unknown);
  also_unknown.size = "";
  merge_source_fields(unknown, also_unknown);
  EXPECT_EQ(unknown.size, "Unknown");
  auto subsplease = merge_src("Show", kHash);
  subsplease.size = "SubsPlease";
  merge_source_fields(subsplease, merge_src("Show", kHash));
  EXPECT_EQ(subsplease.size, "SubsPlease");
}

// The trackers of a link are its non-empty "tr" values, form-decoded, in link order; text that is
// not a URL has none, whatever it holds after a "?".
TEST(MagnetTrackers, ValuesOfAUrlAndNothingFromOtherText) {
  struct Case {
    const char* text;
    std::vector<std::string> trackers;
  };
  const Case cases[] = {
      {"magnet:?xt=urn:btih:abc&tr=udp%3A%2F%2Fa%3A1&tr=&tr=http://b/x", {"udp://a:1", "http://b/x"}},
      {"magnet:?dn=A Show [1080p]&tr=udp://a:1", {"udp://a:1"}},  // written unescaped, still a URL
      {"magnet:?tr=a+b%zz", {"a b%zz"}},                           // a broken escape stays as written
      {"  magnet:?tr=x#tr=y", {"x"}},
      {"http://[::1]:80/get?tr=x", {"x"}},
      {"magnet:?TR=x&tr&xt=urn:btih:abc", {}},
      {"foo?tr=x", {}},
      {"?tr=x", {}},
      {"1x:?tr=x", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(magnet_trackers(c.text), c.trackers) << c.text;
}

TEST(MergeFields, TrackerUnion) {
  const std::string a = "udp://tracker.a.example:80/announce";
  const std::string b = "http://b.example/announce?x=1";
  const std::string dn = "&dn=A%20Rather%20Long%20Display%20Name%20For%20This%20Show%20Here";
  TorrentSource kept = merge_src("Show", kHash);
  kept.magnet = std::string("magnet:?xt=urn:btih:") + kHash + "&tr=" + percent_encode(a) + dn;
  // kept's link is the longer one, so it is the base. The duplicate's first tracker is already there
  // (written encoded), the second one is new.
  TorrentSource dup = merge_src("Show", kHash);
  dup.magnet = std::string("magnet:?xt=urn:btih:") + kHash + "&tr=" + a + "&tr=http%3A%2F%2Fb.example%2Fannounce%3Fx%3D1";
  ASSERT_GT(kept.magnet.size(), dup.magnet.size());
  merge_source_fields(kept, dup);
  EXPECT_EQ(kept.magnet, std::string("magnet:?xt=urn:btih:") + kHash + "&tr=" + percent_encode(a) + dn + "&tr=" +
                             percent_encode(b));
  // A longer duplicate becomes the base; kept's trackers are added to it once.
  TorrentSource short_kept = merge_src("Show", kHash);
  short_kept.magnet = std::string("magnet:?xt=urn:btih:") + kHash + "&tr=udp%3A%2F%2Fc%3A1";
  TorrentSource long_dup = merge_src("Show", kHash);
  long_dup.magnet = std::string("magnet:?xt=urn:btih:") + kHash + "&dn=A+Long+Name+Here&tr=udp%3A%2F%2Fd%3A2";
  merge_source_fields(short_kept, long_dup);
  EXPECT_EQ(short_kept.magnet, long_dup.magnet + "&tr=udp%3A%2F%2Fc%3A1");
  // A web link never replaces a magnet, and a longer magnet replaces a web link.
  TorrentSource web = merge_src("Show", kHash);
  web.magnet = "https://example/x.mkv";
  TorrentSource m = merge_src("Show", kHash);
  merge_source_fields(web, m);
  EXPECT_EQ(web.magnet, m.magnet);
}
