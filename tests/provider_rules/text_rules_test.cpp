/*
 * Checks the text rules the providers share: title normalising, release groups, alternative
 * titles, word filters, query exclusions, tracker URLs and the fields read out of add-on stream
 * text. Most tests are tables or single calls on pure functions, with expected values that pin the
 * boundary on both sides. The exception is the rule that must not allocate: the replaced global
 * allocation functions count calls while a thread-local flag is up, and that test raises the flag
 * around the calls it measures. The tracker tests build on one another, since the magnet test uses
 * `percent_encode` to form its expected values.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <new>

#include "torrent/provider/addon_stream_fields.hpp"
#include "torrent/provider/text_normalize.hpp"
#include "torrent/provider/tracker_urls.hpp"

using namespace velmora_anime::torrent::provider;

// Allocations of this thread while `g_counting` is set, for rules that must allocate nothing.
namespace {
// Both variables are per thread, so allocations made by other threads while a test is counting do
// not reach its total.
thread_local bool g_counting = false;
thread_local size_t g_allocations = 0;
}  // namespace
// The plain forms are replaced together, so that nothing one family allocates is freed by another
// (the sanitizers check that pairing); the array and aligned forms stay the library's.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (g_counting) ++g_allocations;
  // `malloc(0)` may return null, which callers here would read as running out of memory, so a
  // request for zero bytes asks for one.
  return std::malloc(n != 0 ? n : 1);
}
// Forwards to the nothrow form, so one allocation is counted once whichever of the two was called,
// and turns its null into the exception this form must throw.
void* operator new(std::size_t n) {
  if (void* p = operator new(n, std::nothrow)) return p;
  throw std::bad_alloc();
}
// Memory from both forms above comes from `malloc`, so each of these three must end in `free`. The
// sized form has no use for the size, and the nothrow form is what the language calls when a
// constructor throws inside a nothrow `new`.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

TEST(TextNormalize, ComparisonSearchAndSuffixForms) {
  struct Case {
    std::string_view in, normalised, sanitized, stripped;
  };
  // The comparison form turns non-ASCII bytes into separators, so a Japanese title becomes empty,
  // while the search form keeps such letters. The search form cuts at a colon followed by a space,
  // which is why "Re:Show" stays whole. Suffix stripping repeats, so "Season 2 Part 2" goes
  // entirely, but it does not strip a title down to nothing and leaves a bare trailing number
  // alone: "Season 2" and "Show 2" come back unchanged.
  const Case cases[] = {
      {"[Sub] Show-Name S2!", "sub show name s2", "Sub Show Name S2", "[Sub] Show-Name S2!"},
      {"進撃の巨人", "", "進撃の巨人", "進撃の巨人"},
      {"Show: The Final Season", "show the final season", "Show", "Show: The Final Season"},
      {"Re:Show - Part", "re show part", "Re Show Part", "Re:Show - Part"},
      {"Show Season 2 Part 2", "show season 2 part 2", "Show Season 2 Part 2", "Show"},
      {"Show 2nd Season", "show 2nd season", "Show 2nd Season", "Show"},
      {"Show Last Season", "show last season", "Show Last Season", "Show"},
      {"Show S2", "show s2", "Show S2", "Show"},
      {"Show Part II", "show part ii", "Show Part II", "Show"},
      {"Show II", "show ii", "Show II", "Show"},
      {"Season 2", "season 2", "Season 2", "Season 2"},
      {"Show 2", "show 2", "Show 2", "Show 2"},
      {"  Café’s  Story (TV)  ", "caf s story tv", "Café s Story TV", "Café’s Story (TV)"},
      {"Abc: Def", "abc def", "Abc Def", "Abc: Def"},  // ": " before offset 4 does not cut
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_spaces_lower(c.in), c.normalised) << c.in;
    EXPECT_EQ(sanitize_search_title(c.in), c.sanitized) << c.in;
    EXPECT_EQ(strip_season_suffix(c.in), c.stripped) << c.in;
  }
}

TEST(TextNormalize, ReleaseGroupReadsLeadingTagsOnly) {
  // SeaDex tags at the front are skipped and the next tag is taken, with its inner spaces trimmed.
  // An empty tag, an unclosed bracket or ordinary text ends the search without a group.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"[SeaDex Best] [SubsPlease] Show - 05", "SubsPlease"},
      {"Show - 05 [SubsPlease]", std::nullopt},
      {"[]Show", std::nullopt},
      {"[SeaDex] Show", std::nullopt},
      {"  [ Erai-raws ] Show", "Erai-raws"},
      {"[SeaDex]", std::nullopt},
      {"[Group Show - 05", std::nullopt},
      {"[SeaDe] Show", "SeaDe"},  // five bytes: not a SeaDex tag
  };
  for (const auto& [title, group] : cases) EXPECT_EQ(source_release_group(title), group) << title;
}

TEST(TextNormalize, UsableAltTitle) {
  EXPECT_FALSE(usable_alt_title("", ""));
  EXPECT_FALSE(usable_alt_title("Show Name", "SHOW name"));
  EXPECT_TRUE(usable_alt_title("Éclair", "éclair"));  // non-ASCII case counts as a difference
  // The limits are inclusive: 36 characters and four words pass, 37 characters or a fifth word
  // fail.
  EXPECT_TRUE(usable_alt_title("Main", std::string(36, 'a')));
  EXPECT_FALSE(usable_alt_title("Main", std::string(37, 'a')));
  EXPECT_TRUE(usable_alt_title("Main", "one two three four"));
  EXPECT_FALSE(usable_alt_title("Main", "one two three four five"));
  // The literal is split because a hex escape takes in all hex digits that follow it, and the "f"
  // of "five" would otherwise become part of `\xA0`.
  EXPECT_FALSE(usable_alt_title("Main", "one two three four\xC2\xA0" "five"));  // no-break space
  // Runs of spaces separate words without adding to the count, so this is two words.
  EXPECT_TRUE(usable_alt_title("Main", "  one   two  "));
  // The rule allocates nothing, however many words it meets.
  const std::string many = "a b c d e f g h i j k l";
  // The counter is reset before the flag goes up, and `many` was built earlier, so that its own
  // buffer is not counted.
  g_allocations = 0;
  g_counting = true;
  // `many` has twelve words and is refused, so `||` goes on to the second call; both the refusing
  // and the accepting path run while counting.
  const bool accepted = usable_alt_title("Main", many) || usable_alt_title("Main", "one two");
  // Counting stops before the checks, because the test macros may allocate themselves.
  g_counting = false;
  EXPECT_TRUE(accepted);
  EXPECT_EQ(g_allocations, 0u);
}

TEST(TextNormalize, WordRules) {
  // An ordinal or season marker counts only when it fills the whole word, so "1stx" and "x1st" in
  // the next list are plain words.
  for (auto w : {"1st", "22nd", "3rd", "4th", "s01"}) EXPECT_FALSE(is_plain_word(w)) << w;
  for (auto w : {"2024", "x1st", "season2", "1stx"}) EXPECT_TRUE(is_plain_word(w)) << w;
  EXPECT_EQ(significant_words("the show season 2nd s02 2019 of kara no kyoukai part"),
            (std::vector<std::string>{"show", "2019", "kyoukai"}));
  // The stop list is exact: an upper-case word survives unless the caller lower-cased it.
  EXPECT_EQ(significant_words("Season Show"), (std::vector<std::string>{"Season", "Show"}));
  // A title that leaves no significant word adds no list at all, so callers do not meet an empty
  // one; "ab" below vanishes the same way.
  EXPECT_TRUE(title_word_lists({"進撃の巨人"}).empty());
  EXPECT_EQ(title_word_lists({"Sky: An Harbor", "ab"}),
            (std::vector<std::vector<std::string>>{{"sky", "harbor"}}));
  EXPECT_EQ(normalized_title_variants({"A-B", "!!"}), (std::vector<std::string>{"a b"}));
}

TEST(TextNormalize, NumberMissingFromText) {
  EXPECT_FALSE(number_missing_from_text({}, {}, "show"));
  EXPECT_FALSE(number_missing_from_text({5, 29}, {5, 29}, "show"));
  // The answer is true when a number is found neither among the wanted ones nor in the text; the
  // next line puts the 7 into the text and flips it.
  EXPECT_TRUE(number_missing_from_text({7}, {5, 29}, "show"));
  EXPECT_FALSE(number_missing_from_text({7}, {5, 29}, "show 7 seeds"));
}

TEST(TextNormalize, QueryExclusions) {
  using V = std::vector<std::string>;
  EXPECT_EQ(fan_edit_exclusions("one piece"), (V{"one pace", "onepace", "muhn pace", "fan edit", "fanedit"}));
  // A term the query itself contains is not excluded, or the search would reject what was asked
  // for. "onepace" stays because the query spells it with a space.
  EXPECT_EQ(fan_edit_exclusions("one pace fan edit"), (V{"onepace", "muhn pace", "fanedit"}));
  const V all = {"sp", "special", "ova", "oad", "ncop", "nced", "creditless", "preview", "trailer", "pv", "cm",
                 "menu", "recap", "omake"};
  EXPECT_EQ(extra_content_exclusions({"frieren"}, false), all);
  // The flag keeps the first four terms, "sp" to "oad", out of the exclusions.
  EXPECT_EQ(extra_content_exclusions({"frieren"}, true), V(all.begin() + 4, all.end()));
  // Whole words only: "specials" does not keep "special" out.
  EXPECT_EQ(extra_content_exclusions({"recap", "specials", "omake"}, false),
            (V{"sp", "special", "ova", "oad", "ncop", "nced", "creditless", "preview", "trailer", "pv", "cm", "menu"}));
}

TEST(TrackerUrls, EncodingAndOrder) {
  EXPECT_EQ(percent_encode("udp://t.example:80/announce?a=b c"), "udp%3A%2F%2Ft.example%3A80%2Fannounce%3Fa%3Db%20c");
  // Encoding works on UTF-8 bytes, so "é" becomes two escapes, while letters, digits and - _ . ~
  // pass through.
  EXPECT_EQ(percent_encode("A-z_0.9~é"), "A-z_0.9~%C3%A9");
  // Slashes stay as they are, so the folders of the path survive.
  EXPECT_EQ(archive_path_encode("Season 1/Show Ep 01.mkv"), "Season%201/Show%20Ep%2001.mkv");
  const std::vector<std::string> sources = {"tracker:", "dht:abc", "tracker:udp://a", "Tracker:udp://b", "trac"};
  // The prefix match is case-sensitive, and an entry with nothing after the prefix yields an empty
  // URL. "trac" is shorter than the prefix and must simply not match.
  EXPECT_EQ(tracker_urls_from_sources(sources), (std::vector<std::string>{"", "udp://a"}));
  EXPECT_TRUE(tracker_preferred_host_less("udp://tracker.OPENTRACKR.org:1337", "udp://other"));
  EXPECT_FALSE(tracker_preferred_host_less("udp://other", "udp://tracker.opentrackr.org:1337"));
  // Both hosts are preferred, so the first does not sort ahead of the second.
  EXPECT_FALSE(tracker_preferred_host_less("http://nyaa.tracker.wf:7777", "udp://opentrackr.org"));
}

TEST(AddonStreamFields, SizeAndSeeders) {
  // The size runs from its marker to the gear sign or the end of the line; if only blanks lie
  // between, the answer is "Unknown".
  EXPECT_EQ(stremio_size_text("Show 05\n👤 42 💾 1.4 GB ⚙ Source"), "1.4 GB");
  EXPECT_EQ(stremio_size_text("Show 05\n👤 42"), "Unknown");
  EXPECT_EQ(stremio_size_text("Show 05\n💾   \nnext line"), "Unknown");
  EXPECT_EQ(stremio_size_text("💾 700 MB\n⚙ x"), "700 MB");
  EXPECT_EQ(stremio_seeders("👤 42 💾 1.4 GB ⚙ Source"), 42u);
  EXPECT_EQ(stremio_seeders("👤 abc"), 1u);
  EXPECT_EQ(stremio_seeders("no peers"), 1u);
  // A count too large for 32 bits falls back to 1, like a missing or unreadable one, while a
  // written 0 is kept.
  EXPECT_EQ(stremio_seeders("👤 99999999999"), 1u);
  EXPECT_EQ(stremio_seeders("👤 0"), 0u);
}

TEST(AddonStreamFields, MagnetTrackersPreferredFirstCappedAndUnique) {
  std::vector<std::string> sources;
  for (int i = 0; i < 58; ++i) sources.push_back("tracker:udp://t" + std::to_string(i) + ".example:80");
  // The preferred trackers are put in the middle and near the end, so finding them first shows
  // they were moved.
  sources.insert(sources.begin() + 30, "tracker:udp://tracker.opentrackr.org:1337/announce");
  sources.push_back("tracker:http://nyaa.tracker.wf:7777/announce");
  sources.push_back("tracker:udp://t1.example:80");  // listed twice
  const std::string base = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Show";
  std::string m = magnet_with_trackers(base, sources);
  ASSERT_TRUE(m.starts_with(base));
  std::vector<std::string> trs;
  // Collects the value of each `&tr=` up to the next `&`, or to the end of the string for the last
  // one.
  for (size_t at = m.find("&tr="); at != std::string::npos; at = m.find("&tr=", at + 1)) {
    size_t end = m.find('&', at + 1);
    trs.push_back(m.substr(at + 4, end == std::string::npos ? end : end - at - 4));
  }
  EXPECT_EQ(trs.size(), 48u);
  EXPECT_EQ(trs[0], percent_encode("udp://tracker.opentrackr.org:1337/announce"));
  EXPECT_EQ(trs[1], percent_encode("http://nyaa.tracker.wf:7777/announce"));
  EXPECT_EQ(trs[2], percent_encode("udp://t0.example:80"));
  // Of the 48 places two go to the preferred trackers, leaving 46 for t0 to t45.
  EXPECT_EQ(trs[47], percent_encode("udp://t45.example:80"));
  // The duplicate is written once.
  std::vector<std::string> twice = {"tracker:udp://a:1", "tracker:udp://a:1"};
  // Two entries are far below the cap, so the single `&tr=` is due to the duplicate rule alone.
  EXPECT_EQ(magnet_with_trackers(base, twice), base + "&tr=" + percent_encode("udp://a:1"));
}
