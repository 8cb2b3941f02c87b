#pragma once
// The "vp-pump" thread: five times a second it removes queued frames more than 0.3 s late (never
// the newest) and wakes the video thread waiting for room, so decoding goes on while the GUI
// paints rarely; and it notices a video stream that ran dry.

#include "vplayer/core/session.hpp"

#include <memory>

namespace velmora_anime::vplayer {

// Removes the late frames at `now` (seconds of media time); returns how many.
size_t pump_late_frames(PlayerSession& s, double now);

// Enters buffering when playback has passed the end of the frame shown last and nothing follows it:
// no frame queued, no video packet demuxed, and neither the stream nor the input ended. The clock
// stops at the end of that frame, whether the audio output or the video drives it, so that no
// time the picture did not show is played on; 0.75 s must be buffered again before it goes on, as
// after an audio underrun. Audio demuxed more than a second past that frame (a medium whose video
// ends before its audio) plays on: the input then runs dry, and the clock stops, where that audio
// ends. True when it entered buffering.
bool pump_video_ran_dry(PlayerSession& s);

void vp_pump_thread(std::shared_ptr<PlayerSession> session);

}  // namespace velmora_anime::vplayer
