// Magnet links, info hashes read from them and checked, and Nyaa download links.

#include "torrent/provider/magnet_links.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velmora_anime::torrent::provider;

// Checks the helpers that build and read magnet links, accept or refuse info hashes, and turn Nyaa
// links into download links. They work on text alone, so the tests are mostly tables of input and
// expected result. Reading a hash and checking it are separate steps: magnet_info_hash hands back
// whatever follows the prefix, and is_valid_info_hash decides whether that is a hash.
size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  // Moves on by one character rather than by the needle's length, so overlapping matches would
  // count too.
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(MagnetLinks, BuildsWithEncodedNameAndTheSevenTrackers) {
  const std::string m = build_magnet("AB12", "Show - 05 [1080p]");
  const std::string_view head = "magnet:?xt=urn:btih:AB12&dn=Show%20-%2005%20%5B1080p%5D";
  ASSERT_TRUE(m.starts_with(head)) << m;
  // The length of the whole tracker part, so adding, removing or editing a tracker changes this
  // number.
  EXPECT_EQ(m.size() - head.size(), 358u);
  EXPECT_EQ(count(m, "&tr="), 7u);
  // One encoded "://" for each tracker, which shows that the addresses are encoded as a whole.
  EXPECT_EQ(count(m, "%3A%2F%2F"), 7u);
  EXPECT_TRUE(m.substr(head.size()).starts_with("&tr=http%3A%2F%2F"));
  EXPECT_TRUE(build_magnet("ab", "").starts_with("magnet:?xt=urn:btih:ab&dn=&tr="));
  // The accented letter is two UTF-8 bytes, C3 and A9, and each is encoded; the four marks after
  // it stay as they are.
  EXPECT_TRUE(build_magnet("ab", "é~._-").starts_with("magnet:?xt=urn:btih:ab&dn=%C3%A9~._-&tr="));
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
  // The prefix matches in either case, while the hash keeps its own. It runs to the next "&" or
  // the end, and an empty one counts as none.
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
  // The tracker name is compared without regard to case but is not trimmed, while the link is
  // trimmed. The id must be digits throughout, so 12a4 gives nothing. A view link loses its query
  // and fragment, but a download link keeps its query.
  for (const auto& c : cases) EXPECT_EQ(nyaa_torrent_url(c.tracker, c.link), c.url) << c.link;
}

TEST(MagnetLinks, InfoHashAcceptance) {
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {"C12FE1C06BBA254A9DC9F519B335AA7C1367A88A", true},
      {"c12fe1c06bba254a9dc9f519b335aa7c1367a88a", true},
      {"YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK", true},
      {"yex6dqdlxisuvhoj6um3gnnkpqjwpkek", true},
      {"YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKE1", false},  // 1 is not base 32
      {"c12fe1c06bba254a9dc9f519b335aa7c1367a88", false},
      {"c12fe1c06bba254a9dc9f519b335aa7c1367a88a0", false},
      {"g12fe1c06bba254a9dc9f519b335aa7c1367a88a", false},
      {"c12fe1c06bba254a9dc9&tr=udp://evil:1/x88a", false},
      {"c12fe1c06bba254a9dc9 f519b335aa7c1367a88a", false},
      {" c12fe1c06bba254a9dc9f519b335aa7c1367a88a", false},
      {"", false},
  };
  // Accepts 40 hex digits or 32 base-32 characters (A to Z and 2 to 7), in either case. Nothing is
  // trimmed, so a leading space is enough to refuse a hash.
  for (const auto& c : cases) EXPECT_EQ(is_valid_info_hash(c.text), c.ok) << c.text;
}

}  // namespace
