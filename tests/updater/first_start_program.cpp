// The real program's first start with no video runtime, against a local HTTPS release site: the
// bootstrap downloads the runtime in two parts, checks and unpacks it, and the application starts
// (its first AniList request arrives at the same site). The system's FFmpeg, which the program
// would otherwise find, is hidden from it in a mount namespace of its own (root only).

#include "ui/app_rules.hpp"
#include "updater/release_manifest.hpp"
#include "vplayer/ffmpeg_libraries.hpp"
#include "release_site.hpp"
#include "zip_maker.hpp"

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

extern char** environ;

namespace velmora_anime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Reply;

// Starts `program` with every FFmpeg library of the system's folder covered by /dev/null, which
// is no ordinary file: the runtime counts as missing.
pid_t start(const fs::path& program, const std::vector<std::string>& env, const fs::path& out) {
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
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int st = 0;
  if (!test_support::wait_until([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 10s, "the program's exit")) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
}

TEST(FirstStart, TheRuntimeIsInstalledAndTheApplicationStarts) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
  if (::geteuid() != 0) GTEST_SKIP() << "hiding the system's FFmpeg needs a mount namespace";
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

  const std::string to = fmt::format("127.0.0.1:{}", front.port());
  // Its fallbacks under the temporary folder go with the home.
  fs::create_directories(home / "tmp");
  std::vector<std::string> env = {
      "HOME=" + home.path.string(),
      "TMPDIR=" + (home / "tmp").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      std::string("DISPLAY=") + display,
      "PATH=/usr/bin:/bin",
      "LIBGL_ALWAYS_SOFTWARE=1",
      "SDL_AUDIODRIVER=dummy",
      fmt::format("VELMORA_TEST_CONNECT_TO={}:443:{},graphql.anilist.co:443:{}", kReleaseHost, to, to),
      "VELMORA_TEST_CA_BUNDLE=" + front.ca_file(),
      "VELMORA_TEST_RELEASE_KEY=" + test_updater::test_release_public_hex(),
  };
  if (const char* xa = std::getenv("XAUTHORITY")) env.push_back(std::string("XAUTHORITY=") + xa);
  // The sanitizer trees' stand-in address, so that a sanitized program does not fork for the bus.
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
  const fs::path program = fs::path(std::getenv("VELMORA_BINARY_DIR")) / "src" / "velmora_anime";
  const pid_t pid = start(program, env, home / "output");
  ASSERT_GT(pid, 0);

  const fs::path runtime = home / "data" / "velmora-anime" / "runtime";
  const bool started = test_support::wait_until(
      [&] {
        for (const auto& r : site.requests())
          if (r.method == "POST") return true;  // the application's first AniList request
        return false;
      },
      90s, "the application after the bootstrap", 50ms);
  stop(pid);
  ASSERT_TRUE(started) << test_support::read_file(home / "output");
  for (const auto& lib : vplayer::kFfmpegLibraries) EXPECT_TRUE(fs::is_regular_file(runtime / "ffmpeg" / lib)) << lib;
  EXPECT_TRUE(fs::is_regular_file(runtime / "shaders" / "Anime4K_Clamp_Highlights.glsl"));
  EXPECT_FALSE(fs::exists(runtime / "runtime_download.zip"));
  std::vector<std::string> paths;
  for (const auto& r : site.requests()) paths.push_back(r.path);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/rt/0"), 1) << "each part once";
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/rt/1"), 1);
}

}  // namespace
}  // namespace velmora_anime
