/*
 * Runs a child program with its stdin and stdout on pipes, so a test can exchange lines with it,
 * and ends it on request or on destruction. Output is gathered in a buffer that outlives each
 * read, because one read may bring part of a line or several. A separate function freezes any
 * process and waits until the kernel shows all its threads stopped.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace test_support {

ChildProcess::ChildProcess(std::vector<std::string> argv) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. Otherwise the child would hold a
  // writer to its own stdin and never see end of file there. The copies dup2 makes on descriptors
  // 0 and 1 do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // posix_spawn does not search PATH, so the first argument must be a usable path to the program.
  int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the child's ends; while it held the write end of stdout, reading would
  // never reach end of file.
  close(in[0]);
  close(out[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  // A child that stops reading must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  // A throwing constructor runs no destructor, so the remaining descriptors are closed here.
  if (rc != 0) {
    pid_ = -1;
    close(in_fd_);
    close(out_fd_);
    throw std::runtime_error("could not start " + argv.front());
  }
}

ChildProcess::~ChildProcess() { terminate(); }

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Buffered lines are handed out before the descriptor or deadline is looked at, so lines
    // already received survive the child's exit. A last piece without a newline is never returned.
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
      close(out_fd_);
      out_fd_ = -1;
      continue;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool ChildProcess::write_line(std::string_view line) {
  if (in_fd_ < 0) return false;
  std::string s(line);
  s.push_back('\n');
  std::size_t done = 0;
  // A pipe may take only part of the text, so writing resumes at the first unsent byte.
  while (done < s.size()) {
    ssize_t n = write(in_fd_, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<int> ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (pid_ > 0) {
    // Closing stdin first also lets a child that reads until end of file finish by itself.
    if (in_fd_ >= 0) close(in_fd_);
    in_fd_ = -1;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    pid_t r = 0;
    // Zero means the child is still running; after the grace period it is killed and reaped with a
    // blocking wait.
    while ((r = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (r == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
    // Ended by a signal before we asked: a crash the test's failure should mention.
    if (WIFSIGNALED(status) && r != 0 && WTERMSIG(status) != SIGTERM)
      std::fprintf(stderr, "child %d ended by signal %d\n", static_cast<int>(pid_), WTERMSIG(status));
    // Makes a repeated call, such as the destructor's after an explicit one, skip the signals and
    // return the stored status.
    pid_ = -1;
  }
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
  return status_;
}

bool stop_process(pid_t pid) {
  // kill returns before the threads have necessarily halted, hence the polling below, up to 500
  // rounds of 10 ms, about five seconds.
  if (::kill(pid, SIGSTOP) != 0) return false;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (int i = 0; i < 500; ++i) {
    bool all = true;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream in(t.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), {});
      // The state letter follows the command name, which may itself contain spaces and
      // parentheses, so the last ")" is sought: "42 (a) b) T 1" gives T. A thread that vanished
      // reads as empty and forces another round.
      const auto close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') all = false;
    }
    if (all && !ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace test_support
