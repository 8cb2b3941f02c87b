// User-data lists and backups, with a fixed clock and time zone.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "records/support.hpp"
#include "records/user_data.hpp"

namespace velmora_anime {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// The second argument ends up as "updated_at" in the saved file; apart from the ids, the other
// values are fixed.
WatchProgress entry(uint32_t id, int64_t at) {
  return WatchProgress{id, 1, 10.5, 1440.0, false, at, test::sample_anime(id), std::nullopt};
}

TEST(UserLists, SaveAndLoadKeepOrderAndContent) {
  test::TempDir dir;
  // Sorted by neither id nor time, so a sort in either direction during save or load would break
  // the comparison below.
  std::vector<WatchProgress> history{entry(3, 300), entry(1, 100), entry(2, 200)};
  ASSERT_TRUE(save_watch_history_to(dir / "watch_history.json", history).ok());
  EXPECT_EQ(load_watch_history_from(dir / "watch_history.json"), history);
  // Pins the file layout: two-space indents and anime_id as the first key.
  EXPECT_TRUE(test::read_file(dir / "watch_history.json").starts_with("[\n  {\n    \"anime_id\": 3,\n"));

  std::vector<Anime> list{test::sample_anime(5), test::sample_anime(6)};
  ASSERT_TRUE(save_watchlist_to(dir / "watchlist.json", list).ok());
  EXPECT_EQ(load_watchlist_from(dir / "watchlist.json"), list);
  // A file that does not exist loads as an empty list, not as an error.
  EXPECT_TRUE(load_watchlist_from(dir / "none.json").empty());
}

TEST(UserLists, OfflineLibraryDropsVanishedFiles) {
  test::TempDir dir;
  EXPECT_TRUE(load_offline_library_from(dir / "offline_library.json").empty());
  test::write_file(dir / "ep1.mkv", "x");
  fs::create_directories(dir / "ep3-folder");
  // ep2.mkv is never created, so its entry must go. The third path is a directory, which counts as
  // present just as a file does.
  std::vector<OfflineEpisode> lib{
      {1, "A", 1, (dir / "ep1.mkv").string(), 1, 10, std::nullopt},
      {1, "A", 2, (dir / "ep2.mkv").string(), 1, 11, std::nullopt},
      {2, "B", 3, (dir / "ep3-folder").string(), 1, 12, std::nullopt},
  };
  ASSERT_TRUE(save_offline_library_to(dir / "offline_library.json", lib).ok());
  // Read before the load, so that the last check can compare the bytes on both sides of it.
  std::string on_disk = test::read_file(dir / "offline_library.json");
  auto loaded = load_offline_library_from(dir / "offline_library.json");
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].episode, 1u);
  EXPECT_EQ(loaded[1].episode, 3u);
  EXPECT_EQ(test::read_file(dir / "offline_library.json"), on_disk);  // not rewritten at load
}

TEST(UserLists, OneBadEntryEmptiesTheListButTheFileSurvivesTheNextSave) {
  test::TempDir dir;
  fs::path path = dir / "watch_history.json";
  ASSERT_TRUE(save_watch_history_to(path, {entry(1, 1), entry(2, 2)}).ok());
  std::string text = test::read_file(path);
  // Entry 2 was saved last, with time 2. Quoting that number leaves the JSON well formed but gives
  // the field the wrong type, so the failure comes from the content and not from the syntax.
  size_t at = text.rfind("\"updated_at\": 2");
  text.replace(at, std::string("\"updated_at\": 2").size(), "\"updated_at\": \"2\"");
  test::write_file(path, text);

  // Entry 1 is still valid, yet nothing is returned: a list loads whole or not at all.
  EXPECT_TRUE(load_watch_history_from(path).empty());
  ASSERT_TRUE(save_watch_history_to(path, {entry(9, 9)}).ok());
  EXPECT_EQ(load_watch_history_from(path).size(), 1u);
  // The save above must have set the unreadable file aside under a name starting with
  // watch_history.json.bad-, holding exactly the altered text. The rest of the name is not fixed,
  // hence the directory scan.
  bool kept = false;
  for (const auto& e : fs::directory_iterator(dir.path))
    if (e.path().filename().string().starts_with("watch_history.json.bad-"))
      kept = test::read_file(e.path()) == text;
  EXPECT_TRUE(kept);
}

TEST(Backups, ExportWritesStampedAndLatestCopies) {
  test::ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  test::TempDir dir;
  // 3 March 2025 09:05:07.250 local (UTC+1) when the name is made, and a moment later.
  std::vector<Clock::time_point> readings{Clock::from_time_t(1740989107) + std::chrono::milliseconds(250),
                                          Clock::from_time_t(1740989108)};
  // Hands out one reading per call; a third call would throw from at(). The first reading names
  // the file (09:05:07, milliseconds dropped), the second becomes exported_at (09:05:08).
  auto now = [&, i = size_t{0}]() mutable { return readings.at(i++); };
  AppConfig config;
  // The whole config, token included, is expected back from the exported file, which is why the
  // owner-only modes are checked at the end.
  config.anilist_token = "secret";
  std::vector<WatchProgress> history{entry(1, 5)};
  std::vector<Anime> list{test::sample_anime(7)};

  auto path = export_backup_to(dir / "backups", now, config, history, list);
  ASSERT_TRUE(path.ok()) << path.error().message;
  EXPECT_EQ(*path, dir / "backups" / "velmora-backup-20250303_090507.json");
  std::string stamped = test::read_file(*path);
  // The stamped and the latest copy must match byte for byte, so either can be imported with the
  // same result.
  EXPECT_EQ(stamped, test::read_file(dir / "backups" / kLatestBackupName));

  auto back = json::parse_as<AppBackup>(stamped);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->version, "2.3.5");
  EXPECT_EQ(back->exported_at, "2025-03-03T09:05:08+01:00") << "the clock is read again";
  EXPECT_EQ(back->config, config);
  EXPECT_EQ(back->watch_history, history);
  EXPECT_EQ(back->watchlist, list);

  // st_mode also holds the file type, so the mask keeps just the permission bits: 0600 for the
  // file, 0700 for the folder.
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "backups").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Backups, LocalTimeTexts) {
  // IST-5:30 means 5:30 ahead of UTC, so 22:13:20 UTC on 14 November becomes 03:43:20 on the 15th.
  test::ScopedTz tz("IST-5:30");
  Clock::time_point t = Clock::from_time_t(1700000000);
  EXPECT_EQ(backup_file_stamp(t), "20231115_034320");
  EXPECT_EQ(rfc3339_local(t), "2023-11-15T03:43:20+05:30");
  // Whole seconds print no fraction, 1500 microseconds print six digits and 7 nanoseconds print
  // nine, leading zeros included.
  EXPECT_EQ(rfc3339_local(t + std::chrono::microseconds(1500)), "2023-11-15T03:43:20.001500+05:30");
  EXPECT_EQ(rfc3339_local(t + std::chrono::nanoseconds(7)), "2023-11-15T03:43:20.000000007+05:30");
  // Set on top of the first zone and undone before it. Mid-November is past the daylight-saving
  // end in this rule, so the offset is -05:00.
  test::ScopedTz west("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(rfc3339_local(t), "2023-11-14T17:13:20-05:00");
}

TEST(Backups, ImportPrefersLatestThenGreatestName) {
  test::TempDir dir;
  fs::path b = dir / "backups";
  // The version text marks each file, so the checks can tell which one was imported.
  auto doc = [](const char* version) {
    return json::to_pretty(AppBackup{version, "x", AppConfig{}, {}, {}});
  };
  auto missing = import_backup_from(b);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "No backups directory found — export a backup first");

  // The folder now exists but holds no .json file, which must give a different message from a
  // missing folder.
  fs::create_directories(b);
  test::write_file(b / "notes.txt", "x");
  EXPECT_EQ(import_backup_from(b).error().message, "No backup JSON files found in backups folder");

  test::write_file(b / "velmora-backup-20240101_000000.json", doc("old"));
  test::write_file(b / "velmora-backup-20250101_000000.json", doc("9.9.9"));  // any version imports
  // Has the greatest date of all, yet must lose: the extension is matched with case, so .JSON is
  // not a candidate.
  test::write_file(b / "velmora-backup-20990101_000000.JSON", doc("capitals"));
  test::write_file(b / kLatestBackupName, doc("latest"));

  auto latest = import_backup_from(b);
  ASSERT_TRUE(latest.ok()) << latest.error().message;
  EXPECT_EQ(latest->backup.version, "latest");
  EXPECT_EQ(latest->path, b / kLatestBackupName);

  // Without the latest copy the choice falls to the stamped names. Their fixed-width dates make
  // the greatest name the newest backup, so 20250101 beats 20240101.
  fs::remove(b / kLatestBackupName);
  auto newest = import_backup_from(b);
  ASSERT_TRUE(newest.ok());
  EXPECT_EQ(newest->backup.version, "9.9.9");
  EXPECT_EQ(newest->path, b / "velmora-backup-20250101_000000.json");

  // Valid JSON that lacks the other backup fields. The import must fail here and not fall back to
  // the stamped files, which are still in the folder.
  test::write_file(b / kLatestBackupName, R"({"version":"x"})");
  // Copied out of the temporary result, since message and cause are read in later statements.
  const rt::Error invalid = import_backup_from(b).error();
  EXPECT_EQ(invalid.message, "Invalid backup JSON");
  ASSERT_TRUE(invalid.cause) << "the parser's error is its cause";
  EXPECT_FALSE(invalid.cause->message.empty());
  // These bytes are not valid UTF-8, so the failure comes while reading, before any parsing, and
  // has its own message.
  test::write_file(b / kLatestBackupName, "\xff\xfe");
  EXPECT_EQ(import_backup_from(b).error().message, "Failed to read backup file");
}

TEST(Backups, ImportRefusesAFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  test::TempDir dir;
  fs::create_directories(dir / "b");
  // The content is a complete backup, so ownership is the sole reason for the refusal. Any uid
  // other than the test's own 0 would do for the chown below.
  test::write_file(dir / "b" / kLatestBackupName, json::to_pretty(AppBackup{"v", "x", AppConfig{}, {}, {}}));
  ASSERT_EQ(::chown((dir / "b" / kLatestBackupName).c_str(), 65534, 65534), 0);
  auto r = import_backup_from(dir / "b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Backup file belongs to another user");
}

}  // namespace
}  // namespace velmora_anime
