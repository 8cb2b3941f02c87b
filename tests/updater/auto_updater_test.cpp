/*
 * Runs the update flow against a test web site and checks the state it ends in, the states on the
 * way, the log and the file left on disk. The tests set the program's route, then check_for_update
 * publishes a manifest, runs the flow and returns what it saw as a Check. The site is shared, so
 * the program's route serves several runs while the manifest is set anew for each. The last test
 * works instead on the state shared by the whole process and on the test program's own path, and
 * has to put both back in order.
 */
#include "updater/auto_updater.hpp"

#include "platform/folders.hpp"
#include "release_site.hpp"

#include "support/files.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>

namespace velmora_anime {
namespace {

namespace fs = std::filesystem;
namespace us = update_state;
using test_support::Reply;
using test_updater::release_site;
using test_updater::run;
using test_updater::sha256_hex;
using test_updater::site_url;

// The flow accepts nothing but a Linux executable, so the body starts with the ELF mark; with the
// filler it is 3004 bytes long. The literal is split after \x7f because E is a hex digit and would
// be taken into the escape.
const std::string kProgram = std::string("\x7f" "ELF") + std::string(3000, 'p');

// Builds a manifest with a single Windows entry. An empty digest becomes a JSON null, which is why
// the quotes are added here and not in the format string. Values go in unescaped, so they must not
// contain quotes or backslashes. Doubled braces are fmt's way to print one.
std::string release_json(const std::string& version, const std::string& url, const std::string& sha, uint64_t size) {
  return fmt::format(R"({{"windows":{{"version":"{}","url":"{}","sha256":{},"size":{}}}}})", version, url,
                     sha.empty() ? "null" : "\"" + sha + "\"", size);
}

// What one run left behind: seen holds a copy of the state for each repaint, in order, and
// final_state the one after the flow ended.
struct Check {
  UpdateState final_state;
  std::vector<UpdateState> seen;
  std::string log;
};

// `manifest` empty: the site answers 500; `signature` non-empty replaces the manifest's signature.
Check check_for_update(const fs::path& exe, const std::string& manifest, const std::string& signature = "") {
  if (manifest.empty())
    release_site().route(std::string(kManifestPath), Reply::with_status(500));
  else
    test_updater::serve_manifest(manifest);
  // This must follow serve_manifest, which publishes a signature of its own and would otherwise
  // replace the forged one.
  if (!signature.empty()) release_site().route(std::string(kManifestSignaturePath), Reply::text(signature));
  test_support::LogCapture log(rt::log::Level::info);
  auto state = std::make_shared<SharedUpdateState>();
  Check c;
  std::mutex m;
  run(auto_update_flow(state, [&] {
    // The first lock guards the list, the second the state being copied. The callback takes the
    // state's mutex itself, so it counts on being called while the flow does not hold it.
    std::lock_guard l(m);
    std::lock_guard s(state->mutex);
    c.seen.push_back(state->state);
  }, exe));
  c.final_state = state->state;
  c.log = log.text();
  return c;
}

TEST(AutoUpdateFlow, DownloadsAndVerifiesANewerRelease) {
  test_support::TempDir dir("velmora-au");
  auto& site = release_site();
  site.route("/bin/velmora", Reply::text(kProgram));
  const auto exe = dir / "velmora-anime";

  // The program named by exe is not created; its path tells the flow which folder new.exe belongs
  // in.
  auto c = check_for_update(exe, release_json("2.4.0", site_url("/bin/velmora"), sha256_hex(kProgram), kProgram.size()));
  EXPECT_EQ(c.final_state, UpdateState(us::Ready{"2.4.0", dir / "new.exe"})) << c.log;
  EXPECT_EQ(test_support::read_file(dir / "new.exe"), kProgram);
  // The version is added to the address as a query, and the program is the last thing fetched.
  EXPECT_EQ(site.requests().back().target, "/bin/velmora?v=2.4.0");
  // Three states are the least that the checks below need: the start at 0 of 3004 bytes, the full
  // 3004 of 3004, and Ready at the end. The full count is therefore read at size() - 2, an index
  // that would wrap round on a shorter list.
  ASSERT_GE(c.seen.size(), 3u);
  EXPECT_EQ(c.seen.front(), UpdateState(us::Downloading{"2.4.0", 0, kProgram.size()}));
  EXPECT_EQ(c.seen[c.seen.size() - 2], UpdateState(us::Downloading{"2.4.0", kProgram.size(), kProgram.size()}));
  EXPECT_NE(c.log.find("INFO velmora_anime::updater: Auto-update v2.4.0 downloaded and verified"), std::string::npos);

  // Without a size the total reads 1 and any length passes when the digest matches.
  fs::remove(dir / "new.exe");
  c = check_for_update(exe, release_json("2.4.0", site_url("/bin/velmora"), sha256_hex(kProgram), 0));
  EXPECT_EQ(c.seen.front(), UpdateState(us::Downloading{"2.4.0", 0, 1}));
  EXPECT_TRUE(std::holds_alternative<us::Ready>(c.final_state)) << c.log;
}

TEST(AutoUpdateFlow, RefusesOrFailsWithoutLeavingADownload) {
  test_support::TempDir dir("velmora-au");
  auto& site = release_site();
  site.route("/bin/velmora", Reply::text(kProgram));
  site.route("/bin/archive", Reply::text("PK\x03\x04..."));
  const auto exe = dir / "velmora-anime";
  const std::string url = site_url("/bin/velmora");
  const std::string sha = sha256_hex(kProgram);
  // A wrong digest of the full 64 characters passes the check of its form and fails after the
  // download, when the real one is known. The digest cut to 63 characters below is refused before
  // that, like a missing one.
  const std::string wrong(64, '0');
  // Idle marks the cases turned down before a download, Failed those where the fetched file did
  // not pass. Each of the latter breaks one rule: the wrong size comes with the right digest, and
  // the archive matches its digest but is no program. A size of 0 leaves the length unchecked.
  struct Case {
    const char* name;
    std::string manifest;
    UpdateState state;
    std::string log;  // a line that must be there; empty: the updater logs nothing
    std::string signature = "";
  } cases[] = {
      {"site unreachable or failing", "", us::Idle{}, ""},
      {"forged signature", release_json("2.4.0", url, sha, 0), us::Idle{}, "", std::string(128, 'a') + "\n"},
      {"malformed manifest", "{\"windows\": [", us::Idle{}, ""},
      {"same version", release_json("2.3.5", url, sha, 0), us::Idle{}, ""},
      {"no desktop entry", "{}", us::Idle{}, ""},
      {"no digest", release_json("2.4.0", url, "", 0), us::Idle{},
       "WARN velmora_anime::updater: Auto-update 2.4.0 refused: missing sha256"},
      {"short digest", release_json("2.4.0", url, sha.substr(1), 0), us::Idle{}, "refused: missing sha256"},
      {"other host", release_json("2.4.0", "https://mirror.example/bin/velmora", sha, 0), us::Idle{},
       "WARN velmora_anime::updater: Auto-update 2.4.0 refused: untrusted URL"},
      {"wrong digest", release_json("2.4.0", url, wrong, 0),
       us::Failed{"sha256 mismatch: got " + sha + ", expected " + wrong},
       "WARN velmora_anime::updater: Auto-update download failed: sha256 mismatch: got " + sha},
      {"wrong size", release_json("2.4.0", url, sha, 5), us::Failed{fmt::format("size mismatch: got {}, expected 5", kProgram.size())},
       "Auto-update download failed: size mismatch"},
      {"not a program", release_json("2.4.0", site_url("/bin/archive"), sha256_hex("PK\x03\x04..."), 0),
       us::Failed{"download is not a Linux executable"}, "Auto-update download failed: download is not a Linux executable"},
  };
  for (const auto& c : cases) {
    auto got = check_for_update(exe, c.manifest, c.signature);
    EXPECT_EQ(got.final_state, c.state) << c.name << "\n" << got.log;
    // For the quiet cases the updater's name must be missing from the log altogether, so a warning
    // with any wording fails them.
    if (c.log.empty()) {
      EXPECT_EQ(got.log.find("velmora_anime::updater"), std::string::npos) << c.name << "\n" << got.log;
    } else {
      EXPECT_NE(got.log.find(c.log), std::string::npos) << c.name << "\n" << got.log;
    }
    EXPECT_FALSE(fs::exists(dir / "new.exe")) << c.name;
  }
}

TEST(UpdateSwitches, OnlyExactlyOneTurnsTheUpdaterOff) {
  EXPECT_TRUE(updater_disabled_by("1"));
  // The null pointer is the case of a variable that is not set. It needs the cast because the
  // list's element type cannot be deduced from string literals mixed with a bare nullptr.
  for (const char* v : {"true", "0", "", " 1", static_cast<const char*>(nullptr)}) EXPECT_FALSE(updater_disabled_by(v));
  EXPECT_TRUE(is_build_tree_program("/home/u/src/target/release/velmora-anime"));
  EXPECT_FALSE(is_build_tree_program("/opt/velmora/velmora-anime"));
}

TEST(UpdateState, AReadyDownloadWaitsForPauseAndCanBeDismissedOrFailToApply) {
  test_support::TempDir dir("velmora-au");
  test_support::write_file(dir / "new.exe", kProgram);
  // This state is shared by the process: restart_into_update, dismiss_update and take_update_state
  // take no state argument and work on the same one.
  auto state = shared_update_state();
  std::atomic<int> repaints{0};
  const Repaint repaint = [&] { ++repaints; };
  set_update_state(*state, repaint, us::Ready{"2.4.0", dir / "new.exe"});
  EXPECT_EQ(take_update_state(), UpdateState(us::Ready{"2.4.0", dir / "new.exe"}));
  EXPECT_EQ(repaints.load(), 1);

  // While a video plays nothing happens.
  EXPECT_FALSE(restart_into_update(repaint, true, false));
  EXPECT_TRUE(fs::exists(dir / "new.exe"));

  dismiss_update();
  EXPECT_EQ(take_update_state(), UpdateState(us::Dismissed{}));
  EXPECT_FALSE(fs::exists(dir / "new.exe"));
  // Dismissing has deleted the file and left no Ready state, so there is nothing to restart into
  // even with no video playing.
  EXPECT_FALSE(restart_into_update(repaint, false, true));

  // A ready download that vanished: the swap fails, this program stays, and the state says why.
  set_update_state(*state, {}, us::Ready{"2.4.0", dir / "new.exe"});
  test_support::LogCapture log(rt::log::Level::warn);
  EXPECT_FALSE(restart_into_update(repaint, false, false));
  const auto* failed = std::get_if<us::Failed>(&state->state);
  ASSERT_NE(failed, nullptr);
  // rfind with position 0 can match nowhere but at the start, so this is a prefix test. What
  // follows the prefix is the error's own text and is left open.
  EXPECT_EQ(failed->message.rfind("swap exe: ", 0), 0u) << failed->message;
  EXPECT_TRUE(log.contains("WARN velmora_anime::updater: Seamless PC update failed: swap exe: ")) << log.text();
  // The swap concerns the running program, here the test binary, so a failed one must leave that
  // file in its place.
  EXPECT_TRUE(fs::is_regular_file(*platform::program_path()));
  // Clears away an old copy the attempt may have left beside the test program; removing a file
  // that is not there is no error.
  fs::remove(UpdateFiles::beside(*platform::program_path()).old_path);
  // The shared state outlives this test, so it goes back to Idle for whatever runs next in the
  // process.
  set_update_state(*state, {}, us::Idle{});
}

}  // namespace
}  // namespace velmora_anime
