#pragma once
// The addresses a session knows to be its own: learned when our own peer id comes back on a
// connection, which the peer adders never dial; and the public addresses peers report seeing us
// at ("yourip"), which they do not dial at our listening port. Any thread.

#include <deque>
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

  // An address a peer says it sees us at. Every peer may name one, so only the latest few are
  // kept: we have few public addresses, and a peer naming others must not grow the set.
  void insert_reported(const IpAddr& ip) {
    std::unique_lock l(m_);
    if (!reported_.insert(ip).second) return;
    reported_order_.push_back(ip);
    if (reported_order_.size() > kMaxReported) {
      reported_.erase(reported_order_.front());
      reported_order_.pop_front();
    }
  }
  [[nodiscard]] bool reported(const IpAddr& ip) const {
    std::shared_lock l(m_);
    return reported_.count(ip) != 0;
  }

  static constexpr std::size_t kMaxReported = 16;

 private:
  mutable std::shared_mutex m_;
  std::set<IpAddr> addresses_;            // guarded by m_
  std::set<IpAddr> reported_;             // guarded by m_
  std::deque<IpAddr> reported_order_;     // the same, oldest first; guarded by m_
};

}  // namespace libpeerweave
