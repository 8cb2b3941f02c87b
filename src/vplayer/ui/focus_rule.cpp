/*
 * Both queries answer false whatever the context, and noting a click stores nothing.
 */
#include "vplayer/ui/focus_rule.hpp"

namespace velmora_anime::vplayer {

bool vp_track_focus_state(platform::GuiContext&) { return false; }
void vp_note_click_toggle(platform::GuiContext&) {}
bool vp_take_click_toggle(platform::GuiContext&) { return false; }

}  // namespace velmora_anime::vplayer
