#pragma once
// A network namespace of a test's own, joined to this one by a veth pair: this side holds
// 198.18.N.1, the namespace side 198.18.N.2 to .8. Peers that the engine would refuse on loopback
// (tracker- or DHT-listed) live there. Needs the rights to make namespaces; ok() tells.

#include <string>
#include <vector>

namespace test_support {

// Runs a program (no shell) and returns its exit status, -1 when it did not exit normally.
int run_program(const std::vector<std::string>& argv);

class TestNetwork {
 public:
  // `tag` (two letters) starts the namespace's and the interfaces' names, next to the process id.
  explicit TestNetwork(const std::string& tag = "vd");
  ~TestNetwork();  // removes the namespace; the veth pair goes with it
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  // The command that failed, when ok() is false ("ip netns add vd123 exited with status 1").
  [[nodiscard]] const std::string& failure() const { return failure_; }
  [[nodiscard]] std::string prefix() const { return "198.18." + std::to_string(n_) + "."; }
  [[nodiscard]] std::string host_address() const { return prefix() + "1"; }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  int n_;
  std::string name_, host_if_, ns_if_;
  bool ok_ = false;
  std::string failure_;
};

}  // namespace test_support
