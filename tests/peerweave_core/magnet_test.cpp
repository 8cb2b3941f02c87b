/*
 * Checks reading and writing of magnet links. Most tests pass a link to parse_magnet and inspect
 * the optional fields of the result, or expect an error for a malformed one. One hash, kHex,
 * serves as the reference across the hex, Base32 and bare forms. The last test goes the other way,
 * writing a Magnet out and parsing the text back.
 */
#include <gtest/gtest.h>

#include "libpeerweave-core/magnet.hpp"

#include <limits>
#include <string>
#include <vector>

namespace libpeerweave {
namespace {

const char* kHex = "c9e15763f722f23e98a29decdfae341b98d53056";

TEST(Magnet, ParsesKeysAndForms) {
  // The name uses both + and %20 for a space, the first tracker is percent-encoded, and the second
  // is given twice. Percent decoding must come after the split at &, and the repeated tracker is
  // kept once.
  auto m = parse_magnet(std::string("magnet:?xt=urn:btih:") + kHex +
                        "&dn=Some+Show%20%5B1080p%5D&tr=udp%3A%2F%2Ftracker.example%3A1337%2Fannounce"
                        "&tr=http://t.example/announce&tr=http://t.example/announce&so=0,2,4-6&x.pe=1.2.3.4:5");
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->info_hash->to_hex(), kHex);
  EXPECT_EQ(*m->name, "Some Show [1080p]");
  EXPECT_EQ(m->trackers, (std::vector<std::string>{"udp://tracker.example:1337/announce", "http://t.example/announce"}));
  // The range 4-6 includes both ends, so it expands to 4, 5 and 6.
  EXPECT_EQ(*m->select_only, (std::vector<std::size_t>{0, 2, 4, 5, 6}));

  // Base32 and upper-case hex name the same torrent; so does a bare 40-digit hash.
  auto b32 = parse_magnet("magnet:?xt=urn:btih:ZHQVOY7XELZD5GFCTXWN7LRUDOMNKMCW");
  ASSERT_TRUE(b32.ok());
  EXPECT_EQ(b32->info_hash->to_hex(), kHex);
  auto upper = parse_magnet("C9E15763F722F23E98A29DECDFAE341B98D53056");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper->info_hash, b32->info_hash);

  // A link with only a v2 hash is accepted, but leaves info_hash empty, so callers have to test it
  // before use.
  auto v2 = parse_magnet("magnet:?xt=urn:btmh:1220" + std::string(64, 'a'));
  ASSERT_TRUE(v2.ok());
  EXPECT_FALSE(v2->info_hash);
  EXPECT_TRUE(v2->info_hash_v2);
}

TEST(Magnet, RejectsBadLinks) {
  const std::string h(kHex);
  // The first entry has the right 40 characters but ends in G, which is not a hex digit. The
  // others fail on the scheme, a missing or short hash, a bad percent escape, a reversed range and
  // an oversized range.
  for (std::string s : std::vector<std::string>{"C9E15763F722F23E98A29DECDFAE341B98D5305G", "http://x/", "magnet:", "magnet:?dn=x",
                        "magnet:?xt=urn:btih:abc", "magnet:?xt=urn:btih:" + std::string(kHex) + "&dn=%zz",
                        "magnet:?xt=urn:btih:" + std::string(kHex) + "&so=5-2",
                        // Ranges are expanded, so their size is bounded.
                        "magnet:?xt=urn:btih:" + std::string(kHex) + "&so=0-4000000000"}) {
    EXPECT_FALSE(parse_magnet(s).ok()) << s;
  }
}

// An index at the top of the range ends its list (a loop counting up to it would wrap around).
TEST(Magnet, SelectOnlyAtTheLargestIndex) {
  const std::string top = std::to_string(std::numeric_limits<std::size_t>::max());
  const std::string below = std::to_string(std::numeric_limits<std::size_t>::max() - 1);
  auto one = parse_magnet("magnet:?xt=urn:btih:" + std::string(kHex) + "&so=" + top);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one->select_only, (std::vector<std::size_t>{std::numeric_limits<std::size_t>::max()}));
  // A range of two neighbouring indices that ends at the maximum must give exactly two entries, so
  // the size limit cannot rest on a sum that overflows.
  auto two = parse_magnet("magnet:?xt=urn:btih:" + std::string(kHex) + "&so=" + below + "-" + top);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->select_only->size(), 2u);
}

TEST(Magnet, WritesALinkThatParsesBack) {
  Magnet m;
  m.info_hash = InfoHash::from_hex(kHex);
  // The name and the tracker both contain & and the tracker also =, characters that would split
  // the link into extra parameters if they were written without escaping.
  m.name = "a & b";
  m.trackers = {"udp://t:1/announce?x=1&y=2"};
  auto back = parse_magnet(m.to_string());
  ASSERT_TRUE(back.ok()) << m.to_string();
  EXPECT_EQ(back->info_hash, m.info_hash);
  EXPECT_EQ(back->name, m.name);
  EXPECT_EQ(back->trackers, m.trackers);
}

}  // namespace
}  // namespace libpeerweave
