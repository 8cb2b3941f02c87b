#pragma once
// Starting outside programs from the gui tests: argument vectors, no shell.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace velmora_anime::testing {

struct RunResult {
  int exit_code = -1;  // -1 when it did not exit normally or timed out
  std::string out;     // standard output
};

// Runs `argv` with this process's environment to its end (killed after `limit`).
RunResult run_capture(const std::vector<std::string>& argv,
                      std::chrono::seconds limit = std::chrono::seconds(30));

// Starts `argv` with exactly `env` ("NAME=value"), standard output and error into the files
// given. Returns the process id.
pid_t start_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& stdout_file, const std::string& stderr_file);

// Waits for `pid` to end, at most `limit` (then kills it); the exit status, none when it was
// killed or crashed.
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit);

// The environment the program runs in under test: `home` as its home and XDG folders, this X
// display, software GL, silent audio, no updater, and every web request sent to a closed loopback
// port instead of a real service.
std::vector<std::string> program_env(const std::filesystem::path& home);

// The build folder: VELMORA_BINARY_DIR (set by ctest), else the one this test was built in, so
// that the test binary also runs on its own.
std::filesystem::path binary_dir();

}  // namespace velmora_anime::testing
