// Output checked against outside programs: Python's json module for the JSON layout and date(1)
// for the local time texts.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include "records/config.hpp"
#include "records/support.hpp"
#include "records/types.hpp"
#include "text/display_text.hpp"

namespace velmora_anime {
namespace {

// Standard output of a program run from an argument vector, without a shell.
std::string run(const std::vector<std::string>& argv) {
  // A failed pipe or spawn gives empty text, and the comparison in the calling test then fails.
  // The exit status of the program is not looked at.
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::vector<char*> args;
  // The pointers lead into `argv`, which outlives the call. The cast is needed because posix_spawn
  // takes non-const character pointers.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child the pipe's write end becomes standard output, and the read end, which it has no
  // use for, is closed.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  // This variant does not search PATH, so the first argument must be a full path. It returns an
  // error number, with 0 for success.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // Reading ends only when no write end is open any more, so the parent's own copy has to be
  // closed before the loop; otherwise the loop would wait forever.
  std::string out;
  char buf[4096];
  ssize_t n;
  while (rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // The child is reaped after its output has been read to the end. Waiting first could hang both
  // sides once the output filled the pipe. Without a successful spawn there is no child to wait
  // for.
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return out;
}

// Python re-reads the file and writes it back pretty (indent=2) or compact.
std::string python_dump(const std::filesystem::path& file, bool pretty) {
  // ensure_ascii=False keeps characters such as "ê" as they are, and the compact separators drop
  // the default spaces. Writing encoded bytes makes the output independent of the locale.
  const std::string code =
      "import json,sys\n"
      "v=json.load(open(sys.argv[1],encoding='utf-8'))\n"
      "s=json.dumps(v,indent=2,ensure_ascii=False) if sys.argv[2]=='1' else "
      "json.dumps(v,separators=(',',':'),ensure_ascii=False)\n"
      "sys.stdout.buffer.write(s.encode('utf-8'))\n";
  // With -c the script's own arguments start at sys.argv[1]: the file, then the layout flag.
  return run({"/usr/bin/python3", "-c", code, file.string(), pretty ? "1" : "0"});
}

// Values that are easy to spell differently from Python: quotes, a backslash and control
// characters in text, numbers on both sides of the switch to exponents, and a series entry with
// nothing set.
AppConfig populated() {
  AppConfig c;
  c.player_path = "/usr/bin/mpv";
  c.anilist_token = "tok\"en\\\n\x01";
  c.custom_language = "Portugu\u00eas \u2014 \u65e5\u672c\u8a9e";
  c.recent_searches = {"frieren", "one\tpiece"};
  c.series_prefs[21] = SeriesPrefs{"SubsPlease", std::nullopt, "English (Dub)", -0.1, 1e-05, "jpn", "eng"};
  c.series_prefs[7] = SeriesPrefs{};
  c.saved_volume = 87.30000000000001;
  c.saved_speed = 1e16;
  c.window_size = std::array<float, 2>{1340.0f, 860.0f};
  c.window_pos = std::array<float, 2>{-0.1f, 33.3f};
  c.mini_rect = std::array<float, 4>{1.0f, 2.5f, 320.0f, 180.0f};
  return c;
}

// Python parses our text and prints it anew, so equality means that indentation, escapes and
// number spelling are all what json.dumps would write.
TEST(PythonOracle, PrettyConfigMatchesJsonDumps) {
  test::TempDir dir;
  for (const AppConfig& c : {app_config_default(), populated()}) {
    std::string ours = config_to_json(c);
    test::write_file(dir / "c.json", ours);
    EXPECT_EQ(python_dump(dir / "c.json", true), ours);
  }
}

TEST(PythonOracle, RecordsInBothForms) {
  test::TempDir dir;
  Anime a = test::sample_anime();
  WatchProgress w{1, 2, 612.5, 1420.25, true, -1, a, test::sample_source()};
  // Two equal records, so that the separator between list items is compared too.
  std::string pretty = json::to_pretty(std::vector<WatchProgress>{w, w});
  test::write_file(dir / "h.json", pretty);
  EXPECT_EQ(python_dump(dir / "h.json", true), pretty);

  std::string compact;
  // The empty middle list checks the compact form of a list without items.
  CachedHomeFeeds feeds{{a}, {}, {test::sample_anime(9)}};
  write_home_feeds_compact(compact, feeds.trending, feeds.seasonal, feeds.airing);
  test::write_file(dir / "f.json", compact);
  EXPECT_EQ(python_dump(dir / "f.json", false), compact);

  std::string early = json::to_compact(std::vector<PersistedEarlyRelease>{{a, 3, 1, 2}});
  test::write_file(dir / "e.json", early);
  EXPECT_EQ(python_dump(dir / "e.json", false), early);
}

// The zones cover no offset, a negative one with summer time, and a half-hour one. Time 0, for
// example, is "05:30 AM" in Asia/Kolkata but "Dec 31, 7:00 PM" in New York.
TEST(DateOracle, ShortTimesUnderThreeZones) {
  const std::vector<int64_t> times{0, 1714590300, 1700000000, 1735689599, 1711846800, 951782400};
  for (const char* zone : {"UTC", "America/New_York", "Asia/Kolkata"}) {
    test::ScopedTz tz(zone);
    for (int64_t t : times) {
      std::string clock, datetime;
      // A fresh thread, so that no cached text of another zone answers.
      std::thread([&] {
        clock = format_clock_time(t);
        datetime = format_short_datetime(t);
      }).join();
      const std::string at = "@" + std::to_string(t);
      auto date = [&](const char* fmt) {
        // TZ is set for the child alone, and LC_ALL=C fixes the English month names and AM/PM. The
        // "@" form passes the time as seconds since 1970.
        std::string out = run({"/usr/bin/env", std::string("TZ=") + zone, "LC_ALL=C", "date", "-d", at, fmt});
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
      };
      // The clock text pads the hour to two digits (%I), while the date text does not (%-I).
      EXPECT_EQ(clock, date("+%I:%M %p")) << zone << " " << t;
      EXPECT_EQ(datetime, date("+%b %-d, %-I:%M %p")) << zone << " " << t;
    }
  }
}

}  // namespace
}  // namespace velmora_anime
