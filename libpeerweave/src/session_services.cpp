/*
 * Bundles the stock providers that a session start draws its parts from.
 */
#include "libpeerweave/session_services.hpp"

#include "libpeerweave/dht_service.hpp"
#include "libpeerweave/listeners.hpp"
#include "libpeerweave/live_torrent.hpp"
#include "libpeerweave/tracker_service.hpp"

namespace libpeerweave {

SessionServices default_session_services() {
  // Members not assigned below, such as persistence, keep their defaults; the session start tests
  // them before use.
  SessionServices s;
  s.dht = dht_node_provider();
  s.trackers = tracker_comms_provider();
  s.live = live_torrent_factory();
  s.listeners = session_listeners();
  return s;
}

}  // namespace libpeerweave
