// The adaptive zoom, the font family lists, the fonts found in a folder and the sizes they are
// rasterised at.

#include "platform/font_files.hpp"
#include "support/files.hpp"
#include "support/ui_harness.hpp"
#include "ui/font_bake.hpp"
#include "ui/theme.hpp"
#include "ui/zoom_fonts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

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
  ImFont* before = family_font(Family::Bold, 13);
  apply_theme(dir);
  EXPECT_EQ(family_font(Family::Bold, 13), before);

  ImFont* font = family_font(Family::Proportional, 13);
  EXPECT_NE(font->FindGlyphNoFallback(0x2026), nullptr);  // "…"
  EXPECT_EQ(font->FindGlyphNoFallback(0x3042), nullptr);  // no Japanese face here
  EXPECT_NE(font->FindGlyph(0x3042), nullptr);
  ui.frame([] {
    ImGui::Begin("text");
    draw_text(ImGui::GetWindowDrawList(), Family::Bold, 14, ImVec2(10, 10), TEXT, "進撃の巨人 😀 ok");
    ImGui::End();
  });
}

TEST(FontSizes, SmallTextAsDrawnLargerOnALadder) {
  struct Case {
    float points, baked;
  };
  const Case cases[] = {{10, 10},   {10.04f, 10},  {10.05f, 10.1f}, {13.8f, 13.8f}, {15.96f, 16}, {16, 16},
                        {16.5f, 20}, {20, 20},     {22, 25},        {30, 31.25f},   {0, 1},       {-3, 1},
                        {39.0625f, 39.0625f}, {500, 39.0625f}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(baked_points(c.points), c.baked) << c.points;
}

// The fonts are what the context draws: a family drawn at a size it has is drawn with that size's
// font at the zoom it was made for, any other size with the nearest one, and is wanted next.
TEST(FontSizes, DrawnSizesAreWantedForTheNextSet) {
  testing::HeadlessUi ui(1400, 880);
  ui.frame([] {});
  ASSERT_EQ(current_zoom(), 1.0f);
  const std::optional<FontRequest> made = installed_fonts();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->sizes, text_style_sizes());
  EXPECT_EQ(wanted_fonts(), *made);
  EXPECT_FLOAT_EQ(family_font(Family::Proportional, 13)->FontSize, 13);
  EXPECT_FLOAT_EQ(family_font(Family::Bold, 22)->FontSize, 25) << "large text from the ladder";
  EXPECT_FLOAT_EQ(ImGui::GetIO().FontDefault->FontSize * ImGui::GetIO().FontGlobalScale, 13) << "ImGui's own text";

  ui.frame([] {
    EXPECT_FLOAT_EQ(family_font(Family::Semibold, 11.5f)->FontSize, 13) << "the family's nearest";
    EXPECT_FLOAT_EQ(family_font(Family::Proportional, 11.5f)->FontSize, 11);
    (void)text_size(Family::Monospace, 10, "x");
  });
  FontSizes want = made->sizes;
  want.add(Family::Semibold, 11.5f);
  want.add(Family::Proportional, 11.5f);
  want.add(Family::Monospace, 10);
  EXPECT_EQ(wanted_fonts().sizes, want);

  // Another zoom wants every size again at that zoom; until then the nearest pixels draw.
  ImGui::GetIO().DisplaySize = ImVec2(1340, 860);
  ui.frame([] {});
  ASSERT_EQ(current_zoom(), 0.95f);
  EXPECT_EQ(wanted_fonts().zoom, 0.95f);
  EXPECT_EQ(wanted_fonts().sizes, want);
  EXPECT_FLOAT_EQ(family_font(Family::Proportional, 13)->FontSize, 13);
  EXPECT_FLOAT_EQ(family_font(Family::Proportional, 12)->FontSize, 11) << "11.4 pixels are nearer 11 than 13";
  EXPECT_FLOAT_EQ(ImGui::GetIO().FontDefault->FontSize * ImGui::GetIO().FontGlobalScale, 13 * 0.95f);
}

// Each font takes the Japanese face's glyphs from a larger rasterisation, scaled to its size and
// set on its baseline: where the face merged into the font at that size puts them.
TEST(FontSizes, JapaneseGlyphsSitWhereAMergedFaceWouldPutThem) {
  const platform::FontFiles found = platform::find_font_files();
  if (!found.regular || !found.japanese) GTEST_SKIP() << "no regular or Japanese face";
  FontRequest r;
  r.zoom = 0.95f;
  r.sizes.add(Family::Proportional, 11);
  r.sizes.add(Family::Proportional, 13);
  r.sizes.add(Family::Bold, 31.25f);
  ImFontAtlas atlas;
  const FontSet set = bake_fonts(atlas, found, r);
  for (const auto& [f, points] : {std::pair{Family::Proportional, 11.0f}, {Family::Proportional, 13.0f}, {Family::Bold, 31.25f}}) {
    const float px = points * 0.95f;
    ImFont* font = set.exact(f, points);
    ASSERT_NE(font, nullptr);
    ASSERT_FLOAT_EQ(font->FontSize, px);
    // The same face merged the toolkit's way. Bold's first face is the regular one when no bold
    // face was found, and the grafted glyphs follow whichever face leads.
    const auto& lead = f == Family::Bold && found.bold ? *found.bold : *found.regular;
    ImFontAtlas merged;
    ImFontConfig cfg;
    cfg.FontNo = lead.index;
    cfg.GlyphOffset.y = -std::round(0.04f * px);
    merged.AddFontFromFileTTF(lead.path.c_str(), px, &cfg);
    ImFontConfig ja;
    ja.MergeMode = true;
    ja.FontNo = found.japanese->index;
    ja.OversampleH = 1;
    merged.AddFontFromFileTTF(found.japanese->path.c_str(), px, &ja, merged.GetGlyphRangesJapanese());
    ASSERT_TRUE(merged.Build());
    for (ImWchar c : {ImWchar(0x3042), ImWchar(0x65E5), ImWchar(0x30A2)}) {
      const ImFontGlyph* got = font->FindGlyphNoFallback(c);
      const ImFontGlyph* want = merged.Fonts[0]->FindGlyphNoFallback(c);
      ASSERT_NE(got, nullptr) << points << " pt U+" << std::hex << c;
      ASSERT_NE(want, nullptr);
      EXPECT_NEAR(got->AdvanceX, want->AdvanceX, 0.5f) << points << " pt U+" << std::hex << c;
      EXPECT_NEAR(got->X0, want->X0, 1.0f) << points << " pt U+" << std::hex << c;
      EXPECT_NEAR(got->Y0, want->Y0, 1.0f) << points << " pt U+" << std::hex << c;
      EXPECT_NEAR(got->Y1, want->Y1, 1.0f) << points << " pt U+" << std::hex << c;
    }
  }
}

// The sizes the program draws at, on a large screen at a high system scale: the texture never
// passes the 8192 pixels a side every driver takes. Wider when that holds them all, else only the
// text styles, the other sizes drawn from the nearest of them.
TEST(FontSizes, ASetFitsOneTexture) {
  const platform::FontFiles found = platform::find_font_files();
  if (!found.regular) GTEST_SKIP() << "no regular face";
  FontSizes drawn = text_style_sizes();
  for (float p : {10.f, 11.5f, 11.8f, 12.f, 12.5f, 13.5f, 15.f}) drawn.add(Family::Proportional, p);
  for (float p : {10.f, 10.5f, 11.f, 11.5f, 12.f, 12.5f, 13.5f, 14.f, 16.f, 20.f, 25.f}) drawn.add(Family::Semibold, p);
  for (float p : {20.f, 31.25f}) drawn.add(Family::Bold, p);
  struct Case {
    float native;
    bool all;  // every size rasterised
  };
  for (const Case c : {Case{1.5f, true}, Case{2.0f, false}}) {
    FontRequest r;
    r.zoom = 1.45f;
    r.native = c.native;
    r.sizes = drawn;
    ImFontAtlas atlas;
    const FontSet set = bake_fonts(atlas, found, r);
    EXPECT_LE(atlas.TexWidth, 8192) << c.native;
    EXPECT_LE(atlas.TexHeight, 8192) << c.native;
    EXPECT_EQ(set.made_for, r) << "asked for again, it would be made the same";
    EXPECT_NE(set.exact(Family::Proportional, 13), nullptr) << c.native;
    EXPECT_EQ(set.exact(Family::Semibold, 20) != nullptr, c.all) << c.native;
    EXPECT_NE(set.nearest(Family::Semibold, 20 * 1.45f * c.native), nullptr) << c.native;
  }
}

// A system that refuses the thread that makes the fonts again leaves the installed ones drawing,
// scaled, and the frame loop going.
TEST(FontSizes, WithoutItsThreadTheInstalledFontsStay) {
  testing::HeadlessUi ui(1340, 860);
  ui.frame([] {});
  ASSERT_EQ(current_zoom(), 0.95f);
  int starts = 0;
  ZoomFonts fonts([&](std::function<void()>) -> std::thread {
    ++starts;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  EXPECT_FALSE(fonts.update());
  EXPECT_FALSE(fonts.update());
  EXPECT_EQ(starts, 1) << "asked once";
  EXPECT_EQ(installed_fonts()->zoom, 1.0f);
  ui.frame([] { EXPECT_NE(family_font(Family::Proportional, 13), nullptr); });
}

}  // namespace
}  // namespace velmora_anime::ui
