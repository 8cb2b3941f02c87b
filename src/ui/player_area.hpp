#pragma once
// The video area at the top of the Player page while the built-in player is the backend: the
// player's own drawing when a session exists, else a waiting panel with the playback status, and
// turning dots while an episode is being prepared. GUI thread only.

#include "ui/widget_kit.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace velmora_anime::ui {

// The area's height for the available width and height, in points.
float player_video_area_height(float width, float available_height);

// The alpha of waiting dot i (0..7): the dots fade in from 27 to 220, none fully opaque.
uint8_t waiting_dot_alpha(int i);

// Paints the waiting panel over `min`..`max` (ImGui units), its dots at `seconds` of run time;
// without `seconds` the panel has no dots.
void paint_waiting_panel(ImDrawList* dl, ImVec2 min, ImVec2 max, std::string_view status, std::optional<double> seconds);

// Reserves the area (it senses hover only) at the cursor, draws `overlay` into it when a session
// exists or the waiting panel otherwise, with dots while `preparing` (asking for a repaint in 33 ms
// so they turn), then leaves 12 points of space. Returns the area's response.
Response player_video_area(bool has_session, bool preparing, std::string_view status,
                           const std::function<void(ImVec2 min, ImVec2 max)>& overlay);

}  // namespace velmora_anime::ui
