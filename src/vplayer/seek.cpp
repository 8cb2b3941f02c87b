#include "vplayer/seek.hpp"

#include "vplayer/hibernation.hpp"
#include "vplayer/status.hpp"

#include <algorithm>
#include <cmath>

namespace velmora_anime::vplayer {

void vp_seek(VPlayer& p, double time, Caller at) {
  if (!p.session || std::isnan(time)) return;  // a position that is no number asks for nothing
  double target = std::max(time, 0.0);
  if (const double d = vp_duration(p); d > 0) target = std::min(target, std::max(0.0, d - 0.25));
  p.end_reached = false;
  sub_slot_mark_stale(*p.sub_slot);
  if (p.session->hibernated.load()) {
    wake_from_hibernate(p, true, target, at);  // the reopen starts at the target
    return;
  }
  session_request_seek(*p.session, target);
}

}  // namespace velmora_anime::vplayer
