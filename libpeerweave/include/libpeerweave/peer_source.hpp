#pragma once
// A stream of peer socket addresses (DHT, trackers, local discovery, initial peers), and the fair
// merge that joins several into one. A stream ends when all its sources have ended; addresses may
// repeat (consumers deduplicate). One consumer at a time; cancelling a `next` loses no address.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "libpeerweave-core/compact.hpp"
#include "rt/task.hpp"

namespace libpeerweave {

class PeerSource {
 public:
  virtual ~PeerSource() = default;
  // The next address; none once the source has ended. The source must outlive the await.
  virtual rt::Task<std::optional<SocketAddr>> next() = 0;
};

using PeerStream = std::unique_ptr<PeerSource>;

// The addresses of a list, in order.
PeerStream peer_list_source(std::vector<SocketAddr> addrs);

// Both streams as one, alternating which is asked first on every call. Either may be null (the
// other is returned); null when both are.
PeerStream merge_fair(PeerStream a, PeerStream b);

}  // namespace libpeerweave
