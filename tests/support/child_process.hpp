#pragma once
// A child process for interop tests: started from an argument vector (no shell), its stdin and
// stdout on pipes, stderr shared with the test so its output shows when a test fails. The
// destructor ends it by its own pid: stdin closed, SIGTERM, then SIGKILL after a grace period.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class ChildProcess {
 public:
  // Throws std::runtime_error when the program cannot be started.
  explicit ChildProcess(std::vector<std::string> argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of the child's stdout without its newline; none at end of output or when
  // nothing complete arrives within `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Writes `line` and a newline to the child's stdin; false when the child stopped reading.
  bool write_line(std::string_view line);
  // Ends the child now (as the destructor does); returns its exit status when it exited normally.
  std::optional<int> terminate(std::chrono::milliseconds grace = std::chrono::seconds(5));

  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;   // child's stdin
  int out_fd_ = -1;  // child's stdout
  std::string pending_;
  std::optional<int> status_;
};

// Sends SIGSTOP to `pid` and waits (bounded) until every thread of it is stopped: the signal takes
// effect when each thread is next scheduled. False when it could not be sent or did not take.
bool stop_process(pid_t pid);

}  // namespace test_support
