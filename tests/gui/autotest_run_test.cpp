// The real program in hidden-window mode with the player self-test switch: it plays an
// ffmpeg-made clip in the built-in player, logs every step of its script and closes by itself.

#include "child_process.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

namespace velmora_anime {
namespace {
namespace fs = std::filesystem;
using test_support::read_file;
using testing::run_capture;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(AutotestRun, PlaysTheClipLogsEveryStepAndExitsByItself) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
  test_support::TempDir home("velmora-autotest-run");

  // Twenty seconds, so the clip still plays at the 5 s and 9 s steps.
  const fs::path clip = home / "clip.mkv";
  auto made = run_capture({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=20",
                           "-f", "lavfi", "-i", "sine=frequency=440:duration=20", "-c:v", "libx264", "-g", "10",
                           "-c:a", "aac", "-shortest", clip.string()},
                          std::chrono::seconds(60));
  ASSERT_EQ(made.exit_code, 0) << "ffmpeg could not make the clip";

  const fs::path script_log = home / "autotest.log";
  std::vector<std::string> env = testing::program_env(home.path);
  env.insert(env.end(), {"VP_HEADLESS=1", "VP_AUTOTEST=" + clip.string(), "VP_AUTOTEST_LOG=" + script_log.string()});

  const fs::path program = testing::binary_dir() / "src" / "velmora_anime";
  // The script closes the window at 15.5 s; start-up and a loaded machine get the rest.
  const auto run = [&] {
    const pid_t pid =
        testing::start_process({program.string()}, env, (home / "stdout").string(), (home / "stderr").string());
    return testing::wait_exit(pid, std::chrono::seconds(120));
  };
  auto status = run();
  // A start whose only fault was the sanitizer's own crash in its leak check at exit starts once
  // more, with none of the first start's settings and records.
  if (testing::start_once_more(status, read_file(home / "stderr"))) {
    for (const char* folder : {"config", "data", "cache"}) fs::remove_all(home / folder);
    fs::remove(script_log);
    status = run();
  }
  ASSERT_EQ(status, std::optional<int>(0))
      << "the program did not close by itself; script log:\n" << read_file(script_log) << "stderr:\n"
      << read_file(home / "stderr") << "program log (tail):\n"
      << [&] {
           const std::string l = read_file(home / "data" / "velmora-anime" / "velmora.log");
           return l.substr(l.size() > 6000 ? l.size() - 6000 : 0);
         }();

  const auto lines = lines_of(read_file(script_log));
  ASSERT_EQ(lines.size(), 7u) << read_file(script_log);
  // The start is logged as the script begins: at 0.00, or a little later on a loaded machine.
  EXPECT_EQ(lines[0].substr(8), " start builtin=true file=" + clip.string());
  EXPECT_LT(std::stod(lines[0].substr(1, 6)), 1.0) << lines[0];
  const std::vector<std::string> views = {"Player", "Home", "Player", "Player", "Player"};
  for (size_t i = 0; i < views.size(); ++i) {
    EXPECT_NE(lines[i + 1].find("] view=" + views[i] + " open="), std::string::npos) << lines[i + 1];
    EXPECT_NE(lines[i + 1].find(" | "), std::string::npos) << lines[i + 1];
  }
  // Each step once it is due (how much later depends on the machine's load).
  const std::vector<double> due = {5.0, 9.0, 12.0, 14.0, 15.5};
  double before = 0;
  for (size_t i = 0; i < due.size(); ++i) {
    const double clock = std::stod(lines[i + 1].substr(1, 6));
    EXPECT_GE(clock, due[i]) << lines[i + 1];
    EXPECT_GE(clock, before) << lines[i + 1];
    before = clock;
  }
  EXPECT_EQ(lines[6].substr(0, 9), lines[5].substr(0, 9));
  EXPECT_EQ(lines[6].substr(9, 8), "status='");
  // The clip opened and played in the built-in player.
  EXPECT_NE(lines[2].find("open=true opened=true"), std::string::npos) << lines[2];

  const std::string program_log = read_file(home / "data" / "velmora-anime" / "velmora.log");
  EXPECT_NE(program_log.find("autotest load: true"), std::string::npos) << program_log;
  EXPECT_NE(program_log.find("autotest tracks="), std::string::npos) << program_log;
}

}  // namespace
}  // namespace velmora_anime
