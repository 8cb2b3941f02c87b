/*
 * Draws the small label and button pieces of the player's popups, drawer and mini player, and
 * applies their clicks to the view. A row prints the current value through row_label, then
 * step_buttons reports which button was clicked as a signed step, with zero meaning no click. The
 * matching function passes that step to the player and then emits a change notice. The values
 * shown are loaded from the player's shared state on every draw, so no copy is kept here.
 */
#include "player_view/popup_rows.hpp"

#include "player_view/player_widgets.hpp"
#include "ui/toolkit_look.hpp"
#include "vplayer/commands.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <cmath>

namespace velmora_anime::vplayer {
namespace {

constexpr Rgba kRowLabel{170, 172, 184};
constexpr Rgba kPopupRowsText{244, 244, 247};

// Rounded first, so that a delay stepped back to nothing reads +0 and never -0.
double whole(double v) {
  double r = std::round(v);
  // Negative zero compares equal to 0.0, so this replaces it with a positive zero: -0.0004 s is
  // -0.4 ms, which rounds to -0 and comes out as +0.
  return r == 0.0 ? 0.0 : r;
}

void row_label(const std::string& text) {
  ImGui::AlignTextToFramePadding();
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(kRowLabel.u32()));
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
}

// Two small buttons at the right end of the row; returns the step of the clicked one, else 0.
double step_buttons(const char* first, double first_step, const char* second, double second_step) {
  const ImGuiStyle& st = ImGui::GetStyle();
  const float w1 = ImGui::CalcTextSize(first).x + st.FramePadding.x * 2;
  const float w2 = ImGui::CalcTextSize(second).x + st.FramePadding.x * 2;
  const float right = ImGui::GetWindowContentRegionMax().x;
  // The offset places both buttons against the right edge. The lower bound stops it from falling
  // left of the cursor's x in a narrow window.
  ImGui::SameLine(std::max(right - w1 - st.ItemSpacing.x - w2, ImGui::GetCursorPosX()));
  double step = 0;
  if (ui::toolkit_small_button(second)) step = second_step;
  ImGui::SameLine();
  if (ui::toolkit_small_button(first)) step = first_step;
  return step;
}

}  // namespace

std::string vp_delay_label(double seconds) { return fmt::format("Delay {:+.0f} ms", whole(seconds * 1000.0)); }

std::string vp_size_label(double scale) { return fmt::format("Size {:.0f}%", whole(scale * 100.0)); }

void vp_audio_delay_buttons(PlayerView& view) {
  if (double step = step_buttons("+50", 0.05, "-50", -0.05); step != 0) {
    vp_adjust_audio_delay(view.player, step);
    vp_emit_track_prefs_changed(view);
  }
}

void vp_sub_delay_buttons(PlayerView& view) {
  if (double step = step_buttons("+100", 0.1, "-100", -0.1); step != 0) {
    vp_adjust_sub_delay(view.player, step);
    vp_emit_track_prefs_changed(view);
  }
}

void vp_sub_size_buttons(PlayerView& view) {
  // Size is reported as a settings change, while the two delays are reported as track preferences.
  if (double step = step_buttons("+", 0.1, "-", -0.1); step != 0) {
    vp_adjust_sub_scale(view.player, step);
    vp_emit_settings_changed(view);
  }
}

void vp_audio_delay_row(PlayerView& view) {
  // The id scope keeps these buttons distinct from others with the same label in the window.
  ImGui::PushID("vp-audio-delay");
  // The label is built before the buttons are handled, so a click shows in it from the next frame.
  row_label(vp_delay_label(view.player.shared->audio_delay.load()));
  vp_audio_delay_buttons(view);
  ImGui::PopID();
}

void vp_sub_delay_row(PlayerView& view) {
  ImGui::PushID("vp-sub-delay");
  row_label(vp_delay_label(view.player.shared->subtitle_delay.load()));
  vp_sub_delay_buttons(view);
  ImGui::PopID();
}

void vp_sub_size_row(PlayerView& view) {
  ImGui::PushID("vp-sub-size");
  row_label(vp_size_label(view.player.shared->subtitle_scale.load()));
  vp_sub_size_buttons(view);
  ImGui::PopID();
}

void vp_drawer_close_button(PlayerView& view) {
  if (vp_icon_button(kIconClose, 30, "Close (Esc)").clicked) view.drawer_open = false;
}

void vp_mini_return_pill(platform::GuiContext& ctx, PlayerView& view, Rgba color) {
  if (vp_pill_label("Bring back here", true, color).clicked) vp_set_mini_mode(ctx, view, false);
}

void vp_mini_title_label(std::string text) {
  // Dividing by the size of one point turns the available width into points, the unit of the font
  // size beside it.
  const float width = ImGui::GetContentRegionAvail().x / ui::pt(1.0f);
  ui::LaidText t = ui::layout_single_line(text, ui::Family::Proportional, 12.5f, width);
  ImVec2 at = ImGui::GetCursorScreenPos();
  // Painting into the draw list creates no item, so this reserves the space and is what the hover
  // test below refers to.
  ImGui::Dummy(t.extent);
  ui::paint_laid(ImGui::GetWindowDrawList(), t, at, kPopupRowsText);
  if (t.text != text && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text.c_str());
}

}  // namespace velmora_anime::vplayer
