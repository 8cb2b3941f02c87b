// The real program's first start with no video runtime, against a local HTTPS release site: the
// bootstrap downloads the runtime in two parts, checks and unpacks it, and the application starts
// (its first AniList request arrives at the same site); without the site the setup card stays, at
// its own size in pixels. The system's FFmpeg, which the program would otherwise find, is hidden
// from it in a mount namespace of its own (root only).

#include "ui/app_rules.hpp"
#include "updater/release_manifest.hpp"
#include "vplayer/core/ffmpeg_libraries.hpp"
#include "release_site.hpp"
#include "zip_maker.hpp"

#include "gui/child_process.hpp"

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/fixture_server.hpp"
#include "support/tls_front.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>

#include <stb_image_write.h>

#include "gui/window_shot.hpp"

namespace velmora_anime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Reply;

// Starts `program` with every FFmpeg library of the system's folder covered by /dev/null, which
// is no ordinary file: the runtime counts as missing. Its standard output goes to the test's own,
// its standard error into `stderr_file` (ended_by_leak_check_crash passes it on).
pid_t start(const fs::path& program, const std::vector<std::string>& env, const fs::path& stderr_file) {
  std::string script = "set -e; for f in";
  for (std::string_view lib : vplayer::kFfmpegLibraries) script += " '" + std::string(lib) + "'";
  script += "; do mount --bind /dev/null \"$1/$f\"; done; exec \"$2\"";
  std::vector<std::string> args = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                                   vplayer::FfmpegPlaces::current().system_ffmpeg->string(), program.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs(env);
  std::vector<char*> e;
  for (auto& s : envs) e.push_back(s.data());
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The program's standard error, passed on to the test's own so that ctest's log holds it (a
// sanitized program's findings are only there); whether the program's only fault was the
// sanitizer's own crash in its leak check at exit, after which it starts once more.
bool ended_by_leak_check_crash(std::optional<int> status, const fs::path& stderr_file) {
  const std::string text = test_support::read_file(stderr_file);
  std::cerr << text;
  return testing::start_once_more(status, text);
}

// One first start, to its close; `started_again` instead of a failure when `may_start_again` and
// the program's only fault was the sanitizer's own crash at exit.
void install_and_start(bool may_start_again, bool& started_again) {
  test_support::TempDir home("velmora-first");
  test_support::FixtureServer site;
  test_support::TlsFront front;
  front.set_upstream(site.port());

  const std::string zip = test_updater::make_zip(test_updater::runtime_entries());
  const size_t cut = zip.size() / 2;
  const std::string base = "https://" + std::string(kReleaseHost);
  site.route("/rt/0", Reply::text(zip.substr(0, cut)));
  site.route("/rt/1", Reply::text(zip.substr(cut)));
  const std::string manifest =
      fmt::format(R"({{"windows":{{"version":"2.3.5","url":"{0}/bin/velmora","runtime":{{
               "parts":[{{"url":"{0}/rt/0","size":{1}}},{{"url":"{0}/rt/1","size":{2}}}],"sha256":"{3}"}}}}}})",
                  base, cut, zip.size() - cut, test_updater::sha256_hex(zip));
  site.route(std::string(kManifestPath), Reply::json(manifest));
  site.route(std::string(kManifestSignaturePath), Reply::text(test_updater::sign_manifest(manifest)));

  // The environment of the other program tests, sanitizer settings included, with the updater on
  // and the release site's and AniList's names sent to the local site.
  std::vector<std::string> env = testing::program_env(home.path);
  std::erase(env, std::string("VELMORA_NO_UPDATE=1"));
  const std::string to = fmt::format("127.0.0.1:{}", front.port());
  for (auto& e : env)
    if (e.starts_with("VELMORA_TEST_CONNECT_TO="))
      e = fmt::format("VELMORA_TEST_CONNECT_TO={}:443:{},graphql.anilist.co:443:{}", kReleaseHost, to, to);
  env.push_back("VELMORA_TEST_CA_BUNDLE=" + front.ca_file());
  env.push_back("VELMORA_TEST_RELEASE_KEY=" + test_updater::test_release_public_hex());
  const fs::path program = testing::binary_dir() / "src" / "velmora_anime";
  const pid_t pid = start(program, env, home / "stderr");
  ASSERT_GT(pid, 0);

  const fs::path runtime = home / "data" / "velmora-anime" / "runtime";
  std::optional<int> ended;  // wait status, when the program ended by itself
  const bool started = test_support::wait_until(
      [&] {
        for (const auto& r : site.requests())
          if (r.method == "POST") return true;  // the application's first AniList request
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) ended = status;
        return ended.has_value();
      },
      90s, "the application after the bootstrap", 50ms);
  if (ended) {
    std::cerr << test_support::read_file(home / "stderr");
    FAIL() << "the program ended by itself ("
           << (WIFSIGNALED(*ended) ? "signal " + std::to_string(WTERMSIG(*ended))
                                   : "exit status " + std::to_string(WEXITSTATUS(*ended)))
           << "); its output is above";
  }
  // A close request ends it with status 0; a sanitizer's finding at exit fails it.
  ::kill(pid, SIGTERM);
  const auto status = testing::wait_exit(pid, 60s);
  if (ended_by_leak_check_crash(status, home / "stderr") && may_start_again) {
    started_again = true;
    return;
  }
  EXPECT_EQ(status, std::optional<int>(0)) << "the program's output is above";
  ASSERT_TRUE(started) << "the program's output is above";
  for (const auto& lib : vplayer::kFfmpegLibraries) EXPECT_TRUE(fs::is_regular_file(runtime / "ffmpeg" / lib)) << lib;
  EXPECT_TRUE(fs::is_regular_file(runtime / "shaders" / "Anime4K_Clamp_Highlights.glsl"));
  EXPECT_FALSE(fs::exists(runtime / "runtime_download.zip"));
  std::vector<std::string> paths;
  for (const auto& r : site.requests()) paths.push_back(r.path);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/rt/0"), 1) << "each part once";
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/rt/1"), 1);
}

TEST(FirstStart, TheRuntimeIsInstalledAndTheApplicationStarts) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
  if (::geteuid() != 0) GTEST_SKIP() << "hiding the system's FFmpeg needs a mount namespace";
  bool again = false;
  install_and_start(true, again);
  if (again) install_and_start(false, again);
}

// Without internet the setup card stays on screen: 440 x 230 pixels of the window whatever the
// window's size, as the interface's zoom (0.95 for the default 1340 x 860 window) is the
// application's, not the card's.
void draw_setup_card(bool may_start_again, bool& started_again) {
  // An X server of the test's own: on the shared one another window may cover the program's.
  test_support::ChildProcess xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1920x1080x24"});
  const auto number = xvfb.read_line(20s);
  ASSERT_TRUE(number && !number->empty()) << "Xvfb did not start";
  const std::string display_name = ":" + *number;
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* display = XOpenDisplay(display_name.c_str());
  ASSERT_NE(display, nullptr);

  test_support::TempDir home("velmora-setup-card");
  // The updater on, every request to a closed loopback port: the update check fails at once.
  std::vector<std::string> env = testing::program_env(home.path);
  std::erase(env, std::string("VELMORA_NO_UPDATE=1"));
  for (auto& e : env)
    if (e.starts_with("DISPLAY=")) e = "DISPLAY=" + display_name;
  const pid_t pid = start(testing::binary_dir() / "src" / "velmora_anime", env, home / "stderr");
  ASSERT_GT(pid, 0);

  constexpr std::array<int, 3> kPanel{4, 4, 6};
  // The card: its top on the window's centre line, then its extent along a row 40 pixels lower
  // (below the rounded corners, beside the centred text).
  std::optional<testing::Shot> shot;
  int top = -1, left = -1, right = -1;
  test_support::wait_until(
      [&] {
        auto w = testing::window_of(display, pid);
        shot = w ? testing::capture_painted(display, *w) : std::nullopt;
        if (!shot || shot->at(4, 4) != kPanel) return false;
        top = -1;
        for (int y = 0; y < shot->h && top < 0; ++y)
          if (shot->at(shot->w / 2, y) != kPanel) top = y;
        if (top < 0 || top + 40 >= shot->h) return false;
        left = right = -1;
        for (int x = 0; x < shot->w; ++x) {
          if (shot->at(x, top + 40) == kPanel) continue;
          if (left < 0) left = x;
          right = x;
        }
        return left >= 0;
      },
      60s, "the setup card", 20ms);
  ::kill(pid, SIGTERM);
  const auto status = testing::wait_exit(pid, 60s);
  XCloseDisplay(display);
  if (ended_by_leak_check_crash(status, home / "stderr") && may_start_again) {
    started_again = true;
    return;
  }
  EXPECT_EQ(status, std::optional<int>(0)) << "the program's output is above";
  ASSERT_TRUE(shot && left >= 0) << "no setup card was painted";
  const fs::path screens = testing::binary_dir() / "screens";
  fs::create_directories(screens);
  EXPECT_NE(stbi_write_png((screens / "setup_card_first_start.png").c_str(), shot->w, shot->h, 4, shot->rgba.data(),
                           shot->w * 4),
            0);
  EXPECT_EQ(shot->w, 1340) << "the default window";
  EXPECT_NEAR(right - left + 1, 440, 1) << "the card is " << right - left + 1 << " pixels wide";
  EXPECT_NEAR((left + right + 1) / 2, shot->w / 2, 1) << "centred";
  EXPECT_EQ(shot->at(left + 20, top + 40), (std::array<int, 3>{13, 13, 17})) << "the card's fill";
}

TEST(FirstStart, TheSetupCardIsDrawnAtItsOwnSizeInPixels) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
  if (::geteuid() != 0) GTEST_SKIP() << "hiding the system's FFmpeg needs a mount namespace";
  bool again = false;
  draw_setup_card(true, again);
  if (again) draw_setup_card(false, again);
}

}  // namespace
}  // namespace velmora_anime
