#include "player_view/focus_rule.hpp"

#include "platform/foreground.hpp"
#include "platform/gui_shell.hpp"
#include "ui/focus_click.hpp"
#include "ui/input_readers.hpp"
#include "ui/widget_memory.hpp"

namespace velmora_anime::vplayer {
namespace {

// The record lives in the memory of the ImGui context that is current, which is the window
// being drawn: the main window and the mini window each keep their own.
ImGuiID focus_record_id() { return ui::memory_id("vp-focus-state"); }

}  // namespace

bool vp_track_focus_state(platform::GuiContext& ctx) {
  return ui::track_focus_clicks(focus_record_id(), ui::read_focus_tracking_input(ctx.input()),
                                platform::app_is_foreground());
}

void vp_note_click_toggle(platform::GuiContext& ctx) { ui::arm_pending_click(focus_record_id(), ctx.input().time); }

bool vp_take_click_toggle(platform::GuiContext& ctx) { return ui::take_pending_click(focus_record_id(), ctx.input().time); }

}  // namespace velmora_anime::vplayer
