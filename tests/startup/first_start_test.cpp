// The real program's first start on a machine without internet: the decoder libraries of the
// system and the shader packs the program carries make the video runtime present, so the window
// opens on the application (the Home page), not on the first-time setup card, and the failed
// update check is only noted in the log; its first painted frame already shows the shell. Every
// outside request goes to a closed loopback port.

#include "gui/child_process.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"
#include "updater/runtime_files.hpp"

#include <gtest/gtest.h>

#include <stb_image_write.h>

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "gui/window_shot.hpp"

namespace velmora_anime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::capture_painted;
using testing::Shot;
using testing::window_of;

TEST(FirstStart, OpensOnHomeWithoutInternet) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
  if (!ffmpeg_runtime_present()) GTEST_SKIP() << "this machine has no FFmpeg the player could load";
  // An X server of the test's own: on the shared one another test's window may cover the program's,
  // and the grab reads what is on top.
  test_support::ChildProcess xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1920x1080x24"});
  const auto number = xvfb.read_line(20s);
  ASSERT_TRUE(number && !number->empty()) << "Xvfb did not start";
  const std::string display_name = ":" + *number;
  // A window that goes away while it is looked at is skipped by its failed call; Xlib's own
  // handler would end the test there.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* display = XOpenDisplay(display_name.c_str());
  ASSERT_NE(display, nullptr);

  // A start whose only fault was the sanitizer's own crash in its leak check at exit starts once
  // more, from a fresh home.
  std::optional<test_support::TempDir> home_dir;
  std::optional<Shot> shot;
  std::string log;
  bool started = false;
  std::optional<int> status;
  std::string stderr_text;
  for (bool first = true;; first = false) {
    home_dir.emplace("velmora-first-start");
    const fs::path home = home_dir->path;
    // The home feeds of an earlier run, which the application shows before fetching new ones.
    fs::create_directories(home / "cache" / "velmora-anime");
    std::ofstream(home / "cache" / "velmora-anime" / "anilist_home.json")
        << R"({"trending":[{"id":1,"id_mal":null,"title":{"romaji":null,"english":"Dawn of the Lanterns","native":null},)"
           R"("cover_image":null,"banner_image":null,"description":null,"episodes":12,"status":"RELEASING",)"
           R"("average_score":80,"genres":[],"next_airing":null,"synonyms":[],"season":null,"season_year":null,)"
           R"("format":"TV"}],"seasonal":[],"airing":[]})";
    std::vector<std::string> env = testing::program_env(home);
    for (auto& e : env)
      if (e.starts_with("DISPLAY=")) e = "DISPLAY=" + display_name;
    // The updater stays on, as in a user's first start.
    std::erase(env, std::string("VELMORA_NO_UPDATE=1"));
    const fs::path program = testing::binary_dir() / "src" / "velmora_anime";
    const pid_t pid =
        testing::start_process({program.string()}, env, (home / "stdout").string(), (home / "stderr").string());
    const fs::path log_file = home / "data" / "velmora-anime" / "velmora.log";

    // The first painted frame is the shell, not the setup card nor a half-drawn frame.
    shot.reset();
    test_support::wait_until(
        [&] {
          auto w = window_of(display, pid);
          shot = w ? capture_painted(display, *w) : std::nullopt;
          return shot.has_value();
        },
        30s, "the program's first painted frame", 1ms);

    // Only a program that started the application picks its player backend (the setup card's worker
    // logs its own lines); the background update check beside it ends silently at the closed port.
    started = test_support::wait_until(
        [&] {
          log = test_support::read_file(log_file);
          return log.find("player backend: ") != std::string::npos;
        },
        60s, "the application's start", 50ms);
    ::kill(pid, SIGTERM);
    status = testing::wait_exit(pid, 60s);
    // A sanitized program's finding at exit is only in its standard error.
    stderr_text = test_support::read_file(home / "stderr");
    if (first && testing::start_once_more(status, stderr_text)) {
      continue;
    }
    break;
  }
  EXPECT_EQ(status, std::optional<int>(0)) << stderr_text;
  XCloseDisplay(display);
  ASSERT_TRUE(started) << log << stderr_text;
  EXPECT_EQ(log.find("Loader offline"), std::string::npos) << log;
  EXPECT_EQ(log.find("First-time setup"), std::string::npos) << log;
  ASSERT_TRUE(shot.has_value());

  const fs::path screens = testing::binary_dir() / "screens";
  fs::create_directories(screens);
  EXPECT_NE(stbi_write_png((screens / "first_start_home.png").c_str(), shot->w, shot->h, 4, shot->rgba.data(), shot->w * 4), 0);
  // The rail starts with the program's red logo tile in the top left corner, and the top bar right
  // of the rail holds the update log's button with its red outline (a new user has not seen the
  // notes); the setup card sits in the middle of an empty panel.
  auto red_in = [&](int x0, int x1, int y1) {
    for (int y = 0; y < std::min(shot->h, y1); ++y)
      for (int x = x0; x < std::min(shot->w, x1); ++x) {
        const auto p = shot->at(x, y);
        if (p[0] > 180 && p[1] < 90 && p[2] < 130) return true;
      }
    return false;
  };
  EXPECT_TRUE(red_in(0, 80, 80)) << "no rail logo in the top left corner: the shell is not on screen";
  EXPECT_TRUE(red_in(240, shot->w, 70)) << "no update log button in the top bar: the first frame lacks the top bar";
  // The application is built before the first frame: Home already shows the cached trending show,
  // its title in white on the hero, not an empty page waiting for the application.
  int white = 0;
  for (int y = 100; y < std::min(shot->h, 460); ++y)
    for (int x = 280; x < shot->w - 40; ++x) {
      const auto p = shot->at(x, y);
      white += p[0] > 220 && p[1] > 220 && p[2] > 220;
    }
  EXPECT_GT(white, 200) << "the first frame's Home has no hero text";
}

}  // namespace
}  // namespace velmora_anime
