#include "app/vplayer_surface.hpp"

#include "ui/widget_memory.hpp"
#include "vplayer/render_frame.hpp"
#include "vplayer/status.hpp"
#include "vplayer/tick.hpp"

#include <algorithm>
#include <cmath>
#include <deque>

namespace velmora_anime {
namespace {

// What one registered paint needs until the toolkit draws the frame; the record keeps its own
// share of the renderer.
struct SurfacePaint {
  std::shared_ptr<vplayer::RendererHandle> renderer;
  ImVec2 min, max;
};
std::deque<SurfacePaint> g_paints;  // GUI thread only; emptied at the next frame's first registration
int g_paints_frame = -1;

// GUI coordinates to window pixels counted from the bottom, as GL wants them.
vplayer::GlRect to_pixels(const ImDrawData& d, ImVec2 a, ImVec2 b) {
  const ImVec2 s = d.FramebufferScale;
  const float fb_h = d.DisplaySize.y * s.y;
  const auto x0 = std::lround((a.x - d.DisplayPos.x) * s.x), x1 = std::lround((b.x - d.DisplayPos.x) * s.x);
  const auto y0 = std::lround(fb_h - (b.y - d.DisplayPos.y) * s.y), y1 = std::lround(fb_h - (a.y - d.DisplayPos.y) * s.y);
  return {int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0)};
}

void paint_callback(const ImDrawList*, const ImDrawCmd* cmd) {
  const auto& s = *static_cast<const SurfacePaint*>(cmd->UserCallbackData);
  const ImDrawData* d = ImGui::GetDrawData();
  if (d == nullptr) return;
  const ImVec4& c = cmd->ClipRect;
  vplayer::vp_paint_callback(*s.renderer, to_pixels(*d, s.min, s.max), to_pixels(*d, {c.x, c.y}, {c.z, c.w}));
}

int32_t to_pixel_count(float v) {
  if (!(v > 0)) return 0;  // also NaN
  return v >= 2147483647.0f ? 2147483647 : int32_t(std::lround(v));
}

}  // namespace

VideoRect fit_video_rect(ImVec2 min, ImVec2 max, int32_t w, int32_t h, float ppp) {
  const float aspect = w >= 1 && h >= 1 ? float(w) / float(h) : 16.0f / 9.0f;
  const float aw = max.x - min.x, ah = max.y - min.y;
  float vw = aw, vh = aw / aspect;
  if (ah < vh) {
    vh = ah;
    vw = ah * aspect;
  }
  const float cx = (min.x + max.x) * 0.5f, cy = (min.y + max.y) * 0.5f;
  const float s = ppp > 0 ? ppp : 1.0f;
  const float left = std::round((cx - vw * 0.5f) * s) / s, top = std::round((cy - vh * 0.5f) * s) / s;
  return {{left, top}, {left + std::round(vw * s) / s, top + std::round(vh * s) / s}};
}

void vplayer_video_surface(vplayer::VPlayer& player, ImVec2 min, ImVec2 max) {
  const float ppp = ImGui::GetIO().DisplayFramebufferScale.x;
  const auto [w, h] = vplayer::vp_video_size(player);
  const VideoRect r = fit_video_rect(min, max, w, h, ppp);
  const auto delay = vplayer::vp_tick(player, to_pixel_count((r.max.x - r.min.x) * ppp),
                                      to_pixel_count((r.max.y - r.min.y) * ppp));
  // Paced by the next due frame; 33 ms while none is queued, so a frame that arrives is shown soon.
  ui::request_repaint_after(delay ? std::clamp(delay->count(), 0.002, 0.05) : 0.033);

  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(min, max, IM_COL32(0, 0, 0, 255));
  if (r.max.x - r.min.x < 1 || r.max.y - r.min.y < 1) return;
  if (g_paints_frame != ImGui::GetFrameCount()) {
    g_paints_frame = ImGui::GetFrameCount();
    g_paints.clear();  // the previous frame has been drawn
  }
  g_paints.push_back({player.renderer, r.min, r.max});
  dl->AddCallback(paint_callback, &g_paints.back());
  // The toolkit sets its own state up again before its next draw.
  dl->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
}

}  // namespace velmora_anime
