#pragma once
// The built program run as a user runs it, inside the world's network namespace: its own home
// folders, this test's X display, software GL, silent audio, and the HTTP client's test switches
// pointing every https host at the world. It gets a process group of its own, so that the players
// it starts end with it when the road has to stop it.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace acceptance {

struct ProgramSetup {
  std::filesystem::path binary;
  std::filesystem::path home;       // holds config, cache, data and run
  std::string netns;                // the world's namespace
  std::string display;              // ":N"
  std::string connect_to, ca_bundle;  // the HTTP client's test switches
};

// How the program ended, and when.
struct ProgramEnd {
  int wait_status = 0;  // as waitpid gives it
  std::chrono::steady_clock::time_point at;
  // "exited with status 0", "was killed by signal 11 (Segmentation fault)".
  [[nodiscard]] std::string how() const;
  // The exit status when it exited on its own; none when a signal ended it.
  [[nodiscard]] std::optional<int> exit_status() const;
};

class Program {
 public:
  explicit Program(ProgramSetup setup);  // started
  ~Program();                            // ends the whole group at once if still running
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool running() const;
  // How it ended; none while it runs. A thread of the road waits for it, so the moment is exact
  // even when no step was looking.
  [[nodiscard]] std::optional<ProgramEnd> end() const;
  // Waits for the exit, at most `limit`; its status, none when it did not exit normally in time.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // Ends the program and everything in its process group now.
  void kill_group();

  [[nodiscard]] std::filesystem::path log_file() const;
  [[nodiscard]] std::string log() const;
  // The log's lines that contain `text`.
  [[nodiscard]] std::vector<std::string> log_lines(const std::string& text) const;
  [[nodiscard]] std::string stderr_text() const;

 private:
  ProgramSetup setup_;
  pid_t pid_ = -1;
  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::optional<ProgramEnd> end_;  // guarded by mu_
  std::thread waiter_;
};

// Sends one JSON command line to mpv's IPC socket at `socket` and returns the reply line to it
// (events in between are skipped); none when mpv does not answer within `limit`.
std::optional<std::string> mpv_request(const std::filesystem::path& socket, const std::string& command_json,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));

// The names of the threads of process `pid`.
std::vector<std::string> thread_names(pid_t pid);

// The processes inside network namespace `netns`: "pid command line" each.
std::vector<std::string> processes_in(const std::string& netns);
// Ends every process still inside network namespace `netns` (what the program left behind).
// Returns their command lines, for the report.
std::vector<std::string> end_processes_in(const std::string& netns);

}  // namespace acceptance
