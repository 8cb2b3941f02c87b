/*
 * Runs the whole bootstrap flow against a local release site and a temporary folder, then checks
 * the statuses it published, the files it left and the log it wrote. A test first routes replies
 * on the shared site, then prepares a Bootstrap fixture and calls start, which serves the
 * manifest, runs the flow and returns an Outcome. The program update comes before the runtime
 * install, so a manifest that offers a newer version is settled first. Routes outlive a test,
 * because the site is shared, while folders and worlds belong to one fixture.
 */
#include "updater/bootstrap.hpp"

#include "release_site.hpp"
#include "ui/app_rules.hpp"
#include "zip_maker.hpp"

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/wait.h>

// The probe program the tests release (velmora_path_constant).
extern const char* const velmora_updater_probe;

namespace velmora_anime {
namespace {

namespace fs = std::filesystem;
namespace bs = bootstrap_status;
using namespace std::chrono_literals;
using test_support::Reply;
using test_updater::release_site;
using test_updater::run;
using test_updater::sha256_hex;
using test_updater::site_url;

// What one run left behind. The last status is read after the flow has returned, while `seen`
// holds a copy taken at each notification, so passing states such as Extracting can still be
// checked.
struct Outcome {
  BootstrapStatus final_status;
  std::vector<BootstrapStatus> seen;
  bool relaunched = false;
  std::string log;
};

// One simulated installation: the program, its data and the runtime folder all lie below a
// temporary folder, so cases cannot see each other's files.
struct Bootstrap {
  test_support::TempDir dir{"velmora-boot"};
  BootstrapWorld world;

  Bootstrap() {
    world.exe = dir / "velmora-anime";
    world.argv = {world.exe->string()};
    world.runtime.runtime = dir / "data" / "runtime";
    world.runtime.program_dir = dir.path;
  }
  // Where the flow gathers the downloaded parts. Tests look here to see whether the archive was
  // deleted or kept.
  fs::path archive() const { return world.runtime.runtime / "runtime_download.zip"; }
  // Unpacks a valid runtime through the production extractor, so the flow finds it present and has
  // nothing to download. Its source is a.zip, a different name from archive(), so it does not
  // disturb checks on the downloaded file.
  void install_runtime() {
    test_support::write_file(world.runtime.runtime / "a.zip",
                             test_updater::make_zip(test_updater::runtime_entries()));
    ASSERT_TRUE(extract_runtime_archive(world.runtime.runtime / "a.zip", world.runtime.runtime));
  }

  // `manifest` empty: the site answers 500.
  Outcome start(const std::string& manifest) {
    if (manifest.empty())
      release_site().route(std::string(kManifestPath), Reply::with_status(500));
    else
      test_updater::serve_manifest(manifest);
    // The capture has to begin before the flow runs, and its text is copied out before it goes out
    // of scope.
    test_support::LogCapture log(rt::log::Level::info);
    auto shared = std::make_shared<SharedBootstrap>();
    Outcome o;
    // Guards `seen` in case notifications arrive from more than one thread.
    std::mutex m;
    // The hook below refers to the local Outcome, so it is set on a copy; stored in the fixture's
    // own world it would dangle after start returns.
    BootstrapWorld w = world;
    w.relaunched = [&] { o.relaunched = true; };
    run(bootstrap_flow(shared, [&] {
      std::lock_guard l(m);
      o.seen.push_back(copy_bootstrap_status(*shared));
    }, w));
    o.final_status = copy_bootstrap_status(*shared);
    o.log = log.text();
    return o;
  }
};

// Builds a manifest at version 2.3.5, which leads to no program update in these tests, so the flow
// goes on to the runtime. An empty `sha` is written as JSON null. A part size of 0 announces no
// size and turns the length check off, which lets a case reach a later step such as the digest
// check.
std::string bundle_json(const std::vector<std::pair<std::string, uint64_t>>& parts, const std::string& sha,
                        uint64_t total_size = 0) {
  std::string list;
  for (const auto& [url, size] : parts) list += fmt::format(R"({}{{"url":"{}","size":{}}})", list.empty() ? "" : ",", url, size);
  return fmt::format(R"({{"windows":{{"version":"2.3.5","url":"{}","runtime":{{"total_size":{},"parts":[{}],"sha256":{}}}}}}})",
                     site_url("/bin/velmora"), total_size, list, sha.empty() ? "null" : "\"" + sha + "\"");
}

TEST(BootstrapFlow, FirstStartDownloadsChecksAndUnpacksTheRuntime) {
  Bootstrap b;
  const std::string zip = test_updater::make_zip(test_updater::runtime_entries());
  // Neither part is a whole archive: a zip of 900 bytes would be served as 300 and 600. Unpacking
  // works only if both are joined in manifest order.
  const size_t cut = zip.size() / 3;
  release_site().route("/rt/part0", Reply::text(zip.substr(0, cut)));
  release_site().route("/rt/part1", Reply::text(zip.substr(cut)));

  auto o = b.start(bundle_json({{site_url("/rt/part0"), cut}, {site_url("/rt/part1"), zip.size() - cut}}, sha256_hex(zip)));
  EXPECT_EQ(o.final_status, BootstrapStatus(bs::Launching{})) << o.log;
  ASSERT_FALSE(o.seen.empty());
  // The manifest's total_size is 0 here, so the expected total comes from adding up the part
  // sizes.
  EXPECT_EQ(o.seen.front(), BootstrapStatus(bs::FirstRunSetup{0, zip.size()}));
  EXPECT_NE(std::find(o.seen.begin(), o.seen.end(), BootstrapStatus(bs::FirstRunSetup{zip.size(), zip.size()})), o.seen.end());
  EXPECT_NE(std::find(o.seen.begin(), o.seen.end(), BootstrapStatus(bs::Extracting{})), o.seen.end());
  // Once unpacked, the archive is no longer needed and must not stay on disk.
  EXPECT_FALSE(fs::exists(b.archive()));
  EXPECT_TRUE(ffmpeg_runtime_present(b.world.runtime));
  EXPECT_TRUE(shader_runtime_present(b.world.runtime));
  EXPECT_FALSE(o.relaunched);
}

// The cases follow the order of the flow's steps: manifest, parts, archive form, digest,
// extraction. Each one passes the earlier steps, so the message shows which step refused it.
TEST(BootstrapFlow, EveryRefusalSaysWhy) {
  const std::string zip = test_updater::make_zip(test_updater::runtime_entries());
  // Its digest is given correctly in the manifest, so the refusal has to come from the entry's
  // path.
  const std::string escaping = test_updater::make_zip({{"../../evil.txt", "x", "", false}});
  auto& site = release_site();
  site.route("/rt/zip", Reply::text(zip));
  site.route("/rt/101", Reply::text(std::string(101, 'b')));
  // The digest in the manifest covers the added prefix too, so only the check of the archive's
  // form can refuse this body.
  site.route("/rt/mz", Reply::text("MZ" + zip));
  site.route("/rt/escaping", Reply::text(escaping));
  site.route("/rt/missing", Reply::with_status(404));
  struct Case {
    const char* name;
    std::string manifest;  // empty: the site answers 500
    BootstrapStatus status;
    // True where extraction itself fails: the archive had passed its checks and stays on disk.
    // Refused downloads are removed.
    bool archive_kept = false;
    std::string log;
  } cases[] = {
      {"offline", "", bs::Failed{"First-time setup requires internet (Manifest HTTP 500)"}, false,
       "WARN velmora_anime::updater: Loader offline / manifest unavailable: Manifest HTTP 500"},
      {"no desktop entry", "{}", bs::Launching{}},
      {"no runtime bundle", R"({"windows":{"version":"2.3.5","url":"u"}})", bs::Launching{}},
      {"no parts", R"({"windows":{"version":"2.3.5","url":"u","runtime":{}}})", bs::Launching{}},
      {"part longer than announced", bundle_json({{site_url("/rt/101"), 100}}, sha256_hex(zip)),
       bs::Failed{"Runtime part 0 size mismatch (101 != 100)"}, false},
      {"part missing", bundle_json({{site_url("/rt/zip"), 0}, {site_url("/rt/missing"), 0}}, sha256_hex(zip)),
       bs::Failed{"HTTP 404 downloading " + site_url("/rt/missing")}, false},
      {"not a zip", bundle_json({{site_url("/rt/mz"), 0}}, sha256_hex("MZ" + zip)),
       bs::Failed{"Runtime download is not a zip archive"}},
      {"wrong digest", bundle_json({{site_url("/rt/zip"), 0}}, std::string(64, 'a')),
       bs::Failed{"Runtime verification failed: sha256 mismatch: got " + sha256_hex(zip) + ", expected " +
                  std::string(64, 'a')}},
      {"no digest", bundle_json({{site_url("/rt/zip"), 0}}, ""),
       bs::Failed{"Runtime verification failed: manifest sha256 is missing"}, false,
       "Runtime bundle has no sha256 in manifest; refusing to install it"},
      {"unreadable digest", bundle_json({{site_url("/rt/zip"), 0}}, "not-hex"),
       bs::Failed{"Runtime verification failed: manifest sha256 is malformed"}, false},
      {"entry leaving the folder", bundle_json({{site_url("/rt/escaping"), 0}}, sha256_hex(escaping)),
       bs::Failed{"Failed to extract runtime archive"}, true},
  };
  for (const auto& c : cases) {
    // A new fixture for each case gives it an empty runtime folder, so a file left by one case
    // cannot satisfy the next.
    Bootstrap b;
    auto o = b.start(c.manifest);
    EXPECT_EQ(o.final_status, c.status) << c.name << "\n" << o.log;
    EXPECT_EQ(fs::exists(b.archive()), c.archive_kept) << c.name;
    if (!c.log.empty()) {
      EXPECT_NE(o.log.find(c.log), std::string::npos) << c.name << "\n" << o.log;
    }
    // A failed install says so on the card only.
    EXPECT_EQ(o.log.find("Runtime not installed"), std::string::npos) << c.name << "\n" << o.log;
    EXPECT_EQ(o.log.find("not extracted"), std::string::npos) << c.name << "\n" << o.log;
    EXPECT_FALSE(fs::exists(b.dir.path.parent_path() / "evil.txt")) << c.name;
  }

  // With the runtime in place an outage only delays the start.
  Bootstrap present;
  present.install_runtime();
  EXPECT_EQ(present.start("").final_status, BootstrapStatus(bs::Launching{}));
}

// A copy of the probe program carrying `tag` (see probe_main.cpp).
std::string probe_with_tag(const std::string& tag) { return test_support::read_file(velmora_updater_probe) + "\nTAG=" + tag; }

// Waits for the programs the flow started. waitpid gives 0 while a child still runs, its pid once
// reaped and -1 when none is left, which ends the loop; the deadline stops a hanging child from
// blocking the test. It collects any child of the test process, so do not call it while other code
// waits for an exit status.
void reap_children() {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int st = 0;
  while (::waitpid(-1, &st, WNOHANG) >= 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
}

TEST(BootstrapFlow, ANewerProgramIsSwappedInBeforeTheRuntime) {
  // The tag makes the old and new files differ in content while both stay copies of the same
  // runnable probe.
  const std::string new_program = probe_with_tag("new");
  release_site().route("/bin/velmora", Reply::text(new_program));
  const auto release = [&](const std::string& sha) {
    return fmt::format(R"({{"windows":{{"version":"2.4.0","url":"{}","size":{},"sha256":"{}"}}}})",
                       site_url("/bin/velmora"), new_program.size(), sha);
  };

  Bootstrap b;
  b.install_runtime();
  test_support::write_file(*b.world.exe, probe_with_tag("old"));
  fs::permissions(*b.world.exe, fs::perms::owner_all);
  auto o = b.start(release(sha256_hex(new_program)));
  EXPECT_TRUE(o.relaunched) << o.log;
  // After a successful swap the flow stops at Applying: the new process takes over, so this one
  // must not go on to Launching.
  EXPECT_EQ(o.final_status, BootstrapStatus(bs::Applying{}));
  EXPECT_EQ(o.seen.front(), BootstrapStatus(bs::Updating{"2.4.0", 0, new_program.size()}));
  EXPECT_EQ(test_support::read_file(*b.world.exe), new_program);
  // Runs while the fixture is alive, so the started program's folder is not removed under it.
  reap_children();

  // A relaunched program, a build-folder program or a bad digest goes straight on to the runtime.
  for (int which = 0; which < 3; ++which) {
    Bootstrap skip;
    skip.install_runtime();
    std::string sha = sha256_hex(new_program);
    // The manifest still offers 2.4.0, so this argument alone has to prevent another swap, which
    // could otherwise restart the program in a loop.
    if (which == 0) skip.world.argv.push_back("--just-updated");
    if (which == 1) skip.world.exe = skip.dir / "target" / "release" / "velmora-anime";
    // Leaves 63 hex digits, which is no complete SHA-256. The update is refused before any
    // download, so no Updating status may appear.
    if (which == 2) sha.pop_back();
    auto s = skip.start(release(sha));
    EXPECT_EQ(s.final_status, BootstrapStatus(bs::Launching{})) << which << "\n" << s.log;
    EXPECT_FALSE(s.relaunched) << which;
    EXPECT_TRUE(std::none_of(s.seen.begin(), s.seen.end(),
                             [](const BootstrapStatus& v) { return std::holds_alternative<bs::Updating>(v); }))
        << which;
    if (which == 2) {
      EXPECT_NE(s.log.find("WARN velmora_anime::updater: Update 2.4.0 refused: manifest missing valid sha256 or untrusted URL"),
                std::string::npos)
          << s.log;
    }
  }
}

// A swap that fails is put back without a word; a start that fails is logged with the system's reason.
TEST(BootstrapFlow, OnlyAFailedStartOfTheNewProgramIsLogged) {
  // It has the ELF signature but no valid header, so the system refuses to execute it. The literal
  // is split because \x would otherwise take the E as a further hex digit.
  const std::string unstartable = std::string("\x7f" "ELF") + std::string(64, 'x');
  struct Case {
    const char* name;
    std::string served;
    bool program_there;  // the running program's file exists (else its backup fails)
    std::string log;
    // Must not be empty: find would match an empty text at position 0 and the check would fail.
    std::string not_logged;
  } cases[] = {
      {"the running program cannot be kept", probe_with_tag("new"), false, "", "velmora_anime::updater: "},
      {"the new program does not start", unstartable, true,
       "WARN velmora_anime::updater: Failed to spawn updated exe: Exec format error; rolling back", "relaunch failed"},
  };
  for (const auto& c : cases) {
    release_site().route("/bin/velmora", Reply::text(c.served));
    Bootstrap b;
    b.install_runtime();
    if (c.program_there) {
      test_support::write_file(*b.world.exe, probe_with_tag("old"));
      fs::permissions(*b.world.exe, fs::perms::owner_all);
    }
    // Size and digest match the served bytes, so both cases pass the download checks and fail
    // later, at the backup or at the start.
    auto o = b.start(fmt::format(R"({{"windows":{{"version":"2.4.0","url":"{}","size":{},"sha256":"{}"}}}})",
                                 site_url("/bin/velmora"), c.served.size(), sha256_hex(c.served)));
    // A failed update does not keep the user from the installed version.
    EXPECT_EQ(o.final_status, BootstrapStatus(bs::Launching{})) << c.name << "\n" << o.log;
    EXPECT_FALSE(o.relaunched) << c.name;
    EXPECT_NE(o.log.find(c.log), std::string::npos) << c.name << "\n" << o.log;
    EXPECT_EQ(o.log.find(c.not_logged), std::string::npos) << c.name << "\n" << o.log;
    if (c.program_there) {
      EXPECT_EQ(test_support::read_file(*b.world.exe), probe_with_tag("old")) << "the old program is back";
    }
  }
}

}  // namespace
}  // namespace velmora_anime
