/*
 * Builds a peer id from the prefix, cut to the id's length, and fills the rest from secure_random.
 */
#include "libpeerweave-core/peer_id.hpp"

#include <algorithm>

#include "libpeerweave-core/digest.hpp"

namespace libpeerweave {

PeerId generate_peer_id(std::string_view prefix) {
  PeerId id;
  std::size_t n = std::min(prefix.size(), id.bytes.size());
  std::copy_n(prefix.begin(), n, id.bytes.begin());
  secure_random(MutByteSpan(id.bytes).subspan(n));
  return id;
}

}  // namespace libpeerweave
