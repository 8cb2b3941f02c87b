// Reading rules and exact output of the shared records and the settings record.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "records/config.hpp"
#include "records/json_strict.hpp"
#include "records/support.hpp"
#include "records/types.hpp"

namespace velmora_anime {
namespace {

// Only success counts here; the wording of errors has its own test below. Each instance has the
// plain signature that run_table takes.
template <class T>
bool accepts(std::string_view text) {
  return json::parse_as<T>(text).ok();
}

// `what` names the case in a failure message, and `ok` is whether the reader must accept `text`.
struct Case {
  const char* what;
  std::string text;
  bool ok;
};

// EXPECT and not ASSERT, so one wrong case does not hide the rest of the table.
void run_table(const char* family, const std::function<bool(std::string_view)>& accept,
               const std::vector<Case>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(accept(c.text), c.ok) << family << ": " << c.what << "\n  " << c.text;
}

// An Anime object text from its members; kShow holds the required ones but `id`.
std::string show(const std::string& members) { return "{" + members + "}"; }
// A fragment without braces, so that cases can add an `id` of their own or leave it out.
const std::string kShow = R"("title":{"romaji":"R","english":null},"genres":["A"])";
// The extra members come after a valid `id`, so passing another `id` gives the duplicate key case
// and passing nothing gives the smallest accepted show.
std::string anime_obj(const std::string& extra) {
  return show(R"("id":1,)" + kShow + (extra.empty() ? "" : "," + extra));
}

// `seeders` is left out although it is required: the cases below supply it with different values,
// or omit it to see the record refused.
const std::string kSource =
    R"("title":"t","magnet":"m","size":"Unknown","leechers":0,"pub_date":"")";

// Whole-number fields need whole-number spelling: 5.0 and 1e0 are refused, while -0 passes. Null
// is fine for optional members but not for lists or their items. Unknown keys are skipped even
// when repeated, whereas a repeated known key is a fault. A record may also come as an array in
// declared order, of 11 to 15 items: the last four, from `synonyms` on, may be cut off.
TEST(RecordRead, AnimeTable) {
  run_table("Anime", accepts<Anime>, {
      {"minimal", anime_obj(""), true},
      {"no genres", show(R"("id":1,"title":{})"), false},
      {"genres null", show(R"("id":1,"title":{},"genres":null)"), false},
      {"no id", show(kShow), false},
      {"id -1", show(R"("id":-1,)" + kShow), false},
      {"id 2^32", show(R"("id":4294967296,)" + kShow), false},
      {"id 5.0", show(R"("id":5.0,)" + kShow), false},
      {"id 1e0", show(R"("id":1e0,)" + kShow), false},
      {"id as text", show(R"("id":"1",)" + kShow), false},
      {"id u32 max", show(R"("id":4294967295,)" + kShow), true},
      {"id -0", show(R"("id":-0,)" + kShow), true},
      {"id twice", anime_obj(R"("id":2)"), false},
      {"foreign key twice", anime_obj(R"("x":1,"x":[{"y":null}])"), true},
      {"camel idMal skipped", anime_obj(R"("idMal":"not a number")"), true},
      {"season_year -1", anime_obj(R"("season_year":-1)"), true},
      {"season_year 2^31", anime_obj(R"("season_year":2147483648)"), false},
      {"episodes -1", anime_obj(R"("episodes":-1)"), false},
      {"episodes null", anime_obj(R"("episodes":null)"), true},
      {"genre not text", show(R"("id":1,"title":{},"genres":[1])"), false},
      {"synonyms null", anime_obj(R"("synonyms":null)"), false},
      {"synonym null", anime_obj(R"("synonyms":["a",null])"), false},
      {"next_airing incomplete", anime_obj(R"("next_airing":{"episode":1,"airing_at":2})"), false},
      {"next_airing complete", anime_obj(R"("next_airing":{"episode":1,"airing_at":-2,"time_until_airing":0})"), true},
      {"title missing", R"({"id":1,"genres":[]})", false},
      {"title not a record", R"({"id":1,"title":"x","genres":[]})", false},
      {"text at top", R"("anime")", false},
      {"null at top", "null", false},
      {"array of 11", R"([1,null,[null,null,null],null,null,null,null,null,null,[],null])", true},
      {"array of 10", R"([1,null,[null,null,null],null,null,null,null,null,null,[]])", false},
      {"array of 15", R"([1,2,[null,null,null],null,null,null,3,null,4,[],null,["s"],"FALL",2020,"TV"])", true},
      {"array of 16", R"([1,2,[null,null,null],null,null,null,3,null,4,[],null,[],null,null,null,0])", false},
  });
}

TEST(RecordRead, SmallRecordsTable) {
  // As an object every title key may be missing, but the array form must have exactly three items:
  // there null has to mark what is absent.
  run_table("AnimeTitle", accepts<AnimeTitle>, {
      {"empty", "{}", true},
      {"romaji null", R"({"romaji":null})", true},
      {"romaji number", R"({"romaji":1})", false},
      {"array of 3", "[null,null,null]", true},
      {"array of 2", "[null,null]", false},
      {"array of 4", "[null,null,null,null]", false},
  });
  // `file_idx` takes the full unsigned 64-bit range: 2^64 - 1 passes and 2^64 does not. An object
  // may leave out the optional members, but the array must list all eight.
  run_table("TorrentSource", accepts<TorrentSource>, {
      {"no file_idx nor torrent_url", "{" + kSource + R"(,"seeders":3})", true},
      {"seeders -1", "{" + kSource + R"(,"seeders":-1})", false},
      {"seeders 1.5", "{" + kSource + R"(,"seeders":1.5})", false},
      {"no seeders", "{" + kSource + "}", false},
      {"file_idx u64 max", "{" + kSource + R"(,"seeders":3,"file_idx":18446744073709551615})", true},
      {"file_idx 2^64", "{" + kSource + R"(,"seeders":3,"file_idx":18446744073709551616})", false},
      {"array of 8", R"(["t","m","s",1,2,"",null,null])", true},
      {"array of 7", R"(["t","m","s",1,2,"",null])", false},
  });
  // Ends before `updated_at`, so each case can add it or show that it is required.
  const std::string wp = R"("anime_id":1,"episode":2,"position_secs":3,"duration_secs":1440.5,"completed":false)";
  // Floating-point members also accept whole numbers, as in position 3, but neither text nor a 1
  // in place of true. The array form may drop its last two items, the show and the source, so 6
  // items pass and 9 are too many. A source that is present must be complete.
  run_table("WatchProgress", accepts<WatchProgress>, {
      {"no anime nor source", "{" + wp + R"(,"updated_at":-5})", true},
      {"no updated_at", "{" + wp + "}", false},
      {"completed is 1", R"({"anime_id":1,"episode":2,"position_secs":3,"duration_secs":4,"completed":1,"updated_at":5})", false},
      {"position as text", R"({"anime_id":1,"episode":2,"position_secs":"3","duration_secs":4,"completed":true,"updated_at":5})", false},
      {"source incomplete", "{" + wp + R"(,"updated_at":1,"source":{"title":"t"}})", false},
      {"array of 6", "[1,2,3.5,4,true,5]", true},
      {"array of 5", "[1,2,3.5,4,true]", false},
      {"array of 9", "[1,2,3.5,4,true,5,null,null,null]", false},
  });
  // The show is optional here, and sizes are unsigned, so -1 is refused.
  run_table("OfflineEpisode", accepts<OfflineEpisode>, {
      {"no anime", R"({"anime_id":1,"anime_title":"a","episode":1,"file_path":"/x","size_bytes":0,"saved_at":0})", true},
      {"size -1", R"({"anime_id":1,"anime_title":"a","episode":1,"file_path":"/x","size_bytes":-1,"saved_at":0})", false},
  });
  // All three lists are required even when empty, and one bad show fails the whole record: no
  // partial feeds are returned.
  run_table("CachedHomeFeeds", accepts<CachedHomeFeeds>, {
      {"three lists", R"({"trending":[],"seasonal":[],"airing":[]})", true},
      {"no airing", R"({"trending":[],"seasonal":[]})", false},
      {"bad show in a list", R"({"trending":[],"seasonal":[{"id":1}],"airing":[]})", false},
  });
  run_table("PersistedEarlyRelease", accepts<PersistedEarlyRelease>, {
      {"complete", R"({"anime":)" + anime_obj("") + R"(,"max_episode":0,"dropped_at":1,"checked_unix":2})", true},
      {"no checked_unix", R"({"anime":)" + anime_obj("") + R"(,"max_episode":0,"dropped_at":1})", false},
  });
  // The version is plain text that the reader does not check. An empty config takes the defaults,
  // but a config that is present and wrong fails the whole backup.
  run_table("AppBackup", accepts<AppBackup>, {
      {"any version, empty config", R"({"version":"0.1","exported_at":"x","config":{},"watch_history":[],"watchlist":[]})", true},
      {"no watchlist", R"({"version":"0.1","exported_at":"x","config":{},"watch_history":[]})", false},
      {"bad config", R"({"version":"0.1","exported_at":"x","config":{"saved_volume":null},"watch_history":[],"watchlist":[]})", false},
  });
}

// With several faults in one object the reader names the one it meets first in the object's order;
// a missing key only counts once the whole object is read.
TEST(RecordRead, NamesTheFirstFaultInTheObjectsOrder) {
  // `error` is compared in full, so a change of wording in the reader must be repeated here.
  struct Fault {
    const char* what;
    std::string text;
    std::string error;
  };
  // Each enclosing level puts its name or index in front: a number at index 0 of the genres gives
  // "`genres`: [0]: ...". In the fourth case the bad `season_year` is reported although `id` is
  // missing too, since absence is known only at the closing brace.
  const std::vector<Fault> cases = {
      {"known key twice, id missing", R"({"title":{},"genres":[],"genres":[]})", "duplicate field `genres`"},
      {"bad title before a bad id", R"({"title":"x","id":"1","genres":[]})", "`title`: invalid type: string, expected a record"},
      {"bad genres, id missing", R"({"title":{},"genres":[1]})", "`genres`: [0]: invalid type: integer `1`, expected a string"},
      {"id missing, then a bad season_year", show(kShow + R"(,"season_year":2147483648)"), "`season_year`: invalid value: integer `2147483648`, out of range"},
      {"only id missing", show(kShow), "missing field `id`"},
  };
  for (const auto& c : cases) {
    auto r = json::parse_as<Anime>(c.text);
    // ASSERT, because reading the error of a result that succeeded would make no sense.
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what << "\n  " << c.text;
  }
}

// The bad item lacks `updated_at`, and the good one before it is not returned either. A single
// record without the brackets is not taken as a list of one.
TEST(RecordRead, ListFailsAsAWhole) {
  const std::string good = R"({"anime_id":1,"episode":1,"position_secs":0,"duration_secs":0,"completed":false,"updated_at":1})";
  const std::string bad = R"({"anime_id":2,"episode":1,"position_secs":0,"duration_secs":0,"completed":false})";
  EXPECT_EQ(json::parse_as<std::vector<WatchProgress>>("[" + good + "," + good + "]")->size(), 2u);
  EXPECT_FALSE(json::parse_as<std::vector<WatchProgress>>("[" + good + "," + bad + "]").ok());
  EXPECT_FALSE(json::parse_as<std::vector<WatchProgress>>(good).ok());
}

// The near misses "idMal" and "synonyms2" are unknown keys: they are skipped and must not fill
// `id_mal` or `synonyms`.
TEST(RecordRead, DefaultsOfMissingKeys) {
  auto a = json::parse_as<Anime>(anime_obj(R"("idMal":7,"synonyms2":["x"])"));
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_FALSE(a->id_mal);
  EXPECT_TRUE(a->synonyms.empty());
  EXPECT_FALSE(a->season || a->season_year || a->format);
  EXPECT_EQ(a->title.romaji, "R");
  EXPECT_FALSE(a->title.english);

  // The year is signed: -1 must survive reading and writing and not become a missing value.
  auto s = json::parse_as<Anime>(anime_obj(R"("season_year":-1)"));
  ASSERT_TRUE(s.ok());
  EXPECT_NE(json::to_compact(*s).find(R"("season_year":-1,)"), std::string::npos);
}

// Settings are stricter than the other records about foreign keys: one is ignored, but the same
// one twice is refused.
TEST(ConfigRead, Table) {
  auto ok = [](std::string_view t) { return parse_config(t).ok(); };
  std::string full = test::read_file(test::fixture_dir() / "default_config.json");
  ASSERT_FALSE(full.empty());
  // The golden file with one member's value replaced.
  auto with = [&](const std::string& key, const std::string& value) {
    std::string s = full;
    // Replaces from the key to the end of its line, keeping the trailing comma, so it suits only
    // members whose value sits on one line. The replacement may itself hold further members: for
    // `saved_muted` the text "false, \"saved_muted\": true" produces the key twice.
    size_t at = s.find("\"" + key + "\": ");
    size_t end = s.find('\n', at);
    if (s[end - 1] == ',') --end;
    s.replace(at, end - at, "\"" + key + "\": " + value);
    return s;
  };
  // Series keys must be digits that fit 32 bits and are compared by value, so "21" and "021"
  // collide. Numbers accept 80 for 80.0 but never null. The array form of the settings has 3 to 37
  // items, and window arrays need their exact length. Nesting 200 deep is refused even below a key
  // that would be ignored.
  run_table("AppConfig", ok, {
      {"empty object", "{}", true},
      {"all keys", full, true},
      {"all keys plus a foreign one", with("custom_language", R"("", "future_key": {"a": [1, 2]})"), true},
      {"saved_volume null", with("saved_volume", "null"), false},
      {"saved_volume integral", with("saved_volume", "80"), true},
      {"auto_skip_op as text", with("auto_skip_op", R"("true")"), false},
      {"key twice", with("saved_muted", "false, \"saved_muted\": true"), false},
      {"foreign key twice", R"({"x":1,"x":2})", false},
      {"series key not digits", R"({"series_prefs":{"abc":{}}})", false},
      {"series key beyond u32", R"({"series_prefs":{"4294967296":{}}})", false},
      {"series key with plus", R"({"series_prefs":{"+21":{}}})", false},
      {"series key u32 max", R"({"series_prefs":{"4294967295":{}}})", true},
      {"series key twice by value", R"({"series_prefs":{"21":{},"021":{}}})", false},
      {"series prefs as array", R"({"series_prefs":{"21":[null,null,null,0.5]}})", true},
      {"series prefs array too long", R"({"series_prefs":{"21":[null,null,null,0,0,null,null,1]}})", false},
      {"series delay null", R"({"series_prefs":{"21":{"sub_delay_secs":null}}})", false},
      {"window_size of three", R"({"window_size":[1,2,3]})", false},
      {"window_size with null", R"({"window_size":[1,null]})", false},
      {"mini_rect of four", R"({"mini_rect":[1,2,3.5,4]})", true},
      {"recent_searches null", R"({"recent_searches":null})", false},
      {"array of 3", "[null,null,null]", true},
      {"array of 2", "[null,null]", false},
      {"array of 37", R"([null,null,null,false,false,true,true,false,"q","g","l","","e","e",null,"a",[],{},"","","b",true,true,null,1,false,1,1,false,null,false,false,null,null,false,null,null])", true},
      {"array of 38", R"([null,null,null,false,false,true,true,false,"q","g","l","","e","e",null,"a",[],{},"","","b",true,true,null,1,false,1,1,false,null,false,false,null,null,false,null,null,null])", false},
      {"white space after", "{}\n\t ", true},
      {"text after", "{} x", false},
      {"two values", "{}{}", false},
      {"invalid UTF-8 in text", "{\"custom_language\":\"\xff\"}", false},
      {"lone surrogate", R"({"custom_language":"\ud800"})", false},
      {"number overflow", R"({"saved_volume":1e400})", false},
      {"deep foreign value", "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}", false},
      {"top-level text", R"("config")", false},
  });
}

// Null and a missing key both mean "not set" and equal the defaults. An empty text is a value of
// its own and must not be turned into "not set".
TEST(ConfigRead, NullMissingAndEmptyText) {
  auto a = parse_config(R"({"player_path":null})");
  auto b = parse_config("{}");
  auto c = parse_config(R"({"player_path":""})");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*b, app_config_default());
  EXPECT_EQ(c->player_path, std::optional<std::string>(""));
}

// Absent values are written as null and not left out, and the order is the declared one. Both are
// part of the file format, so moving a member in the record changes the output and fails here.
TEST(RecordWrite, KeysInDeclaredOrderWithNulls) {
  Anime a;
  a.id = 1;
  EXPECT_EQ(json::to_compact(a),
            R"({"id":1,"id_mal":null,"title":{"romaji":null,"english":null,"native":null},)"
            R"("cover_image":null,"banner_image":null,"description":null,"episodes":null,)"
            R"("status":null,"average_score":null,"genres":[],"next_airing":null,"synonyms":[],)"
            R"("season":null,"season_year":null,"format":null})");
  EXPECT_EQ(json::to_pretty(*json::parse_as<AnimeTitle>(R"({"romaji":null})")),
            "{\n  \"romaji\": null,\n  \"english\": null,\n  \"native\": null\n}");
  WatchProgress w{5, 2, 61.5, 1440.0, true, -3, std::nullopt, std::nullopt};
  EXPECT_EQ(json::to_pretty(w),
            "{\n  \"anime_id\": 5,\n  \"episode\": 2,\n  \"position_secs\": 61.5,\n"
            "  \"duration_secs\": 1440.0,\n  \"completed\": true,\n  \"updated_at\": -3,\n"
            "  \"anime\": null,\n  \"source\": null\n}");
  // An empty list stays on one line even in the pretty form.
  EXPECT_EQ(json::to_pretty(std::vector<WatchProgress>{}), "[]");
}

// A number gets the fewest digits that read back to the same value, always with ".0" or an
// exponent, so it still looks like a floating-point number.
TEST(RecordWrite, ShortestFloatsPerWidth) {
  struct F64 {
    double v;
    const char* text;
  };
  // Plain notation runs from 0.0001 up to below 1e16; outside that an exponent of at least two
  // digits is used, as in "1e-05". Sixteen digits before the point, 1000000000000000.0, are
  // therefore the longest plain form.
  for (auto [v, text] : std::vector<F64>{{100.0, "100.0"}, {1.0, "1.0"}, {0.1, "0.1"},
                                         {-2.5, "-2.5"}, {0.30000000000000004, "0.30000000000000004"},
                                         {1e15, "1000000000000000.0"}, {1e16, "1e+16"},
                                         {1.5e16, "1.5e+16"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
                                         {-0.0, "-0.0"}, {0.0, "0.0"}, {5e-324, "5e-324"},
                                         {1.7976931348623157e308, "1.7976931348623157e+308"},
                                         {123456.789, "123456.789"}}) {
    std::string s;
    json::write_f64(s, v);
    EXPECT_EQ(s, text);
    // -0.0 and 0.0 compare equal here, so the sign of zero is checked only by the text comparison
    // above.
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
  struct F32 {
    float v;
    const char* text;
  };
  // The digits are chosen for the 32-bit width. Widened to double first, 0.1f would be written as
  // 0.10000000149011612 and not as "0.1".
  for (auto [v, text] : std::vector<F32>{{0.1f, "0.1"}, {1340.0f, "1340.0"}, {860.0f, "860.0"},
                                         {1.1f, "1.1"}, {16777216.0f, "16777216.0"},
                                         {3.4028235e38f, "3.4028235e+38"}, {1e-10f, "1e-10"},
                                         {-7.25f, "-7.25"}}) {
    std::string s;
    json::write_f32(s, v);
    EXPECT_EQ(s, text);
    EXPECT_EQ(std::strtof(s.c_str(), nullptr), v) << s;
  }
}

TEST(RecordWrite, StringEscapes) {
  struct S {
    std::string in, out;
  };
  for (const auto& [in, out] : std::vector<S>{
           {"plain", R"("plain")"},
           {"q\"b\\s/", R"("q\"b\\s/")"},
           {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
           {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
           {"\u00e9\u2014\U0001F600", "\"\u00e9\u2014\U0001F600\""},
           {"a\xff" "b\xc3", "\"a\uFFFDb\uFFFD\""},  // not UTF-8: replaced, the file stays readable
           {"\xe3\x81" "c\xed\xa0\x80", "\"\uFFFDc\uFFFD\uFFFD\uFFFD\""},  // cut-off character, surrogate
       }) {
    std::string s;
    json::write_string(s, in);
    EXPECT_EQ(s, out);
  }
}

// Writes, reads back, compares the values and then writes again. The second text catches
// differences that comparing values cannot see, such as the sign of a zero. Both layouts must
// pass.
template <class T>
void expect_round_trip(const T& value) {
  for (bool pretty : {false, true}) {
    std::string text = pretty ? json::to_pretty(value) : json::to_compact(value);
    auto back = json::parse_as<T>(text);
    // A failure returns from this helper only, so the records after it in the calling test are
    // still checked.
    ASSERT_TRUE(back.ok()) << back.error().message << "\n" << text;
    EXPECT_TRUE(*back == value) << text;
    EXPECT_EQ(pretty ? json::to_pretty(*back) : json::to_compact(*back), text);
  }
}

// Sets values where a lossy writer would show: an empty text beside unset ones, the largest series
// key, doubles with many digits and floats such as 1.1f that have no exact binary form.
AppConfig populated_config() {
  AppConfig c;
  c.player_path = "/opt/mpv/bin/mpv";
  c.download_dir = "";
  c.anilist_token = "tok\"en\n";
  c.auto_skip_op = true;
  c.preferred_quality = "1080p";
  c.custom_language = "Portugu\u00eas";
  c.recent_searches = {"frieren", "\u846c\u9001", "tab\there"};
  c.series_prefs[21] = SeriesPrefs{"SubsPlease", "abc", std::nullopt, -0.1, 2.5, "jpn", std::nullopt};
  c.series_prefs[4294967295u] = SeriesPrefs{};
  c.saved_volume = 87.3;
  c.saved_speed = 1.25;
  c.saved_sub_scale = 0.3000000000000001;
  c.window_size = std::array<float, 2>{1340.0f, 860.0f};
  c.window_pos = std::array<float, 2>{-12.5f, 0.1f};
  c.mini_rect = std::array<float, 4>{1.1f, 2.2f, 320.0f, 180.0f};
  c.last_seen_changelog = "2.3.5";
  return c;
}

TEST(RecordWrite, EveryRecordRoundTripsByteExactly) {
  Anime a = test::sample_anime();
  expect_round_trip(a.title);
  // Relies on the sample show having a next airing; without one this would read an empty optional.
  expect_round_trip(*a.next_airing);
  expect_round_trip(a);
  expect_round_trip(test::sample_source());
  WatchProgress w{154587, 3, 612.123456789, 1420.5, false, 1700000001, a, test::sample_source()};
  expect_round_trip(w);
  expect_round_trip(OfflineEpisode{1, "T\u00eftle", 2, "/home/u/offline/T_Ep02.mkv", 123456789012ull, 5, a});
  // The deepest nesting of the test: settings, progress entries that each hold a show and a
  // source, and a watchlist in a single record.
  expect_round_trip(AppBackup{"2.3.5", "2025-03-03T09:05:07+01:00", populated_config(), {w, w}, {a}});
  expect_round_trip(CachedHomeFeeds{{a, test::sample_anime(2)}, {}, {a}});
  expect_round_trip(PersistedEarlyRelease{a, 12, -1, 1700000000});
  expect_round_trip(populated_config());
  expect_round_trip(app_config_default());
}

// The defaults are compared byte for byte, so a new setting or a changed default needs the golden
// file updated too. That file must end without a line break, which an editor may add on saving.
TEST(ConfigWrite, DefaultRecordMatchesGolden) {
  std::string golden = test::read_file(test::fixture_dir() / "default_config.json");
  EXPECT_EQ(config_to_json(app_config_default()), golden);
  EXPECT_NE(golden.back(), '\n');
  auto d = app_config_default();
  // Each flag adds 0 or 1, so this counts how many of the twelve switches are on by default. It
  // does not tell which ones; the golden text does.
  int trues = d.auto_skip_op + d.auto_skip_ed + d.auto_next_episode + d.prebuffer_next_episode +
              d.buffer_whole_episode + d.discord_rpc + d.anilist_auto_sync + d.saved_muted +
              d.night_mode_audio + d.auto_pause_on_minimize + d.auto_mini_on_tab_switch +
              d.window_maximized;
  EXPECT_EQ(trues, 4);
}

// Items of an array stand on lines of their own even when there are just two. Series ids are
// numbers in memory but JSON keys must be text, so 21 is written as "21" and turned back into a
// number on reading.
TEST(ConfigWrite, GeometryAndSeriesKeys) {
  AppConfig c;
  c.window_size = std::array<float, 2>{1340.0f, 860.0f};
  // Indexing creates the entry with its other members at their defaults.
  c.series_prefs[21].preferred_group = "Erai-raws";
  std::string text = config_to_json(c);
  EXPECT_NE(text.find("\"window_size\": [\n    1340.0,\n    860.0\n  ],\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"series_prefs\": {\n    \"21\": {\n      \"preferred_group\": \"Erai-raws\",\n"),
            std::string::npos)
      << text;
  auto back = parse_config(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->series_prefs.count(21), 1u);
}

// JSON has no spelling for NaN or infinity, and null would not do either: the reader refuses it
// for these members, which would cost the user every setting. The writer puts a usable value in
// their place.
TEST(ConfigWrite, NonFiniteNumbersNeverMakeTheFileUnreadable) {
  const double inf = std::numeric_limits<double>::infinity();
  AppConfig c;
  c.saved_volume = std::nan("");
  c.saved_speed = inf;
  c.series_prefs[3].sub_delay_secs = -inf;
  c.window_size = std::array<float, 2>{std::numeric_limits<float>::infinity(), 5.0f};
  c.mini_rect = std::array<float, 4>{1, 2, 3, 4};
  auto back = parse_config(config_to_json(c));
  ASSERT_TRUE(back.ok());
  // 100.0 and 1.0 take the place of the bad volume and speed, and a bad delay becomes 0.0.
  EXPECT_EQ(back->saved_volume, 100.0);
  EXPECT_EQ(back->saved_speed, 1.0);
  EXPECT_EQ(back->series_prefs[3].sub_delay_secs, 0.0);
  // One bad number drops the whole pair, since half a window size is of no use. The finite
  // rectangle beside it is kept.
  EXPECT_FALSE(back->window_size);
  EXPECT_TRUE(back->mini_rect);

  // Progress has no such defaults, so both bad times come back as 0.0.
  WatchProgress w;
  w.position_secs = std::nan("");
  w.duration_secs = inf;
  auto wb = json::parse_as<WatchProgress>(json::to_pretty(w));
  ASSERT_TRUE(wb.ok());
  EXPECT_EQ(wb->position_secs, 0.0);
  EXPECT_EQ(wb->duration_secs, 0.0);
}

// There are two ways to write the feeds: from three separate lists or from the record that owns
// them. Both files are read by the same reader, so they must not differ by a byte, also for an
// empty list.
TEST(RecordWrite, HomeFeedsByReferenceMatchOwnedRecord) {
  CachedHomeFeeds feeds{{test::sample_anime(1), test::sample_anime(2)}, {}, {test::sample_anime(3)}};
  std::string by_ref;
  write_home_feeds_compact(by_ref, feeds.trending, feeds.seasonal, feeds.airing);
  EXPECT_EQ(by_ref, json::to_compact(feeds));
}

}  // namespace
}  // namespace velmora_anime
