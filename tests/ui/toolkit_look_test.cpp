// The look of ImGui's own widgets in their states, the shadows under floating windows and popups,
// the popups' margin and the pointing hand, through the deck's controls and a palette window.

#include "support/ui_harness.hpp"
#include "test_window.hpp"
#include "ui/control_deck.hpp"
#include "ui/palette_overlay.hpp"
#include "ui/toolkit_look.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>

namespace velmora_anime::ui {
namespace {

bool has_colour(const std::vector<Rgba>& colours, Rgba c) { return std::find(colours.begin(), colours.end(), c) != colours.end(); }

// One UI is taken through rest, hover, slider and open list in turn. The rectangles of the combo
// and the volume slider are looked up once, at rest, and reused to the end, so the test counts on
// no state moving or resizing the controls.
TEST(ToolkitLook, DeckCombosAndSliderFollowTheirStateAndShowTheHand) {
  testing::HeadlessUi ui(1400, 880);
  std::optional<PlayerPageAction> slot;
  DeckControlsState st;
  st.volume = 65;
  auto draw = in_window(1300, 300, [&] {
    bool first = true;
    // The callback runs before each control and receives the gap in points. The first control gets
    // no SameLine, as it starts the row; each later one is put beside its neighbour with the gap
    // scaled by pt.
    mpv_deck_controls(st, [&first](float gap, float, float) {
      if (!first) ImGui::SameLine(0, pt(gap));
      first = false;
    }, 6, slot);
  });
  // The pointer is moved off before the first frame, otherwise a hovered control could pass its
  // colours off as those at rest.
  ui.move_pointer_away();
  ui.frame(draw);
  ui.frame(draw);
  auto combo = ui.find("player_speed_combo");
  auto volume = ui.find("player_volume");
  ASSERT_TRUE(combo && volume);
  auto at_rest = ui.colours_in(combo->min, combo->max);
  EXPECT_TRUE(has_colour(at_rest, BG_RAISED));
  EXPECT_TRUE(has_colour(at_rest, HAIRLINE));
  // The strong hairline has to be missing here for its presence under the pointer further down to
  // prove anything.
  EXPECT_FALSE(has_colour(at_rest, HAIRLINE_STRONG));
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Arrow);

  // Hovered: raised outline, hover fill, white text, and the hand.
  ImGui::GetIO().MousePos = combo->center();
  ui.frame(draw);
  ui.frame(draw);
  auto hovered = ui.colours_in(combo->min, combo->max);
  EXPECT_TRUE(has_colour(hovered, HAIRLINE_STRONG));
  EXPECT_TRUE(has_colour(hovered, BG_HOVER));
  EXPECT_TRUE(has_colour(hovered, WHITE));
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand);

  // The slider: the hand, and the fill from its start to the handle at 50 % (65 of 130).
  ImGui::GetIO().MousePos = ImVec2(-1000, -1000);
  ui.frame(draw);
  ui.frame(draw);
  // At half volume the fill ends in the middle of the slider. Leaving out 12 pixels on each side
  // keeps that edge and the handle over it out of both samples, so the left one must hold the fill
  // colour and the right one must not.
  const float mid = (volume->min.x + volume->max.x) * 0.5f;
  EXPECT_TRUE(has_colour(ui.colours_in(volume->min, ImVec2(mid - 12, volume->max.y)), SELECTION_FILL));
  EXPECT_FALSE(has_colour(ui.colours_in(ImVec2(mid + 12, volume->min.y), volume->max), SELECTION_FILL));
  ImGui::GetIO().MousePos = ImVec2(volume->min.x + 20, volume->center().y);
  ui.frame(draw);
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand);

  // Open: the deep accent outline on the box; its list keeps the popups' outline.
  ui.click("player_speed_combo", draw);
  ui.frame(draw);
  EXPECT_TRUE(has_colour(ui.colours_in(combo->min, combo->max), ACCENT_DEEP));
  // The list is found by its flags, not by a name. ImGui keeps closed popups in its window list,
  // so Active is needed to pick one drawn in this frame.
  ImGuiWindow* list = nullptr;
  for (ImGuiWindow* x : ImGui::GetCurrentContext()->Windows) {
    if ((x->Flags & ImGuiWindowFlags_Popup) != 0 && x->Active) list = x;
  }
  ASSERT_NE(list, nullptr);
  // The sample starts 3 pixels below the list's top, so that the accent outline of the box next to
  // it is not counted as the list's own when ACCENT_DEEP is checked for absence.
  auto list_colours = ui.colours_in(ImVec2(list->Pos.x, list->Pos.y + 3), ImVec2(list->Pos.x + list->Size.x, list->Pos.y + list->Size.y));
  EXPECT_TRUE(has_colour(list_colours, HAIRLINE_STRONG));
  EXPECT_FALSE(has_colour(list_colours, ACCENT_DEEP));
}

// ToolkitLook is made with the widget's own id before the widget and closed with done() after it.
// The probe has to come right after InputText, because GetItemRectMin and GetItemRectMax describe
// the last item submitted.
TEST(ToolkitLook, TextFieldShowsTheSelectionOutlineWhileFocused) {
  testing::HeadlessUi ui(1400, 880);
  std::string text;
  auto draw = in_window(600, 200, [&] {
    ToolkitLook look("##field", ToolkitKind::Field);
    ImGui::InputText("##field", &text);
    probe_item("field", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    look.done();
  });
  ui.frame(draw);
  auto field = ui.find("field");
  ASSERT_TRUE(field);
  EXPECT_TRUE(has_colour(ui.colours_in(field->min, field->max), BG_INPUT));
  EXPECT_FALSE(has_colour(ui.colours_in(field->min, field->max), SELECTION_STROKE));
  ui.click("field", draw);
  ui.frame(draw);
  EXPECT_TRUE(has_colour(ui.colours_in(field->min, field->max), SELECTION_STROKE));
  EXPECT_TRUE(has_colour(ui.colours_in(field->min, field->max), BG_INPUT));
  // The pointer still rests on the field after the click. ImGui itself asks for the text beam over
  // an input field, so seeing the hand means that choice was replaced.
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand);
}

// The checkbox is drawn without a ToolkitLook around it, so the hand has to come from a rule for
// clickable items in general. The plain label is the counterpart: hovering it must leave the
// arrow.
TEST(ToolkitLook, ClickableItemsWithoutACursorOfTheirOwnShowTheHand) {
  testing::HeadlessUi ui(1400, 880);
  bool on = false;
  auto draw = in_window(600, 200, [&] {
    ImGui::Checkbox("Check", &on);
    probe_item("check", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    ImGui::TextUnformatted("plain label");
    probe_item("label", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  });
  ui.frame(draw);
  ImGui::GetIO().MousePos = ui.find("check")->center();
  ui.frame(draw);
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand);
  ImGui::GetIO().MousePos = ui.find("label")->center();
  ui.frame(draw);
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Arrow);
}

// Shadow pixels: black with some alpha.
size_t shadow_vertices(const std::vector<Rgba>& colours) {
  // Alpha 0 would count vertices that draw nothing and alpha 255 a solid black fill, so both ends
  // are left out.
  return static_cast<size_t>(std::count_if(colours.begin(), colours.end(), [](Rgba c) {
    return c.r == 0 && c.g == 0 && c.b == 0 && c.a > 0 && c.a < 255;
  }));
}

// The palette and the combo box share one UI but are drawn by different frame bodies. Once the
// combo body takes over, the palette is no longer submitted and stops being active, which keeps it
// out of the popup search below.
TEST(ToolkitLook, FloatingWindowsAndPopupsCastShadowsAndPopupsKeepA6PointMargin) {
  testing::HeadlessUi ui(1400, 880);
  OverlayState o;
  o.toggle_palette();
  std::vector<PaletteEntry> entries(2);
  entries[0].title = "Go to Home";
  entries[1].title = "Go to Settings";
  auto draw = [&] { command_palette(o, entries); };
  ui.frame(draw);
  ui.frame(draw);
  ImGuiWindow* w = ImGui::FindWindowByName("command_palette");
  ASSERT_NE(w, nullptr);
  const float bottom = w->Pos.y + w->Size.y;
  // Below the window, within the offset and the blur, the backdrop carries the shadow.
  EXPECT_GT(shadow_vertices(ui.colours_in(ImVec2(w->Pos.x, bottom + 1), ImVec2(w->Pos.x + w->Size.x, bottom + 32))), 0u);
  // The second strip bounds the shadow's reach. With the window's bottom at 500, shadow must be
  // found between 501 and 532 and be gone between 540 and 580.
  EXPECT_EQ(shadow_vertices(ui.colours_in(ImVec2(w->Pos.x, bottom + 40), ImVec2(w->Pos.x + w->Size.x, bottom + 80))), 0u);

  // A combo box's list: its own shadow and a 6-point margin.
  int chosen = 0;
  auto combo = in_window(600, 600, [&] {
    if (ImGui::BeginCombo("##pick", "one")) {
      if (ImGui::Selectable("one", chosen == 0)) chosen = 0;
      if (ImGui::Selectable("two", chosen == 1)) chosen = 1;
      ImGui::EndCombo();
    }
    // Ending a popup gives the parent window its last item back, so the probe records the combo
    // box itself whether the list is open or shut. The click by name depends on that.
    probe_item("pick", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  });
  ui.frame(combo);
  ui.click("pick", combo);
  ui.frame(combo);
  ImGuiWindow* list = nullptr;
  for (ImGuiWindow* x : ImGui::GetCurrentContext()->Windows) {
    if ((x->Flags & ImGuiWindowFlags_Popup) != 0 && x->Active) list = x;
  }
  ASSERT_NE(list, nullptr);
  EXPECT_FLOAT_EQ(list->WindowPadding.y, 6.0f);
  const float list_bottom = list->Pos.y + list->Size.y;
  // The strip looked at is 18 pixels deep here, against 32 under the palette, and starts one pixel
  // below the list so that its own edge stays out.
  EXPECT_GT(shadow_vertices(ui.colours_in(ImVec2(list->Pos.x, list_bottom + 1),
                                          ImVec2(list->Pos.x + list->Size.x, list_bottom + 18))),
            0u);
}

}  // namespace
}  // namespace velmora_anime::ui
