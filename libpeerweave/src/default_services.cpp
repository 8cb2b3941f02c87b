// The one place that knows every stock part of a session: kept apart, so that the parts (which
// reach their session) and the session (which takes them through narrow interfaces) do not
// include each other.
#include "dht_service.hpp"
#include "listeners.hpp"
#include "live_start.hpp"
#include "local_network.hpp"
#include "libpeerweave/session_services.hpp"
#include "ip_ranges.hpp"
#include "session_persistence.hpp"
#include "tracker_service.hpp"

namespace libpeerweave {

SessionServices default_session_services() {
  SessionServices s;
  s.dht = dht_node_provider();
  s.trackers = tracker_comms_provider();
  s.live = live_torrent_factory();
  s.listeners = session_listeners();
  s.lsd = local_discovery_provider();
  s.port_forwarder = upnp_port_forwarder();
  s.persistence = json_persistence_provider();
  s.ip_lists = ip_list_loader();
  return s;
}

}  // namespace libpeerweave
