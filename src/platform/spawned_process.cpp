#include "platform/spawned_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/oneshot.hpp"

extern char** environ;

namespace velmora_anime::platform {
namespace asio = boost::asio;

namespace {

rt::Error errno_error(int err) { return rt::Error(std::strerror(err), std::error_code(err, std::generic_category())); }

// The spawn settings every child gets: the signal mask and a SIGPIPE we may ignore are reset to
// the defaults, and descriptor 0 to 2 come from `stdio` (null device unless given).
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void null_stdio(std::initializer_list<int> fds) {
    for (int fd : fds) posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  void dup_to(int from, int to) { posix_spawn_file_actions_adddup2(&actions_, from, to); }

  // The child's pid, or the spawn error (glibc reports a failed exec here too).
  rt::Result<pid_t> start(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return errno_error(ENOENT);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions_, &attr_, args.data(), environ);
    if (rc != 0) return errno_error(rc);
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

struct SpawnedProcess::Impl {
  Impl(const rt::Executor& ex, pid_t p, int pidfd) : pid(p), descriptor(ex, pidfd) {}

  const pid_t pid;
  asio::posix::stream_descriptor descriptor;  // the pidfd: readable once the child has ended
  std::mutex m;
  bool reaped = false;  // guarded by m: once set, `pid` may belong to another process
  int status = 0;       // guarded by m

  // Reaps the child if it has ended; true when it is reaped (now or before).
  bool try_reap() {
    std::lock_guard lock(m);
    if (reaped) return true;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      reaped = true;
      status = st;
    }
    return reaped;
  }
};

SpawnedProcess::SpawnedProcess() = default;
SpawnedProcess::~SpawnedProcess() = default;
SpawnedProcess::SpawnedProcess(SpawnedProcess&&) noexcept = default;

rt::Result<SpawnedProcess> SpawnedProcess::spawn(const std::vector<std::string>& argv, const rt::Executor& ex) {
  SpawnSetup setup;
  setup.null_stdio({0, 1, 2});
  auto pid = setup.start(argv);
  if (!pid) return std::move(pid).error();
  // The child is ours and unreaped, so its pid cannot have been reused before this.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (pidfd < 0) {
    const int err = errno;
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    return errno_error(err);
  }
  SpawnedProcess p;
  p.impl_ = std::make_unique<Impl>(ex, *pid, pidfd);
  return p;
}

rt::Task<int> SpawnedProcess::wait() {
  Impl* impl = impl_.get();
  for (;;) {
    // The wait is queued before the check: a readiness edge that came before it would be lost
    // (waits are never tried speculatively), but then the child has ended and the check sees it.
    auto [tx, rx] = rt::oneshot::channel<bool>();
    impl->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                [tx = std::move(tx)](const boost::system::error_code&) mutable { tx.send(true); });
    if (impl->try_reap()) {
      impl->descriptor.cancel();
      break;
    }
    try {
      co_await rx.recv();
    } catch (...) {
      impl->descriptor.cancel();
      throw;
    }
  }
  std::lock_guard lock(impl->m);
  co_return impl->status;
}

void SpawnedProcess::kill() noexcept {
  if (!impl_) return;
  std::lock_guard lock(impl_->m);
  if (!impl_->reaped) ::kill(impl_->pid, SIGKILL);
}

pid_t SpawnedProcess::pid() const noexcept { return impl_ ? impl_->pid : -1; }

rt::Result<std::string> run_and_capture_stdout(const std::vector<std::string>& argv, std::size_t max_bytes,
                                               std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno_error(errno);
  SpawnSetup setup;
  setup.null_stdio({0, 2});
  setup.dup_to(fds[1], 1);
  auto pid = setup.start(argv);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::move(pid).error();
  }
  std::string out;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timed_out = r == 0;
      break;
    }
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::size_t room = max_bytes - std::min(max_bytes, out.size());
    out.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(*pid, SIGKILL);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return rt::Error("timed out", std::make_error_code(std::errc::timed_out));
  return out;
}

}  // namespace velmora_anime::platform
