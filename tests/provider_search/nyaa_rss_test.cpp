// Nyaa requests (search text, address, language request) and the reading of RSS replies.

#include "support.hpp"
#include "support/provider_fixtures.hpp"
#include "torrent/provider/magnet_links.hpp"
#include "torrent/provider/nyaa_query.hpp"
#include "torrent/provider/nyaa_rss.hpp"

namespace {

using namespace provider_test;
using provider::NyaaQuery;
using test_support::test_data;

// Builds one request through the same steps as the callers of the query builder. An optional that
// is set but empty still goes to its builder, so "" and "   " test how blanks are dropped, while
// {} skips the step.
NyaaQuery q(std::string query, std::optional<uint32_t> episode = std::nullopt, std::optional<std::string> group = {},
            std::optional<std::string> term = {}, std::optional<std::string> category = {}) {
  NyaaQuery r = provider::nyaa_query_new(query);
  r.episode = episode;
  if (group) r = provider::nyaa_query_with_group(std::move(r), *group);
  if (term) r = provider::nyaa_query_with_term(std::move(r), *term);
  if (category) r = provider::nyaa_query_with_category(std::move(r), *category);
  return r;
}

// The episode is padded to two digits: 7 gives "07" and 120 stays as it is. In the address "%2007"
// is an encoded space followed by 07. A group of "ANY" or "" adds no word, and " S02E03 " loses
// its outer spaces. An empty title still leaves the joining space, hence " 05".
TEST(NyaaQuery, SearchTextAndAddress) {
  const struct {
    NyaaQuery query;
    std::string text;
    std::string url_query;
  } cases[] = {
      {q("Show", 7), "Show 07", "page=rss&q=Show%2007&c=1_2&f=0&s=seeders&o=desc"},
      {q("Show", 5, "SubsPlease"), "SubsPlease Show 05", "page=rss&q=SubsPlease%20Show%2005&c=1_2&f=0&s=seeders&o=desc"},
      {q("Show", 5, "ANY"), "Show 05", "page=rss&q=Show%2005&c=1_2&f=0&s=seeders&o=desc"},
      {q("Show", 5, ""), "Show 05", "page=rss&q=Show%2005&c=1_2&f=0&s=seeders&o=desc"},
      {q("Show", 120, "Erai-raws"), "Erai-raws Show 120", "page=rss&q=Erai-raws%20Show%20120&c=1_2&f=0&s=seeders&o=desc"},
      {q("Show", {}, {}, "Dual Audio"), "Show Dual Audio", "page=rss&q=Show%20Dual%20Audio&c=1_2&f=0&s=seeders&o=desc"},
      {q("Show", {}, {}, "   "), "Show", "page=rss&q=Show&c=1_2&f=0&s=seeders&o=desc"},
      {q("Café", 3, {}, " S02E03 ", "1_0"), "Café 03 S02E03", "page=rss&q=Caf%C3%A9%2003%20S02E03&c=1_0&f=0&s=seeders&o=desc"},
      {q("", 5), " 05", "page=rss&q=%2005&c=1_2&f=0&s=seeders&o=desc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provider::nyaa_search_queries(c.query), c.text);
    EXPECT_EQ(provider::nyaa_rss_url("https://nyaa.si", c.query), "https://nyaa.si/?" + c.url_query);
  }
}

// No request means the preference needs no search of its own. Known languages map to a search
// word, such as Deutsch to GerDub. An unlisted one uses the text before its parenthesis, so "Thai
// (custom)" searches for Thai, and "(nothing)" leaves no word and so no request.
TEST(NyaaQuery, LanguageRequest) {
  const struct {
    const char* preference;
    std::optional<NyaaQuery> request;
  } cases[] = {
      {"Japanese (Sub)", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"English (Dub)", q("Show", {}, {}, "Dub", "1_2")},
      {"Dual Audio", q("Show", {}, {}, "Dual Audio", "1_2")},
      {"Spanish (Dub)", q("Show", 4, {}, "Latino", "1_0")},
      {"Español Latino", q("Show", 4, {}, "Latino", "1_0")},
      {"French (Dub)", q("Show", {}, {}, "VF", "1_0")},
      {"Deutsch", q("Show", {}, {}, "GerDub", "1_0")},
      {"Portuguese (Dub)", q("Show", {}, {}, "Dublado", "1_0")},
      {"Italian (Dub)", q("Show", {}, {}, "ITA", "1_0")},
      {"Russian (Dub)", q("Show", {}, {}, "RUS", "1_0")},
      {"Hindi (Dub)", q("Show", {}, {}, "Hindi", "1_0")},
      {"Korean (Dub)", q("Show", {}, {}, "Korean", "1_0")},
      {"Mandarin", q("Show", {}, {}, "Chinese", "1_0")},
      {"Thai (custom)", q("Show", {}, {}, "Thai", "1_0")},
      {"Other / Custom", std::nullopt},
      {"OTHER / CUSTOM (pick)", std::nullopt},
      {"(nothing)", std::nullopt},
  };
  // The same title and episode 4 go in for all rows, so a row expecting {} shows that the episode
  // was dropped; just the two Latino rows keep it. The whole query is compared, category included.
  for (const auto& c : cases) EXPECT_EQ(provider::language_preference_terms("Show", 4, c.preference), c.request) << c.preference;
}

// Title, magnet hash, seeders and language of a row, for compact comparisons.
struct RowView {
  std::string title;
  // Empty when the row has a magnet link but no usable hash, as in the first hostile row below.
  std::optional<std::string> info_hash;
  uint32_t seeders;
  std::optional<std::string> language;
  // EXPECT_EQ on two vectors of rows needs this comparison.
  bool operator==(const RowView&) const = default;
};
// Keeps the order of the rows, so comparing two views also checks the order in which items were
// read.
std::vector<RowView> view(const std::vector<TorrentSource>& rows) {
  std::vector<RowView> out;
  for (const auto& r : rows) out.push_back({r.title, r.info_hash, r.seeders, r.language});
  return out;
}

TEST(NyaaRss, RecordedReply) {
  auto rows = provider::parse_nyaa_rss(test_data("provider_search/data/nyaa_show_05.xml"));
  ASSERT_TRUE(rows) << rows.error().message;
  // Must stop the test on a mismatch, because the rows are indexed below.
  ASSERT_EQ(rows->size(), 3u);
  const auto& first = (*rows)[0];
  EXPECT_EQ(first.title, "[SubsPlease] Starlit Harbor - 05 (1080p) [4A1B2C3D].mkv");
  // The expected link comes from build_magnet itself, so this checks which hash and title were
  // passed to it, not the form of the link.
  EXPECT_EQ(first.magnet, provider::build_magnet("5a3c7e1f9b2d4c6e8a0b1c2d3e4f5a6b7c8d9e0f", first.title));
  EXPECT_EQ(first.torrent_url, "https://nyaa.si/download/1840001.torrent");
  EXPECT_EQ(first.size, "1.4 GiB");
  EXPECT_EQ(first.pub_date, "Fri, 06 Oct 2023 16:02:11 -0000");
  EXPECT_EQ(first.quality, "1080p");
  EXPECT_EQ(first.leechers, 12u);
  EXPECT_FALSE(first.file_idx);
  // CDATA title kept as written; the upper-case hash goes into the magnet as read, lower-cased
  // into the row.
  EXPECT_EQ((*rows)[1].title, "[Erai-raws] Starlit Harbor - 05 [720p][Multiple Subtitle] & more");
  EXPECT_NE((*rows)[1].magnet.find("btih:0123456789ABCDEF"), std::string::npos);
  // A magnet link is used as it stands; "-3" and "1e3" are no counts; raw category.
  EXPECT_EQ((*rows)[2].magnet, "magnet:?xt=urn:btih:ffeeddccbbaa99887766554433221100ffeeddcc&dn=raw");
  EXPECT_FALSE((*rows)[2].torrent_url);
  // A count that does not read leaves the field at its starting value, here 0. FieldPieces shows
  // the same with a start of 5.
  EXPECT_EQ((*rows)[2].leechers, 0u);
  // The titles are copied from the rows themselves, so what this comparison tests is hash, seeders
  // and language.
  EXPECT_EQ(view(*rows), (std::vector<RowView>{
                             {first.title, "5a3c7e1f9b2d4c6e8a0b1c2d3e4f5a6b7c8d9e0f", 1234, "Japanese (Sub)"},
                             {(*rows)[1].title, "0123456789abcdef0123456789abcdef01234567", 310, "Japanese (Sub)"},
                             {(*rows)[2].title, "ffeeddccbbaa99887766554433221100ffeeddcc", 0, "Japanese (Raw)"},
                         }));
}

TEST(NyaaRss, EmptyMalformedAndHostileReplies) {
  // A feed without items is a success with no rows, which callers can tell apart from a reply that
  // did not parse.
  auto empty = provider::parse_nyaa_rss(test_data("provider_search/data/nyaa_empty.xml"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // An error outweighs rows already read: the first and last texts both hold a finished item, yet
  // the whole reply fails. The HTML page fails because body closes while p is still open.
  const struct {
    const char* name;
    std::string text;
  } broken[] = {
      {"mismatched end tag after whole items",
       "<rss><channel><item><title>A - 01</title><nyaa:infoHash>" + hash_of(1) +
           "</nyaa:infoHash></item><item><title>B</nyaa:size></item></channel></rss>"},
      {"not XML", "{\"data\": []}<"},
      {"HTML error page", "<html><body><p>502 Bad Gateway</body></html>"},
      {"cut inside a tag", "<rss><channel><item><title>A</title></item><ite"},
  };
  for (const auto& b : broken) {
    auto r = provider::parse_nyaa_rss(b.text);
    ASSERT_FALSE(r) << b.name;
    // Just the prefix is fixed; what follows depends on the parser's own report.
    EXPECT_TRUE(r.error().message.starts_with("XML parse error: ")) << r.error().message;
  }

  // Hashes that are no info hashes never reach a magnet link; an item with neither a magnet link
  // nor a usable hash gives no row, so a page or .torrent link cannot pose as a direct video.
  auto hostile = provider::parse_nyaa_rss(test_data("provider_search/data/nyaa_hostile.xml"));
  ASSERT_TRUE(hostile) << hostile.error().message;
  // The first row survives on its own magnet link although its hash was refused, so info_hash is
  // empty. The second carries a 32-character base32 hash, which is accepted beside the 40-digit
  // hex form.
  EXPECT_EQ(view(*hostile), (std::vector<RowView>{
                                {"[Magnet] Starlit Harbor - 05 [1080p] own magnet, bad hash", std::nullopt, 40, "Japanese (Sub)"},
                                {"tail", "mfrggzdfmztwq2lknnwg23tpobyxe43u", 7, "Non-English (Sub)"},
                            }));
  for (const auto& r : *hostile) EXPECT_EQ(r.magnet.find("evil"), std::string::npos);
  // The link keeps the upper case that was read, while the row above holds the same hash in lower
  // case. The closing "&" shows that more parameters follow the name.
  EXPECT_TRUE((*hostile)[1].magnet.starts_with("magnet:?xt=urn:btih:MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43U&dn=tail&"));
}

// Input that ends between tags is accepted even with rss and channel still open, unlike the cut
// inside a tag above, which is an error.
TEST(NyaaRss, DocumentCutOffAfterWholeItems) {
  const std::string head = "<rss><channel><item><title>A - 01</title><nyaa:infoHash>" + hash_of(1) +
                           "</nyaa:infoHash></item>";
  auto whole = provider::parse_nyaa_rss(head + "\n");
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->size(), 1u);
  // The second item already has a title and a hash, but without its end tag it gives no row.
  auto open_item = provider::parse_nyaa_rss(head + "<item><title>B - 02</title><nyaa:infoHash>" + hash_of(2));
  ASSERT_TRUE(open_item) << open_item.error().message;
  EXPECT_EQ(open_item->size(), 1u);
}

// A piece is the text between two pieces of markup: comments and instructions end one too, and
// an empty-element tag inside a field starts and ends nothing. Declared and undeclared entities are
// not expanded: their piece is left out, the other pieces stay.
TEST(NyaaRss, PiecesEndAtMarkup) {
  const std::string doc = "<!DOCTYPE rss [<!ENTITY big \"x\">]><rss><channel><item>"
                          "<title>A &amp;<!-- c --> B<br/>C &#x4E2D;</title>"
                          "<nyaa:infoHash>zz<?pi x?>" + hash_of(3) + "</nyaa:infoHash>"
                          "<nyaa:seeders>5<!---->7</nyaa:seeders>"
                          "<nyaa:size>1 &big; GiB</nyaa:size><nyaa:size>2 GiB</nyaa:size>"
                          "<pubDate>\n  <![CDATA[ Fri ]]>  \n</pubDate></item></channel></rss>";
  auto rows = provider::parse_nyaa_rss(doc);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  const auto& r = (*rows)[0];
  // The pieces "A &", " B" and "C" with the character are joined. The reader trims plain text
  // before passing it on, so the space before B is gone; the last three bytes are U+4E2D in UTF-8.
  EXPECT_EQ(r.title, "A &BC \xE4\xB8\xAD");
  // A later hash piece replaces the earlier one, so "zz" is gone instead of being put in front.
  EXPECT_EQ(r.info_hash, hash_of(3));
  // Counts are replaced too: 5 and then 7 give 7, not 57.
  EXPECT_EQ(r.seeders, 7u);
  EXPECT_EQ(r.size, "2 GiB");
  // CDATA keeps its inner spaces, unlike plain text, and the blank pieces around it add nothing.
  EXPECT_EQ(r.pub_date, " Fri ");
}

// The reader takes a long reply in several reads; items that straddle two of them are whole.
TEST(NyaaRss, LongReplyReadInPieces) {
  std::string doc = "<rss><channel>";
  constexpr int kItems = 12000;  // about 3 MiB
  // Seeders and hash both follow from i, so a lost, repeated or damaged item shows up at its own
  // index.
  for (int i = 0; i < kItems; ++i)
    doc += "<item><title>[Group] Show - " + std::to_string(i) + " [1080p] " + std::string(150, 'x') +
           "</title><nyaa:infoHash>" + hash_of(static_cast<unsigned>(i)) + "</nyaa:infoHash><nyaa:seeders>" +
           std::to_string(i) + "</nyaa:seeders></item>";
  doc += "</channel></rss>";
  // Keeps the document above 3 MiB (3,145,728 bytes), so that a shorter item text cannot quietly
  // turn this into a test of a small reply.
  ASSERT_GT(doc.size(), 3u << 20);
  auto rows = provider::parse_nyaa_rss(doc);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; ++i) {
    // ASSERT ends the loop at the first wrong row; one lost item would otherwise report a failure
    // for thousands of rows after it.
    ASSERT_EQ((*rows)[i].seeders, static_cast<uint32_t>(i));
    ASSERT_EQ((*rows)[i].info_hash, hash_of(static_cast<unsigned>(i)));
  }
}

// The starting value 5 makes a refused piece visible, since 0 could pass for a count that was
// read. 4294967295 is the largest value that fits 32 bits; 99999999999 does not fit and is
// refused, not clamped.
TEST(NyaaRss, FieldPieces) {
  const struct {
    const char* piece;
    uint32_t seeders;
  } counts[] = {{"+12", 12}, {" 7 ", 7}, {"-3", 5}, {"1e3", 5}, {"99999999999", 5}, {"4294967295", 4294967295u},
                {"+", 5},    {"-", 5},   {"", 5},   {"1 2", 5}};
  for (const auto& c : counts) {
    provider::NyaaRssItem item;
    item.seeders = 5;
    provider::nyaa_rss_field_text(item, "nyaa:seeders", c.piece);
    EXPECT_EQ(item.seeders, c.seeders) << c.piece;
  }
  // Fields take pieces differently. Titles are joined untrimmed, so "a " and " b" keep both
  // spaces. Category pieces are trimmed and joined, so " 1_" and "4 " give "1_4". A blank hash
  // piece does not replace "abc", and an unknown field name changes none of the three.
  provider::NyaaRssItem item;
  provider::nyaa_rss_field_text(item, "title", "a ");
  provider::nyaa_rss_field_text(item, "title", " b");
  provider::nyaa_rss_field_text(item, "nyaa:categoryId", " 1_");
  provider::nyaa_rss_field_text(item, "nyaa:categoryId", "4 ");
  provider::nyaa_rss_field_text(item, "nyaa:infoHash", "abc");
  provider::nyaa_rss_field_text(item, "nyaa:infoHash", "   ");
  provider::nyaa_rss_field_text(item, "guid", "ignored");
  EXPECT_EQ(item.title, "a  b");
  EXPECT_EQ(item.category_id, "1_4");
  // The short hash is stored as read; whether it is a usable info hash is decided later, when the
  // item becomes a row.
  EXPECT_EQ(item.info_hash, "abc");
}

// The category changes the label just where the title gives "Japanese (Sub)" without naming
// English subtitles: ENG, softsubbed and MSubs each prevent the change, and Dual Audio stays. The
// code must match in full, so "1_44" does not count as "1_4".
TEST(NyaaRss, CategoryAdjustsTheJapaneseLabel) {
  const struct {
    const char* title;
    const char* category;
    const char* label;
  } cases[] = {
      {"[Group] Show - 05 [1080p]", "1_4", "Japanese (Raw)"},
      {"[Group] Show - 05 [1080p] ENG", "1_4", "Japanese (Sub)"},
      {"[Group] Show - 05 [1080p] softsubbed", "1_4", "Japanese (Sub)"},
      {"[Group] Show - 05 [1080p]", "1_3", "Non-English (Sub)"},
      {"[Group] Show - 05 [1080p] MSubs", "1_3", "Japanese (Sub)"},
      {"[Group] Show - 05 [1080p]", "1_2", "Japanese (Sub)"},
      {"[Group] Show - 05 [1080p]", "1_44", "Japanese (Sub)"},
      {"[Group] Show - 05 [1080p] Dual Audio", "1_4", "Dual Audio"},
  };
  for (const auto& c : cases) {
    provider::NyaaRssItem item;
    item.title = c.title;
    item.category_id = c.category;
    // Without a usable hash or a magnet link the item would give no row, and there would be no
    // label to compare.
    item.info_hash = hash_of(9);
    auto r = provider::nyaa_item_row(item);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->language, c.label) << c.title << " " << c.category;
  }
}

}  // namespace
