#pragma once
// The first-start flow while the video runtime is missing: fetch the manifest, install a newer
// program when one is offered (the process then ends), download the runtime archive in parts, check
// and unpack it, and let the shell build the application. It runs on the thread "velmora-loader";
// the shell and the bootstrap window read the shared status every frame.

#include "updater/auto_updater.hpp"
#include "updater/runtime_files.hpp"

#include <rt/task.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmora_anime {

namespace bootstrap_status {
struct Checking {
  friend bool operator==(const Checking&, const Checking&) = default;
};
struct Updating {
  std::string version;
  uint64_t done = 0;
  uint64_t total = 1;
  friend bool operator==(const Updating&, const Updating&) = default;
};
struct FirstRunSetup {
  uint64_t done = 0;
  uint64_t total = 1;
  friend bool operator==(const FirstRunSetup&, const FirstRunSetup&) = default;
};
struct Extracting {
  friend bool operator==(const Extracting&, const Extracting&) = default;
};
struct Applying {
  friend bool operator==(const Applying&, const Applying&) = default;
};
struct Launching {
  friend bool operator==(const Launching&, const Launching&) = default;
};
struct Failed {
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace bootstrap_status

using BootstrapStatus =
    std::variant<bootstrap_status::Checking, bootstrap_status::Updating, bootstrap_status::FirstRunSetup,
                 bootstrap_status::Extracting, bootstrap_status::Applying, bootstrap_status::Launching,
                 bootstrap_status::Failed>;

struct SharedBootstrap {
  std::mutex mutex;
  BootstrapStatus status;  // guarded by mutex
};

void set_bootstrap_status(SharedBootstrap& shared, const Repaint& repaint, BootstrapStatus value);
BootstrapStatus copy_bootstrap_status(SharedBootstrap& shared);

// What the flow works on, taken from the process by `current`; tests point it at a temporary
// folder.
struct BootstrapWorld {
  std::optional<std::filesystem::path> exe;  // the running program
  std::vector<std::string> argv;             // its arguments, its name first
  RuntimeSearch runtime;                     // where the runtime goes and is looked for
  // Runs once the new program has started, after Applying was set; ends the process by default.
  std::function<void()> relaunched;
  static BootstrapWorld current();
};

// Cleans the update leftovers, then starts the detached thread "velmora-loader" running the flow.
void spawn_bootstrap_worker(std::shared_ptr<SharedBootstrap> shared, Repaint repaint);

rt::Task<void> bootstrap_flow(std::shared_ptr<SharedBootstrap> shared, Repaint repaint, BootstrapWorld world);

}  // namespace velmora_anime
