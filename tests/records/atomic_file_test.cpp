// The atomic writer, its ordering and keep-aside rules, and the two size helpers.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "records/atomic_file.hpp"
#include "records/config.hpp"
#include "records/support.hpp"
#include "rt/log.hpp"
#include "support/log_capture.hpp"

namespace velmora_anime {
namespace {
namespace fs = std::filesystem;

// Directory iteration order is unspecified, so the names are sorted to compare with fixed lists.
// Folders are listed as well as files, one level deep, which lets a leftover temporary of either
// kind show up.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Only the permission bits are kept; the file type and set-id bits are masked off. The struct
// starts zeroed, so a path that cannot be read gives 0, which matches none of the modes expected
// below.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The counter belongs to the process and not to the target: each call takes the next number,
// whichever path is passed.
TEST(AtomicWriter, TemporaryNamesCountUp) {
  const std::string pid = std::to_string(::getpid());
  fs::path first = temp_path_for("/d/config.json");
  std::string name = first.filename().string();
  ASSERT_TRUE(name.starts_with("config.json." + pid + ".")) << name;
  ASSERT_TRUE(name.ends_with(".tmp"));
  // stoull stops at the first character that is not a digit, so for "config.json.<pid>.5.tmp" the
  // remainder "5.tmp" reads as 5.
  uint64_t n = std::stoull(name.substr(("config.json." + pid + ".").size()));
  EXPECT_EQ(temp_path_for("/d/config.json"),
            fs::path("/d/config.json." + pid + "." + std::to_string(n + 1) + ".tmp"));
  // The third call, hence n + 2 although the target differs. A path ending in a slash has no file
  // name, and "file" stands in for it.
  EXPECT_EQ(temp_path_for("/d/").filename().string(),
            "file." + pid + "." + std::to_string(n + 2) + ".tmp");
  EXPECT_EQ(first.parent_path(), fs::path("/d"));
}

// A process id that no process has now: a child's that has ended.
pid_t ended_pid() {
  // The child leaves through _exit, which skips exit handlers and does not flush the output
  // buffers copied from the parent; a plain exit could print the test output twice.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // Until it is waited for, an ended child stays as a zombie and its id still counts as existing.
  // Reaping it is what makes the id free.
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Temporary files of a run killed mid-save are deleted at the next start; those of a process that
// still runs, and files that only look alike, stay.
TEST(AtomicWriter, TemporariesOfAnEndedRunAreRemoved) {
  test::TempDir dir;
  const std::string dead = std::to_string(ended_pid());
  const std::string self = std::to_string(::getpid());
  // Both names have the full shape: a file name, the ended process id, a counter of digits and
  // ".tmp".
  const std::vector<std::string> removed = {"config.json." + dead + ".0.tmp", "watch_history.json." + dead + ".17.tmp"};
  const std::vector<std::string> kept = {
      "config.json",
      "config.json." + self + ".3.tmp",  // this run's own write
      "config.json.1.2.tmp",             // a process that runs (init)
      "config.json." + dead + ".x.tmp",  // not a counter
      "." + dead + ".0.tmp",             // no file name before it
      "notes.tmp",
  };
  for (const auto& n : removed) test::write_file(dir / n, "partial");
  for (const auto& n : kept) test::write_file(dir / n, "x");
  // The name fits the pattern exactly but belongs to a folder, which must stay: the name alone is
  // not enough for removal.
  fs::create_directory(dir / ("folder." + dead + ".1.tmp"));
  remove_stale_temp_files(dir.path);
  std::vector<std::string> want = kept;
  want.push_back("folder." + dead + ".1.tmp");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(dir.path), want);
  remove_stale_temp_files(dir / "missing");  // nothing to list: nothing happens
}

// Three missing parent levels are created by the first write; the second must replace the content.
// The final listing shows that no temporary remains beside the target after either.
TEST(AtomicWriter, CreatesParentsAndReplacesTarget) {
  test::TempDir dir;
  fs::path target = dir / "a/b/c/list.json";
  ASSERT_TRUE(write_file_atomic(target, "one").ok());
  ASSERT_TRUE(write_file_atomic(target, "two").ok());
  EXPECT_EQ(test::read_file(target), "two");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"list.json"});
}

// The two contents differ in letter and in length, so a mixture, a truncated file or a short write
// over a longer one would equal neither.
TEST(AtomicWriter, TwoThreadsLeaveOneWholeContentAndNoTemporaries) {
  test::TempDir dir;
  fs::path target = dir / "config.json";
  const std::string a(200000, 'a'), b(150000, 'b');
  // A failed ASSERT only returns from this lambda and so ends one thread's loop; the other thread
  // and the final checks still run.
  auto hammer = [&](const std::string& content) {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(write_file_atomic(target, content).ok());
  };
  // Each thread gets its own copy of the content but shares `target` by reference, so both must be
  // joined before the test's locals go away.
  std::thread t1(hammer, a), t2(hammer, b);
  t1.join();
  t2.join();
  std::string got = test::read_file(target);
  EXPECT_TRUE(got == a || got == b) << "size " << got.size();
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"config.json"});
}

TEST(AtomicWriter, OlderSnapshotNeverReplacesNewer) {
  test::TempDir dir;
  fs::path target = dir / "watch_history.json";
  // The order of taking tickets decides which snapshot is newer, not the order in which the writes
  // arrive. A skipped write still reports ok, because the file already holds something more
  // recent.
  SaveTicket older = take_save_ticket();
  SaveTicket newer = take_save_ticket();
  ASSERT_TRUE(write_file_atomic(target, "newer", newer).ok());
  ASSERT_TRUE(write_file_atomic(target, "older", older).ok());  // finished late: skipped
  EXPECT_EQ(test::read_file(target), "newer");
  // A write without an explicit ticket comes after both tickets above, so it replaces the content.
  ASSERT_TRUE(write_file_atomic(target, "newest").ok());
  EXPECT_EQ(test::read_file(target), "newest");
}

TEST(AtomicWriter, FallsBackToDirectWriteWhenTemporaryCannotBeMade) {
  test::TempDir dir;
  fs::path target = dir / "offline_library.json";
  test::write_file(target, "old");
  // A folder in the way of the next temporary name makes its creation fail.
  fs::path probe = temp_path_for(target);
  // Asking for a name uses up one counter value, n, so the next write will try n + 1. This holds
  // only while nothing else in the process takes a temporary name in between.
  std::string stem = probe.filename().string();
  // The index size() - 5 is the counter's last digit, just before ".tmp". For
  // "offline_library.json.42.7.tmp", 29 characters long, the search starts at 24, finds the dot at
  // 23 and reads "7.tmp" as 7.
  uint64_t n = std::stoull(stem.substr(stem.rfind('.', stem.size() - 5) + 1));
  fs::path blocker = probe.parent_path() /
                     (target.filename().string() + "." + std::to_string(::getpid()) + "." +
                      std::to_string(n + 1) + ".tmp");
  // The entry inside makes the blocker a folder that is not empty, so a simple remove cannot clear
  // it. Its survival is checked below: the fallback must write the target and leave the obstacle
  // alone.
  fs::create_directories(blocker / "keep");
  ASSERT_TRUE(write_file_atomic(target, "new").ok());
  EXPECT_EQ(test::read_file(target), "new");
  EXPECT_TRUE(fs::exists(blocker / "keep"));
}

// Two different failures: the first stops before any file is written, the second reaches the
// target and also carries a system error code.
TEST(AtomicWriter, ReportsWhenNothingCanBeWritten) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  // "file" is a regular file, so no folder can be made beneath it.
  auto st = write_file_atomic(dir / "file" / "sub" / "t.json", "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "Failed to create parent directory");
  // A folder can neither be replaced by a file through a rename nor be opened for writing, so the
  // direct write is no way out here either.
  fs::create_directories(dir / "target.json");  // a folder where the file should go
  auto st2 = write_file_atomic(dir / "target.json", "x");
  ASSERT_FALSE(st2.ok());
  EXPECT_EQ(st2.error().message, "Failed to write file");
  EXPECT_TRUE(st2.error().code);
}

// The folder and file start with looser modes, to show that a private write tightens what already
// exists and not only what it creates.
TEST(AtomicWriter, PrivateFilesAndFolders) {
  test::TempDir dir;
  fs::path target = dir / "cfg" / "config.json";
  fs::create_directories(target.parent_path());
  // Set explicitly, because the mode of a newly created folder depends on the umask of whoever
  // runs the tests.
  fs::permissions(target.parent_path(), fs::perms(0755));
  test::write_file(target, "{}");
  fs::permissions(target, fs::perms(0644));
  ASSERT_TRUE(write_file_atomic(target, "secret", take_save_ticket(), {.private_file = true}).ok());
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(target.parent_path()), 0700u);
  ASSERT_TRUE(write_file_direct(dir / "b.json", "secret", {.private_file = true}).ok());
  EXPECT_EQ(mode_of(dir / "b.json"), 0600u);
  // The settings hold the AniList token and the Debrid key.
  const fs::path settings = dir / "settings" / "config.json";
  // No option is passed here: save_config_to must ask for private files by itself, for the file
  // and for the folder it creates.
  AppConfig c;
  c.debrid_api_key = "key";
  ASSERT_TRUE(save_config_to(settings, c).ok());
  EXPECT_EQ(mode_of(settings), 0600u);
  EXPECT_EQ(mode_of(settings.parent_path()), 0700u);
}

// The same key twice makes the settings unreadable, so loading gives the defaults. Saving over the
// file at that point would lose the user's text, hence the copy under another name first.
TEST(AtomicWriter, UnreadableConfigIsKeptAsideBeforeTheFirstSave) {
  test::TempDir dir;
  fs::path target = dir / "config.json";
  const std::string broken = R"({"saved_volume": 50.0, "saved_volume": 60.0})";
  test::write_file(target, broken);
  EXPECT_EQ(load_config_from(target), app_config_default());
  EXPECT_EQ(test::read_file(target), broken);  // loading leaves it alone

  AppConfig c;
  c.saved_volume = 70.0;
  {
    test_support::LogCapture log(rt::log::Level::info);
    ASSERT_TRUE(save_config_to(target, c).ok());
    EXPECT_TRUE(log.contains("WARN velmora_anime::ui: Unreadable ")) << log.text();
  }
  std::vector<std::string> names = names_in(dir.path);
  // The list is sorted and "config.json" is a prefix of the other name, so it comes first.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "config.json");
  EXPECT_TRUE(names[1].starts_with("config.json.bad-")) << names[1];
  EXPECT_EQ(test::read_file(dir / names[1]), broken);
  EXPECT_EQ(load_config_from(target).saved_volume, 70.0);

  ASSERT_TRUE(save_config_to(target, c).ok());  // only the first save moves a file aside
  EXPECT_EQ(names_in(dir.path).size(), 2u);

  // A missing or empty file has nothing worth keeping.
  test::write_file(dir / "empty.json", "");
  EXPECT_EQ(load_config_from(dir / "empty.json"), app_config_default());
  EXPECT_EQ(load_config_from(dir / "missing.json"), app_config_default());
  ASSERT_TRUE(save_config_to(dir / "empty.json", c).ok());
  ASSERT_TRUE(save_config_to(dir / "missing.json", c).ok());
  // Four names: config.json, its kept copy, empty.json and missing.json. A copy made for either of
  // the last two would raise the count.
  EXPECT_EQ(names_in(dir.path).size(), 4u);
}

// Bytes and KB are whole numbers, MB has one decimal and GB two. The unit is chosen before
// rounding: 1048575 is still below 1 MB, and 1023.999 KB rounds to "1024 KB". The largest value is
// about 2^64 / 2^30 = 2^34 = 17179869184 GB.
TEST(Sizes, FormatSize) {
  struct C {
    uint64_t n;
    const char* text;
  };
  for (auto [n, text] : std::vector<C>{{0, "0 B"},
                                       {512, "512 B"},
                                       {1023, "1023 B"},
                                       {1024, "1 KB"},
                                       {1048575, "1024 KB"},
                                       {1048576, "1.0 MB"},
                                       {1572864, "1.5 MB"},
                                       {1073741824, "1.00 GB"},
                                       {UINT64_MAX, "17179869184.00 GB"}})
    EXPECT_EQ(format_size(n), text) << n;
}

// The two files give 100 + 23 = 123 bytes. Following the link would add the 5000 bytes that lie
// outside the folder.
TEST(Sizes, DirSizeCountsFilesButNotLinkTargets) {
  test::TempDir dir;
  EXPECT_EQ(dir_size_bytes(dir / "missing"), 0u);
  fs::create_directories(dir / "a/b");
  test::write_file(dir / "a/one", std::string(100, 'x'));
  test::write_file(dir / "a/b/two", std::string(23, 'x'));
  test::TempDir elsewhere;
  test::write_file(elsewhere / "big", std::string(5000, 'x'));
  fs::create_directory_symlink(elsewhere.path, dir / "a/link");
  // The size of a symbolic link is the length of the path text it stores, so it varies with the
  // name of the temporary folder.
  uint64_t link_size = elsewhere.path.string().size();  // a link counts its own size
  EXPECT_EQ(dir_size_bytes(dir.path), 123u + link_size);
}

}  // namespace
}  // namespace velmora_anime
