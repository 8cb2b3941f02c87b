// The pure helpers of the application object: airing counts, track language codes, the cover
// cache, the memory trim, the source rows, the Debrid keyword and the batch check.

#include <gtest/gtest.h>

#include "app/airing.hpp"
#include "app/cover_cache.hpp"
#include "app/memory_trim.hpp"
#include "app/torrent_batch.hpp"
#include "app/track_languages.hpp"
#include "app_fakes.hpp"
#include "libpeerweave-core/metainfo.hpp"
#include "support/files.hpp"
#include "torrent/debrid/debrid_settings.hpp"

#include <fstream>

namespace app_test {
namespace {

// A fixed present in Unix seconds, falling in 2025. The season-year rows below depend on it: 2025
// is this year and 2026 the next, so moving it to another year changes their results.
constexpr int64_t kHelpersNow = 1'763'000'000;

// All four fields are overwritten, even with nullopt, so nothing that show() fills in can leak
// into a row that means "unknown".
Anime airing_show(std::optional<std::string> status, std::optional<uint32_t> episodes = {},
                  std::optional<AiringSchedule> next = {}, std::optional<int32_t> year = {}) {
  Anime a = show(1);
  a.status = std::move(status);
  a.episodes = episodes;
  a.next_airing = next;
  a.season_year = year;
  return a;
}

TEST(Airing, AiredAndNextEpisodeTable) {
  // Rows up to 13 against an announced total of 12: the higher row number wins, giving 13 aired.
  const std::vector<DatedEpisode> rows13 = {{"2020-01-01", 12}, {"2020-01-08", 13}};
  // Only the first row has a full year-month-day date. The other two must be skipped, otherwise 20
  // or 21 would come out instead of 12.
  const std::vector<DatedEpisode> undated = {{"2020-01-01", 12}, {"2020", 20}, {"2020/01/08", 21}};
  struct Row {
    const char* what;
    Anime anime;
    const std::vector<DatedEpisode>* dates;
    uint32_t aired;
    uint32_t early;
    std::optional<uint32_t> next;
  };
  // An episode counts as aired from the very second of its airing time: next 5 in 1 s gives 4
  // aired, next 5 now gives 5. A coming episode is named when it is 20 days away but not at 22.
  // The last row has 5 aired by schedule, yet an early release of 6 moves the next one to 7.
  const std::vector<Row> rows = {
      {"next 5 airs in 1 s", airing_show("RELEASING", {}, AiringSchedule{5, kHelpersNow + 1, 1}), nullptr, 4, 0, 5u},
      {"next 5 airs now", airing_show("RELEASING", {}, AiringSchedule{5, kHelpersNow, 0}), nullptr, 5, 0, 6u},
      {"episode 1 not aired", airing_show("NOT_YET_RELEASED", {}, AiringSchedule{1, kHelpersNow + 10, 10}), nullptr, 0, 0, 1u},
      {"releasing, no schedule, no rows", airing_show("RELEASING", 12), nullptr, 0, 0, 1u},
      {"finished 12", airing_show("FINISHED", 12), nullptr, 12, 0, std::nullopt},
      {"finished with rows to 13", airing_show("FINISHED", 12), &rows13, 13, 0, std::nullopt},
      {"releasing, rows without a full date", airing_show("RELEASING"), &undated, 12, 0, 13u},
      {"airs in 22 days", airing_show("RELEASING", {}, AiringSchedule{3, kHelpersNow + 22 * 86400, 0}), nullptr, 2, 0, std::nullopt},
      {"airs in 20 days", airing_show("RELEASING", {}, AiringSchedule{3, kHelpersNow + 20 * 86400, 0}), nullptr, 2, 0, 3u},
      {"12 of 12 aired and early", airing_show("RELEASING", 12, AiringSchedule{12, kHelpersNow - 1, 0}), nullptr, 12, 12, std::nullopt},
      {"not yet released this year", airing_show("NOT_YET_RELEASED", {}, {}, 2025), nullptr, 0, 0, 1u},
      {"not yet released next year", airing_show("NOT_YET_RELEASED", {}, {}, 2026), nullptr, 0, 0, std::nullopt},
      {"early release past the announced episode", airing_show("RELEASING", {}, AiringSchedule{6, kHelpersNow + 3 * 86400, 0}), nullptr, 5, 6, 7u},
  };
  for (const auto& r : rows) {
    // The aired count knows nothing of early releases; only the second call takes them, which is
    // why the last row can have 5 aired and 7 next.
    EXPECT_EQ(aired_episode_count(r.anime, r.dates, kHelpersNow), r.aired) << r.what;
    EXPECT_EQ(known_episode_count(r.anime, r.dates, r.early, kHelpersNow), r.next) << r.what;
  }
}

TEST(Airing, EarlyReleasesMergeIntoLatest) {
  EarlyReleaseMap early;
  Anime a = airing_show("RELEASING", {}, AiringSchedule{4, kHelpersNow + 3600, 3600});
  a.id = 1;
  // Episode 4 is the next to air, so 3 have aired and episode 5 is still early.
  early[1] = EarlyRelease{a, {}, kHelpersNow - 100, kHelpersNow, 5};
  // The copy keeps a's schedule, so for show 2 as well 3 episodes have aired, and its episode 3 is
  // no longer ahead.
  Anime b = a;
  b.id = 2;
  early[2] = EarlyRelease{b, {}, kHelpersNow - 50, kHelpersNow, 3};  // episode 3 has aired: not early any more
  std::vector<LatestRelease> latest = {{show(9), kHelpersNow - 10, 2}, {show(1), kHelpersNow - 500, 7}};
  collect_early_releases(latest, early, kHelpersNow);
  ASSERT_EQ(latest.size(), 2u) << "a higher episode already listed stays; an aired one is not added";
  EXPECT_EQ(latest[1].episode, 7u);
  // With show 1's row for episode 7 gone, nothing hides its early episode 5 any more and the
  // second call adds it. Its drop 100 s ago puts it behind show 9, 10 s ago.
  latest.erase(latest.begin() + 1);
  collect_early_releases(latest, early, kHelpersNow);
  ASSERT_EQ(latest.size(), 2u);
  EXPECT_EQ(latest[0].anime.id, 9u) << "newest drop first";
  EXPECT_EQ(latest[1].anime.id, 1u);
  EXPECT_EQ(latest[1].episode, 5u);
}

TEST(TrackLanguages, CodeListsTable) {
  struct Row {
    const char* preferred;
    const char* custom;
    const char* subtitle;
    const char* audio_codes;
    const char* sub_codes;
  };
  // Custom text is trimmed and lower-cased. A known language is found inside it, so "Brazilian pt"
  // gives the Portuguese codes and "capitano" the Italian ones through its "ita". An unknown word
  // is passed on whole and cut to three and two letters: dutch, dut, du. "x" and "123" yield no
  // code of their own, leaving eng,jpn. "Off" and "NONE", in any case, mean an empty subtitle
  // list.
  const std::vector<Row> rows = {
      {"Japanese (Sub)", "", "English", "jpn,ja,jp,eng,en", "eng,en,enUS,en-US,enGB,english,und"},
      {"English (Dub)", "", "English", "eng,en,enUS,jpn,ja", "eng,en,enUS,en-US,enGB,english,und"},
      {"Dual Audio", "", "Off", "jpn,ja,eng,en", ""},
      {"Other / Custom", "  Dutch ", "Swedish", "dutch,dut,du,eng,jpn", "swedish,eng,en"},
      {"Other / Custom", "", " spanish ", "jpn,ja,jp,eng,en", "spa,es,es-419,eng,en"},
      {"Other / Custom", "x", "pt", "eng,jpn", "por,pt,pt-BR,eng,en"},
      {"Other / Custom", "123", "de", "eng,jpn", "ger,deu,de,eng,en"},
      {"Other / Custom", "Brazilian pt", "ja", "por,pt,pt-BR,eng,jpn", "jpn,ja,jp,eng,en"},
      {"Other / Custom", "capitano", "NONE", "ita,it,eng,jpn", ""},
  };
  for (const auto& r : rows) {
    AppConfig c;
    c.preferred_language = r.preferred;
    c.custom_language = r.custom;
    c.default_subtitle_language = r.subtitle;
    auto [audio, sub] = track_language_codes(c, std::nullopt);
    EXPECT_EQ(audio, r.audio_codes) << r.preferred << " / " << r.custom;
    EXPECT_EQ(sub, r.sub_codes) << r.subtitle;
  }
  AppConfig c;
  SeriesPrefs p;
  // A show's own choices go through the same trimming and lookup as the settings, and each
  // replaces the setting it stands for.
  p.sub_track_lang = "  Spanish ";
  p.preferred_language = "English (Dub)";
  c.series_prefs[7] = p;
  EXPECT_EQ(track_language_codes(c, 7u), std::make_pair(std::string("eng,en,enUS,jpn,ja"), std::string("spa,es,es-419,eng,en")));
  EXPECT_EQ(track_language_codes(c, 8u).first, "jpn,ja,jp,eng,en") << "a show without preferences uses the settings";
}

// The picture has no pixels; the cache counts width x height x 4 bytes, so 512 x 512 is 1 MiB.
CoverImage picture(uint32_t w, uint32_t h) { return CoverImage{w, h, {}}; }

TEST(CoverCache, BudgetEvictsLeastRecentlyDrawnButKeepsOne) {
  auto store = std::make_shared<FakeTextures>();
  CoverCache cache(store);
  const rt::Instant t{};
  // 15 textures of 1 MiB, drawn in frames 1..15.
  for (int i = 0; i < 14; ++i) {
    // A new frame for each picture gives each its own last-drawn frame, so the order of eviction
    // is definite. After the loop u0 to u13 fill the budget exactly.
    cache.next_frame();
    cache.on_decoded("u" + std::to_string(i), picture(512, 512));
  }
  EXPECT_EQ(cache.total_bytes(), kCoverBudgetBytes);
  // Drawing u0 in a frame of its own makes it newer than u13, so u1 is now the oldest.
  cache.next_frame();
  (void)cache.cover_texture(std::string("u0"), false, t);  // u0 drawn again: now the newest
  // 14 MiB and 2 more are 2 over the budget, so the two oldest, u1 and u2, go and u3 stays.
  cache.on_decoded("new", picture(1024, 512));              // 2 MiB more
  EXPECT_LE(cache.total_bytes(), kCoverBudgetBytes);
  EXPECT_TRUE(cache.contains("u0"));
  EXPECT_FALSE(cache.contains("u1"));
  EXPECT_FALSE(cache.contains("u2"));
  EXPECT_TRUE(cache.contains("u3"));
  // Each evicted cover must also give its texture back to the store, or the memory would stay in
  // use although the cache no longer counts it.
  EXPECT_EQ(store->released.size(), 2u);

  cache.next_frame();
  // Everything older is evicted and the total is still over 14 MiB. Eviction has to stop at the
  // last picture, or a large cover would vanish as soon as it was decoded.
  cache.on_decoded("huge", picture(4096, 1024));  // 16 MiB alone
  EXPECT_EQ(cache.size(), 1u) << "a single picture over the budget stays on its own";
  EXPECT_TRUE(cache.contains("huge"));
}

TEST(CoverCache, RequestsOnceAndRetriesAfterSixtySeconds) {
  CoverCache cache(std::make_shared<FakeTextures>());
  const rt::Instant t0 = rt::Instant{} + 1000h;
  // A cover is asked for in every frame it is drawn; a hundred draws must still leave a single
  // request. The blank address on the next line leaves none.
  for (int i = 0; i < 100; ++i) (void)cache.cover_texture(std::string("a"), true, t0);
  (void)cache.cover_texture(std::string("   "), false, t0);
  auto requests = cache.take_requests();
  ASSERT_EQ(requests.size(), 1u);
  // The value stored for an address is the flag that was passed to cover_texture.
  EXPECT_TRUE(requests["a"]);
  cache.mark_pending("a");
  EXPECT_FALSE(cache.should_fetch("a", t0)) << "loading";
  // The failure ends the pending state and starts the wait, which is over at exactly 60 s: 59 s is
  // refused, 60 s allowed.
  cache.on_failed("a", t0);
  EXPECT_FALSE(cache.should_fetch("a", t0 + 59s));
  EXPECT_TRUE(cache.should_fetch("a", t0 + 60s));

  // Width and height differ so that swapping them would show.
  cache.on_decoded("b", picture(2, 3));
  const auto b = cache.cover_texture(std::string("b"), false, t0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->width, 2u) << "the size goes with the texture, so a cover is cropped to its box";
  EXPECT_EQ(b->height, 3u);
  cache.keep_only(std::string("missing"));
  EXPECT_EQ(cache.size(), 0u) << "keeping a cover that is not cached empties the cache";
}

// The name is the 64-bit FNV-1a hash of the text, written as 16 hex digits. "baa" hashes to a
// value that begins with two zeros; without padding its name would have 14 digits and covers
// already on disk would not be found again.
TEST(CoverCache, FileNamesKeepLeadingZeros) {
  EXPECT_EQ(cover_cache_file_name(""), "cbf29ce484222325.img");
  EXPECT_EQ(cover_cache_file_name("a"), "af63dc4c8601ec8c.img");
  EXPECT_EQ(cover_cache_file_name("baa"), "0039231913392937.img");
}

// The size after trimming is not compared with the one before, since a trim may have nothing to
// give back.
TEST(MemoryTrim, ReadsTheResidentSetAndTrims) {
  auto before = resident_set_bytes();
  ASSERT_TRUE(before.has_value());
  EXPECT_GT(*before, 0u);
  trim_process_memory();  // must not fail, whatever the allocator had free
  EXPECT_TRUE(resident_set_bytes().has_value());
}

TEST(SourceRows, RebuiltWhenTheCountDiffersAndAfterANewList) {
  auto sources = [](std::vector<std::string> titles) {
    std::vector<TorrentSource> out;
    for (auto& t : titles) out.push_back(TorrentSource{.title = std::move(t), .seeders = 3});
    return out;
  };
  // set_player_sources stores the list and sync_source_list_view derives the rows from it. The
  // sync rebuilds when the counts differ, which cannot notice five sources replaced by five
  // others, so setting a list must itself make the old rows stale.
  PlayerState p;
  set_player_sources(p, {});
  sync_source_list_view(p);
  EXPECT_TRUE(p.sources.empty());
  EXPECT_TRUE(p.source_rows.empty());
  set_player_sources(p, sources({"[A] Show - 01 [1080p]", "[B] Show - 01 [720p]", "c", "d", "e"}));
  sync_source_list_view(p);
  ASSERT_EQ(p.source_rows.size(), 5u);
  EXPECT_TRUE(p.source_rows[0].is_1080);
  EXPECT_TRUE(p.source_rows[1].is_720);
  // A new list of the same length must not keep the old rows.
  set_player_sources(p, sources({"x [720p]", "b", "c", "d", "e"}));
  sync_source_list_view(p);
  ASSERT_EQ(p.source_rows.size(), 5u);
  // Row 0 was 1080p in the old list and is 720p in the new one; a kept row would show the old
  // flags.
  EXPECT_FALSE(p.source_rows[0].is_1080);
  EXPECT_TRUE(p.source_rows[0].is_720);
}

TEST(DebridKeyword, ServiceTable) {
  using torrent::debrid::DebridService;
  // Case, spaces, hyphens, underscores and punctuation are ignored. "RD" and "ad" are accepted
  // short forms but "TB" is not, and "debrid" alone could mean more than one service, so it names
  // none.
  const std::vector<std::pair<std::string, std::optional<DebridService>>> cases = {
      {" Real Debrid ", DebridService::RealDebrid}, {"real_debrid!", DebridService::RealDebrid},
      {"RD", DebridService::RealDebrid},            {"ALL-DEBRID", DebridService::AllDebrid},
      {"ad", DebridService::AllDebrid},             {"Tor Box", DebridService::TorBox},
      {"debrid", std::nullopt},                     {"TB", std::nullopt},
      {"", std::nullopt},                           {"None", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(torrent::debrid::parse_debrid_service(text), want) << text;
}

// A metainfo file of one-byte files with these names; its info hash in lower-case hex.
std::string write_torrent(const std::filesystem::path& dir, const std::vector<std::string>& names) {
  std::string files;
  // One bencoded dictionary per file, each string led by its length in bytes: "Show - 01.mkv" has
  // 13, giving d6:lengthi1e4:pathl13:Show - 01.mkvee.
  for (const auto& n : names) files += fmt::format("d6:lengthi1e4:pathl{}:{}ee", n.size(), n);
  // Bencoded keys must be in sorted order: files, name, piece length, pieces. A few one-byte files
  // fit in one 16384-byte piece, so a single 20-byte hash is enough.
  const std::string bytes = fmt::format("d4:infod5:filesl{}e4:name4:Show12:piece lengthi16384e6:pieces20:{}ee",
                                        files, std::string(20, 'x'));
  // Parsed here to learn the info hash, because the file has to be stored under it.
  auto parsed = libpeerweave::parse_torrent_file(libpeerweave::as_bytes(bytes));
  EXPECT_TRUE(static_cast<bool>(parsed));
  if (!parsed) return {};
  const std::string hex = parsed->info_hash.to_hex();
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // caller reads it. Binary mode keeps the bytes that were hashed.
  std::ofstream(dir / (hex + ".torrent"), std::ios::binary) << bytes;
  return hex;
}

TEST(TorrentBatch, CountsVideoFilesAndFindsTheEpisode) {
  test_support::TempDir dir("velmora-batch");
  // Holds no session, so the answers have to come from the .torrent files in the folder.
  torrent::engine::SessionCell no_session;
  struct Case {
    const char* what;
    std::vector<std::string> names;
    uint32_t episode;
    bool want;
  };
  // Two conditions must hold: more than one video file, and the wanted episode among them. In the
  // third row episode 1 is there but the other three files are subtitles, so it is no batch.
  const std::vector<Case> cases = {
      {"two videos, one in capitals", {"Show - 01.mkv", "Show - 02.MP4"}, 2, true},
      {"the episode is not among them", {"Show - 01.mkv", "Show - 02.mkv"}, 7, false},
      {"one video and its subtitles", {"Show - 01.mkv", "Show - 01.ass", "Show - 01.en.ass", "Show - 01.srt"}, 1, false},
      {"an .avi counts", {"Show - 01.mkv", "Show - 02.avi"}, 2, true},
      {"webm counts", {"Show - 01.webm", "Show - 02.webm"}, 1, true},
  };
  for (const auto& c : cases) {
    const std::string hash = write_torrent(dir.path, c.names);
    EXPECT_EQ(torrent_batch_has_episode(no_session, hash, c.episode, dir.path), c.want) << c.what;
  }
  const std::string hash = write_torrent(dir.path, {"Show - 01.mkv", "Show - 02.mkv"});
  std::string upper = hash;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(torrent_batch_has_episode(no_session, "  " + upper + "\n", 1, dir.path)) << "trimmed and lower-cased";
  EXPECT_FALSE(torrent_batch_has_episode(no_session, hash.substr(1), 1, dir.path)) << "39 characters";
  EXPECT_FALSE(torrent_batch_has_episode(no_session, hash + "0", 1, dir.path)) << "41 characters";
  EXPECT_FALSE(torrent_batch_has_episode(no_session, std::string(40, '0'), 1, dir.path)) << "no cached file";
  // A 40-character text that is no info hash never names a file (a mismatching file is removed).
  const std::string outside = std::string(32, 'a') + ".torr";
  // "../" and these 37 characters make 40, so a check of the length alone would let the text
  // through; it is the characters that are no hex digits that must stop it.
  std::ofstream(dir.path / (outside + ".torrent")) << "not metainfo";
  // The subfolder must exist for "sub/.." to lead back to the file just written, so the path would
  // really reach it if it were used.
  std::filesystem::create_directories(dir.path / "sub");
  // False alone would not be enough, as an unreadable file might give that too. That the file
  // still exists afterwards shows it was not taken for a mismatch and removed.
  EXPECT_FALSE(torrent_batch_has_episode(no_session, "../" + outside, 1, dir.path / "sub"));
  EXPECT_TRUE(std::filesystem::exists(dir.path / (outside + ".torrent")));
}

}  // namespace
}  // namespace app_test
