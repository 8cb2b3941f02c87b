// The main window's kept frame: when only a live callback's output changes, the frame is redrawn
// by that callback and what lies over it alone, and the window shows exactly what a whole redraw
// would; any other change, or an invalidation, draws the frame whole.

#include "platform/gui_frame_cache.hpp"

#include "support/gl_window.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

namespace {

namespace platform = velmora_anime::platform;

std::array<float, 3> g_live_colour{1, 0, 0};

// Paints its clip rectangle opaquely, as the video surface does.
void live_paint(const ImDrawList*, const ImDrawCmd* cmd) {
  const ImDrawData* d = ImGui::GetDrawData();
  const ImVec4 c = cmd->ClipRect;
  const float fb_h = d->DisplaySize.y;
  glEnable(GL_SCISSOR_TEST);
  glScissor(int(std::lround(c.x)), int(std::lround(fb_h - c.w)), int(std::lround(c.z - c.x)),
            int(std::lround(c.w - c.y)));
  glClearColor(g_live_colour[0], g_live_colour[1], g_live_colour[2], 1);
  glClear(GL_COLOR_BUFFER_BIT);
}

uint64_t no_signature(const ImDrawCmd&) { return 0; }

struct Drawn {
  std::vector<uint8_t> pixels;
  platform::GuiFrameCacheStats stats;
};

// One frame: a grey page, the live rectangle, and a translucent box over its edge.
Drawn frame(int w, int h, float box_x, ImVec4 live = {40, 30, 200, 120}, bool kept = true) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplSDL2_NewFrame();
  ImGui::NewFrame();
  ImDrawList* dl = ImGui::GetBackgroundDrawList();
  dl->AddRectFilled({0, 0}, {float(w), float(h)}, IM_COL32(40, 40, 48, 255));
  dl->PushClipRect({live.x, live.y}, {live.z, live.w}, true);
  dl->AddCallback(live_paint, nullptr);
  dl->PopClipRect();
  dl->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
  dl->AddRectFilled({box_x, 60}, {box_x + 100, 150}, IM_COL32(255, 255, 255, 120));
  ImGui::Render();
  glViewport(0, 0, w, h);
  EXPECT_EQ(platform::gui_render_frame(*ImGui::GetDrawData(), w, h, {0, 0, 0, 1}), kept);
  Drawn out;
  out.pixels.resize(size_t(w) * h * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, out.pixels.data());
  out.stats = platform::gui_frame_cache_stats();
  return out;
}

TEST(GuiFrameCache, RedrawsTheLivePartAloneAndShowsWhatAWholeFrameWould) {
  const int w = 320, h = 180;
  velmora_anime::testing::GlWindow window(w, h);
  ASSERT_TRUE(window.ok());
  platform::gui_register_live_callback(live_paint, no_signature);

  g_live_colour = {1, 0, 0};
  const Drawn first = frame(w, h, 150);
  g_live_colour = {0, 1, 0};
  const Drawn live = frame(w, h, 150);
  EXPECT_EQ(live.stats.live_only, first.stats.live_only + 1) << "only the picture changed";
  EXPECT_EQ(live.stats.whole, first.stats.whole);
  platform::gui_frame_cache_invalidate();
  const Drawn whole = frame(w, h, 150);
  EXPECT_EQ(whole.stats.whole, live.stats.whole + 1) << "an invalidation draws the frame whole";
  // The box over the picture's edge is blended once on both sides of it.
  EXPECT_EQ(live.pixels, whole.pixels);
  EXPECT_NE(live.pixels, first.pixels);

  const Drawn moved = frame(w, h, 120);
  EXPECT_EQ(moved.stats.whole, whole.stats.whole + 1) << "the interface changed";
  EXPECT_NE(moved.pixels, whole.pixels);
  // A picture that fills the window leaves the frame to the caller: nothing would be spared. What
  // it hides (the page under it) is dropped from the frame; what lies over it (the box) is not.
  frame(w, h, 120, {0, 0, float(w), float(h)}, false);
  const ImDrawData& d = *ImGui::GetDrawData();
  int under = 0, over = 0;
  for (int n = 0; n < d.CmdListsCount; ++n) {
    const ImVector<ImDrawCmd>& cmds = d.CmdLists[n]->CmdBuffer;
    bool after_live = false;
    for (const ImDrawCmd& c : cmds) {
      if (c.UserCallback == live_paint) after_live = true;
      if (c.UserCallback != nullptr || c.ElemCount == 0) continue;
      const bool shown = c.ClipRect.z > c.ClipRect.x && c.ClipRect.w > c.ClipRect.y;
      EXPECT_EQ(shown, after_live) << (after_live ? "a command over the picture was dropped" : "a hidden command stayed");
      ++(after_live ? over : under);
    }
  }
  EXPECT_EQ(under, 1);
  EXPECT_EQ(over, 1);
}

}  // namespace
