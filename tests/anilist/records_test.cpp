// Reading AniList and Jikan replies strictly, and turning media records into shows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "anilist/client.hpp"
#include "anilist/jikan.hpp"
#include "anilist/media_convert.hpp"
#include "anilist/records.hpp"
#include "support.hpp"

namespace {

using namespace velmora_anime;
using namespace velmora_anime::anilist;
using test_support::anilist_data;

// Decodes a GraphQL reply as `P` and keeps only the outcome. Dropping the value gives every
// instantiation the same signature, which lets one table hold them all as plain function pointers.
template <class P>
rt::Status envelope(std::string_view body) {
  auto r = decode_graphql_response<P>(body);
  if (!r) return std::move(r).error();
  return {};
}

// The same reduction for Jikan pages, which have their own decoder and no GraphQL envelope.
rt::Status jikan(std::string_view body) {
  auto r = decode_jikan_episode_page(body);
  if (!r) return std::move(r).error();
  return {};
}

// The same for JSON in the application's own format, read directly as `T`.
template <class T>
rt::Status app_file(std::string_view body) {
  auto r = json::parse_as<T>(body);
  if (!r) return std::move(r).error();
  return {};
}

// A media page holding one media object.
std::string page_of(const std::string& media) { return R"({"data":{"Page":{"media":[)" + media + "]}}}"; }

// One row of the table. The body is an owned string because many rows build theirs with `page_of`,
// whose temporary result a view would outlive.
struct Case {
  const char* name;
  rt::Status (*decode)(std::string_view);
  std::string body;
  const char* error;  // nullptr: accepted; "": refused with any message; else the message's end
};

TEST(AniListRecords, DecodeAcceptsAndRefusesByTheReadingRules) {
  using list_collection::Resp;
  // Each name binds the shared wrapper to one reply type, so a row states which shape its body is
  // read as.
  const auto page = envelope<PageData>;
  const auto viewer = envelope<ViewerResp>;
  const auto collection = envelope<Resp>;
  const auto entry = envelope<list_entry::Resp>;
  const auto airing = envelope<AiringPageData>;
  const auto details = envelope<MediaData>;
  const auto progress = envelope<AnyJson>;
  // A repeated key is refused when the record knows it, even if the first value was null; unknown
  // keys are skipped, so "popularity" may occur twice. Key names are case sensitive, which makes
  // "ID" count as a missing `id`. When a body has several faults, the expected message shows which
  // one is met first.
  const Case cases[] = {
      // The envelope.
      {"only data", page, R"({"data":{"Page":{"media":[]}}})", nullptr},
      {"null data with errors", page, R"({"data":null,"errors":[{"message":"x","status":400}]})", nullptr},
      {"empty error list", page, R"({"errors":[]})", nullptr},
      {"extra top-level key", page, R"({"extensions":{"cost":3},"data":{"Page":{"media":[]}}})", nullptr},
      {"white space after the value", page, "{\"data\":null}\n\t ", nullptr},
      {"second value after the envelope", page, R"({"data":null} {})", ""},
      {"not JSON", page, "<html>502</html>", ""},
      {"error without message", page, R"({"errors":[{"status":500}]})", "missing field `message`"},
      {"data twice, first null", page, R"({"data":null,"data":null})", "duplicate field `data`"},
      // Viewer.
      {"viewer missing", viewer, R"({"data":{}})", "missing field `Viewer`"},
      {"viewer key in another case", viewer, R"({"data":{"viewer":{"id":1,"name":"a"}}})", "missing field `Viewer`"},
      {"viewer null", viewer, R"({"data":{"Viewer":null}})", ""},
      {"viewer without keys names id", viewer, R"({"data":{"Viewer":{}}})", "missing field `id`"},
      // Members are met in the object's order; absence counts only once the object closes.
      {"name twice before a missing id", viewer, R"({"data":{"Viewer":{"name":"a","name":"b"}}})",
       "duplicate field `name`"},
      {"bad name before a bad id", viewer, R"({"data":{"Viewer":{"name":5,"id":-1}}})",
       "`name`: invalid type: integer `5`, expected a string"},
      {"bad episodes and no id", page, page_of(R"({"episodes":-1})"), "out of range"},
      {"viewer id at the u32 limit", viewer, R"({"data":{"Viewer":{"id":4294967295,"name":"a"}}})", nullptr},
      {"viewer id above u32", viewer, R"({"data":{"Viewer":{"id":4294967296,"name":"a"}}})", ""},
      {"viewer id negative", viewer, R"({"data":{"Viewer":{"id":-1,"name":"a"}}})", ""},
      {"viewer id with fraction", viewer, R"({"data":{"Viewer":{"id":7.0,"name":"a"}}})", ""},
      {"viewer id in exponent form", viewer, R"({"data":{"Viewer":{"id":1e2,"name":"a"}}})", ""},
      // List collection.
      {"null collection", collection, R"({"data":{"MediaListCollection":null}})", nullptr},
      {"null lists", collection, R"({"data":{"MediaListCollection":{"lists":null}}})", ""},
      {"null entries", collection, R"({"data":{"MediaListCollection":{"lists":[{"entries":null}]}}})", ""},
      {"entry without media", collection,
       R"({"data":{"MediaListCollection":{"lists":[{"entries":[{"progress":1}]}]}}})", "missing field `media`"},
      {"entry with only media", collection,
       R"({"data":{"MediaListCollection":{"lists":[{"entries":[{"media":{"id":1}}]}]}}})", nullptr},
      {"unfamiliar status word", collection,
       R"({"data":{"MediaListCollection":{"lists":[{"entries":[{"status":"HIATUS","media":{"id":1}}]}]}}})", nullptr},
      {"status twice, first null", collection,
       R"({"data":{"MediaListCollection":{"lists":[{"entries":[{"status":null,"status":"CURRENT","media":{"id":1}}]}]}}})",
       "duplicate field `status`"},
      // List entry.
      {"entry null", entry, R"({"data":{"Media":{"mediaListEntry":null}}})", nullptr},
      {"media null", entry, R"({"data":{"Media":null}})", nullptr},
      {"integral score", entry, R"({"data":{"Media":{"mediaListEntry":{"score":8}}}})", nullptr},
      {"score as text", entry, R"({"data":{"Media":{"mediaListEntry":{"score":"8"}}}})", ""},
      // Media pages.
      {"page without pageInfo", page, page_of(R"({"id":1})"), nullptr},
      {"null pageInfo", page, R"({"data":{"Page":{"pageInfo":null,"media":[]}}})", nullptr},
      {"pageInfo with only currentPage", page, R"({"data":{"Page":{"pageInfo":{"currentPage":2},"media":[]}}})", nullptr},
      {"null hasNextPage", page, R"({"data":{"Page":{"pageInfo":{"hasNextPage":null},"media":[]}}})", ""},
      {"page without media", page, R"({"data":{"Page":{}}})", "missing field `media`"},
      {"media without id", page, page_of(R"({"idMal":5})"), "missing field `id`"},
      {"id in another case", page, page_of(R"({"ID":5})"), "missing field `id`"},
      {"id twice", page, page_of(R"({"id":5,"id":6})"), "duplicate field `id`"},
      {"unknown key twice", page, page_of(R"({"id":5,"popularity":1,"popularity":2})"), nullptr},
      {"fractional averageScore", page, page_of(R"({"id":5,"averageScore":7.5})"), ""},
      {"null averageScore", page, page_of(R"({"id":5,"averageScore":null})"), nullptr},
      {"negative seasonYear", page, page_of(R"({"id":5,"seasonYear":-5})"), nullptr},
      {"negative idMal", page, page_of(R"({"id":5,"idMal":-1})"), ""},
      {"episodes above u32", page, page_of(R"({"id":5,"episodes":4294967296})"), ""},
      {"null genre element", page, page_of(R"({"id":5,"genres":["Drama",null]})"), ""},
      {"isAdult as text", page, page_of(R"({"id":5,"isAdult":"true"})"), ""},
      {"title as text", page, page_of(R"({"id":5,"title":"Name"})"), ""},
      {"media as a list of values", page, page_of("[5]"), ""},
      {"empty relations", page, page_of(R"({"id":5,"relations":{}})"), nullptr},
      {"null relations", page, page_of(R"({"id":5,"relations":null})"), nullptr},
      {"null edges", page, page_of(R"({"id":5,"relations":{"edges":null}})"), ""},
      {"edge with only a relation type", page, page_of(R"({"id":5,"relations":{"edges":[{"relationType":"SEQUEL"}]}})"),
       nullptr},
      {"node without id", page,
       page_of(R"({"id":5,"relations":{"edges":[{"relationType":"SEQUEL","node":{"type":"ANIME"}}]}})"),
       "missing field `id`"},
      {"start date with null month", page, page_of(R"({"id":5,"startDate":{"year":2019,"month":null}})"), nullptr},
      {"next airing without timeUntilAiring", page,
       page_of(R"({"id":5,"nextAiringEpisode":{"episode":2,"airingAt":100}})"), "missing field `timeUntilAiring`"},
      {"details with null Media", details, R"({"data":{"Media":null}})", ""},
      {"airing entry without times", airing, R"({"data":{"Page":{"airingSchedules":[{"episode":1}]}}})",
       "missing field `airingAt`"},
      {"airing entry without media", airing,
       R"({"data":{"Page":{"airingSchedules":[{"episode":1,"airingAt":5,"timeUntilAiring":-3}]}}})", nullptr},
      // The progress mutation takes any data.
      {"progress data as text", progress, R"({"data":"ok"})", nullptr},
      {"progress data as list", progress, R"({"data":[1,{"a":null}]})", nullptr},
      {"progress data as number", progress, R"({"data":5})", nullptr},
      // Jikan pages.
      {"jikan without pagination", jikan, R"({"data":[{"mal_id":1}]})", nullptr},
      {"jikan pagination without flag", jikan, R"({"data":[],"pagination":{"last_visible_page":1}})", nullptr},
      {"jikan null flag", jikan, R"({"data":[],"pagination":{"has_next_page":null}})", nullptr},
      {"jikan null filler", jikan, R"({"data":[{"mal_id":1,"filler":null}]})", ""},
      {"jikan episode without mal_id", jikan, R"({"data":[{"filler":true}]})", "missing field `mal_id`"},
      {"jikan without data", jikan, R"({"pagination":{"has_next_page":false}})", "missing field `data`"},
      {"jikan negative mal_id", jikan, R"({"data":[{"mal_id":-1}]})", ""},
      {"jikan episode as list", jikan, R"({"data":[[1,false,false,1]]})", ""},
      // The application's own files.
      {"early release without checked_unix", app_file<std::vector<PersistedEarlyRelease>>,
       R"([{"anime":{"id":1,"title":{},"genres":[]},"max_episode":3,"dropped_at":10}])", "missing field `checked_unix`"},
      {"airing schedule with only episode", app_file<AiringSchedule>, R"({"episode":3})", "missing field `airing_at`"},
  };
  for (const auto& c : cases) {
    // The row's name is added to any failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    rt::Status st = c.decode(c.body);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error().message;
    } else {
      // Asserted, not just expected, because the next line reads an error that exists only when
      // decoding failed. A bad body that is accepted therefore ends the whole test at that row.
      ASSERT_FALSE(st.ok());
      // Only the end is compared, because the message may begin with the path to the faulty
      // member.
      EXPECT_TRUE(st.error().message.ends_with(c.error)) << st.error().message;
    }
  }
}

// Acceptance alone does not show what was stored, so this looks at the values themselves, above
// all at absent against present but empty.
TEST(AniListRecords, DecodedValuesKeepTheirKinds) {
  auto page = decode_graphql_response<PageData>(
      page_of(R"({"id":5,"bannerImage":"","seasonYear":-5,"startDate":{"year":2019,"month":null},"relations":{}})"));
  ASSERT_TRUE(page.ok()) << page.error().message;
  // `at` throws on an empty list, so a lost record fails the test instead of reading out of
  // bounds.
  const MediaDto& m = page->data->Page.media.at(0);
  EXPECT_EQ(m.bannerImage, "");  // empty, not absent
  EXPECT_EQ(m.seasonYear, -5);
  EXPECT_EQ(m.startDate->year, 2019);
  // A null month leaves just that part absent; the year beside it is kept.
  EXPECT_FALSE(m.startDate->month.has_value());
  // An empty relations object is present and has an empty edge list, so code can loop over the
  // edges without a further check.
  EXPECT_TRUE(m.relations->edges.empty());
  // Compare with the next case: a missing pageInfo stays absent, while one that lacks hasNextPage
  // is present and reads as false.
  EXPECT_FALSE(page->data->Page.pageInfo.has_value());

  auto info = decode_graphql_response<PageData>(R"({"data":{"Page":{"pageInfo":{"currentPage":2},"media":[]}}})");
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->data->Page.pageInfo->hasNextPage);

  // A score may arrive as an integer or with a fraction; both must end up as the same float type.
  for (auto [text, value] : {std::pair{"8", 8.0f}, std::pair{"7.5", 7.5f}}) {
    // The body is put together around the number so that it appears as bare JSON; the four closing
    // braces match the four objects opened.
    auto e = decode_graphql_response<list_entry::Resp>(std::string(R"({"data":{"Media":{"mediaListEntry":{"score":)") +
                                                       text + "}}}}");
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->data->Media->mediaListEntry->score, value);
  }

  auto empty_errors = decode_graphql_response<PageData>(R"({"errors":[]})");
  ASSERT_TRUE(empty_errors.ok());
  // An empty error list is kept as a present list with no elements, which callers can tell from a
  // reply without the key.
  EXPECT_TRUE(empty_errors->errors.has_value());
  EXPECT_TRUE(empty_errors->errors->empty());
  EXPECT_FALSE(empty_errors->data.has_value());

  auto null_progress = decode_graphql_response<AnyJson>(R"({"data":null})");
  ASSERT_TRUE(null_progress.ok());
  // Null data is absent even for the type that takes any JSON; it does not become a value holding
  // null.
  EXPECT_FALSE(null_progress->data.has_value());
}

// Takes a recorded reply all the way from text to shows, so that decoding and conversion are
// checked together on a full record.
TEST(AniListRecords, RecordedTrendingReplyBecomesShows) {
  // Unlike `decode_graphql_response`, which returns the envelope, this call returns the data
  // itself, hence `page->Page` without a `data` step.
  auto page = parse_graphql_response<PageData>(anilist_data("trending_page.json"));
  ASSERT_TRUE(page.ok()) << page.error().chain();
  EXPECT_TRUE(page->Page.pageInfo->hasNextPage);
  // The records are moved into the conversion, so `page->Page.media` must not be read afterwards.
  auto shows = media_list_to_anime(std::move(page->Page.media));
  // Asserted because the checks below index the list directly.
  ASSERT_EQ(shows.size(), 3u);

  const Anime& first = shows[0];
  EXPECT_EQ(first.id, 171018u);
  EXPECT_EQ(first.id_mal, 211018u);
  EXPECT_EQ(first.title.english, "Stardust Post Office");
  EXPECT_EQ(first.title.native, "星屑郵便局");
  EXPECT_EQ(first.cover_image, "https://s4.anilist.co/file/anilistcdn/media/anime/cover/large/bx171018-abc.jpg");
  EXPECT_EQ(first.description, "<i>Stardust Post Office</i> follows a crew of couriers.<br><br>(Source: Publisher)");
  EXPECT_EQ(first.episodes, 12u);
  EXPECT_EQ(first.status, "RELEASING");
  EXPECT_EQ(first.average_score, 84u);
  EXPECT_EQ(first.season, "FALL");
  EXPECT_EQ(first.season_year, 2025);
  EXPECT_EQ(first.format, "TV");
  EXPECT_EQ(first.genres, (std::vector<std::string>{"Adventure", "Drama", "Sci-Fi"}));
  EXPECT_EQ(first.synonyms, (std::vector<std::string>{"SPO", "Hoshiyuu"}));
  // The three values are the episode, the airing time and the time left until then.
  EXPECT_EQ(first.next_airing, (AiringSchedule{7, 1763220600, 302400}));

  const Anime& second = shows[1];
  EXPECT_EQ(second.cover_image, "https://s4.anilist.co/file/anilistcdn/media/anime/cover/medium/bx166531-abc.jpg");
  // The second show has gaps: members without a value must stay absent and not turn into zeros or
  // texts.
  EXPECT_FALSE(second.title.english.has_value());
  EXPECT_FALSE(second.banner_image.has_value());
  EXPECT_FALSE(second.episodes.has_value());
  EXPECT_FALSE(second.next_airing.has_value());
  EXPECT_EQ(second.description, "");
}

// Starts from a record with almost nothing set, then walks through the choice of cover.
TEST(AniListRecords, MediaConversionFillsEveryMemberByItsRule) {
  MediaDto only_id;
  only_id.id = 42;
  // The adult flag and the type are set on purpose: the conversion neither refuses such a record
  // nor carries these two into the show, as the comparison below proves.
  only_id.isAdult = true;
  only_id.type = "ANIME";
  Anime a = anime_from_media_dto(std::move(only_id));
  Anime expected;
  expected.id = 42;
  // Comparing whole shows means that a member filled without cause fails the test, even one that
  // nobody thought to name here.
  EXPECT_EQ(a, expected);

  struct CoverCase {
    std::optional<std::string> extra_large, large, want;
  };
  // The extra large cover wins, the large one is the fallback, and with neither the show has no
  // cover.
  for (const auto& c : {CoverCase{"xl", "l", "xl"}, CoverCase{std::nullopt, "l", "l"},
                        CoverCase{std::nullopt, std::nullopt, std::nullopt}}) {
    MediaDto m;
    m.coverImage = CoverImageDto{c.extra_large, c.large};
    EXPECT_EQ(anime_from_media_dto(std::move(m)).cover_image, c.want);
  }
}

// Builds one schedule entry. Without a `media_id` the entry has no show at all, and `adult` left
// out means the flag is absent, which is not the same as false.
AiringScheduleEntryDto airing_entry(uint32_t episode, int64_t at, std::optional<uint32_t> media_id,
                                    std::optional<bool> adult = std::nullopt, bool own_next = false) {
  AiringScheduleEntryDto e;
  e.episode = episode;
  e.airingAt = at;
  // Acts as if the current time were 1000, so an entry airing at 4800 has 3800 left.
  e.timeUntilAiring = at - 1000;
  if (media_id) {
    MediaDto m;
    m.id = *media_id;
    m.isAdult = adult;
    // These numbers differ from what any entry in the test would give, so it is clear which source
    // a show's next airing came from.
    if (own_next) m.nextAiringEpisode = NextAiringDto{99, 9999, 99};
    e.media = std::move(m);
  }
  return e;
}

// Feeds the same five entries to both conversions, which differ in how they treat a show that
// appears twice.
TEST(AniListRecords, AiringEntriesBecomeShowsAndReleases) {
  // The list is built anew for every call, so no conversion can be affected by what an earlier one
  // did to its input.
  auto entries = [] {
    std::vector<AiringScheduleEntryDto> v;
    v.push_back(airing_entry(1, 5000, std::nullopt));         // no show
    v.push_back(airing_entry(2, 4900, 7, true));              // adult: skipped, not marked seen
    v.push_back(airing_entry(3, 4800, 7, false));             // first of show 7
    v.push_back(airing_entry(4, 4700, 8, std::nullopt, true));  // keeps its own next airing
    v.push_back(airing_entry(2, 4600, 7));                    // show 7 again
    return v;
  };

  auto shows = airing_entries_to_anime(entries());
  // The entry without a show and the adult one fall away, and 7, 8 and 7 remain: this conversion
  // keeps repeated shows.
  ASSERT_EQ(shows.size(), 3u);
  EXPECT_EQ(shows[0].id, 7u);
  // The show had no next airing of its own, so it is filled from the entry: episode 3, at 4800,
  // with 4800 - 1000 = 3800 left.
  EXPECT_EQ(shows[0].next_airing, (AiringSchedule{3, 4800, 3800}));
  // A next airing that the show already carries is not overwritten by the entry's 4700.
  EXPECT_EQ(shows[1].next_airing, (AiringSchedule{99, 9999, 99}));
  EXPECT_EQ(shows[2].id, 7u);

  auto rows = airing_entries_to_releases(entries());
  // Releases hold one row per show, and the first usable entry wins: show 7 keeps episode 3 at
  // 4800, and its later entry at 4600 is dropped. Had the skipped adult entry marked 7 as seen,
  // this row would be missing.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].anime.id, 7u);
  EXPECT_EQ(rows[0].episode, 3u);
  EXPECT_EQ(rows[0].airing_at, 4800);
  // Show 8 has no adult flag, and an absent flag does not exclude it.
  EXPECT_EQ(rows[1].anime.id, 8u);

  // The second argument caps the number of rows: 1 keeps one of the two, and 0 gives an empty
  // list, not an unlimited one.
  EXPECT_EQ(airing_entries_to_releases(entries(), 1).size(), 1u);
  EXPECT_TRUE(airing_entries_to_releases(entries(), 0).empty());
}

// Filler and recap are separate flags, and paging must stop unless the reply clearly says there is
// more.
TEST(AniListRecords, RecordedJikanPagesGiveFlagsAndPaging) {
  auto first = decode_jikan_episode_page(anilist_data("jikan_episodes_page1.json"));
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_EQ(first->data.size(), 3u);
  // The first episode has neither flag, the second is filler, and the third is a recap without
  // being filler.
  EXPECT_FALSE(first->data[0].filler || first->data[0].recap);
  EXPECT_TRUE(first->data[1].filler);
  EXPECT_TRUE(first->data[2].recap);
  EXPECT_FALSE(first->data[2].filler);
  EXPECT_TRUE(jikan_has_next_page(*first));

  auto last = decode_jikan_episode_page(anilist_data("jikan_episodes_page2.json"));
  ASSERT_TRUE(last.ok());
  EXPECT_FALSE(jikan_has_next_page(*last));
  // An empty pagination object decodes well and counts as no further page, so a caller that loops
  // on this answer comes to an end.
  auto bare = decode_jikan_episode_page(R"({"data":[],"pagination":{}})");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(jikan_has_next_page(*bare));
}

}  // namespace
