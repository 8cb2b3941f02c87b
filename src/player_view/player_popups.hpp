#pragma once
// The five popups of the control bar's right-hand group (upscaler, subtitles, audio, auto-skip,
// speed): small panels below their control whose rows apply a choice at once through the player
// or queue an action. GUI thread, with the view's lock held by the caller.

#include "player_view/player_view.hpp"
#include "ui/widget_kit.hpp"

#include <functional>
#include <string>

namespace velmora_anime::vplayer {

// A click on `control` toggles the popup `id` (its open state kept in the toolkit's memory); the
// open popup is drawn below the control, `width` points wide, and any click closes it.
void vp_popup_control(const char* id, const ui::Response& control, float width, const std::function<void()>& content);
// Where a popup of that size (pixels) goes: below the control, or above it when it does not fit
// below; moved left as far as it must to end inside the window, never past its left edge.
ImVec2 vp_popup_position(const ui::Response& control, float width, float height, ImVec2 window_pos,
                         ImVec2 window_size);
// Whether the popup `id` is open.
bool vp_popup_is_open(const char* id);

void vp_popup_anime4k(PlayerView& v);
void vp_popup_subtitles(PlayerView& v);
void vp_popup_audio(PlayerView& v);
void vp_popup_autoskip(PlayerView& v);
void vp_popup_speed(PlayerView& v);

// A track row's label: "#{index} {language · title · codec · Nch · forced · default}".
std::string vp_track_row_label(const TrackInfo& t);
// The speeds of the speed popup, in order.
inline constexpr double kPopupSpeeds[] = {0.5, 0.75, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0};

}  // namespace velmora_anime::vplayer
