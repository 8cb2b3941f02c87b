#pragma once
// What the auto-updater knows about a newer release, shared with the update banner. Only the updater
// writes it; the frame loop takes copies.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

namespace velmora_anime {

namespace update_state {

// Nothing known yet, or nothing to do.
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
// A newer version is being downloaded; `total` is never 0.
struct Downloading {
  std::string version;
  uint64_t downloaded = 0;  // bytes
  uint64_t total = 1;       // bytes
  friend bool operator==(const Downloading&, const Downloading&) = default;
};
// The verified new executable at `path` waits for the restart.
struct Ready {
  std::string version;
  std::filesystem::path path;
  friend bool operator==(const Ready&, const Ready&) = default;
};
// Swap and relaunch succeeded; `message` is what the banner shows.
struct Restarting {
  std::string version;
  std::string message;
  friend bool operator==(const Restarting&, const Restarting&) = default;
};
// Download, verification, swap or relaunch failed.
struct Failed {
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};
// The user pressed "Dismiss".
struct Dismissed {
  friend bool operator==(const Dismissed&, const Dismissed&) = default;
};

}  // namespace update_state

// The first alternative is the initial value.
using UpdateState = std::variant<update_state::Idle, update_state::Downloading, update_state::Ready,
                                 update_state::Restarting, update_state::Failed,
                                 update_state::Dismissed>;

// The process's one state, created on first use holding Idle.
struct SharedUpdateState {
  std::mutex mutex;
  UpdateState state;  // guarded by mutex
};
std::shared_ptr<SharedUpdateState> shared_update_state();
// The same handle without creating it: null until someone called shared_update_state(), so
// readers can answer Idle without bringing the updater's state to life.
std::shared_ptr<SharedUpdateState> shared_update_state_if_created();

}  // namespace velmora_anime
