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

// Whether a sanitized program that ended with `exit_status` ended only because LeakSanitizer's
// tracer crashed in the leak check at exit (a fault of clang 16's run time that
// scripts/sanitizer_pass.sh describes): the sanitizers' exit status, and nothing in `stderr_text`
// but the tracer's message, LeakSanitizer's fatal error and the memory map printed as it dies.
// Such a program's leak check is undone, so a test starts it once more.
bool leak_check_crashed(std::optional<int> exit_status, const std::string& stderr_text);
// leak_check_crashed, saying on standard output that the program starts once more when it did.
bool start_once_more(std::optional<int> exit_status, const std::string& stderr_text);

// The environment the program runs in under test: `home` as its home and XDG folders, this X
// display, software GL, silent audio, no updater, and every web request sent to a closed loopback
// port instead of a real service.
std::vector<std::string> program_env(const std::filesystem::path& home);

// The build folder: VELMORA_BINARY_DIR (set by ctest), else the one this test was built in, so
// that the test binary also runs on its own.
std::filesystem::path binary_dir();

}  // namespace velmora_anime::testing
