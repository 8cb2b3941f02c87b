#pragma once
// The session's DHT: a node of the DHT library behind the session's DhtProvider.

#include <memory>

#include "libpeerweave/session_services.hpp"

namespace libpeerweave {

std::shared_ptr<DhtProvider> dht_node_provider();

}  // namespace libpeerweave
