#pragma once
// The per-frame step of the GUI thread: picks the frame due on the master clock and hands it to
// the renderer, has the upscaling chain rebuilt on a thread of its own when the mode or the source
// height changed and installs it once made, asks for the subtitle overlay, notices the end and
// keeps the A-B loop.

#include "vplayer/vplayer.hpp"

#include <chrono>
#include <optional>

namespace velmora_anime::vplayer {

// Called once per GUI frame that draws the video surface, before its paint callback, with the
// surface size in physical pixels. Returns when the caller must repaint for the video's sake
// (absent: no repaint needed). Without a session it does nothing.
std::optional<std::chrono::duration<double>> vp_tick(VPlayer& player, int32_t width, int32_t height);

// A frame of a new serial, a step, a seek or buffering waits to be shown.
bool vp_wants_repaint(const VPlayer& player);
// The opened medium has played out: video, audio and demuxing all done, no seek pending.
bool vp_at_end(const VPlayer& player);

// The delay until a frame due at `pts` is to be shown at clock `now` and `speed`.
std::chrono::duration<double> repaint_delay(double pts, double now, double speed);

}  // namespace velmora_anime::vplayer
