// The program's fonts in two steps, in a real GL window: the first frames draw at once with the
// Latin set, and the complete set (Cyrillic, the Japanese face…) replaces it between frames once
// the thread made it, texture included.

#include "support/gl_window.hpp"
#include "support/wait.hpp"
#include "platform/font_files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace velmora_anime {
namespace {

using namespace std::chrono_literals;

// Pixels of the frame that are lit (text is light on the black clear colour).
int lit(const testing::Pixels& px) {
  int n = 0;
  for (int y = 0; y < px.h; ++y)
    for (int x = 0; x < px.w; ++x) n += px.at(x, y)[0] > 96 ? 1 : 0;
  return n;
}

TEST(DeferredFonts, TheFirstFramesDrawAtOnceAndTheRestArrivesBetweenFrames) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  // Made before the window exists, as the program does.
  ui::DeferredFonts fonts;
  testing::GlWindow win(700, 200, &fonts);
  ASSERT_TRUE(win.ok()) << SDL_GetError();

  auto draw = [](const char* text) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(700, 200));
    ImGui::Begin("fonts", nullptr, ImGuiWindowFlags_NoDecoration);
    ui::draw_text(ImGui::GetWindowDrawList(), ui::Family::Bold, 30, ImVec2(20, 60), ui::TEXT, text);
    ImGui::End();
  };
  const ImFont* first = ui::family_font(ui::Family::Proportional);
  EXPECT_NE(first->FindGlyphNoFallback('A'), nullptr);
  EXPECT_NE(first->FindGlyphNoFallback(0x2026), nullptr);  // "…"
  EXPECT_EQ(first->FindGlyphNoFallback(0x0416), nullptr) << "Cyrillic belongs to the complete fonts";
  const ImTextureID first_texture = ImGui::GetIO().Fonts->TexID;
  const testing::Pixels before = win.draw([&] { draw("Velmora Anime"); });
  testing::save_png(before, "fonts_first_frames");
  EXPECT_GT(lit(before), 200) << "the first fonts drew nothing";

  // The first call asks for the complete fonts; a later one installs them once made.
  EXPECT_FALSE(fonts.install());
  EXPECT_TRUE(test_support::wait_until([&] { return fonts.install(); }, 120s, "the complete fonts", 20ms));
  const ImFont* complete = ui::family_font(ui::Family::Proportional);
  EXPECT_NE(complete->FindGlyphNoFallback(0x0416), nullptr);
  if (platform::find_font_files().japanese) {
    EXPECT_NE(complete->FindGlyphNoFallback(0x3042), nullptr);  // "あ"
  }
  EXPECT_NE(ImGui::GetIO().Fonts->TexID, first_texture);
  const testing::Pixels after = win.draw([&] { draw("Velmora Anime Ж あ"); });
  testing::save_png(after, "fonts_complete");
  EXPECT_GT(lit(after), lit(before)) << "the complete fonts' texture drew less";
  EXPECT_TRUE(fonts.install()) << "installed once, complete from then on";

  // The complete atlas (with the Japanese face 4096 pixels wide) is held one byte a pixel, by the
  // driver only, no taller than its glyphs reach, and draws as a four-byte texture of the same
  // coverage (white, the coverage as alpha) does.
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  EXPECT_EQ(atlas.TexPixelsRGBA32, nullptr);
  EXPECT_EQ(atlas.TexPixelsAlpha8, nullptr);
  EXPECT_TRUE(atlas.ConfigData.empty()) << "the atlas still holds the faces";
  const ImTextureID slim = atlas.TexID;
  GLint format = 0, w = 0, h = 0;
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<intptr_t>(slim)));
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
  EXPECT_EQ(format, GL_R8);
  ASSERT_EQ(w, atlas.TexWidth);
  ASSERT_EQ(h, atlas.TexHeight);
  std::vector<uint8_t> coverage(static_cast<size_t>(w) * h);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, coverage.data());
  int last_row = 0;
  for (size_t i = 0; i < coverage.size(); ++i)
    if (coverage[i] != 0) last_row = static_cast<int>(i / static_cast<size_t>(w));
  EXPECT_LE(h, last_row + 64) << "rows below the last glyph are held for nothing";
  std::vector<uint32_t> rgba(coverage.size());
  for (size_t i = 0; i < coverage.size(); ++i) rgba[i] = 0x00FFFFFFu | uint32_t(coverage[i]) << 24;
  GLuint four = 0;
  glGenTextures(1, &four);
  glBindTexture(GL_TEXTURE_2D, four);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(four)));
  const testing::Pixels four_bytes = win.draw([&] { draw("Velmora Anime Ж あ"); });
  atlas.SetTexID(slim);
  glDeleteTextures(1, &four);
  EXPECT_TRUE(four_bytes.rgba == after.rgba) << "the one-byte texture draws otherwise";
}

}  // namespace
}  // namespace velmora_anime
