#include "libpeerweave/session_services.hpp"

#include "libpeerweave/live_torrent.hpp"

namespace libpeerweave {

SessionServices default_session_services() {
  SessionServices s;
  s.live = live_torrent_factory();
  return s;
}

}  // namespace libpeerweave
