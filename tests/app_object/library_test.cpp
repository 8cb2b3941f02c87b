// Library, list, backup and settings actions: what each changes in the App, what it writes and
// what it hands to its neighbours.

#include <gtest/gtest.h>

#include "app/track_languages.hpp"
#include "app_fakes.hpp"

namespace app_test {
namespace {

std::vector<std::string> searches(const App& app) { return app.config.recent_searches; }

// The steps share one rig, so each row starts from the list the row before it left, and writes is
// a running total rather than a count per step. Inserting or reordering rows changes the expected
// values of the rows after them.
TEST(Library, RecentSearchesTable) {
  Rig rig;
  App& app = *rig.app;
  struct Step {
    std::string query;
    std::vector<std::string> recent;
    size_t writes;  // config writes so far
  };
  const std::vector<Step> steps = {
      {"  ab ", {"ab"}, 1},       // trimmed
      {"AB", {"AB"}, 2},          // a case variant replaces it
      {"a", {"AB"}, 2},           // too short
      {"AB", {"AB"}, 2},          // already first: no write
      {"cd", {"cd", "AB"}, 3},
  };
  for (const auto& s : steps) {
    app.search_page.search = s.query;
    app.start_search(false);
    rig.settle();
    EXPECT_EQ(searches(app), s.recent) << "after '" << s.query << "'";
    // The counted text is only a part of the logged entry: the backup test below shows the whole
    // of one as "save config volume=100". The same holds for other counts in this test file, such
    // as "save watchlist".
    EXPECT_EQ(rig.log->count("save config"), s.writes) << "after '" << s.query << "'";
  }
  // The exact first text with a case variant further down is written once more without it.
  app.config.recent_searches = {"cd", "x1", "CD"};
  app.search_page.search = "cd";
  app.start_search(false);
  EXPECT_EQ(searches(app), (std::vector<std::string>{"cd", "x1"}));
  // The table ended at three writes. Although "cd" was already first, dropping "CD" changed the
  // list, so this search adds the fourth.
  EXPECT_EQ(rig.log->count("save config"), 4u);

  // Eleven distinct queries go on top of "cd" and "x1". With ten places, "query 10" down to "query
  // 1" stay, while "query 0" and both older entries fall off the end.
  for (int i = 0; i < 11; ++i) {
    app.search_page.search = fmt::format("query {}", i);
    app.start_search(false);
  }
  // This check has to be fatal, because front() and back() on an empty vector are undefined.
  ASSERT_EQ(app.config.recent_searches.size(), 10u);
  EXPECT_EQ(app.config.recent_searches.front(), "query 10");
  EXPECT_EQ(app.config.recent_searches.back(), "query 1");
}

TEST(Library, SearchGoesToDiscoverWithoutHistoryAndCountsGenerations) {
  Rig rig;
  App& app = *rig.app;
  // A result must be on show before the first search. The loading state depends on it as well as
  // on whether the search leaves the page, and the second search, which does leave, sets loading
  // despite the same result.
  app.search_results = {show(1)};
  app.start_search(false);
  EXPECT_FALSE(app.search_loading) << "results shown and staying on the page: no loading state";
  EXPECT_EQ(app.nav.current().kind, Page::Kind::Home);
  app.start_search(true);
  EXPECT_TRUE(app.search_loading);
  EXPECT_EQ(app.nav.current().kind, Page::Kind::Discover);
  EXPECT_TRUE(app.nav.back_stack().empty()) << "the search switches the page without a history entry";
  rig.settle();
  // The search text stays empty throughout this test, hence the empty quotes. The 2 is the
  // generation of the second start_search call, so the first call must have taken a number too.
  EXPECT_EQ(rig.log->count("search '' 2"), 1u);
}

TEST(Library, BrowseKeywordsResetTheDiscoverState) {
  Rig rig;
  App& app = *rig.app;
  struct Case {
    std::string keyword, sort, status, season, year;
  };
  // The rig's clock stands in November 2025.
  const std::vector<Case> cases = {
      {"airing", "Trending", "Airing", "All Seasons", "All Years"},
      {"popular", "Most Popular", "All Status", "All Seasons", "All Years"},
      {"classics", "Top Rated", "All Status", "All Seasons", "Classic (<2000)"},
      {"top_rated", "Top Rated", "All Status", "All Seasons", "All Years"},
      {"this_season", "Most Popular", "All Status", "Fall", "2025"},
      {"unknown", "Trending", "All Status", "All Seasons", "All Years"},
  };
  // All cases run on one app, so each also has to undo the filters of the one before: "unknown"
  // must turn the "Fall" and "2025" left by "this_season" back into "All Seasons" and "All Years".
  // Text and genre are set again on each pass because no keyword sets them.
  for (const auto& c : cases) {
    app.search_page.search = "left over";
    app.search_page.genre_in = {"Action"};
    app.browse_season(c.keyword);
    const auto& f = app.search_page;
    EXPECT_EQ(f.sort_filter, c.sort) << c.keyword;
    EXPECT_EQ(f.status_filter, c.status) << c.keyword;
    EXPECT_EQ(f.season_filter, c.season) << c.keyword;
    EXPECT_EQ(f.year_filter, c.year) << c.keyword;
    EXPECT_TRUE(f.search.empty() && f.genre_in.empty()) << c.keyword;
    EXPECT_EQ(app.nav.current().kind, Page::Kind::Discover) << c.keyword;
  }
}

// The list and the set of ids are separate state that must agree. Three entries with id 5 twice
// become two after the first toggle, and the id has to stay in the set. The second toggle takes
// the last copy and only then the id. Dropping the id at the first removal would show a listed
// title as not saved.
TEST(Library, MyListKeepsADoubledIdUntilTheLastCopyGoes) {
  AppStartData data;
  data.my_list = {show(5, "Five"), show(5, "Five"), show(6)};
  Rig rig({}, std::move(data));
  App& app = *rig.app;
  app.toggle_my_list(show(5, "Five"));
  EXPECT_EQ(app.my_list.size(), 2u);
  EXPECT_TRUE(app.my_list_ids.count(5)) << "a second copy is still listed";
  EXPECT_EQ(app.status_text, "Removed 'Five' from My List");
  app.toggle_my_list(show(5, "Five"));
  EXPECT_FALSE(app.my_list_ids.count(5));

  Anime seven = show(7, "Seven");
  seven.cover_image = "https://img/7.jpg";
  app.toggle_my_list(seven);
  rig.settle();
  EXPECT_EQ(app.my_list.front().id, 7u) << "newest first";
  EXPECT_EQ(app.status_text, "Saved 'Seven' to My List");
  EXPECT_EQ(rig.log->count("cover https://img/7.jpg 240"), 1u);
  // The three toggles, two removals and one addition, give one write each. Writes gathered up
  // until later would give a smaller count.
  EXPECT_EQ(rig.log->count("save watchlist"), 3u) << "every change is written at once";
}

TEST(Library, ListEntryNeedsATokenAndSendsAScoreOnlyWhenGiven) {
  Rig rig;
  App& app = *rig.app;
  // A token of nothing but spaces counts as no token, so trimming has to come before the test for
  // emptiness. The call below passes a valid score, which leaves the token as the reason for the
  // refusal.
  app.config.anilist_token = "   ";
  app.sync_anilist_entry(9, "CURRENT", 8);
  rig.settle();
  EXPECT_EQ(app.status_text, "Connect your AniList token in Settings first");
  EXPECT_TRUE(app.status_is_error);
  EXPECT_EQ(rig.log->count("list entry"), 0u);

  app.config.anilist_token = " tok ";
  // A negative score means that none is given and is logged as none, while 0 in the next call is a
  // score and is sent. A test for greater than zero would lose it. The spaces around the token are
  // removed before it is sent.
  app.sync_anilist_entry(9, "CURRENT", -1);
  app.sync_anilist_entry(9, "COMPLETED", 0);
  rig.settle();
  EXPECT_EQ(rig.log->count("list entry tok 9 CURRENT none"), 1u);
  EXPECT_EQ(rig.log->count("list entry tok 9 COMPLETED 0"), 1u);
}

// Two calls on one app: the first with no show in the player, the second with show 3. Entries for
// shows 3 and 4 exist from the start, so the test can tell removing one entry from emptying the
// whole map.
TEST(Library, ForgettingPreferences) {
  Rig rig;
  App& app = *rig.app;
  app.config.preferred_language = "English (Dub)";
  app.config.series_prefs[3].preferred_language = "Japanese (Sub)";
  app.config.series_prefs[4].sub_delay_secs = 1.5;
  app.player.sub_delay = 1.5;
  app.player.series_delay = true;

  // Nothing playing: no preferences touched, but the delay and languages are reset.
  app.forget_series_prefs();
  rig.settle();
  EXPECT_EQ(app.config.series_prefs.size(), 2u);
  EXPECT_EQ(rig.log->count("save config"), 0u);
  EXPECT_EQ(app.player.sub_delay, 0.0);
  EXPECT_FALSE(app.player.series_delay);
  EXPECT_EQ(rig.log->count("sub delay 0"), 1u);
  EXPECT_EQ(rig.log->count("track prefs"), 1u);
  EXPECT_EQ(app.status_text, "Cleared remembered preferences for this show");

  // Playing show 3: its entry goes and the languages fall back to the global ones.
  app.player.anime = show(3);
  // The first call already logged a "track prefs" entry. Without clearing it, the counts below
  // would mix both calls.
  rig.log->clear();
  app.forget_series_prefs();
  rig.settle();
  EXPECT_FALSE(app.config.series_prefs.count(3));
  EXPECT_TRUE(app.config.series_prefs.count(4));
  EXPECT_EQ(rig.log->count("save config"), 1u);
  // The expected codes come from the same lookup the app can use, after the entry for show 3 is
  // gone, so they derive from "English (Dub)". The check is about which codes reach the player,
  // not about how a language name maps to a code.
  const auto [audio, subs] = track_language_codes(app.config, 3);
  EXPECT_EQ(rig.log->count(fmt::format("track prefs '{}' '{}'", audio, subs)), 1u);
}

TEST(Library, BackupExportAndRestore) {
  Rig rig;
  App& app = *rig.app;
  app.export_backup_action();
  EXPECT_EQ(app.status_text, "Backup exported: /backups/velmora-backup-1.json");
  rig.storage->export_result = rt::Error("Failed to write backup file");
  app.export_backup_action();
  EXPECT_EQ(app.status_text, "Backup export failed: Failed to write backup file");
  EXPECT_TRUE(app.status_is_error);

  // A failed restore leaves everything as it was.
  app.history = {WatchProgress{1, 1}};
  // The copy of the settings and the single history entry are there to expose a restore that
  // replaces part of the state before it finds out that the import failed. No import result has
  // been set yet, so the storage fake answers with its failure.
  const AppConfig before = app.config;
  app.import_backup_action();
  EXPECT_EQ(app.status_text, "Backup import failed: No backups directory found");
  EXPECT_EQ(app.config, before);
  EXPECT_EQ(app.history.size(), 1u);

  ImportedBackup b;
  b.path = "/backups/velmora-backup-latest.json";
  b.backup.config.debrid_service = "TorBox";
  b.backup.config.debrid_api_key = "key";
  b.backup.config.discord_rpc = false;
  b.backup.config.player_backend = "mpv";
  // The history ids run from 1 to 120 and the list ids from 100 to 107. The list ids are distinct,
  // so the rebuilt id set must hold exactly eight.
  for (uint32_t i = 0; i < 120; ++i) b.backup.watch_history.push_back(WatchProgress{i + 1, 1});
  for (uint32_t i = 0; i < 8; ++i) b.backup.watchlist.push_back(show(100 + i));
  rig.storage->import_result = b;
  // The built-in player is switched on before the restore so that the backup's "mpv" is a real
  // change, seen in the log as "use builtin false".
  rig.player->builtin = true;
  rig.log->clear();
  app.import_backup_action();
  rig.settle();
  EXPECT_EQ(app.status_text, "Restored backup (velmora-backup-latest.json) \u2014 120 history, 8 My List");
  EXPECT_EQ(app.my_list_ids.size(), 8u);
  EXPECT_EQ(app.config.player_backend, "mpv");
  const std::vector<std::string> expected = {
      "save config volume=100", "save history 120", "save watchlist 8", "debrid settings 'TorBox' 'key'",
      "presence other",         "use builtin false",
  };
  // The whole log is compared, so order matters and an extra entry fails the test. The restored
  // config, history and list are written first, then the debrid, presence and player settings are
  // handed on.
  EXPECT_EQ(rig.log->events(), expected);
}

TEST(Library, CachesFolderAndOfflineUsage) {
  Rig rig;
  App& app = *rig.app;
  // One entry goes into each store beforehand, so finding them empty afterwards shows that
  // clearing reached them. A cover still marked pending could otherwise keep its address from
  // being asked for again.
  app.episode_dates[1] = EpisodeDates{};
  app.early_probe_in_flight.insert(1);
  app.covers.mark_pending("https://img/1.jpg");
  app.clear_caches();
  rig.settle();
  EXPECT_TRUE(app.episode_dates.empty() && app.early_probe_in_flight.empty() && app.early_releases.empty());
  EXPECT_FALSE(app.covers.is_pending("https://img/1.jpg"));
  EXPECT_EQ(rig.log->count("clear caches covers=false cache=true"), 1u);

  // A blank folder setting: the button opens the streams folder, the measurement takes it as it is.
  app.config.download_dir = "   ";
  app.open_folder_in_explorer();
  app.refresh_offline_usage();
  rig.settle();
  EXPECT_EQ(rig.log->count("open folder /streams"), 1u);
  // The entry is "offline usage", one separating space and then the three spaces of the setting,
  // which makes four. Trimming the setting before the measurement would break this match, while
  // opening the folder does trim it.
  EXPECT_EQ(rig.log->count("offline usage    "), 1u);
  // The message carries 3 * 1024 * 1024 = 3,145,728 bytes and is handled by the frame that
  // follows. Only the presence of a text is checked, so its wording may change freely.
  rig.send(msg::OfflineUsage{3 * 1024 * 1024});
  rig.frame();
  EXPECT_FALSE(app.offline_usage_text.empty());

  const auto dir = kHome / "downloads";
  app.config.download_dir = " " + dir.string() + " ";
  // The shell is made to fail, yet the directory must exist afterwards: creating it comes before
  // the attempt to open it and does not depend on the outcome.
  rig.shell->open_failure = "No such file";
  app.open_folder_in_explorer();
  EXPECT_TRUE(std::filesystem::is_directory(dir)) << "the folder is made first";
  EXPECT_EQ(rig.log->count("open folder " + dir.string()), 1u);
  EXPECT_EQ(app.status_text, "Failed to open folder: No such file");
  EXPECT_TRUE(app.status_is_error);
}

TEST(Library, DebridTestUsesTheEditedKey) {
  Rig rig;
  App& app = *rig.app;
  app.config.debrid_service = "Real-Debrid";
  app.config.debrid_api_key = "edited";
  rig.log->clear();
  app.test_debrid_key();
  rig.settle();
  EXPECT_EQ(app.status_text, "Testing debrid key\u2026");
  // The settings must reach the debrid client before the test starts, or the key checked would be
  // an earlier one. Comparing the whole log also shows that testing an edited key does not save
  // the config.
  EXPECT_EQ(rig.log->events(), (std::vector<std::string>{"debrid settings 'Real-Debrid' 'edited'", "test debrid key"}));
  // Its report replaces that status: a refused key in the error style, a passed one as a notice.
  rig.send(msg::StatusNotice{"Debrid: HTTP 401 Unauthorized bad_token", true});
  rig.frame();
  EXPECT_EQ(app.status_text, "Debrid: HTTP 401 Unauthorized bad_token");
  EXPECT_TRUE(app.status_is_error);
  rig.send(msg::StatusNotice{"Real-Debrid key OK — premium until 2031-01-02"});
  rig.frame();
  EXPECT_EQ(app.status_text, "Real-Debrid key OK — premium until 2031-01-02");
  EXPECT_FALSE(app.status_is_error);
}

TEST(LocalVideo, BuiltinPlayerOpensTheFileAndAFailureClearsThePath) {
  Rig rig;
  App& app = *rig.app;
  rig.player->builtin = true;
  // A pending seek, a skip segment and hibernation stand for what an earlier playback leaves
  // behind. Opening the file has to clear each of them, or the new file would start at 30 seconds
  // or skip by another video's segments.
  app.pending_seek = 30;
  app.player.skip_segments = {player::SkipSegment{}};
  app.hibernated = true;
  const uint64_t generation = app.playback_generation;
  rig.log->clear();

  app.open_local_video("/videos/ep 3.mkv", std::nullopt, show(2), 3);
  rig.settle();
  // The generation goes up by exactly one per opened file, which lets work begun for the previous
  // playback be told apart from the current one.
  EXPECT_EQ(app.playback_generation, generation + 1);
  EXPECT_FALSE(app.pending_seek);
  EXPECT_TRUE(app.player.skip_segments.empty());
  EXPECT_FALSE(app.hibernated);
  EXPECT_EQ(app.player.title, "ep 3.mkv");
  EXPECT_EQ(app.player.subtitle, "Playing local file: ep 3.mkv");
  EXPECT_EQ(app.nav.current().kind, Page::Kind::Player);
  EXPECT_TRUE(app.player.connected && app.player.playing && app.playback_active && app.playback_loaded);
  EXPECT_EQ(app.status_text, "Opened local video: ep 3.mkv");
  const std::vector<std::string> opened = {"media path /videos/ep 3.mkv",
                                           "open builtin /videos/ep 3.mkv 'ep 3.mkv' 'Local \u00b7 Episode 3'",
                                           "stop streams linger=true"};
  // No title was passed, so the file name serves as one. The order is part of the check: the media
  // path is set before the player opens the file, and the streams are stopped after that.
  EXPECT_EQ(rig.log->events(), opened);

  rig.log->clear();
  rig.player->open_failure = "unsupported codec";
  // The successful open above left both flags set. They are reset so that playback_active being
  // false at the end says something about the failed open.
  app.player.connected = app.playback_active = false;
  // The byte 0xff cannot occur in UTF-8, so no title can be taken from this file name and a fixed
  // one is used instead.
  app.open_local_video("/videos/\xff.mkv", std::nullopt, std::nullopt, 1);
  EXPECT_EQ(app.player.title, "Local Video") << "a file name that is not text";
  EXPECT_EQ(rig.log->count("media path none"), 1u);
  EXPECT_EQ(app.status_text, "Failed to open local video: unsupported codec");
  EXPECT_TRUE(app.status_is_error);
  EXPECT_FALSE(app.playback_active);
}

TEST(LocalVideo, MpvIsLaunchedOnTheFile) {
  Rig rig;
  App& app = *rig.app;
  app.open_local_video("/videos/a.mp4", std::string("My Clip"), std::nullopt, 1);
  rig.settle();
  EXPECT_TRUE(app.playback_active);
  EXPECT_FALSE(app.player.connected) << "mpv reports its start itself";
  EXPECT_EQ(rig.log->count("launch /videos/a.mp4 start=none paused=false local=true title='My Clip'"), 1u);
}

// A local file plays from its beginning in either player, a kept episode with a history entry
// too, and nothing of the last playback carries over: a next-episode preparation under way is
// given up, so the file's playback may prepare its own.
TEST(LocalVideo, AFileStartsFreshAtItsBeginning) {
  for (bool builtin : {true, false}) {
    Rig rig;
    App& app = *rig.app;
    rig.player->builtin = builtin;
    WatchProgress w;
    w.anime_id = 7;
    w.episode = 2;
    w.position_secs = 600;
    w.duration_secs = 1440;
    // The history holds the very episode that is opened, stopped at 600 of 1440 seconds. It is the
    // case in which resuming would be most tempting, and a local file must still start at zero.
    app.history = {w};
    app.pending_resume = 300;
    app.player.position = 300;
    app.playback.prepared = PreparedNext::preparing;
    app.playback.prepared_warm = false;
    app.open_local_video("/offline/Show_Ep02.mkv", "Show", show(7), 2);
    rig.settle();
    // Only the launch entry shows a start position. For the built-in player the fresh start rests
    // on the checks below: no pending seek or resume, and a position of 0.
    EXPECT_EQ(rig.log->count(builtin ? "open builtin /offline/Show_Ep02.mkv 'Show' 'Local \u00b7 Episode 2'"
                                     : "launch /offline/Show_Ep02.mkv start=none paused=false local=true"),
              1u)
        << ::testing::PrintToString(rig.log->events());
    EXPECT_FALSE(app.pending_seek);
    EXPECT_FALSE(app.pending_resume);
    EXPECT_EQ(app.player.position, 0.0);
    EXPECT_EQ(app.playback.prepared, PreparedNext::idle);
    EXPECT_FALSE(app.playback.prepared_warm);
  }
}

}  // namespace
}  // namespace app_test
