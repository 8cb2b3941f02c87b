#pragma once
// The background updater: once per process, asks the release site for a newer build, downloads
// and verifies it as "new.exe" beside the program, and publishes its progress in the process's
// UpdateState; the frame loop then applies it between videos.
//
// Threads: start_auto_updater, take_update_state, dismiss_update and restart_into_update run on the
// GUI thread; the check runs on the thread "velmora-auto-updater" with a run time of its own.

#include "updater/self_update.hpp"
#include "updater/update_state.hpp"

#include <rt/runtime.hpp>
#include <rt/task.hpp>

#include <filesystem>
#include <functional>
#include <memory>

namespace velmora_anime {

// Asks the GUI for a new frame; any thread.
using Repaint = std::function<void()>;

// VELMORA_NO_UPDATE's rule over the variable's raw bytes (null when unset): off only for "1".
bool updater_disabled_by(const char* value);
// A program run from a build folder ("/target/" in its path) does not update itself.
bool is_build_tree_program(const std::filesystem::path& exe);

// Cleans the leftovers, then, unless switched off, relaunched or run from a build folder, starts
// the check once per process.
void start_auto_updater(Repaint repaint);

// The check itself, for the program at `exe`.
rt::Task<void> auto_update_flow(std::shared_ptr<SharedUpdateState> state, Repaint repaint, std::filesystem::path exe);

// Names the calling thread (the system keeps the first 15 bytes).
void name_updater_thread(const char* name);
// Names the calling thread and makes it a run time of its own, as the updater's and the loader's
// worker threads are.
rt::Result<std::unique_ptr<rt::Runtime>> updater_thread_runtime(const char* name);

void set_update_state(SharedUpdateState& state, const Repaint& repaint, UpdateState value);

// A copy of the current value; Idle while the updater never started.
UpdateState take_update_state();
// "Dismiss": Dismissed, deleting a Ready download.
void dismiss_update();
// Applies a Ready update when nothing plays (or when forced): true when the program is being
// replaced and the caller must close the main window.
bool restart_into_update(const Repaint& repaint, bool playing, bool force);

}  // namespace velmora_anime
