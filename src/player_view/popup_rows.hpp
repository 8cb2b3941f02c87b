#pragma once
// Small pieces inside the player's controls: the delay and size rows of the audio and subtitle
// popups (a value label and two step buttons), the drawer's close button, the "Bring back here"
// pill of the mini-player placeholder and the mini player's title label. GUI thread, view locked.

#include "player_view/player_view.hpp"
#include "player_view/player_widgets.hpp"

#include <string>
#include <string_view>

namespace velmora_anime::vplayer {

// "Delay +0 ms": a delay in seconds as whole signed milliseconds.
std::string vp_delay_label(double seconds);
// "Size 125%": a subtitle scale factor as a whole percentage.
std::string vp_size_label(double scale);

void vp_audio_delay_row(PlayerView& view);
void vp_sub_delay_row(PlayerView& view);
void vp_sub_size_row(PlayerView& view);
// The step buttons of each row, right to left: the first stands at the far right.
void vp_audio_delay_buttons(PlayerView& view);
void vp_sub_delay_buttons(PlayerView& view);
void vp_sub_size_buttons(PlayerView& view);

// The cross at the drawer's right end; closes the drawer.
void vp_drawer_close_button(PlayerView& view);
// The accented "Bring back here" pill; leaves mini mode.
void vp_mini_return_pill(platform::GuiContext& ctx, PlayerView& view, Rgba color);
// One line at 12.5 points over the width left at the cursor, cut with "…"; the whole text shows
// as hover text while it is cut.
void vp_mini_title_label(std::string text);

}  // namespace velmora_anime::vplayer
