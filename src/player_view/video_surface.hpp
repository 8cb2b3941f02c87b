#pragma once
// The player's picture inside a page and what is written over it. The video surface runs the
// player's frame tick for the picture's size, places the picture (fit or fill, snapped to
// physical pixels), paints black bars around it, registers the renderer's paint for its
// rectangle, keeps the power mode and the screen awake while video plays, and publishes which
// window shows the video so decoding threads can wake it. The status overlay draws the failure
// card, the opening/buffering spinner, the on-screen message and the statistics box.
// GUI thread only, inside a toolkit window, with the view's lock held by the caller; rectangles
// are in the toolkit's units.

#include "player_view/player_view.hpp"

#include <imgui.h>

#include <memory>
#include <optional>
#include <vector>

namespace velmora_anime::platform {
class GuiContext;
class GuiWaker;
}  // namespace velmora_anime::platform

namespace velmora_anime::vplayer {

struct VideoRect {
  ImVec2 min, max;
};

// A w x h picture placed in min..max (16:9 while the size is unknown): inside it, or with `fill`
// covering it and overflowing on one axis; centred and snapped to physical pixels at `ppp`
// pixels per unit.
VideoRect vp_video_rect(ImVec2 min, ImVec2 max, int32_t w, int32_t h, float ppp, bool fill);
// The picture reaches to within one point of every side of the area.
bool vp_video_covers(ImVec2 min, ImVec2 max, const VideoRect& video);
// The strips between the area and the picture (left, right, top, bottom) wider than half a point.
std::vector<VideoRect> vp_bar_strips(ImVec2 min, ImVec2 max, const VideoRect& video);

// The surface of the view's player: tick, placement, bars and the paint of the picture. Returns
// the picture's rectangle.
VideoRect vp_video_surface(PlayerView& v, ImVec2 min, ImVec2 max, float ppp, bool fill);
// The same for a bare player; `waker` (may be null) is published for the decoding threads' wakes.
VideoRect vp_video_surface(VPlayer& p, const std::shared_ptr<platform::GuiWaker>& waker, ImVec2 min, ImVec2 max,
                           float ppp, bool fill);

// Called by the decoding and subtitle threads when new output is ready: asks the window that
// shows the video for a repaint. Never blocks; a wake that finds the slot busy is dropped (the
// next one follows soon).
void vp_wake_gui();

// Asks for a repaint when the current window's next video frame is due.
void vp_frame_paced_repaint(const platform::GuiContext& ctx);
void vp_frame_paced_repaint(float predicted_frame_time);

// The status layers over `min`..`max`: `msg_offset` moves the on-screen message and the
// statistics down (points); `compact` is the mini window's smaller form without statistics.
void vp_status_overlay(PlayerView& v, ImVec2 min, ImVec2 max, float msg_offset, bool compact);

}  // namespace velmora_anime::vplayer
