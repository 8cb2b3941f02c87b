// The playback control rows and the Settings cards, driven through the item probe.

#include "support/ui_harness.hpp"
#include "ui/control_deck.hpp"
#include "ui/settings_cards.hpp"
#include "ui/shell.hpp"
#include "ui/update_notices.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string_view>

namespace velmora_anime::ui {
namespace {

TEST(ControlDeck, OneActionPerClick) {
  testing::HeadlessUi ui(1400, 880);
  std::optional<PlayerPageAction> slot;
  std::vector<PlayerPageAction> seen;
  DeckControlsState st;
  auto draw = [&] {
    slot.reset();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1300, 300));
    ImGui::Begin("deck");
    bool first = true;
    const DeckPlace one_line = [&first](float gap, float, float) {
      if (!first) ImGui::SameLine(0, pt(gap));
      first = false;
    };
    mpv_deck_buttons(false, false, true, one_line, slot);
    mpv_deck_controls(st, one_line, 4, slot);
    ImGui::End();
    if (slot) seen.push_back(*slot);
  };
  ui.frame(draw);
  ui.click("-85s", draw);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<PlayerPageAction::SeekBy>(seen[0].value));
  EXPECT_EQ(std::get<PlayerPageAction::SeekBy>(seen[0].value).seconds, -85.0);
  seen.clear();
  ui.click("Play", draw);
  ui.click("Mute", draw);
  ui.click("On Top", draw);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<PlayerPageAction::TogglePlay>(seen[0].value));
  EXPECT_TRUE(std::holds_alternative<PlayerPageAction::ToggleMute>(seen[1].value));
  EXPECT_TRUE(std::holds_alternative<PlayerPageAction::ToggleOnTop>(seen[2].value));
  EXPECT_EQ(speed_label(1), "1.00x");
  EXPECT_EQ(speed_label(0.75), "0.75x");
}

TEST(SettingsCards, MarginsAndOrder) {
  EXPECT_EQ(settings_card_margin(639), 12.0f);
  EXPECT_EQ(settings_card_margin(640), 18.0f);
  testing::HeadlessUi ui(1400, 880);
  SettingsSections sec;
  float inside = 0;  // the width a card's content may take
  sec.language = [&] {
    inside = ImGui::GetContentRegionAvail().x;
    ImGui::Dummy(ImVec2(10, 40));
  };
  ui.frame([&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 800));
    ImGui::Begin("settings");
    settings_section_cards(800, sec);
    ImGui::End();
  });
  float prev = -1;
  for (auto id : settings_card_ids()) {
    auto it = ui.find(id);
    ASSERT_TRUE(it) << id;
    EXPECT_GT(it->min.y, prev) << id;
    prev = it->min.y;
  }
  auto first = ui.find("language_grid");
  EXPECT_FLOAT_EQ(first->max.y - first->min.y, 40 + 2 * 18);
  // The margin holds on the right too: content that takes the width it is given stops short of the edge.
  EXPECT_FLOAT_EQ(inside, first->max.x - first->min.x - 2 * 18);
}

}  // namespace
}  // namespace velmora_anime::ui

namespace velmora_anime::ui {
namespace {

TEST(UpdateNotices, TextsAndLayout) {
  EXPECT_EQ(update_pill_text(false, true), "Update Log · v2.3.5 NEW");
  EXPECT_EQ(update_pill_text(false, false), "Update Log · v2.3.5");
  EXPECT_EQ(update_pill_text(true, true), "v2.3.5");
  UpdateDownloading empty{"2.3.6", 0, 0};
  EXPECT_EQ(download_texts(empty).second, "0.0%");
  EXPECT_EQ(download_fraction(empty), 0.0f);
  UpdateDownloading over{"2.3.6", 3 * 1048576, 2 * 1048576};
  EXPECT_EQ(download_texts(over), std::make_pair(std::string("Downloading update v2.3.6… 3.0 / 2.0 MB"), std::string("100.0%")));
  ChangelogLayout l = changelog_layout(500, 800);
  EXPECT_TRUE(l.narrow);
  EXPECT_EQ(l.width, 480.0f);
  EXPECT_EQ(l.margin, 14.0f);
  const auto& notes = release_notes();
  ASSERT_EQ(notes.size(), 11u);
  const size_t sections[] = {3, 2, 1, 1, 2, 4, 5, 3, 8, 2, 1};
  for (size_t i = 0; i < notes.size(); ++i) EXPECT_EQ(notes[i].sections.size(), sections[i]) << notes[i].version;
}

// The update log's window: its width, and a content area (inside the padding) as high as the
// screen's share clamped to 280..680 and to the screen less 48 points, all in points.
TEST(UpdateNotices, TheLogsContentAreaHasTheScreensShareOfItsHeight) {
  struct Case {
    float w, h;             // the screen in pixels
    float width, content_h;  // the window's width and its content's height in points
  } cases[] = {
      {1400, 880, 820, 680},  // zoom 1: 0.78 x 880 is above 680
      {1000, 560, 820, 546},  // zoom 0.8: 1250 x 700 points
      {400, 240, 480, 252},   // zoom 0.8, narrow: 0.8 x 300 is raised to 280, then held to 300 - 48
  };
  for (const auto& c : cases) {
    testing::HeadlessUi ui(c.w, c.h);
    bool open = true;
    size_t selected = 0;
    ui.frame([&] { changelog_modal(open, selected); });
    ui.frame([&] { changelog_modal(open, selected); });
    const ImGuiWindow* win = ImGui::FindWindowByName("update_log_modal");
    ASSERT_NE(win, nullptr);
    const float z = current_zoom();
    EXPECT_NEAR(win->Size.x / z, c.width, 0.5f) << c.w << " x " << c.h;
    EXPECT_NEAR(win->ContentRegionRect.GetHeight() / z, c.content_h, 0.5f) << c.w << " x " << c.h;
    // The header's close button, the chips and the hairline end at the inner width, not at the padding.
    const ChangelogLayout inner = changelog_layout(c.w / z, c.h / z);
    auto close = ui.find("update_log_close");
    ASSERT_TRUE(close) << c.w << " x " << c.h;
    EXPECT_NEAR((close->max.x - (win->Pos.x + win->WindowPadding.x)) / z, inner.inner_width, 1.3f) << c.w << " x " << c.h;
    // The notes scroll inside the inner width less 14 and twice the window's margin.
    const ChangelogLayout l = changelog_layout(c.w / z, c.h / z);
    const ImGuiWindow* area = nullptr;
    for (const ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
      if (std::string_view(w->Name).find("changelog_scroll") != std::string_view::npos) area = w;
    }
    ASSERT_NE(area, nullptr);
    const float area_w = std::max(l.inner_width - 14 - 2 * l.margin, 180.0f);
    EXPECT_NEAR(area->Size.x / z, area_w, 1.3f) << c.w << " x " << c.h;
    // The newest release's first card fills the area less 14, its padding 10 in the narrow layout and 14 otherwise.
    auto card = ui.find("notes_card:Player");
    auto name = ui.find("badge:Player");
    ASSERT_TRUE(card && name) << c.w << " x " << c.h;
    const float margin = l.narrow ? 10 : 14;
    EXPECT_NEAR((card->max.x - card->min.x) / z, std::max(area_w - 14, 180 + 2 * margin), 0.5f) << c.w << " x " << c.h;
    EXPECT_NEAR((name->min.x - card->min.x) / z, margin, 0.5f) << c.w << " x " << c.h;
    EXPECT_NEAR(card->min.x, area->Pos.x, 0.5f) << c.w << " x " << c.h;
  }
}

TEST(UpdateNotices, PillOpensTheLogOnceNew) {
  testing::HeadlessUi ui(1400, 880);
  ShellState s;
  s.overlays.sheet_open = true;
  struct Host : ShellHost {
    int seen = 0;
    void mark_changelog_seen() override { ++seen; }
  } host;
  auto draw = [&] { draw_shell(s, host); };
  ui.frame(draw);
  s.overlays.sheet_open = false;
  ui.frame(draw);
  ui.click("update_pill", draw);
  EXPECT_TRUE(s.overlays.log_open);
  EXPECT_FALSE(s.changelog_new);
  ui.click("update_pill", draw);
  EXPECT_FALSE(s.overlays.log_open);
  EXPECT_EQ(host.seen, 1);
}

}  // namespace
}  // namespace velmora_anime::ui
