#pragma once
// A 127.0.0.1 listener whose accept queue is kept full, so the kernel drops further SYNs and a
// client's connect hangs until its own limit: a local stand-in for an unreachable host.

#include <cstdint>
#include <vector>

namespace test_support {

class UnresponsiveListener {
 public:
  UnresponsiveListener();
  ~UnresponsiveListener();
  UnresponsiveListener(const UnresponsiveListener&) = delete;
  UnresponsiveListener& operator=(const UnresponsiveListener&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace test_support
