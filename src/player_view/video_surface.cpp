#include "player_view/video_surface.hpp"

#include "platform/gui_frame_cache.hpp"
#include "platform/gui_shell.hpp"
#include "platform/keep_awake.hpp"
#include "platform/power_mode.hpp"
#include "player_view/player_widgets.hpp"
#include "ui/input_readers.hpp"
#include "ui/remembered_state.hpp"
#include "ui/widget_memory.hpp"
#include "vplayer/commands.hpp"
#include "vplayer/render/render_frame.hpp"
#include "vplayer/status.hpp"
#include "vplayer/tick.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

namespace velmora_anime::vplayer {
namespace {

using ui::pt;

// The window that shows the video, for wakes from the decoding threads.
struct WakeSlot {
  std::mutex mu;
  std::shared_ptr<platform::GuiWaker> waker;  // guarded by mu
  uintptr_t viewport = 0;                     // guarded by mu
};
WakeSlot& wake_slot() {
  static WakeSlot s;
  return s;
}
thread_local uintptr_t t_published_viewport = 0;

// A window is one toolkit context here: the main window and the mini window each have their own.
uintptr_t current_viewport() { return reinterpret_cast<uintptr_t>(ImGui::GetCurrentContext()); }

void publish_viewport(const std::shared_ptr<platform::GuiWaker>& waker) {
  const uintptr_t id = current_viewport();
  if (id == t_published_viewport || !waker) return;
  {
    WakeSlot& s = wake_slot();
    std::lock_guard lock(s.mu);
    if (s.viewport != id) {
      s.waker = waker;
      s.viewport = id;
    }
  }
  t_published_viewport = id;
  static std::once_flag hooked;
  std::call_once(hooked, [] { set_repaint_hook(vp_wake_gui); });
}

// Toolkit memory is per window here, so one viewport id serves.
ImGuiID next_frame_id() { return ui::next_frame_delay_id(0); }

// What one registered paint needs until the toolkit draws the frame; the record keeps its own
// share of the renderer.
struct SurfacePaint {
  std::shared_ptr<RendererHandle> renderer;
  ImVec2 min, max;
};
struct PaintRecords {
  std::deque<SurfacePaint> paints;  // emptied at the next frame's first registration
  int frame = -1;
};
// Per window (toolkit context): the main and the mini window build and draw their frames apart.
PaintRecords& paint_records() {
  thread_local std::unordered_map<ImGuiContext*, PaintRecords> records;
  return records[ImGui::GetCurrentContext()];
}

// GUI coordinates to window pixels counted from the bottom, as GL wants them.
GlRect to_pixels(const ImDrawData& d, ImVec2 a, ImVec2 b) {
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
  vp_paint_callback(*s.renderer, to_pixels(*d, s.min, s.max), to_pixels(*d, {c.x, c.y}, {c.z, c.w}));
}

// What the paint's picture depends on besides its clip rectangle and the renderer's frames.
uint64_t paint_signature(const ImDrawCmd& cmd) {
  const auto& s = *static_cast<const SurfacePaint*>(cmd.UserCallbackData);
  uint64_t h = uint64_t(reinterpret_cast<uintptr_t>(s.renderer.get()));
  for (float v : {s.min.x, s.min.y, s.max.x, s.max.y}) {
    uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    h = (h ^ bits) * 0x100000001b3ull;
  }
  return h;
}

int32_t to_pixel_count(float v) {
  if (!(v > 0)) return 0;  // also NaN
  return v >= 2147483647.0f ? 2147483647 : int32_t(std::lround(v));
}

bool session_playing(const VPlayer& p) {
  const auto& s = p.session;
  return s && !s->paused.load() && !p.end_reached && !s->demux_failed.load();
}

void register_paint(const VPlayer& p, const VideoRect& r) {
  PaintRecords& rec = paint_records();
  if (rec.frame != ImGui::GetFrameCount()) {
    rec.frame = ImGui::GetFrameCount();
    rec.paints.clear();  // the previous frame has been drawn
  }
  rec.paints.push_back({p.renderer, r.min, r.max});
  static const bool live = (platform::gui_register_live_callback(paint_callback, paint_signature), true);
  (void)live;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Clipped to the picture, the paint covers exactly its clip rectangle: the shell may then redraw
  // it alone over the last frame.
  dl->PushClipRect(r.min, r.max, true);
  dl->AddCallback(paint_callback, &rec.paints.back());
  dl->PopClipRect();
  // The toolkit sets its own state up again before its next draw.
  dl->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
}

ImVec2 wrapped_size(float size, float wrap, std::string_view text) {
  ImFont* f = ui::family_font(ui::Family::Proportional, size);
  return f->CalcTextSizeA(pt(size), FLT_MAX, wrap, text.data(), text.data() + text.size());
}

void failure_card(PlayerView& v, ImVec2 min, ImVec2 max, bool compact) {
  const std::string msg = vp_status_text(v.player).value_or("Playback failed");
  const float size = compact ? 12.0f : 15.0f;
  const float wrap = 0.8f * (max.x - min.x);
  const ImVec2 e = wrapped_size(size, wrap, msg);
  const ImVec2 card{e.x + pt(32), e.y + pt(54)};
  const ImVec2 c{(min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f};
  const ImVec2 a{c.x - card.x * 0.5f, c.y - card.y * 0.5f};
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(a, {a.x + card.x, a.y + card.y}, ui::ERROR_FILL.u32(), pt(12));
  const ImVec2 t = ui::text_size(ui::Family::Proportional, 14, "Can't play this stream");
  ui::draw_text(dl, ui::Family::Proportional, 14, {c.x - t.x * 0.5f, a.y + pt(18) - t.y * 0.5f}, ui::ERROR,
                "Can't play this stream");
  ui::probe_item("Can't play this stream", a, {a.x + card.x, a.y + card.y});
  ImFont* f = ui::family_font(ui::Family::Proportional, size);
  dl->AddText(f, pt(size), {c.x - e.x * 0.5f, a.y + pt(36)}, ui::TEXT.u32(), msg.data(), msg.data() + msg.size(), wrap);
  ui::probe_item(msg, {c.x - e.x * 0.5f, a.y + pt(36)}, {c.x + e.x * 0.5f, a.y + pt(36) + e.y});
}

void spinner(const PlayerSession& s, ImVec2 min, ImVec2 max, bool compact) {
  const ImVec2 c{(min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f};
  const float r = pt(compact ? 16.0f : 26.0f);
  const float t = float(ImGui::GetTime());
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const auto pts = vp_arc_points(c, r, 5 * t, 5 * t + 4.4f, 32);
  dl->AddPolyline(pts.data(), int(pts.size()), ui::TEXT.u32(), 0, 0.16f * r);
  if (!compact) {
    const bool shown = s.opened.load();
    const std::string text =
        shown ? fmt::format("Buffering… {:.1f}s", std::max(session_buffered_ahead(s), 0.0)) : "Opening stream…";
    const ImVec2 at{c.x, c.y + pt(48)};
    vp_shadow_text(dl, at, {0.5f, 0.5f}, text, shown ? 13.0f : 14.0f);
    ui::probe_item(text, at, at);
  }
  ui::request_repaint_after(0.033);
}

void stats_box(PlayerView& v, ImVec2 min, ImVec2 max, float msg_offset) {
  const Instant now = vp_now();
  const bool timed = v.stats_until && *v.stats_until > now;
  if (!v.stats_pinned && !timed) return;
  const std::string text = vp_stats_text(v.player);
  const float wrap = std::max(max.x - min.x - pt(60), 1.0f);
  const ImVec2 e = wrapped_size(12, wrap, text);
  const ImVec2 at{min.x + pt(20), min.y + pt(40 + msg_offset)};
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 box_min{at.x - pt(10), at.y - pt(8)};
  dl->AddRectFilled(box_min, {box_min.x + e.x + pt(20), box_min.y + e.y + pt(16)}, IM_COL32(0, 0, 0, 185), pt(8));
  dl->AddText(ui::family_font(ui::Family::Proportional, 12), pt(12), at, ui::TEXT_DIM.u32(), text.data(),
              text.data() + text.size(), wrap);
  ui::probe_item("vp-stats", box_min, {box_min.x + e.x + pt(20), box_min.y + e.y + pt(16)});
  if (v.player.session && v.player.session->hibernated.load()) {
    if (timed) ui::request_repaint_after(std::chrono::duration<double>(*v.stats_until - now).count() + 0.016);
  } else {
    ui::request_repaint_after(0.5);
  }
}

}  // namespace

VideoRect vp_video_rect(ImVec2 min, ImVec2 max, int32_t w, int32_t h, float ppp, bool fill) {
  const float aspect = w >= 1 && h >= 1 ? float(w) / float(h) : 16.0f / 9.0f;
  const float aw = max.x - min.x, ah = max.y - min.y;
  const float fitted_h = aw / aspect;
  float vw = aw, vh = fitted_h;
  if (fill ? ah > fitted_h : ah < fitted_h) {
    vw = ah * aspect;
    vh = ah;
  }
  const float cx = (min.x + max.x) * 0.5f, cy = (min.y + max.y) * 0.5f;
  const float s = ppp > 0 ? ppp : 1.0f;
  const float left = std::round((cx - vw * 0.5f) * s) / s, top = std::round((cy - vh * 0.5f) * s) / s;
  return {{left, top}, {left + std::round(vw * s) / s, top + std::round(vh * s) / s}};
}

bool vp_video_covers(ImVec2 min, ImVec2 max, const VideoRect& v) {
  const float one = pt(1);
  return v.min.x <= min.x + one && v.min.y <= min.y + one && v.max.x >= max.x - one && v.max.y >= max.y - one;
}

std::vector<VideoRect> vp_bar_strips(ImVec2 min, ImVec2 max, const VideoRect& v) {
  const float half = pt(0.5f);
  std::vector<VideoRect> out;
  const float top = std::max(v.min.y, min.y), bottom = std::min(v.max.y, max.y);
  if (v.min.x - min.x > half) out.push_back({min, {v.min.x, max.y}});
  if (max.x - v.max.x > half) out.push_back({{v.max.x, min.y}, max});
  if (v.min.y - min.y > half) out.push_back({{std::max(v.min.x, min.x), min.y}, {std::min(v.max.x, max.x), top}});
  if (max.y - v.max.y > half) out.push_back({{std::max(v.min.x, min.x), bottom}, {std::min(v.max.x, max.x), max.y}});
  return out;
}

VideoRect vp_video_surface(VPlayer& p, const std::shared_ptr<platform::GuiWaker>& waker, ImVec2 min, ImVec2 max,
                           float ppp, bool fill) {
  const auto [w, h] = vp_video_size(p);
  const VideoRect r = vp_video_rect(min, max, w, h, ppp, fill);
  const bool ended_before = p.end_reached;
  const auto delay =
      vp_tick(p, to_pixel_count((r.max.x - r.min.x) * ppp), to_pixel_count((r.max.y - r.min.y) * ppp));
  // The frame that finds the end has no next picture to wait for, and the page's own logic (the
  // next episode, parking the player) read the player before this tick: one more frame shows it
  // the end instead of leaving it for the next input.
  if (p.end_reached && !ended_before) ui::request_repaint();
  const bool playing = session_playing(p);
  platform::vp_set_power_mode(playing);
  set_keep_awake(playing);
  publish_viewport(waker);
  ui::memory_put(next_frame_id(), delay ? std::optional<double>(delay->count()) : std::nullopt);

  ImDrawList* dl = ImGui::GetWindowDrawList();
  bool paint = true;
  {
    std::lock_guard lock(p.renderer->mu);
    const VideoRenderer& vr = p.renderer->r;
    if (vr.wants_next_frame || vr.compiling) ui::request_repaint_after(0.033);
    if (renderer_has_picture(vr)) {
      if (!vp_video_covers(min, max, r)) {
        for (const VideoRect& s : vp_bar_strips(min, max, r)) dl->AddRectFilled(s.min, s.max, IM_COL32(0, 0, 0, 255));
      }
    } else {
      dl->AddRectFilled(min, max, IM_COL32(0, 0, 0, 255));
      const bool work = vr.pending_subtitle || vr.release_pending || vr.full_reset_pending || vr.screenshot_requested ||
                        vr.one_shot_request || !vr.prewarm_queue.empty();
      paint = work;
    }
  }
  if (paint && r.max.x - r.min.x >= 1 && r.max.y - r.min.y >= 1) register_paint(p, r);
  return r;
}

VideoRect vp_video_surface(PlayerView& v, ImVec2 min, ImVec2 max, float ppp, bool fill) {
  return vp_video_surface(v.player, v.ctx, min, max, ppp, fill);
}

void vp_wake_gui() {
  WakeSlot& s = wake_slot();
  std::unique_lock lock(s.mu, std::try_to_lock);
  if (lock.owns_lock() && s.waker) s.waker->request_repaint();
}

void vp_frame_paced_repaint(float predicted_frame_time) {
  const auto next = ui::memory_get<std::optional<double>>(next_frame_id()).value_or(std::nullopt);
  ui::request_repaint_after(ui::player_repaint_after(next, predicted_frame_time));
}

void vp_frame_paced_repaint(const platform::GuiContext& ctx) {
  vp_frame_paced_repaint(ui::predicted_frame_time(ctx.input()));
}

void vp_status_overlay(PlayerView& v, ImVec2 min, ImVec2 max, float msg_offset, bool compact) {
  const auto& s = v.player.session;
  if (s && s->demux_failed.load()) {
    failure_card(v, min, max, compact);
  } else if (s && ((s->buffering.load() && !s->paused.load()) || !s->opened.load())) {
    spinner(*s, min, max, compact);
  }
  if (auto msg = vp_current_osd(v.player)) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 at = compact ? ImVec2(min.x + pt(10), min.y + pt(msg_offset)) : ImVec2(min.x + pt(26), min.y + pt(msg_offset));
    vp_shadow_text(dl, at, {0, 0}, *msg, compact ? 15.0f : 24.0f);
    ui::probe_item("osd:" + *msg, at, at);
    if (auto left = vp_osd_remaining(v.player)) ui::request_repaint_after(left->count() + 0.016);
  }
  if (!compact) stats_box(v, min, max, msg_offset);
}

}  // namespace velmora_anime::vplayer
