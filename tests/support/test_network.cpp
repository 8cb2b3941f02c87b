#include "support/test_network.hpp"

#include <sys/wait.h>
#include <unistd.h>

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

TestNetwork::TestNetwork(const std::string& tag)
    : n_(20 + static_cast<int>((::getpid() + tag[0] * 7) % 200)),
      name_(tag + std::to_string(::getpid())),
      host_if_(tag + std::to_string(::getpid()) + "h"),
      ns_if_(tag + std::to_string(::getpid()) + "n") {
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
