#pragma once
// The click focus rule of the player's windows: the click that only brings a window to the front
// does not pause or seek, and a double click can take back the pause toggle of its first click.
// One record per window, in that window's toolkit memory under "vp-focus-state"; call with the
// window's ImGui context current.

namespace velmora_anime::platform {
class GuiContext;
}

namespace velmora_anime::vplayer {

// Whether a click completed in this frame of `ctx`'s window may act; several calls in one frame
// give the same answer.
bool vp_track_focus_state(platform::GuiContext& ctx);
// Records that a click toggled the pause now.
void vp_note_click_toggle(platform::GuiContext& ctx);
// True when a click toggle was recorded at most 0.5 s ago; clears the record in any case.
bool vp_take_click_toggle(platform::GuiContext& ctx);

}  // namespace velmora_anime::vplayer
