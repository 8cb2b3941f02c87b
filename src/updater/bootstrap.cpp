/*
 * Runs the start-up work on a background thread and reports it through one shared status.
 * `bootstrap_flow` fetches the manifest, lets `self_update` try to replace the program first, and
 * turns to `install_runtime` only when no new program was started and the runtime is still absent.
 * A failed update does not end the flow; it goes on as if none had been offered. Returns without a
 * relaunch leave the status at Launching or Failed, the two states that end the waiting. Writers
 * and readers of the status both take its mutex.
 */
#include "updater/bootstrap.hpp"

#include "platform/folders.hpp"
#include "records/version.hpp"
#include "ui/app_rules.hpp"
#include "updater/download_checks.hpp"
#include "updater/release_manifest.hpp"

#include <rt/log.hpp>
#include <rt/runtime.hpp>
#include <rt/time.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>
#include <thread>

namespace velmora_anime {

namespace fs = std::filesystem;
namespace bs = bootstrap_status;
using namespace std::chrono_literals;

namespace {

constexpr const char* kBootstrapLog = "velmora_anime::updater";

// Both halves must be there; with only one of them the runtime counts as absent and the whole
// bundle is installed.
bool runtime_present(const RuntimeSearch& s) { return ffmpeg_runtime_present(s) && shader_runtime_present(s); }

// Step 4: installs a newer program when the manifest offers a trusted, digested one. True once the
// new program runs (the process is then ended by `world.relaunched`).
rt::Task<bool> self_update(SharedBootstrap& shared, const Repaint& repaint, const BootstrapWorld& world,
                           const rt::http::Client& client, const WindowsRelease& rel) {
  if (world.exe && is_build_tree_program(*world.exe)) co_return false;
  // `swap_and_start` hands this flag to the new process, which therefore stops here. Without it, a
  // manifest version that stays above `kProgramVersion` would restart the program again and again.
  if (has_just_updated_flag(world.argv)) co_return false;
  if (!version_is_newer(rel.version, kProgramVersion)) co_return false;
  // A missing digest and a malformed one both become nullopt, so the refusal below covers the two
  // cases.
  const auto digest = rel.sha256 ? parse_sha256_hex(*rel.sha256) : std::nullopt;
  if (!digest || !is_trusted_download_url(rel.url)) {
    rt::log::warn(kBootstrapLog, "Update {} refused: manifest missing valid sha256 or untrusted URL", rel.version);
    co_return false;
  }
  if (!world.exe) co_return false;
  const UpdateFiles files = UpdateFiles::beside(*world.exe);
  // A size of 0 means the manifest gives none. The progress total becomes 1 to avoid a zero
  // divisor, while the check after the download still gets the raw `rel.size`, where 0 skips the
  // size comparison.
  const uint64_t total = rel.size == 0 ? 1 : rel.size;
  set_bootstrap_status(shared, repaint, bs::Updating{rel.version, 0, total});
  // Named, not temporaries of the co_await expression: g++ 12 destroys such temporaries twice.
  DownloadProgress progress = [&shared, repaint, v = rel.version](uint64_t done, uint64_t all) {
    set_bootstrap_status(shared, repaint, bs::Updating{v, done, all});
  };
  std::string url = url_with_query_param(rel.url, "v", rel.version);
  auto got = co_await download_to_file(client, std::move(url), files.new_path, false, 0, total, std::move(progress));
  // A transfer error and a failed check end up in the same `checked`, so one branch logs and
  // deletes the file. It must pass before `swap_and_start` runs the file.
  rt::Status checked = got ? verify_downloaded_exe(files.new_path, *digest, rel.size) : rt::Status(std::move(got).error());
  if (!checked) {
    rt::log::warn(kBootstrapLog, "Auto-update download failed: {}", checked.error().message);
    std::error_code ec;
    fs::remove(files.new_path, ec);
    co_return false;
  }
  // A first-start relaunch carries only the switch, not this run's arguments.
  auto started = swap_and_start(files, SwapOptions{{kJustUpdatedFlag}, {}});
  if (!started) {
    // A swap that failed put everything back and says nothing; the next start tries again.
    if (auto reason = relaunch_error(started.error()))
      rt::log::warn(kBootstrapLog, "Failed to spawn updated exe: {}; rolling back", *reason);
    co_return false;
  }
  set_bootstrap_status(shared, repaint, bs::Applying{});
  // Leaves the GUI thread time to draw the Applying state before `relaunched` ends the process.
  co_await rt::sleep(250ms);
  if (world.relaunched) world.relaunched();
  co_return true;
}

// Step 5: the runtime archive, downloaded in parts, checked and unpacked. Sets the final status.
rt::Task<void> install_runtime(SharedBootstrap& shared, const Repaint& repaint, const BootstrapWorld& world,
                               const rt::http::Client& client, const RuntimeBundle& bundle) {
  uint64_t sum = 0;
  for (const auto& p : bundle.parts) sum += p.size;
  // The larger figure wins, so the bar does not fill early: parts of 40 and 60 bytes with a stated
  // total of 0 give 100, with a stated 120 they give 120.
  uint64_t total = std::max(bundle.total_size, sum);
  if (total == 0) total = 1;
  const fs::path dir = world.runtime.runtime;
  const fs::path archive = dir / "runtime_download.zip";
  std::error_code ec;
  fs::remove(archive, ec);
  set_bootstrap_status(shared, repaint, bs::FirstRunSetup{0, total});

  // The card shows the message; the log gets nothing more to say about it.
  auto fail = [&](std::string message) {
    set_bootstrap_status(shared, repaint, bs::Failed{std::move(message)});
    std::error_code ignored;
    fs::remove(archive, ignored);
  };
  // A runtime is native code the program loads: without a digest there is nothing to trust it by.
  // A digest that is there but unreadable fails the check after the download, with its reason.
  if (!bundle.sha256) {
    rt::log::warn(kBootstrapLog, "Runtime bundle has no sha256 in manifest; refusing to install it");
    fail("Runtime verification failed: manifest sha256 is missing");
    co_return;
  }
  // Bytes already in the archive from earlier parts. With parts of 40 and 60 bytes the second
  // starts at base 40, so its progress runs from 40 to 100 instead of starting over.
  uint64_t base = 0;
  for (size_t i = 0; i < bundle.parts.size(); ++i) {
    const BundlePart& part = bundle.parts[i];
    DownloadProgress progress = [&shared, repaint](uint64_t done, uint64_t all) {
      set_bootstrap_status(shared, repaint, bs::FirstRunSetup{done, all});
    };
    // The first part truncates the file and later ones append, so the parts must be fetched one
    // after another in manifest order.
    auto got = co_await download_to_file(client, part.url, archive, i > 0, base, total, std::move(progress));
    if (!got) {
      fail(got.error().message);
      co_return;
    }
    // `*got` counts this part alone, without `base`, so it compares directly with the part's size;
    // 0 means no size was given.
    if (part.size != 0 && *got != part.size) {
      fail(fmt::format("Runtime part {} size mismatch ({} != {})", i, *got, part.size));
      co_return;
    }
    base += *got;
  }
  if (!file_has_magic(archive, kZipMagic)) {
    fail("Runtime download is not a zip archive");
    co_return;
  }
  // The digest covers the joined archive, so it can only be checked after the last part, and must
  // be before anything is unpacked. The 0 skips the size check.
  if (auto st = verify_file_digest(archive, *bundle.sha256, 0); !st) {
    fail("Runtime verification failed: " + st.error().message);
    co_return;
  }
  set_bootstrap_status(shared, repaint, bs::Extracting{});
  if (auto st = extract_runtime_archive(archive, dir); !st) {
    set_bootstrap_status(shared, repaint, bs::Failed{"Failed to extract runtime archive"});
    co_return;
  }
  fs::remove(archive, ec);
  set_bootstrap_status(shared, repaint, bs::Launching{});
}

}  // namespace

void set_bootstrap_status(SharedBootstrap& shared, const Repaint& repaint, BootstrapStatus value) {
  {
    std::lock_guard lock(shared.mutex);
    shared.status = std::move(value);
  }
  // Called after the lock is released: a callback that reads the status on this thread would
  // otherwise block on the mutex it already holds.
  if (repaint) repaint();
}

BootstrapStatus copy_bootstrap_status(SharedBootstrap& shared) {
  std::lock_guard lock(shared.mutex);
  return shared.status;
}

BootstrapWorld BootstrapWorld::current() {
  BootstrapWorld w;
  w.exe = platform::program_path();
  w.argv = process_args();
  w.runtime = RuntimeSearch::current();
  w.relaunched = [] {
    // Ending from this worker while the GUI thread may be mid-frame: no static destructors.
    std::fflush(nullptr);
    ::_exit(0);
  };
  return w;
}

rt::Task<void> bootstrap_flow(std::shared_ptr<SharedBootstrap> shared, Repaint repaint, BootstrapWorld world) {
  const bool present = runtime_present(world.runtime);
  // With a runtime in place the program can start without the manifest, so it waits only half as
  // long.
  auto manifest = co_await fetch_manifest(present ? 3s : 6s);
  if (!manifest) {
    rt::log::warn(kBootstrapLog, "Loader offline / manifest unavailable: {}", manifest.error().message);
    set_bootstrap_status(*shared, repaint,
                         present ? BootstrapStatus(bs::Launching{})
                                 : bs::Failed{fmt::format("First-time setup requires internet ({})", manifest.error().message)});
    co_return;
  }
  if (!manifest->windows) {
    set_bootstrap_status(*shared, repaint, bs::Launching{});
    co_return;
  }
  auto client = updater_http_client();
  if (!client) {
    rt::log::warn(kBootstrapLog, "Updater HTTP client init failed: {}", client.error().message);
    set_bootstrap_status(*shared, repaint,
                         present ? BootstrapStatus(bs::Launching{})
                                 : bs::Failed{fmt::format("HTTP client init failed: {}", client.error().message)});
    co_return;
  }
  // A reference into `manifest`, which stays alive in this coroutine's frame until
  // `install_runtime` has finished.
  const WindowsRelease& rel = *manifest->windows;
  const bool updating = co_await self_update(*shared, repaint, world, *client, rel);
  if (updating) co_return;
  // Looks at the disk again instead of using `present`. When the manifest offers no parts, the
  // flow ends in Launching even though the runtime is missing.
  if (runtime_present(world.runtime) || !rel.runtime || rel.runtime->parts.empty()) {
    set_bootstrap_status(*shared, repaint, bs::Launching{});
    co_return;
  }
  co_await install_runtime(*shared, repaint, world, *client, *rel.runtime);
}

void spawn_bootstrap_worker(std::shared_ptr<SharedBootstrap> shared, Repaint repaint) {
  // Finishes before the thread exists, so it cannot meet files the new worker is writing.
  cleanup_update_leftovers();
  try {
    // The thread is detached and nobody joins it; its own `shared` pointer keeps the status alive
    // for as long as the flow runs.
    std::thread([shared, repaint = std::move(repaint)]() mutable {
      auto runtime = updater_thread_runtime("velmora-loader");
      if (!runtime) {
        set_bootstrap_status(*shared, repaint, bs::Failed{"loader runtime: " + runtime.error().message});
        return;
      }
      (*runtime)->block_on(bootstrap_flow(shared, repaint, BootstrapWorld::current()));
    }).detach();
  } catch (const std::system_error& e) {
    set_bootstrap_status(*shared, repaint, bs::Failed{std::string("loader thread: ") + e.what()});
  }
}

}  // namespace velmora_anime
