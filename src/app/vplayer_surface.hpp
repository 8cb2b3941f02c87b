#pragma once
// The built-in player's picture inside the page: the video rectangle, the frame tick for its size
// in physical pixels, black around the picture, and the renderer's paint callback registered with
// the GUI toolkit for the rectangle. GUI thread only, while a frame is being built.

#include "vplayer/vplayer.hpp"

#include <imgui.h>

namespace velmora_anime {

// A w x h picture fitted inside min..max (16:9 while the size is unknown), centred and snapped to
// physical pixels at `ppp` pixels per point.
struct VideoRect {
  ImVec2 min, max;
};
VideoRect fit_video_rect(ImVec2 min, ImVec2 max, int32_t w, int32_t h, float ppp);

// Runs the player's frame tick, paints the area black and registers the paint of the picture;
// asks for the next repaint when the next frame is due.
void vplayer_video_surface(vplayer::VPlayer& player, ImVec2 min, ImVec2 max);

}  // namespace velmora_anime
