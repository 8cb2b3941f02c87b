/*
 * Starts the tested program in its own process group inside a network namespace, records how and
 * when it ended, and gives access to its log, mpv's IPC socket and the namespace's processes. The
 * constructor spawns the child and hands it to a waiter thread, which blocks in waitpid and then
 * stores the result in end_ under mu_. Queries read end_ under the same lock, and wait_exit sleeps
 * on ended_ until it is set. Output is read back from files under the home folder, so it stays
 * readable after the exit.
 */
#include "acceptance/program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/stream/processes.hpp"

namespace acceptance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a log not yet written and a process
// already gone both give no text rather than an error.
std::string read_all(const fs::path& f) {
  std::ifstream in(f, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Decodes the raw waitpid status. On Linux 0x0100 gives "exited with status 1", and 0x8b, signal
// 11 with the core flag 0x80, gives "was killed by signal 11 (Segmentation fault), core dumped".
std::string ProgramEnd::how() const {
  if (WIFEXITED(wait_status)) return fmt::format("exited with status {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    return fmt::format("was killed by signal {} ({}){}", sig, ::strsignal(sig), WCOREDUMP(wait_status) ? ", core dumped" : "");
  }
  return fmt::format("ended with wait status {:#x}", wait_status);
}

std::optional<int> ProgramEnd::exit_status() const {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return std::nullopt;
}

Program::Program(ProgramSetup setup) : setup_(std::move(setup)) {
  const fs::path& h = setup_.home;
  // env -i empties the environment, so the program gets just the variables listed here and in the
  // loop below; one that it needs from the test's own environment must be added by name.
  std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", setup_.netns, "/usr/bin/env", "-i",
                                "HOME=" + h.string(), "XDG_CONFIG_HOME=" + (h / "config").string(),
                                "XDG_CACHE_HOME=" + (h / "cache").string(), "XDG_DATA_HOME=" + (h / "data").string(),
                                "XDG_RUNTIME_DIR=" + (h / "run").string(), "DISPLAY=" + setup_.display,
                                "PATH=/usr/bin:/bin", "LIBGL_ALWAYS_SOFTWARE=1", "SDL_AUDIODRIVER=dummy",
                                "NO_AT_BRIDGE=1", "VELMORA_TEST_CONNECT_TO=" + setup_.connect_to,
                                "VELMORA_TEST_CA_BUNDLE=" + setup_.ca_bundle};
  // A sanitizer build of the program reports as its runner asks; the tests' bus address keeps
  // libdbus from forking for dbus-launch while the window opens.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH", "DBUS_SESSION_BUS_ADDRESS"})
    if (const char* v = std::getenv(name)) argv.push_back(std::string(name) + "=" + v);
  argv.push_back(setup_.binary.string());
  const std::string out = (h / "stdout.txt").string(), err = (h / "stderr.txt").string();
  std::vector<char*> args;
  // These pointers lead into argv's strings, so argv must not grow or change from here until
  // posix_spawn returns.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // `ip netns exec` and `env` exec in turn: the child's pid is the program's, and its group is new.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  // O_APPEND without O_TRUNC keeps the output of earlier runs when the program is started again on
  // the same home.
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group whose id is its own pid, which is what lets
  // kill_group signal -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = ::posix_spawn(&pid_, args[0], &files, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) {
    pid_ = -1;
    std::lock_guard lock(mu_);
    // A failed spawn is recorded as an ordinary end: 127 << 8 is the wait status of an exit with
    // 127, a shell's code for a command not found. No waiter thread exists in this case.
    end_ = ProgramEnd{127 << 8, std::chrono::steady_clock::now()};
    return;
  }
  waiter_ = std::thread([this] {
    int st = 0;
    pid_t r = 0;
    do {
      r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    // The lock is taken after waitpid has returned; held during the wait, it would block running()
    // and end() for the program's whole life.
    std::lock_guard lock(mu_);
    end_ = ProgramEnd{r == pid_ ? st : 0, std::chrono::steady_clock::now()};
    ended_.notify_all();
  });
}

Program::~Program() {
  // The kill must come before the join, because the waiter stays in waitpid until the program
  // ends.
  if (running()) kill_group();
  if (waiter_.joinable()) waiter_.join();
}

bool Program::running() const {
  std::lock_guard lock(mu_);
  return pid_ > 0 && !end_;
}

std::optional<ProgramEnd> Program::end() const {
  std::lock_guard lock(mu_);
  return end_;
}

std::optional<int> Program::wait_exit(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate makes this return at once when the program has already ended, and ignores
  // spurious wake-ups.
  if (!ended_.wait_for(lock, limit, [&] { return end_.has_value(); })) return std::nullopt;
  return end_->exit_status();
}

void Program::kill_group() {
  // After a failed spawn pid_ is -1, and negating it would send the signal to process 1.
  if (pid_ <= 0) return;
  // Also after the program ended: what it started (mpv, a helper) may still be in its group.
  ::kill(-pid_, SIGKILL);
  (void)wait_exit(10s);
}

fs::path Program::log_file() const { return setup_.home / "data" / "velmora-anime" / "velmora.log"; }

std::string Program::log() const { return read_all(log_file()); }

std::vector<std::string> Program::log_lines(const std::string& text) const {
  std::vector<std::string> out;
  std::istringstream in(log());
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

std::string Program::stderr_text() const { return read_all(setup_.home / "stderr.txt"); }

std::optional<std::string> mpv_request(const fs::path& socket, const std::string& command_json,
                                       std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  std::optional<std::string> reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string line = command_json + "\n";
    // MSG_NOSIGNAL turns a closed peer into a failed send; otherwise SIGPIPE could end the test
    // process.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      std::string buf;
      while (!reply) {
        // The time left is worked out anew each round, so a steady flow of events cannot stretch
        // the wait beyond the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        // One recv may bring several lines or part of one. With {"event":"x"}, a newline and {"err
        // in buf, the first line is dropped and {"err stays until the next recv completes it.
        for (size_t nl; !reply && (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
          const std::string one = buf.substr(0, nl);
          if (one.find("\"event\"") == std::string::npos) reply = one;
        }
      }
    }
  }
  ::close(fd);
  return reply;
}

std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code given, a pid that has no /proc entry yields an empty list instead of an
  // exception.
  for (const auto& t : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::string name = read_all(t.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    out.push_back(name);
  }
  return out;
}

std::vector<std::string> processes_in(const std::string& netns) {
  std::vector<std::string> out;
  auto r = stream_test::run_command({"/usr/sbin/ip", "netns", "pids", netns}, 10s);
  if (!r) return out;
  std::istringstream in(r->out);
  for (std::string pid; in >> pid;) {
    // The kernel separates the arguments in cmdline with NUL bytes, which become spaces below to
    // make one printable line.
    std::string cmd = read_all(fs::path("/proc") / pid / "cmdline");
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    out.push_back(pid + " " + cmd);
  }
  return out;
}

std::vector<std::string> end_processes_in(const std::string& netns) {
  // The list is taken before the kill, while the command lines can still be read.
  const auto found = processes_in(netns);
  // stol stops at the first character that is not a digit, so "4120 mpv" gives pid 4120.
  for (const auto& p : found) ::kill(static_cast<pid_t>(std::stol(p)), SIGKILL);
  return found;
}

}  // namespace acceptance
