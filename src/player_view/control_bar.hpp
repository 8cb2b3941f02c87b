#pragma once
// The groups of controls the overlay lays out over the video: the control bar under the seek bar
// (episode, play, skip, mute, volume, time and loop on the left; fullscreen, statistics, aspect,
// upscaler, subtitles, audio, auto-skip and speed on the right), the top bar (title, drawer and
// mini buttons, badges) and the two buttons of the up-next card. No state of their own: popup
// open states live in the toolkit's memory, the rest in the view. GUI thread, with the view's
// lock held by the caller.

#include "player_view/player_view.hpp"

#include <imgui.h>

#include <string>
#include <string_view>

namespace velmora_anime::platform {
class GuiContext;
}

namespace velmora_anime::vplayer {

// Which optional controls a bar of `width` points shows.
struct ControlBarLayout {
  bool skip10 = false;  // back/forward 10 s, from 640
  bool volume = false;  // slider, from 540
  bool time = false;    // position / duration, from 420
  bool stats = false;   // from 580
  bool aspect = false;  // from 780
};
ControlBarLayout vp_control_bar_layout(float width);

void vp_control_bar(platform::GuiContext& ctx, PlayerView& v, ImVec2 min, ImVec2 max);
// The right-hand group, laid out right to left from max.x.
void vp_control_bar_right(platform::GuiContext& ctx, PlayerView& v, ImVec2 min, ImVec2 max, float bar_width);
void vp_top_bar(platform::GuiContext& ctx, PlayerView& v, ImVec2 min, ImVec2 max);
// "Play now" and "Cancel" of the up-next card.
void vp_upnext_prompt(PlayerView& v, ImVec2 min, ImVec2 max);

// The chip texts: the upscaler mode ("1" → "A4K A+A" …, "off" → "A4K Off") and the speed ("1.25x",
// highlighted away from 1).
std::string vp_anime4k_chip_text(std::string_view mode);
std::string vp_speed_chip_text(double speed);
bool vp_speed_highlighted(double speed);
// The volume a pointer at `x` sets on the slider track left..left + width: 0..130, rounded.
double vp_volume_at(float x, float left, float width);

}  // namespace velmora_anime::vplayer
