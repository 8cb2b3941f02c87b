#pragma once
// A loaded block or allow list: the IP addresses it names. Read by the listeners and the peer
// adders of every torrent; implementations are immutable once loaded, so any thread may ask.

#include <cstddef>

#include "libpeerweave-core/compact.hpp"

namespace libpeerweave {

class IpFilter {
 public:
  virtual ~IpFilter() = default;
  [[nodiscard]] virtual bool contains(const IpAddr& ip) const = 0;
  [[nodiscard]] virtual std::size_t len() const = 0;
};

}  // namespace libpeerweave
