#include "libpeerweave/session_services.hpp"

namespace libpeerweave {

SessionServices default_session_services() {
  SessionServices s;
  s.live = standby_live_torrent_factory();
  return s;
}

}  // namespace libpeerweave
