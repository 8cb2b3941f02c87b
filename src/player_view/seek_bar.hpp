#pragma once
// The player's timeline: played and buffered parts, skip markers, chapter ticks, the A-B loop,
// the knob and (when asked) a label under the pointer; clicks, drags and the wheel on it seek.
// GUI thread, inside a toolkit window, with the view's lock held by the caller.

#include "platform/frame_input.hpp"
#include "player_view/player_view.hpp"

#include <imgui.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora_anime::vplayer {

// Draws the bar over min..max (toolkit units) and turns input on it into seeks.
void vp_seek_bar(const platform::FrameInput& in, PlayerView& v, ImVec2 min, ImVec2 max, bool show_hover_label);

// A marker span as drawn: x from..to; markers that are empty, start after the end or are under
// 2 points wide are left out.
struct MarkerSpan {
  float x0 = 0, x1 = 0;
  ui::Rgba color;
};
std::vector<MarkerSpan> vp_marker_spans(const std::vector<SkipMarker>& markers, double duration, float left,
                                        float width);

// The centre x of a hover label `label_width` wide over the pointer at `x`, kept 8 points inside
// both ends of the bar (on the bar's middle when the bar is too narrow).
float vp_hover_label_centre(float x, float label_width, float left, float right);

// The hover label's text at time t: the skip marker there, else the chapter, else the time alone.
std::string vp_hover_label_text(const PlayerView& v, double t);

}  // namespace velmora_anime::vplayer
