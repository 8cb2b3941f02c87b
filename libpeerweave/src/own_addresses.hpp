#pragma once
// The addresses a session knows to be its own: learned when our own peer id comes back on a
// connection. The peer adders never dial them. Any thread.

#include <mutex>
#include <set>

#include "libpeerweave-core/compact.hpp"

namespace libpeerweave {

class OwnAddresses {
 public:
  void insert(const IpAddr& ip) {
    std::lock_guard l(m_);
    addresses_.insert(ip);
  }
  [[nodiscard]] bool contains(const IpAddr& ip) const {
    std::lock_guard l(m_);
    return addresses_.count(ip) != 0;
  }

 private:
  mutable std::mutex m_;
  std::set<IpAddr> addresses_;  // guarded by m_
};

}  // namespace libpeerweave
