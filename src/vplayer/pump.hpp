#pragma once
// The "vp-pump" thread: five times a second it removes queued frames more than 0.3 s late (never
// the newest) and wakes the video thread waiting for room, so decoding goes on while the GUI
// paints rarely.

#include "vplayer/core/session.hpp"

#include <memory>

namespace velmora_anime::vplayer {

// Removes the late frames at `now` (seconds of media time); returns how many.
size_t pump_late_frames(PlayerSession& s, double now);

void vp_pump_thread(std::shared_ptr<PlayerSession> session);

}  // namespace velmora_anime::vplayer
