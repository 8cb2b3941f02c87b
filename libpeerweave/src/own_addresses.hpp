#pragma once
// The addresses a session knows to be its own: learned when our own peer id comes back on a
// connection. The peer adders never dial them. Any thread.

#include <mutex>
#include <set>
#include <shared_mutex>

#include "libpeerweave-core/compact.hpp"

namespace libpeerweave {

class OwnAddresses {
 public:
  void insert(const IpAddr& ip) {
    std::unique_lock l(m_);
    addresses_.insert(ip);
  }
  // Every peer adder asks for every address it dials; inserts are rare.
  [[nodiscard]] bool contains(const IpAddr& ip) const {
    std::shared_lock l(m_);
    return addresses_.count(ip) != 0;
  }

 private:
  mutable std::shared_mutex m_;
  std::set<IpAddr> addresses_;  // guarded by m_
};

}  // namespace libpeerweave
