#pragma once
// The built-in player's page, drawn once per frame over the rectangle the page gives it: the
// video surface, the pointer gestures on it (clicks, double clicks, wheel, right-button 2x hold),
// dropped files, the fading controls (top bar, seek bar, control bar), the floating skip button,
// the episodes/chapters drawer, the up-next card and the status line; in mini mode a placeholder
// saying where the video went. GUI thread, inside a toolkit window, with the view's lock held by
// the caller for the whole call.

#include "player_view/player_view.hpp"

#include <imgui.h>

#include <optional>
#include <string>

namespace velmora_anime::platform {
class GuiContext;
}

namespace velmora_anime::vplayer {

// Draws the page over min..max (toolkit units); effects go to the player, the view and its
// action queue.
void vp_overlay(platform::GuiContext& ctx, PlayerView& v, ImVec2 min, ImVec2 max);

// Whether the controls are wanted now (before the fade), from the view's timers and state.
bool vp_controls_wanted(const PlayerView& v, Instant now, bool widget_active);

// The up-next card's content, when one shows: the view's own countdown first, else the
// application's next-episode card.
struct UpNextCard {
  std::string label;
  float remaining = 0;  // seconds
  float total = 0;
  bool own = false;  // the view's own countdown
};
std::optional<UpNextCard> vp_upnext_card(const PlayerView& v, Instant now);

}  // namespace velmora_anime::vplayer
