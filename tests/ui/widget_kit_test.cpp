// The widget kit's sizing rules and colour maths, and its widgets in a headless frame.

#include "support/ui_harness.hpp"
#include "ui/widget_kit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace velmora_anime::ui {
namespace {

TEST(WidgetKit, ColourBlend) {
  EXPECT_EQ(lerp_color(BG_RAISED, BG_HOVER, 0.5f), (Rgba{25, 25, 32, 255}));
  // The blend factor is held to 0..1: -1 gives the first colour and 2 the second, with no
  // overshoot past either.
  EXPECT_EQ(lerp_color(BG_RAISED, BG_HOVER, -1), BG_RAISED);
  EXPECT_EQ(lerp_color(BG_RAISED, BG_HOVER, 2), BG_HOVER);
  // Alpha is blended like the other channels and colours are not premultiplied, so halfway from
  // TRANSPARENT the hairline is a mid grey at alpha 8.
  EXPECT_EQ(lerp_color(TRANSPARENT, HAIRLINE, 0.5f), (Rgba{128, 128, 128, 8}));
}

// The ellipsis counts towards the limit: "abcdef" cut to 4 keeps three letters and the dots, while
// a text of exactly 4 stays whole. A limit of 0 gives an empty string without dots. The Japanese
// title has 7 characters in 21 bytes, so a count of bytes would cut it elsewhere.
TEST(WidgetKit, TruncateCountsCharacters) {
  EXPECT_EQ(truncate_chars("abcdef", 4), "abc…");
  EXPECT_EQ(truncate_chars("abcd", 4), "abcd");
  EXPECT_EQ(truncate_chars("abcd", 0), "");
  EXPECT_EQ(truncate_chars("進撃の巨人です", 4), "進撃の…");
  EXPECT_EQ(truncate_chars("ééé", 3), "ééé");
}

TEST(WidgetKit, GridAndCarouselSizes) {
  struct Case {
    float avail;
    size_t cols;
    float width;
  };
  // At 1000 wide, five cards with four gaps of 16 get (1000 - 64) / 5 = 187.2 each; six would get
  // 153.3, under the 160 asked for. At 400, two get (400 - 16) / 2 = 192. At 100 not even one card
  // of 160 fits, yet one column remains and takes the whole width.
  for (const Case& c : {Case{1000, 5, 187.2f}, Case{400, 2, 192}, Case{100, 1, 100}}) {
    GridColumns g = grid_columns(c.avail, 160, 200, 16);
    EXPECT_EQ(g.columns, c.cols) << c.avail;
    EXPECT_NEAR(g.card_width, c.width, 0.01f) << c.avail;
  }
  EXPECT_NEAR(carousel_card_width(360), 147.23f, 0.01f);
  EXPECT_NEAR(carousel_card_width(1000), 188.8f, 0.01f);
  // The two widths on either side of 520 pin the step between layouts: one more unit of room takes
  // the card from 168 to 206.
  EXPECT_NEAR(carousel_card_width(519), 168.0f, 0.01f);
  EXPECT_NEAR(carousel_card_width(520), 206.0f, 0.01f);
}

TEST(WidgetKit, AudioBadgeColours) {
  // Mixed and upper case must match as well. An empty label and a language without a colour of its
  // own share the yellow one.
  EXPECT_EQ(audio_badge_colors("DuAl").second, LINK);
  EXPECT_EQ(audio_badge_colors("JAPANESE").second, ACCENT_LIGHT);
  EXPECT_EQ(audio_badge_colors("").second, (Rgba{250, 204, 21}));
  // The program's labels hold the language among other words.
  EXPECT_EQ(audio_badge_colors("Japanese (Sub)").second, ACCENT_LIGHT);
  EXPECT_EQ(audio_badge_colors("English (Dub)").second, LINK);
  EXPECT_EQ(audio_badge_colors("Dual Audio (JP + EN)").second, LINK);
  EXPECT_EQ(audio_badge_colors("Spanish").second, (Rgba{250, 204, 21}));
}

TEST(Painters, CoverCropArcAndInitials) {
  // A 1000 x 500 picture in a square box shows 500 of its 1000 columns, half the width, centred:
  // 0.25 to 0.75. A picture without a size has no ratio to crop by and gets the full texture
  // range.
  EXPECT_EQ(cover_uv(1000, 500, 100, 100), (UvRect{0.25f, 0, 0.75f, 1}));
  EXPECT_EQ(cover_uv(500, 1000, 100, 100), (UvRect{0, 0.25f, 1, 0.75f}));
  EXPECT_EQ(cover_uv(0, 0, 100, 100), (UvRect{0, 0, 1, 1}));
  // Four segments need five points. The middle one, pts[2], lies at half of pi, a full radius of 2
  // from the centre along y.
  auto pts = arc_points(ImVec2(0, 0), 2, 0, 3.14159265f, 4);
  ASSERT_EQ(pts.size(), 5u);
  EXPECT_NEAR(pts[2].y, 2.0f, 1e-5f);  // y grows downwards: the arc turns clockwise
  // The last two arguments choose a range of points with both ends included: 3, 4 and 5 make
  // three.
  EXPECT_EQ(arc_points(ImVec2(0, 0), 1, 0, 1, 10, 3, 5).size(), 3u);
}

// The widest distance of the Close icon's vertices from its two strokes: half the stroke and the
// one-pixel edge fringe.
float close_icon_reach(ImVec2 min, ImVec2 max) {
  const ImDrawData* d = ImGui::GetDrawData();
  const ImVec2 c((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f);
  float reach = 0;
  // Vertices from the whole frame are measured, so the frame must hold nothing but the icon. A
  // corner of a window background would lie far off both strokes and decide the result.
  for (int l = 0; l < d->CmdListsCount; ++l) {
    for (const ImDrawVert& v : d->CmdLists[l]->VtxBuffer) {
      const float x = v.pos.x - c.x;
      const float y = v.pos.y - c.y;
      // The strokes run along the two diagonals, and |x - y| / sqrt(2) is the distance to one of
      // them, |x + y| / sqrt(2) to the other. A vertex at (3, 1) from the centre is 2 / 1.414 =
      // 1.41 from the nearer. The minimum picks the stroke, the maximum the widest vertex.
      reach = std::max(reach, std::min(std::fabs(x - y), std::fabs(x + y)) / std::sqrt(2.0f));
    }
  }
  return reach;
}

TEST(Painters, IconStrokesNeverThinnerThan1Point1Points) {
  struct Case {
    float screen_w, screen_h, zoom, side, stroke;  // side of the icon in points
  };
  for (const Case& c : {Case{1400, 880, 1.0f, 20, 1.7f}, Case{1400, 880, 1.0f, 10, 1.1f},
                        Case{3840, 2160, 1.45f, 10, 1.1f}, Case{3840, 2160, 1.45f, 20, 1.7f}}) {
    SCOPED_TRACE(c.zoom);
    SCOPED_TRACE(c.side);
    testing::HeadlessUi ui(c.screen_w, c.screen_h);
    ImVec2 a, b;
    auto draw = [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(300, 300));
      ImGui::Begin("icon", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
      a = ImVec2(100, 100);
      b = ImVec2(100 + pt(c.side), 100 + pt(c.side));
      paint_icon(ImGui::GetWindowDrawList(), a, b, IconKind::Close, TEXT);
      ImGui::End();
    };
    ui.frame(draw);
    ui.frame(draw);
    ASSERT_FLOAT_EQ(current_zoom(), c.zoom);
    // At zoom 1 the 20-point icon must reach 1.7 / 2 + 0.5 = 1.35 pixels. At 1.45 the 10-point
    // icon has a stroke of 1.1 x 1.45 = 1.595 pixels and reaches about 1.30. The fringe stays half
    // a pixel at any zoom.
    EXPECT_NEAR(close_icon_reach(a, b), pt(c.stroke) * 0.5f + 0.5f, 0.02f);
  }
}

TEST(Painters, PosterInitialsOfEveryScript) {
  struct Case {
    const char* what;
    std::string_view title, initials;
  };
  // Titles give their first two letters or digits in upper case, or "AN" when there are none.
  // Upper case may lengthen them: sharp s becomes SS, so that title yields three characters. The
  // literal with invalid bytes is split before "ab" because both are hex digits and would be read
  // as part of the \x82 escape.
  const Case cases[] = {
      {"no letters", "!!", "AN"},
      {"empty", "", "AN"},
      {"a digit first", "86 eighty-six", "86"},
      {"Latin, punctuation skipped", "frieren: beyond", "FR"},
      {"Latin-1 letters", "école", "ÉC"},
      {"Cyrillic", "ёлка", "ЁЛ"},
      {"Greek", "ωμέγα", "ΩΜ"},
      {"CJK has no case", "進撃の巨人", "進撃"},
      {"emoji are no letters", "\U0001F525\U0001F600 fire", "FI"},
      {"a letter past the BMP", "\U00010428x", "\U00010400X"},
      {"invalid bytes skipped", "\xFF\xC3 \xE2\x82" "ab", "AB"},
      {"a cut-off sequence at the end", "z\xE2\x82", "Z"},
      {"combining marks are no letters", "e\u0301t\u00E9", "ET"},
      {"full case mapping", "\u00DFa", "SSA"},
      {"punctuation and spaces of other scripts", "\u3000\u300C\u00BFqu\u00E9", "QU"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(poster_initials(c.title), c.initials);
  }
}

TEST(WidgetKit, SizesAndClicksInAFrame) {
  testing::HeadlessUi ui(1400, 880);
  int clicks = 0;
  Response empty_chip, short_chip, rest;
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(600, 400));
    ImGui::Begin("kit");
    empty_chip = chip("", false);
    short_chip = chip("TV", false);
    rest = styled_button("Play", 110, 36, ButtonKind::Primary);
    if (rest.clicked) ++clicks;
    ImGui::End();
  };
  // A 1400 x 880 screen has zoom 1, so points equal pixels and the sizes below can be written as
  // plain numbers.
  ui.frame(draw);
  EXPECT_FLOAT_EQ(empty_chip.max.y - empty_chip.min.y, 28.0f);
  EXPECT_FLOAT_EQ(empty_chip.max.x - empty_chip.min.x, 48.0f);  // a chip is at least 48 wide
  EXPECT_FLOAT_EQ(short_chip.max.x - short_chip.min.x, 48.0f);
  EXPECT_FLOAT_EQ(rest.max.x - rest.min.x, 110.0f);
  EXPECT_FLOAT_EQ(rest.max.y - rest.min.y, 36.0f);
  // No probe is set in the frame body: the button is found by its label. Clicks are added up over
  // all frames of the press and release, so a click reported twice would fail too.
  ui.click("Play", draw);
  EXPECT_EQ(clicks, 1);
}

// Held under the pointer, a styled button keeps its hover colours and paints nothing outside itself.
TEST(WidgetKit, StyledButtonsHeldKeepTheirHoverLook) {
  struct Case {
    ButtonKind kind;
    Rgba hover_fill;
  };
  for (const Case& c : {Case{ButtonKind::Primary, ACCENT_HOVER}, Case{ButtonKind::Secondary, BG_HOVER}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    testing::HeadlessUi ui(1400, 880);
    Response r;
    auto draw = [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(600, 400));
      ImGui::Begin("kit");
      ImGui::SetCursorPos(ImVec2(100, 100));
      r = styled_button("Hold", 110, 36, c.kind);
      ImGui::End();
    };
    ui.frame(draw);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2((r.min.x + r.max.x) * 0.5f, (r.min.y + r.max.y) * 0.5f);
    // Sixty frames let any hover fade run out, since the fill is compared with the exact hover
    // colour and not with a blend on the way to it.
    for (int i = 0; i < 60; ++i) ui.frame(draw);
    // The button is pressed through ImGui's input state and left down, because the look while held
    // is what gets sampled.
    io.MouseDown[0] = true;
    for (int i = 0; i < 3; ++i) ui.frame(draw);
    ASSERT_TRUE(r.held);
    const auto inside = ui.colours_in(r.min, r.max);
    EXPECT_NE(std::find(inside.begin(), inside.end(), c.hover_fill), inside.end());
    EXPECT_EQ(std::find(inside.begin(), inside.end(), ACCENT_PRESSED), inside.end());
    // Nothing in the ring of 4 points around the button but the window's own background.
    const auto around = ui.colours_in(ImVec2(r.min.x - 4, r.min.y - 4), ImVec2(r.max.x + 4, r.max.y + 4));
    // Alpha is ignored apart from being above 0, so a faint glow in the accent colour is caught as
    // well. The area includes the button itself, which therefore must not show plain ACCENT
    // either.
    for (const Rgba& col : around) EXPECT_FALSE(col.r == ACCENT.r && col.g == ACCENT.g && col.b == ACCENT.b && col.a > 0);
    io.MouseDown[0] = false;
    ui.frame(draw);
  }
}

}  // namespace
}  // namespace velmora_anime::ui
