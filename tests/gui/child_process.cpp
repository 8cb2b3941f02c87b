/*
 * Starts programs with posix_spawn, waits for them under a time limit and judges how they ended. A
 * caller either lets run_capture do the whole job, or pairs start_process with wait_exit, which
 * collects the child and turns its wait status into an exit status. That status, with the text of
 * the stderr file, then goes to start_once_more, which decides on a second start but leaves the
 * starting to the caller. program_env and binary_dir supply the environment and the folder for
 * such a start.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <iostream>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

// The build folder, whose program the tests start (velmora_path_constant).
extern const char* const velmora_built_in;

namespace velmora_anime::testing {

namespace {
// The pointers borrow the strings of `v`, so `v` must outlive the result and stay unchanged while
// it is in use. The closing null marks the end of the array for posix_spawn.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}
}  // namespace

bool leak_check_crashed(std::optional<int> exit_status, const std::string& stderr_text) {
  // The exit status the trees' ASAN_OPTIONS give a sanitizer's own end (exitcode=66).
  if (exit_status != 66) return false;
  std::vector<std::string_view> lines;
  // The views point into `stderr_text`, with no copies. A newline at the very end adds no empty
  // line, since `at` then equals the size.
  for (size_t at = 0; at < stderr_text.size();) {
    size_t end = stderr_text.find('\n', at);
    if (end == std::string::npos) end = stderr_text.size();
    lines.push_back(std::string_view(stderr_text).substr(at, end - at));
    at = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  static const std::regex tracer(R"(Tracer caught signal [0-9]+: addr=0x[0-9a-f]+ pc=0x[0-9a-f]+ sp=0x[0-9a-f]+)");
  if (lines.size() < 4 || !std::regex_match(lines[0].begin(), lines[0].end(), tracer)) return false;
  // "==pid==" before each of LeakSanitizer's lines.
  const std::string_view first = lines[1];
  // The search starts at 2 to pass the opening "==". For "==8995==LeakSanitizer" it finds 6, and
  // the first 8 characters, "==8995==", become the prefix that the later lines must share.
  const size_t close = first.find("==", 2);
  if (!first.starts_with("==") || close == std::string_view::npos) return false;
  const std::string pid(first.substr(0, close + 2));
  if (lines[1] != pid + "LeakSanitizer has encountered a fatal error." ||
      lines[2] != pid + "HINT: For debugging, try setting environment variable LSAN_OPTIONS=verbosity=1:log_threads=1" ||
      lines[3] != pid + "HINT: LeakSanitizer does not work under ptrace (strace, gdb, etc)")
    return false;
  if (lines.size() == 4) return true;
  // What stands between the map's first and last line is not examined, but a map cut short fails
  // here.
  return lines[4] == pid + "Process memory map follows:" && lines.back() == pid + "End of process memory map.";
}

bool start_once_more(std::optional<int> exit_status, const std::string& stderr_text) {
  if (!leak_check_crashed(exit_status, stderr_text)) return false;
  std::cout << "LeakSanitizer's tracer crashed in the program's leak check at exit: once more\n";
  return true;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
  auto done = std::async(std::launch::async, [pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return -2;
    }
    return status;
  });
  // The kill makes the pending waitpid return, so the get below ends and the child is reaped on
  // this path too.
  if (done.wait_for(limit) != std::future_status::ready) kill(pid, SIGKILL);
  int status = done.get();
  // A failed waitpid gives -2 and a signal fails WIFEXITED, so both end as none. An exit with 66
  // arrives as 66 * 256 = 16896 and comes back as 66.
  if (status >= 0 && WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

RunResult run_capture(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  auto args = c_strings(argv);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copy of the write end must go, or the reader would never see the end of the
  // output.
  close(fds[1]);
  RunResult r;
  if (rc != 0) {
    close(fds[0]);
    return r;
  }
  // Reading runs beside the wait: a child that fills the pipe would otherwise block on its write
  // until the limit killed it.
  auto reader = std::async(std::launch::async, [fd = fds[0]] {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
  });
  auto code = wait_exit(pid, limit);
  r.out = reader.get();
  r.exit_code = code.value_or(-1);
  return r;
}

pid_t start_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& stdout_file, const std::string& stderr_file) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // O_TRUNC empties the file, so a second start into the same folder does not show the first one's
  // output.
  posix_spawn_file_actions_addopen(&fa, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  pid_t pid = 0;
  // Unlike posix_spawnp in run_capture, this does not search PATH, so argv[0] must be a path to
  // the program.
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

std::vector<std::string> program_env(const std::filesystem::path& home) {
  const char* display = std::getenv("DISPLAY");
  // A temporary folder inside the home: the program's fallbacks there (its mpv socket's folder,
  // when the cache path is too long for a socket name) go with the home instead of outliving it.
  std::filesystem::create_directories(home / "tmp");
  std::vector<std::string> env = {
      "HOME=" + home.string(),
      "TMPDIR=" + (home / "tmp").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      std::string("DISPLAY=") + (display != nullptr ? display : ""),
      "PATH=/usr/bin:/bin",
      "LIBGL_ALWAYS_SOFTWARE=1",
      "SDL_AUDIODRIVER=dummy",
      "VELMORA_NO_UPDATE=1",
      "VELMORA_TEST_CONNECT_TO=::127.0.0.1:9",
  };
  if (const char* xa = std::getenv("XAUTHORITY")) env.push_back(std::string("XAUTHORITY=") + xa);
  // A sanitized program takes the test's settings: without them its leak check runs with the GL
  // driver unmapped and fontconfig's configuration loading counted (LD_PRELOAD handles both), and
  // fails its exit status with no finding of ours; and the tests' bus address, so that it
  // does not fork for dbus-launch.
  for (const char* name :
       {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LD_PRELOAD", "DBUS_SESSION_BUS_ADDRESS"}) {
    // A name that is unset here stays out of the list instead of being passed on empty.
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

std::filesystem::path binary_dir() {
  const char* dir = std::getenv("VELMORA_BINARY_DIR");
  // An empty variable counts as unset.
  return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : std::filesystem::path(velmora_built_in);
}

}  // namespace velmora_anime::testing
