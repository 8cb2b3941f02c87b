// The adaptive zoom, the font family lists and the fonts found in a folder.

#include "support/files.hpp"
#include "support/ui_harness.hpp"
#include "ui/theme.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace velmora_anime::ui {
namespace {
namespace fs = std::filesystem;

TEST(Zoom, FollowsTheLogicalWindowSize) {
  struct Case {
    float w, h;
    float zoom;
  };
  const Case cases[] = {{1400, 880, 1.0f},  {1920, 1080, 1.15f}, {1280, 720, 0.85f}, {1340, 860, 0.95f},
                        {2560, 1440, 1.4f}, {3840, 2160, 1.45f}, {7680, 4320, 1.45f}, {700, 440, 0.8f},
                        {400, 300, 0.8f}};
  for (const auto& c : cases) {
    // The same logical size at any system scale and any current zoom.
    for (float native : {1.0f, 2.0f}) {
      for (float current : {0.8f, 1.3f}) {
        auto z = zoom_for_screen(c.w / current, c.h / current, native * current, native, 0.5f);
        ASSERT_TRUE(z) << c.w << "x" << c.h;
        EXPECT_FLOAT_EQ(*z, c.zoom) << c.w << "x" << c.h << " native " << native << " zoom " << current;
      }
    }
  }
  EXPECT_FALSE(zoom_for_screen(63, 800, 1, 1, 1.0f));
  EXPECT_FALSE(zoom_for_screen(800, 63, 1, 1, 1.0f));
  // A change of 0.004 or less writes nothing.
  EXPECT_FALSE(zoom_for_screen(1400, 880, 1, 1, 1.004f));
  EXPECT_TRUE(zoom_for_screen(1400, 880, 1, 1, 1.0041f));
}

TEST(FontFamilies, ListsFollowTheLoadedFaces) {
  const FontFamilies d = default_font_families();
  FontFamilies all = build_font_families(d, {true, true, true, true, true});
  using V = std::vector<std::string>;
  EXPECT_EQ(all.proportional, (V{"win_segoe_ui", "ProggyClean", "Hack", "win_segoe_sym", "win_ms_gothic", "NotoEmoji-Regular"}));
  EXPECT_EQ(all.semibold.front(), "win_segoe_semibold");
  EXPECT_EQ(V(all.semibold.begin() + 1, all.semibold.end()), all.proportional);
  EXPECT_EQ(all.bold.front(), "win_segoe_bold");
  EXPECT_EQ(all.monospace, (V{"Hack", "ProggyClean", "win_segoe_sym", "win_ms_gothic", "win_segoe_ui", "NotoEmoji-Regular"}));

  FontFamilies no_semi = build_font_families(d, {true, false, true, true, true});
  EXPECT_EQ(no_semi.semibold, all.proportional);
  FontFamilies regular_only = build_font_families(d, {true, false, false, true, true});
  EXPECT_EQ(regular_only.bold, all.proportional);
  FontFamilies no_sym = build_font_families(d, {true, true, true, false, true});
  EXPECT_EQ(no_sym.proportional, (V{"win_segoe_ui", "ProggyClean", "Hack", "win_ms_gothic", "NotoEmoji-Regular"}));
  FontFamilies none = build_font_families(d, {});
  EXPECT_EQ(none.proportional, (V{"ProggyClean", "Hack", "NotoEmoji-Regular"}));
  EXPECT_EQ(none.bold, none.proportional);
}

// A fonts folder holding only a regular and a bold face: semibold falls back to regular, and
// text the faces cannot draw shows the fallback glyph.
TEST(FontFamilies, FoundInAFolder) {
  const fs::path src = "/usr/share/fonts/truetype/dejavu";
  if (!fs::exists(src / "DejaVuSans.ttf") || !fs::exists(src / "DejaVuSans-Bold.ttf")) {
    GTEST_SKIP() << "DejaVu fonts are not installed";
  }
  test_support::TempDir fonts("velmora-fonts-folder");
  const fs::path& dir = fonts.path;
  fs::copy_file(src / "DejaVuSans.ttf", dir / "DejaVuSans.ttf");
  fs::copy_file(src / "DejaVuSans-Bold.ttf", dir / "DejaVuSans-Bold.ttf");
  std::ofstream(dir / "broken.ttf") << "not a font at all";
  EXPECT_FALSE(load_font_file(dir / "broken.ttf"));
  EXPECT_TRUE(load_font_file(dir / "DejaVuSans.ttf"));

  testing::HeadlessUi ui(1400, 880, dir);
  FontFamilies f = installed_font_families();
  ASSERT_FALSE(f.proportional.empty());
  EXPECT_EQ(f.proportional.front(), "win_segoe_ui");
  EXPECT_EQ(f.semibold.front(), "win_segoe_ui");
  EXPECT_EQ(f.bold.front(), "win_segoe_bold");
  // A second theme call leaves the fonts alone.
  ImFont* before = family_font(Family::Bold);
  apply_theme(dir);
  EXPECT_EQ(family_font(Family::Bold), before);

  ImFont* font = family_font(Family::Proportional);
  EXPECT_NE(font->FindGlyphNoFallback(0x2026), nullptr);  // "…"
  EXPECT_EQ(font->FindGlyphNoFallback(0x3042), nullptr);  // no Japanese face here
  EXPECT_NE(font->FindGlyph(0x3042), nullptr);
  ui.frame([] {
    ImGui::Begin("text");
    draw_text(ImGui::GetWindowDrawList(), Family::Bold, 14, ImVec2(10, 10), TEXT, "進撃の巨人 😀 ok");
    ImGui::End();
  });
}

}  // namespace
}  // namespace velmora_anime::ui
