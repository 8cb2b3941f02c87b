#pragma once
// Child processes of the program (the external player), started from an argument vector with
// posix_spawn, never through a shell, and watched on the run time through a process descriptor
// (pidfd), so waiting for a child's end costs no thread.
//
// The child's standard input, output and error are the null device. A child is ended only by its
// own pid and only while it has not been reaped, so a pid the system has handed to another process
// is never signalled.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "rt/result.hpp"
#include "rt/task.hpp"

namespace velmora_anime::platform {

class SpawnedProcess {
 public:
  SpawnedProcess();
  ~SpawnedProcess();  // leaves a running child running; it is reaped by the system after our exit
  SpawnedProcess(SpawnedProcess&&) noexcept;

  // Starts argv[0] with the arguments that follow, looked up on PATH when it holds no "/". Fails
  // with the system's text (and its error code) when the program cannot be started.
  static rt::Result<SpawnedProcess> spawn(const std::vector<std::string>& argv, const rt::Executor& ex);

  // Waits until the child has ended and reaps it; returns its wait status. On the executor given to
  // spawn. Cancellation ends the wait with the cancellation exception; the child is untouched.
  rt::Task<int> wait();
  // Ends the child at once (SIGKILL) unless it was reaped already. Does not wait.
  void kill() noexcept;

  [[nodiscard]] pid_t pid() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `argv` (as spawn does) and returns what it writes to standard output, at most `max_bytes`
// (the rest is drained and dropped), once it has ended. Blocks the calling thread: for the blocking
// pool. Fails when the program cannot be started or does not end within `limit` (it is then
// killed).
rt::Result<std::string> run_and_capture_stdout(const std::vector<std::string>& argv, std::size_t max_bytes,
                                               std::chrono::milliseconds limit);

}  // namespace velmora_anime::platform
