#pragma once
// The session's parts on the local network: local service discovery, and the UPnP forwarding of
// its listening port on the network's gateways.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "libpeerweave/session_services.hpp"

namespace libpeerweave {

std::shared_ptr<LsdProvider> local_discovery_provider();

// How often the forwarder searches for gateways and renews its mappings.
struct UpnpSchedule {
  rt::Duration discover_every = std::chrono::seconds(60);
  rt::Duration collect = std::chrono::seconds(10);  // how long a search collects answers
  rt::Duration renew_every = std::chrono::seconds(30);
  std::chrono::seconds lease = std::chrono::seconds(60);
};

// Keeps a TCP mapping of each port alive on every gateway that answers; returns only on an error.
rt::Task<EvStatus> upnp_forward_ports(std::vector<std::uint16_t> ports, UpnpSchedule schedule);

// Null when this build has no UPnP client.
std::shared_ptr<PortForwarder> upnp_port_forwarder(UpnpSchedule schedule = {});

}  // namespace libpeerweave
