#pragma once
// Peer ids in the Azureus style: a dash, a two-letter client code, four version digits, a dash,
// then random bytes.

#include <string_view>

#include "libpeerweave-core/ids.hpp"

namespace libpeerweave {

// The engine's own prefix.
inline constexpr std::string_view kPeerIdPrefix = "-pW9100-";

// A peer id starting with `prefix` (at most 20 bytes); the rest comes from the secure random
// generator, so two sessions never pick the same id by accident.
PeerId generate_peer_id(std::string_view prefix = kPeerIdPrefix);

}  // namespace libpeerweave
