// Starts the real program on an X server of its own with its own HOME and XDG folders and a saved
// window geometry, and checks the window the X server sees.

#include "child_process.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

namespace velmora_anime {
namespace {
namespace fs = std::filesystem;
using testing::run_capture;

using test_support::read_file;
using namespace std::chrono_literals;

int field(const std::string& text, const std::string& label) {
  int v = 0;
  EXPECT_TRUE(RE2::PartialMatch(text, label + R"(:\s+(-?\d+))", &v)) << label << " in\n" << text;
  return v;
}

struct Geometry {
  std::string config_json;  // the saved settings
  bool hidden;              // VP_HEADLESS=1
  int width, height;
  std::optional<std::pair<int, int>> at;  // expected position; none: not the saved one
  std::pair<int, int> not_at;             // a position the window must not have
  bool maximized_hint;
};

class ProgramWindow : public ::testing::TestWithParam<Geometry> {};

// One start of the program on `display` with the saved geometry `g`, to its close. A start whose
// only fault was the sanitizer's own crash in the leak check at exit sets `started_again` instead
// of failing, when `may_start_again`.
void open_and_close(const Geometry& g, const std::string& display, bool may_start_again, bool& started_again) {
  auto x = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/env", display});
    return run_capture(argv);
  };

  test_support::TempDir home("velmora-gui-window");
  // Declared after the folder, so it runs before the folder goes: a failure shows what the program
  // said, which the folder's removal would otherwise take with it.
  struct Evidence {
    const fs::path& home;
    ~Evidence() {
      if (!::testing::Test::HasFailure()) return;
      const std::string log = read_file(home / "data" / "velmora-anime" / "velmora.log");
      std::cerr << "program stderr:\n" << read_file(home / "stderr") << "program log (tail):\n"
                << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << "\n";
    }
  } evidence{home.path};
  fs::create_directories(home / "config" / "velmora-anime");
  std::ofstream(home / "config" / "velmora-anime" / "config.json") << g.config_json;

  std::vector<std::string> env = testing::program_env(home.path);
  for (auto& e : env)
    if (e.starts_with("DISPLAY=")) e = display;
  if (g.hidden) env.push_back("VP_HEADLESS=1");

  const fs::path program = testing::binary_dir() / "src" / "velmora_anime";
  pid_t pid = testing::start_process({program.string()}, env, (home / "stdout").string(),
                                     (home / "stderr").string());

  // One search at a time until the window shows: a search fails outright ("BadWindow") when a
  // window it lists is destroyed before it reads it, as the program's start-up does with its own.
  std::string window;
  std::optional<int> ended;  // wait status, when the program ended before its window showed
  const bool shown = test_support::wait_until(
      [&] {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
          ended = status;
          return true;
        }
        auto found = x({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
        window = found.exit_code == 0 ? found.out.substr(0, found.out.find('\n')) : std::string();
        return !window.empty();
      },
      std::chrono::seconds(60), "the program's window", std::chrono::milliseconds(100));
  if (ended) {
    FAIL() << "the program ended before its window showed ("
           << (WIFSIGNALED(*ended) ? "signal " + std::to_string(WTERMSIG(*ended))
                                   : "exit status " + std::to_string(WEXITSTATUS(*ended)))
           << "); stderr:\n" << read_file(home / "stderr");
  }
  if (!shown) {
    kill(pid, SIGKILL);
    testing::wait_exit(pid, std::chrono::seconds(10));
    FAIL() << "no window appeared; stderr:\n" << read_file(home / "stderr");
  }

  EXPECT_EQ(x({"xdotool", "getwindowname", window}).out, "Velmora Anime v2\n");
  std::string info = x({"xwininfo", "-id", window}).out;
  EXPECT_EQ(field(info, "Width"), g.width);
  EXPECT_EQ(field(info, "Height"), g.height);
  std::pair<int, int> pos{field(info, "Absolute upper-left X"), field(info, "Absolute upper-left Y")};
  if (g.at) {
    EXPECT_EQ(pos, *g.at);
  }
  EXPECT_NE(pos, g.not_at);

  // The icon is set just after a window that may take the focus is mapped.
  std::string props;
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        props = x({"xprop", "-id", window, "_NET_WM_STATE", "_NET_WM_USER_TIME", "_NET_WM_ICON"}).out;
        return props.find("_NET_WM_ICON(CARDINAL)") != std::string::npos;
      },
      std::chrono::seconds(10), "the window's icon", std::chrono::milliseconds(50)));
  EXPECT_EQ(props.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos, g.hidden) << props;
  EXPECT_EQ(props.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos, g.maximized_hint)
      << props;
  if (g.hidden) {
    EXPECT_NE(props.find("_NET_WM_USER_TIME(CARDINAL) = 0"), std::string::npos) << props;
  }

  // The system's font index is built behind the first frames, before any subtitle asks for it.
  EXPECT_TRUE(test_support::wait_until([&] { return fs::exists(home / "data" / "VelmoraAnime" / "fontindex-v1.tsv"); },
                                       std::chrono::seconds(60), "the font index file", std::chrono::milliseconds(100)));

  // SIGTERM reaches the shell as a close request: a normal close ends with status 0.
  kill(pid, SIGTERM);
  const std::optional<int> status = testing::wait_exit(pid, std::chrono::seconds(60));
  if (may_start_again && testing::start_once_more(status, read_file(home / "stderr"))) {
    started_again = true;
    return;
  }
  EXPECT_EQ(status, std::optional<int>(0));
  EXPECT_EQ(read_file(home / "stdout"), "");
  EXPECT_EQ(read_file(home / "stderr"), "");
  EXPECT_NE(read_file(home / "data" / "velmora-anime" / "velmora.log").find("window opened"),
            std::string::npos);
}

TEST_P(ProgramWindow, OpensWithSavedGeometryAndClosesCleanly) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
  const Geometry& g = GetParam();

  // A display of the test's own: on a shared one any other client (another test's window taking the
  // focus, a developer's xdotool driving a program of the same name and class) can move, resize or
  // type into the window whose geometry is checked here. Without -noreset the server resets as its
  // last client leaves, and the program's connection could fall in the reset and fail.
  test_support::ChildProcess xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1920x1080x24"});
  const auto number = xvfb.read_line(20s);
  ASSERT_TRUE(number && !number->empty()) << "Xvfb did not start";
  const std::string display = "DISPLAY=:" + *number;
  bool again = false;
  open_and_close(g, display, true, again);
  if (again) open_and_close(g, display, false, again);
}

// The sanitizer's own crash is told from the program's faults: nothing else may be in its output.
TEST(LeakCheckCrash, IsTheTracersCrashAloneWithTheSanitizersStatus) {
  const std::string crash =
      "Tracer caught signal 11: addr=0x2410 pc=0x5627314007fa sp=0x7f5374bffd10\n"
      "==8995==LeakSanitizer has encountered a fatal error.\n"
      "==8995==HINT: For debugging, try setting environment variable LSAN_OPTIONS=verbosity=1:log_threads=1\n"
      "==8995==HINT: LeakSanitizer does not work under ptrace (strace, gdb, etc)\n";
  const std::string map = "==8995==Process memory map follows:\n"
                          "\t0x5627312a1000-0x5627312c5000\t/build/src/velmora_anime\n"
                          "==8995==End of process memory map.\n";
  const std::string leak = "\n=================================================================\n"
                           "==8995==ERROR: LeakSanitizer: detected memory leaks\n";
  struct Case {
    std::optional<int> status;
    std::string err;
    bool crashed;
  };
  const std::vector<Case> cases = {
      {66, crash, true},
      {66, crash + map, true},
      {66, crash + "\n", true},
      {0, crash, false},
      {std::nullopt, crash, false},
      {66, "", false},
      {66, leak, false},
      {66, "a warning of the program\n" + crash, false},
      {66, crash + leak, false},
      {66, crash + map.substr(0, map.rfind("==8995==")), false},     // the map cut short
      {66, "Tracer caught signal 11: addr=0x2410\n" + crash.substr(crash.find('\n') + 1), false},
      {66, [&] {  // LeakSanitizer's lines of another process
         std::string other = crash;
         other.replace(other.find("==8995==HINT: LeakSanitizer"), 8, "==8996==");
         return other;
       }(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(testing::leak_check_crashed(c.status, c.err), c.crashed) << c.err;
}

const std::pair<int, int> kNowhere{-100000, -100000};

INSTANTIATE_TEST_SUITE_P(
    Geometry, ProgramWindow,
    ::testing::Values(
        Geometry{R"({"window_size": [1000.0, 700.0], "window_pos": [120.0, 80.0]})", false, 1000,
                 700, {{120, 80}}, kNowhere, false},
        // Out of bounds: the whole default size, and no saved position.
        Geometry{R"({"window_size": [359.0, 900.0], "window_pos": [-3841.0, 0.0]})", false, 1340,
                 860, std::nullopt, {-3841, 0}, false},
        Geometry{R"({"window_size": [800.0, 600.0], "window_pos": [-3840.0, -100.0],
                     "window_maximized": true})",
                 false, 800, 600, {{-3840, -100}}, kNowhere, true},
        // Hidden-window mode overrides the saved position and the maximized flag.
        Geometry{R"({"window_size": [800.0, 600.0], "window_pos": [100.0, 100.0],
                     "window_maximized": true})",
                 true, 800, 600, {{-6000, -5000}}, kNowhere, false}));

}  // namespace
}  // namespace velmora_anime
