#pragma once
// Replacing the running program by a downloaded release: the swap beside the executable, the
// relaunch with "--just-updated", and the clean-up of what an earlier update left.
//
// The swap never leaves the program's own name without a runnable program behind it: the running
// executable is first kept as a second name ("old.exe", a hard link or a copy), and the new file
// then replaces the name in one rename. A process killed at any step leaves either program there.

#include <rt/result.hpp>

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora_anime {

inline constexpr const char* kJustUpdatedFlag = "--just-updated";

// The files beside the running program, named by replacing its file name.
struct UpdateFiles {
  std::filesystem::path exe;
  std::filesystem::path new_path;  // "new.exe"
  std::filesystem::path old_path;  // "old.exe"
  static UpdateFiles beside(const std::filesystem::path& exe);
};

// The steps of a swap, for tests that stop it halfway.
enum class SwapStep { backed_up, replaced };

struct SwapOptions {
  // Arguments the new program is started with.
  std::vector<std::string> args;
  // Called after each step; a test kills the process there.
  std::function<void(SwapStep)> after_step;
};

// Starts `program` with `args`, standard handles, environment and folder inherited, not waited
// for. Fails with the system's text when it cannot be started.
rt::Result<pid_t> start_program(const std::filesystem::path& program, const std::vector<std::string>& args);

// Swaps `files.new_path` in under `files.exe` and starts it with `options.args`. Errors: "backup
// exe: …" (nothing changed), "swap exe: …" (the old program still in place), "relaunch failed: …"
// (the old program put back, the new one back as "new.exe").
rt::Result<pid_t> swap_and_start(const UpdateFiles& files, const SwapOptions& options);
// The start's own reason when a swap_and_start error is the start's (both files were in place by then).
std::optional<std::string> relaunch_error(const rt::Error& error);

// The running program's arguments (without its name and without "--just-updated"), then
// "--just-updated".
std::vector<std::string> relaunch_args(const std::vector<std::string>& argv);

// The process's own program path and arguments, as read from /proc.
std::vector<std::string> process_args();

// Swaps the new program at `new_path` in for the running one and starts it with this process's
// arguments; "current_exe: …" when the running program's path cannot be read.
rt::Status swap_exe_and_relaunch(const std::filesystem::path& new_path);

// Deletes "new.exe"; deletes "old.exe" at once, or, in a relaunched process, on a detached thread
// that retries while the previous process is still exiting.
void cleanup_update_leftovers();
void cleanup_update_leftovers(const UpdateFiles& files, bool just_updated);

// Deletes `path`, retrying every 0.4 s for up to 14 s while it still exists.
void delete_file_with_retry(const std::filesystem::path& path);

}  // namespace velmora_anime
