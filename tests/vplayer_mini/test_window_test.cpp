// The program's "--test-player" window end to end under an X display: a short script plays an
// ffmpeg-made clip, opens the drawer and the mini player, takes screenshots and quits. The printed
// lines and the screenshots (decoded independently, showing the clip's colours) are checked; the
// shots are copied into the build folder's screens/.

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "vplayer/media.hpp"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The build folder, whose program the tests start (velmora_path_constant).
extern const char* const velmora_built_in;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool has_line(const std::vector<std::string>& lines, std::string_view start) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
}

// A "[test] t=<seconds> cmd <text>" line; the seconds depend on the frame that ran it.
bool has_cmd(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.starts_with("[test] t=") && l.ends_with(" cmd " + std::string(text));
  });
}

struct Shares {
  double saturated = 0;  // one channel at least 120 above another: the clip's colour bars
  double green = 0;      // clearly green: the clip has green bars, the interface none
};

Shares colour_shares(const fs::path& png, int& w, int& h) {
  int n = 0;
  stbi_uc* px = stbi_load(png.string().c_str(), &w, &h, &n, 4);
  if (px == nullptr) return {-1, -1};
  size_t green = 0;
  size_t saturated = 0;
  const size_t total = static_cast<size_t>(w) * static_cast<size_t>(h);
  for (size_t i = 0; i < total; ++i) {
    const stbi_uc* p = px + i * 4;
    green += p[1] > 150 && p[0] < 100 && p[2] < 100;
    auto [lo, hi] = std::minmax({p[0], p[1], p[2]});
    saturated += hi - lo > 120;
  }
  stbi_image_free(px);
  if (total == 0) return {};
  return {static_cast<double>(saturated) / static_cast<double>(total), static_cast<double>(green) / static_cast<double>(total)};
}

TEST(TestPlayerWindow, ScriptDrivesPlayerAndWritesShots) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
  const fs::path clip = vplayer_test::media().long_clip;
  test_support::TempDir dir;
  const fs::path shots = dir.path / "shots" / "nested";

  ::setenv("VP_SIZE", "800x450", 1);
  ::setenv("VP_SCRIPT",
           "0.5 info|0.7 gpu|2.5 shot:01_start|3 seek:10|3.2 drawer|4.5 shot:02_drawer|4.7 drawer|5 mini:on|"
           "6.5 shot:03_main_while_mini|7 mini:off|8 shot:04_after_mini|8.5 bogus|9 quit",
           1);
  ::unsetenv("VP_HEADLESS");
  const fs::path program = fs::path(velmora_built_in) / "src" / "velmora_anime";
  test_support::ChildProcess child({program.string(), "--test-player", clip.string(), "--script", "--shots",
                                    shots.string()});
  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = child.read_line(30s);
    if (!line) break;
    lines.push_back(*line);
  }
  auto status = child.terminate(10s);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  ASSERT_TRUE(status.has_value()) << all;
  EXPECT_EQ(*status, 0) << all;

  EXPECT_TRUE(has_cmd(lines, "info")) << all;
  EXPECT_TRUE(has_line(lines, "[test] info 96x64 fps=24.000 v=h264")) << all;
  EXPECT_TRUE(has_line(lines, "[test]   track Video si=0")) << all;
  EXPECT_TRUE(has_line(lines, "[test] stats: ")) << all;
  EXPECT_TRUE(has_line(lines, "[test] gpu GL ")) << "the renderer's description\n" << all;
  EXPECT_TRUE(has_line(lines, "[pos] t=")) << all;
  EXPECT_TRUE(has_line(lines, "[tick] t=")) << all;
  EXPECT_TRUE(has_line(lines, "[hb] t=")) << all;
  EXPECT_TRUE(has_line(lines, "[test] action MiniChanged(true)")) << all;
  EXPECT_TRUE(has_line(lines, "[test] action MiniChanged(false)")) << all;
  EXPECT_TRUE(has_line(lines, "[test] unknown cmd bogus")) << all;
  EXPECT_TRUE(has_cmd(lines, "quit")) << all;
  // The mini window drew frames while it was open.
  bool mini_frames = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("[hb]") && l.find(" mini+0") == std::string::npos;
  });
  EXPECT_TRUE(mini_frames) << all;

  const fs::path screens = fs::path(velmora_built_in) / "screens";
  fs::create_directories(screens);
  for (const char* name : {"01_start", "02_drawer", "03_main_while_mini", "04_after_mini"}) {
    const fs::path png = shots / (std::string(name) + ".png");
    EXPECT_TRUE(has_line(lines, "[test] saved " + png.string())) << name << "\n" << all;
    int w = 0, h = 0;
    Shares share = colour_shares(png, w, h);
    ASSERT_GE(share.green, 0) << name << ": " << stbi_failure_reason();
    EXPECT_EQ(w, 800) << name;
    EXPECT_EQ(h, 450) << name;
    // The video fills the main window except while it plays in the mini window.
    if (std::string_view(name) == "03_main_while_mini") {
      EXPECT_LT(share.green, 0.001) << name;
    } else {
      EXPECT_GT(share.saturated, 0.04) << name;
    }
    std::error_code ec;
    fs::copy_file(png, screens / (std::string("test_player_") + name + ".png"), fs::copy_options::overwrite_existing, ec);
  }
}

// Once the script is over the window still updates every 100 ms, also paused with the controls
// faded, when nothing on screen asks for a frame: the heartbeat counts the updates. Three beats in
// a row of at least 7 updates, from 4 s on (a sanitizer build may stall for seconds at the start).
TEST(TestPlayerWindow, UpdatesEvery100MsAfterTheScript) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
  ::setenv("VP_SIZE", "320x180", 1);
  ::setenv("VP_SCRIPT", "0.2 pause", 1);
  ::unsetenv("VP_HEADLESS");
  const fs::path program = fs::path(velmora_built_in) / "src" / "velmora_anime";
  test_support::ChildProcess child(
      {program.string(), "--test-player", vplayer_test::media().long_clip.string(), "--script"});
  std::vector<std::string> lines;
  int run = 0;  // consecutive late beats of at least 7 updates
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (run < 3 && std::chrono::steady_clock::now() < deadline) {
    auto line = child.read_line(30s);
    if (!line) break;
    lines.push_back(*line);
    double t = 0;
    int root = 0;
    if (std::sscanf(line->c_str(), "[hb] t=%lf root+%d", &t, &root) != 2 || t < 4) continue;
    run = root >= 7 ? run + 1 : 0;
    if (t > 30) break;
  }
  child.terminate(10s);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_EQ(run, 3) << all;
}

// What one xdotool call prints, its numbers in order ("1920 1080", or the window's
// geometry as WIDTH=640 and HEIGHT=360 lines).
std::vector<int> xdotool_numbers(const std::vector<std::string>& args, const char* key = nullptr) {
  std::vector<std::string> argv = {"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::ChildProcess tool(argv);
  std::vector<int> out;
  while (auto line = tool.read_line(10s)) {
    if (key == nullptr) {
      int a = 0, b = 0;
      if (std::sscanf(line->c_str(), "%d %d", &a, &b) == 2) out = {a, b};
    } else if (line->starts_with(key)) {
      out.push_back(std::atoi(line->c_str() + std::strlen(key)));
    }
  }
  return out;
}

int shot_width(const fs::path& png, int& h) {
  int w = 0, n = 0;
  h = 0;
  return stbi_info(png.string().c_str(), &w, &h, &n) != 0 ? w : -1;
}

// The window's size as the X server has it, once it equals `want` (or the last one seen after
// `limit`).
std::vector<int> window_size_once(pid_t pid, const std::vector<int>& want, std::chrono::seconds limit) {
  const std::vector<std::string> search = {"search", "--all", "--pid", std::to_string(pid), "--name",
                                           "^vplayer test$", "getwindowgeometry", "--shell"};
  std::vector<int> size;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    size = xdotool_numbers(search, "WIDTH=");
    for (int h : xdotool_numbers(search, "HEIGHT=")) size.push_back(h);
    if (size == want) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return size;
}

// Full screen covers the screen, window manager or not, and the window comes back to its size,
// laid out for it: each shot taken a while after a switch is as large as the window. A sanitizer
// build may stall at the start and run a switch and its shot in one frame; such a shot is not
// judged.
TEST(TestPlayerWindow, FullScreenCoversTheScreenAndComesBack) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
  if (!fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "no xdotool";
  const std::vector<int> screen = xdotool_numbers({"getdisplaygeometry"});
  ASSERT_EQ(screen.size(), 2u);
  test_support::TempDir dir;
  ::setenv("VP_SIZE", "640x360", 1);
  ::setenv("VP_SCRIPT", "0.2 a4k:off|1 fs:on|2.5 shot:full|3 fs:off|4.5 shot:windowed|5 quit", 1);
  ::unsetenv("VP_HEADLESS");
  const fs::path program = fs::path(velmora_built_in) / "src" / "velmora_anime";
  test_support::ChildProcess child({program.string(), "--test-player", vplayer_test::media().long_clip.string(),
                                    "--script", "--shots", dir.path.string()});
  std::vector<std::string> lines;
  std::map<std::string, double> ran;  // command -> seconds it ran at
  std::vector<int> in_fullscreen, after;
  while (auto line = child.read_line(30s)) {
    lines.push_back(*line);
    double t = 0;
    char cmd[64] = {};
    if (std::sscanf(line->c_str(), "[test] t=%lf cmd %63s", &t, cmd) != 2) continue;
    ran[cmd] = t;
    if (std::string_view(cmd) == "fs:on") in_fullscreen = window_size_once(child.pid(), screen, 20s);
    if (std::string_view(cmd) == "fs:off") after = window_size_once(child.pid(), {640, 360}, 20s);
  }
  auto status = child.terminate(10s);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  ASSERT_TRUE(status.has_value()) << all;
  EXPECT_EQ(in_fullscreen, screen) << "the window covers the screen\n" << all;
  EXPECT_EQ(after, (std::vector<int>{640, 360})) << "and comes back to its size";
  int h = 0;
  if (ran["shot:full"] - ran["fs:on"] >= 1) {
    EXPECT_EQ(shot_width(dir.path / "full.png", h), screen[0]);
    EXPECT_EQ(h, screen[1]);
  }
  if (ran["shot:windowed"] - ran["fs:off"] >= 1) {
    EXPECT_EQ(shot_width(dir.path / "windowed.png", h), 640) << "laid out for the window again";
    EXPECT_EQ(h, 360);
  }
}

// A shot name that would leave the shots folder is refused. A Max list naming a file the program
// does not carry takes it from the player's shader folder (found in the runtime folder here).
TEST(TestPlayerWindow, ShotsStayInTheirFolderAndMaxListsReadTheShaderFolder) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
  test_support::TempDir dir;
  const fs::path shots = dir.path / "shots";
  test_support::write_file(dir.path / "data" / "velmora-anime" / "runtime" / "shaders" / "custom.glsl",
                           "//!DESC custom\n//!HOOK MAIN\n//!BIND HOOKED\nvec4 hook() { return HOOKED_tex(HOOKED_pos); }\n");
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> saved_data_home = data_home ? std::optional<std::string>(data_home) : std::nullopt;
  ::setenv("XDG_DATA_HOME", (dir.path / "data").c_str(), 1);
  ::setenv("VLM_MAX", "custom", 1);
  ::setenv("VP_SIZE", "640x360", 1);
  // A second shot asked for before the first arrived replaces it: they stand a second apart. The
  // chain comes into use once built and compiled, which on a loaded machine took longer than the
  // clip plays: the clip waits paused, and the statistics are asked for three times.
  ::setenv("VP_SCRIPT", "0.5 a4k:2|0.6 pause|1 shot:../escaped|2 shot:kept|3 info|6 info|10 info|10.5 quit", 1);
  ::unsetenv("VP_HEADLESS");
  const fs::path program = fs::path(velmora_built_in) / "src" / "velmora_anime";
  test_support::ChildProcess child({program.string(), "--test-player", vplayer_test::media().two_tracks.string(),
                                    "--script", "--shots", shots.string()});
  if (saved_data_home) {
    ::setenv("XDG_DATA_HOME", saved_data_home->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  ::unsetenv("VLM_MAX");
  std::vector<std::string> lines;
  while (auto line = child.read_line(30s)) lines.push_back(*line);
  auto status = child.terminate(10s);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  ASSERT_TRUE(status.has_value()) << all;
  EXPECT_EQ(*status, 0) << all;

  EXPECT_TRUE(has_line(lines, "[test] shot failed \"../escaped\" is not a file name")) << all;
  EXPECT_FALSE(fs::exists(dir.path / "escaped.png"));
  EXPECT_TRUE(fs::exists(shots / "kept.png")) << all;
  // The chain holds the folder's pass (a list whose file is missing builds the mode with none),
  // and is the one in use.
  EXPECT_NE(all.find(" shaders: Anime4K 2 \xC2\xB7 Mode Max (1 passes)\n"), std::string::npos) << all;
  const bool max_chain = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("[test] stats: ") && l.find("Shaders: Anime4K 2 \xC2\xB7 Mode Max |") != std::string::npos;
  });
  EXPECT_TRUE(max_chain) << all;
}

}  // namespace
