#include "support/test_network.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace test_support {

int run_program(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

constexpr int kFirstNet = 20;
constexpr int kNets = 200;

// The third bytes of the 198.18.N.x addresses this host's interfaces hold: another test's network,
// running or left behind by a killed run, owns that /24, and a second one would split its route.
std::set<int> nets_in_use() {
  std::set<int> used;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return used;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto ip = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    if ((ip >> 16) == ((198u << 8) | 18u)) used.insert(static_cast<int>((ip >> 8) & 0xff));
  }
  ::freeifaddrs(list);
  return used;
}

// Held while a network picks its /24 and claims it, so that tests starting together pick apart.
class PickLock {
 public:
  // Under /run, not the shared temporary folder: the file outlives every test (root makes networks).
  PickLock() : fd_(::open("/run/velmora-test-networks.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~PickLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  PickLock(const PickLock&) = delete;
  PickLock& operator=(const PickLock&) = delete;

 private:
  int fd_;
};

// The first /24 from the process's own starting point that no interface holds.
int free_net(const std::string& tag) {
  const std::set<int> used = nets_in_use();
  const int start = static_cast<int>((::getpid() + tag[0] * 7) % kNets);
  for (int i = 0; i < kNets; ++i) {
    const int n = kFirstNet + (start + i) % kNets;
    if (!used.contains(n)) return n;
  }
  return kFirstNet + start;
}

}  // namespace

TestNetwork::TestNetwork(const std::string& tag) {
  PickLock lock;
  n_ = free_net(tag);
  // The /24 in the names keeps two networks of one process apart.
  name_ = tag + std::to_string(::getpid()) + "-" + std::to_string(n_);
  host_if_ = name_ + "h";
  ns_if_ = name_ + "n";
  const std::string ip = "/usr/sbin/ip";
  // Runs one command of the set-up; the first that fails is kept as the reason.
  auto step = [this](const std::vector<std::string>& argv) {
    const int status = run_program(argv);
    if (status == 0) return true;
    for (size_t i = 1; i < argv.size(); ++i) failure_ += (i > 1 ? " " : "") + argv[i];
    failure_ = "ip " + failure_ + (status < 0 ? " did not exit normally" : " exited with status " + std::to_string(status));
    return false;
  };
  ok_ = step({ip, "netns", "add", name_}) && step({ip, "link", "add", host_if_, "type", "veth", "peer", "name", ns_if_}) &&
        step({ip, "link", "set", ns_if_, "netns", name_}) && step({ip, "addr", "add", prefix() + "1/24", "dev", host_if_}) &&
        step({ip, "link", "set", host_if_, "up"}) && step({ip, "netns", "exec", name_, ip, "link", "set", "lo", "up"}) &&
        step({ip, "netns", "exec", name_, ip, "link", "set", ns_if_, "up"});
  for (int k = 2; ok_ && k <= 8; ++k)
    ok_ = step({ip, "netns", "exec", name_, ip, "addr", "add", prefix() + std::to_string(k) + "/24", "dev", ns_if_});
}

TestNetwork::~TestNetwork() { run_program({"/usr/sbin/ip", "netns", "del", name_}); }

}  // namespace test_support
