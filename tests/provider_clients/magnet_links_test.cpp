// Magnet links, info hashes read from them and checked, and Nyaa download links.

#include "torrent/provider/magnet_links.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velmora_anime::torrent::provider;

constexpr std::string_view kSuffix =
    "&tr=http%3A%2F%2Fnyaa.tracker.wf%3A7777%2Fannounce&tr=udp%3A%2F%2Fopen.stealth.si%3A80%2Fannounce"
    "&tr=udp%3A%2F%2Ftracker.opentrackr.org%3A1337%2Fannounce&tr=udp%3A%2F%2Fopen.demonii.com%3A1337%2Fannounce"
    "&tr=udp%3A%2F%2Fopen.tracker.cl%3A1337%2Fannounce&tr=udp%3A%2F%2Fexodus.desync.com%3A6969%2Fannounce"
    "&tr=udp%3A%2F%2Ftracker.torrent.eu.org%3A451%2Fannounce";

TEST(MagnetLinks, BuildsWithEncodedNameAndTheSevenTrackers) {
  EXPECT_EQ(build_magnet("AB12", "Show - 05 [1080p]"),
            "magnet:?xt=urn:btih:AB12&dn=Show%20-%2005%20%5B1080p%5D" + std::string(kSuffix));
  EXPECT_EQ(build_magnet("ab", ""), "magnet:?xt=urn:btih:ab&dn=" + std::string(kSuffix));
  EXPECT_EQ(build_magnet("ab", "é~._-"), "magnet:?xt=urn:btih:ab&dn=%C3%A9~._-" + std::string(kSuffix));
  EXPECT_EQ(kSuffix.size(), 358u);
}

TEST(MagnetLinks, ReadsTheInfoHashOfAMagnet) {
  struct Case {
    std::string_view magnet;
    std::optional<std::string> hash;
  } cases[] = {
      {"magnet:?XT=URN:BTIH:AbC12&dn=x", "AbC12"},
      {"magnet:?dn=x&xt=urn:btih:abc", "abc"},
      {"magnet:?xt=urn:btih:&dn=x", std::nullopt},
      {"magnet:?dn=x", std::nullopt},
      {"", std::nullopt},
      {"magnet:?xt=urn:btih:a b#c&tr=x", "a b#c"},  // not checked here
  };
  for (const auto& c : cases) EXPECT_EQ(magnet_info_hash(c.magnet), c.hash) << c.magnet;
}

TEST(MagnetLinks, NyaaDownloadLinks) {
  struct Case {
    std::string_view tracker, link;
    std::optional<std::string> url;
  } cases[] = {
      {"Nyaa", "https://www.nyaa.si/view/1234567/", "https://nyaa.si/download/1234567.torrent"},
      {"nyaa", " https://nyaa.si/view/42?x=1#f ", "https://nyaa.si/download/42.torrent"},
      {"NYAA", "https://NYAA.SI/download/99.torrent", "https://nyaa.si/download/99.torrent"},
      {"nyaa", "https://nyaa.si/download/99.torrent?a=b", "https://nyaa.si/download/99.torrent?a=b"},
      {"nyaa", "https://nyaa.si/view/12a4", std::nullopt},
      {"nyaa", "https://nyaa.si/view/", std::nullopt},
      {"nyaa", "https://nyaa.si/", std::nullopt},
      {"nyaa", "https://sukebei.nyaa.si/view/1", std::nullopt},
      {"nyaa", "https://evil.example/view/1", std::nullopt},
      {"nyaa", "not a url", std::nullopt},
      {"AnimeTosho", "https://nyaa.si/view/1", std::nullopt},
      {"nyaa ", "https://nyaa.si/view/1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(nyaa_torrent_url(c.tracker, c.link), c.url) << c.link;
}

TEST(MagnetLinks, InfoHashAcceptanceAndCanonicalForm) {
  struct Case {
    std::string_view text;
    std::optional<std::string> hex;
  } cases[] = {
      {"C12FE1C06BBA254A9DC9F519B335AA7C1367A88A", "c12fe1c06bba254a9dc9f519b335aa7c1367a88a"},
      {"  c12fe1c06bba254a9dc9f519b335aa7c1367a88a ", "c12fe1c06bba254a9dc9f519b335aa7c1367a88a"},
      {"YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK", "c12fe1c06bba254a9dc9f519b335aa7c1367a88a"},
      {"yex6dqdlxisuvhoj6um3gnnkpqjwpkek", "c12fe1c06bba254a9dc9f519b335aa7c1367a88a"},
      {"YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKE1", std::nullopt},  // 1 is not base 32
      {"c12fe1c06bba254a9dc9f519b335aa7c1367a88", std::nullopt},
      {"c12fe1c06bba254a9dc9f519b335aa7c1367a88a0", std::nullopt},
      {"g12fe1c06bba254a9dc9f519b335aa7c1367a88a", std::nullopt},
      {"c12fe1c06bba254a9dc9&tr=udp://evil:1/x88a", std::nullopt},
      {"c12fe1c06bba254a9dc9 f519b335aa7c1367a88a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(info_hash_text_hex(c.text), c.hex) << c.text;
  }
  EXPECT_FALSE(is_valid_info_hash_text(" c12fe1c06bba254a9dc9f519b335aa7c1367a88a"));
}

}  // namespace
