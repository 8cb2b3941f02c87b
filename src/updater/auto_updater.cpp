/*
 * Fetches the release manifest on a detached thread, downloads a newer build beside the program
 * and checks it against the manifest's digest. The thread and the GUI meet only in the shared
 * UpdateState, which is read and written under its mutex. A successful run goes from Downloading
 * to Ready, and restart_into_update acts on nothing but Ready, moving it to Restarting or Failed.
 * Endings before the download starts publish no state, so the GUI sees no change from them.
 */
#include "updater/auto_updater.hpp"

#include "platform/folders.hpp"
#include "records/version.hpp"
#include "ui/app_rules.hpp"
#include "updater/download_checks.hpp"
#include "updater/release_manifest.hpp"

#include <rt/log.hpp>
#include <rt/runtime.hpp>

#include <fmt/format.h>

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace velmora_anime {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAutoUpdaterLog = "velmora_anime::updater";

std::atomic<bool> g_started{false};

}  // namespace

bool updater_disabled_by(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

// The slashes on both sides make it match a whole folder name: "/src/target/release/app" matches,
// "/src/targets/app" does not.
bool is_build_tree_program(const fs::path& exe) { return exe.string().find("/target/") != std::string::npos; }

void name_updater_thread(const char* name) {
  // Linux allows 16 bytes with the terminating null and rejects a longer name outright, leaving
  // the old one in place. "velmora-auto-updater" becomes "velmora-auto-up".
  const std::string shortened = std::string(name).substr(0, 15);
  ::pthread_setname_np(::pthread_self(), shortened.c_str());
}

rt::Result<std::unique_ptr<rt::Runtime>> updater_thread_runtime(const char* name) {
  name_updater_thread(name);
  rt::RuntimeOptions o;
  o.flavor = rt::RuntimeOptions::Flavor::current_thread;
  o.thread_name = name;
  return rt::Runtime::create(std::move(o));
}

void set_update_state(SharedUpdateState& state, const Repaint& repaint, UpdateState value) {
  {
    std::lock_guard lock(state.mutex);
    state.state = std::move(value);
  }
  // Called after the lock is released, so a callback that reads the state does not deadlock on the
  // mutex.
  if (repaint) repaint();
}

void start_auto_updater(Repaint repaint) {
  // Runs before every check below, so leftovers are cleaned even when no update check follows.
  cleanup_update_leftovers();
  if (updater_disabled_by(std::getenv("VELMORA_NO_UPDATE"))) return;
  if (has_just_updated_flag(process_args())) return;
  const auto& exe = platform::program_path();
  if (exe && is_build_tree_program(*exe)) return;
  // Tested last, so that a call turned away by an earlier check does not use up the one start of
  // the process. The exchange lets a single caller through.
  if (g_started.exchange(true)) return;
  auto state = shared_update_state();
  try {
    // The thread is never joined, so it holds its own share of the state and its own copy of the
    // callback.
    std::thread([state, repaint = std::move(repaint)]() mutable {
      auto runtime = updater_thread_runtime("velmora-auto-updater");
      // An unknown program path passes the build folder check above and ends here, since there is
      // nowhere to put the download.
      const auto& exe = platform::program_path();
      if (!runtime || !exe) return;
      (*runtime)->block_on(auto_update_flow(state, repaint, *exe));
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the state stays Idle.
  }
}

rt::Task<void> auto_update_flow(std::shared_ptr<SharedUpdateState> state, Repaint repaint, fs::path exe) {
  auto manifest = co_await fetch_manifest(6s);
  // Whatever kept the manifest from us (no network, a failing site, a refused document), the check
  // ends without a word: the next start asks again.
  if (!manifest) co_return;
  auto client = updater_http_client();
  if (!client) co_return;
  if (!manifest->windows) co_return;
  const WindowsRelease& rel = *manifest->windows;
  if (!version_is_newer(rel.version, kProgramVersion)) co_return;
  // A digest that is absent and one that cannot be parsed both end up empty and are refused alike,
  // before anything is downloaded.
  const auto digest = rel.sha256 ? parse_sha256_hex(*rel.sha256) : std::nullopt;
  if (!digest) {
    rt::log::warn(kAutoUpdaterLog, "Auto-update {} refused: missing sha256", rel.version);
    co_return;
  }
  if (!is_trusted_download_url(rel.url)) {
    rt::log::warn(kAutoUpdaterLog, "Auto-update {} refused: untrusted URL", rel.version);
    co_return;
  }
  const fs::path target = UpdateFiles::beside(exe).new_path;
  // A manifest size of 0 is published as a total of 1, so a fraction computed from it has no zero
  // divisor; the verification below still receives the size as the manifest gave it.
  const uint64_t total = rel.size == 0 ? 1 : rel.size;
  set_update_state(*state, repaint, update_state::Downloading{rel.version, 0, total});
  // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
  DownloadProgress progress = [state, repaint, version = rel.version](uint64_t done, uint64_t all) {
    set_update_state(*state, repaint, update_state::Downloading{version, done, all});
  };
  std::string url = url_with_query_param(rel.url, "v", rel.version);
  auto got = co_await download_to_file(*client, std::move(url), target, false, 0, total, std::move(progress));
  // A failed download skips the verification and carries its own error, so both kinds of failure
  // share the clean-up below.
  rt::Status checked = got ? verify_downloaded_exe(target, *digest, rel.size) : rt::Status(std::move(got).error());
  if (!checked) {
    rt::log::warn(kAutoUpdaterLog, "Auto-update download failed: {}", checked.error().message);
    std::error_code ec;
    fs::remove(target, ec);
    set_update_state(*state, repaint, update_state::Failed{checked.error().message});
    co_return;
  }
  rt::log::info(kAutoUpdaterLog, "Auto-update v{} downloaded and verified", rel.version);
  // Published only once the verification has passed, because restart_into_update hands this path
  // on without examining the file again.
  set_update_state(*state, repaint, update_state::Ready{rel.version, target});
}

UpdateState take_update_state() {
  auto state = shared_update_state_if_created();
  if (!state) return update_state::Idle{};
  // The returned copy is made before the lock is released.
  std::lock_guard lock(state->mutex);
  return state->state;
}

void dismiss_update() {
  auto state = shared_update_state_if_created();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  // Only Ready holds a finished file to delete; an error while deleting it is ignored and the
  // state still becomes Dismissed.
  if (auto* ready = std::get_if<update_state::Ready>(&state->state)) {
    std::error_code ec;
    fs::remove(ready->path, ec);
  }
  state->state = update_state::Dismissed{};
}

bool restart_into_update(const Repaint& repaint, bool playing, bool force) {
  auto state = shared_update_state_if_created();
  if (!state) return false;
  UpdateState copy;
  {
    std::lock_guard lock(state->mutex);
    // Working on a copy frees the mutex during the swap and lets set_update_state lock it again
    // below. It also keeps the ready pointer valid after the shared value is replaced.
    copy = state->state;
  }
  const auto* ready = std::get_if<update_state::Ready>(&copy);
  if (ready == nullptr || (playing && !force)) return false;
  if (auto st = swap_exe_and_relaunch(ready->path); !st) {
    rt::log::warn(kAutoUpdaterLog, "Seamless PC update failed: {}", st.error().message);
    // The state is no longer Ready after this, so a later call returns false instead of repeating
    // the swap.
    set_update_state(*state, repaint, update_state::Failed{st.error().message});
    return false;
  }
  set_update_state(*state, repaint, update_state::Restarting{ready->version, "Restarting into new version…"});
  return true;
}

}  // namespace velmora_anime
