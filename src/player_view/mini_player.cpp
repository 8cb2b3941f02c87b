#include "player_view/mini_player.hpp"

#include "platform/env_switches.hpp"
#include "platform/extra_windows.hpp"
#include "platform/gui_shell.hpp"
#include "player_view/focus_rule.hpp"
#include "player_view/player_commands.hpp"
#include "player_view/player_widgets.hpp"
#include "player_view/popup_rows.hpp"
#include "player_view/seek_bar.hpp"
#include "player_view/video_surface.hpp"
#include "ui/input_readers.hpp"
#include "ui/widget_memory.hpp"
#include "ui/window_readers.hpp"
#include "vplayer/commands.hpp"
#include "vplayer/media_text.hpp"
#include "vplayer/status.hpp"
#include "vplayer/tick.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

namespace velmora_anime::vplayer {

std::atomic<uint64_t> g_mini_window_frames{0};

namespace {

constexpr Rgba kMiniPlayerText{244, 244, 247};
constexpr float kEdge = 6;
constexpr float kCorner = 14;

platform::Rect window_rect(SDL_Window* w) {
  int x = 0, y = 0, width = 0, height = 0;
  SDL_GetWindowPosition(w, &x, &y);
  SDL_GetWindowSize(w, &width, &height);
  return {static_cast<float>(x), static_cast<float>(y), static_cast<float>(width), static_cast<float>(height)};
}

bool mini_player_session_paused(const VPlayer& p) { return !p.session || p.session->paused.load(); }

// Asks the main window to change the mode on its next frame.
void request_mini(PlayerView& v, bool on) {
  v.mini_request = on;
  if (v.ctx) v.ctx->request_repaint();
}

// Whether the mini window's video wants its next frame: the window has no other pace while it
// plays. Until the end is reached, not only until demuxing ends: the pictures read ahead (a whole
// episode of them with whole-episode buffering) still have to be shown.
bool mini_wants_frames(const VPlayer& p) {
  if (vp_wants_repaint(p)) return true;
  const auto& s = p.session;
  if (!s || s->paused.load() || s->demux_failed.load()) return false;
  return s->buffering.load() || !s->opened.load() || !p.end_reached;
}

// The repaints the window's drawing asked for sit in its own toolkit memory, which the main
// frame never reads: they go to the shell's waker, which serves every window.
void pass_on_repaints(platform::GuiContext& mctx) {
  const ui::RepaintRequest r = ui::take_repaint_request();
  if (r.now) mctx.request_repaint();
  if (r.after_seconds) {
    mctx.request_repaint_after(std::chrono::milliseconds(static_cast<int64_t>(*r.after_seconds * 1000.0)));
  }
}

// The mini window's content callback, run for each of its frames. Its close button does not close
// it: the shell hands that event to the window's own input, and only the player UI ends mini mode.
void vp_viewport_ui(platform::GuiContext& mctx, const std::shared_ptr<LockedView>& locked) {
  g_mini_window_frames.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(locked->mu);
  PlayerView& v = locked->view;
  if (auto outer = ui::read_outer_rect(mctx.input())) v.mini_rect_live = *outer;
  const bool clicks_act = vp_track_focus_state(mctx);
  // Nearly black around a letterboxed picture, darker than the main window's background.
  ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(4, 4, 6, 255));
  const ImVec2 size = vp_begin_full_window("vp-mini-root");
  vp_mini_player_contents(mctx, v, ImVec2(0, 0), size, clicks_act);
  vp_end_full_window();
  ImGui::PopStyleColor();
  if (mini_wants_frames(v.player)) vp_frame_paced_repaint(mctx);
  pass_on_repaints(mctx);
}

}  // namespace

std::string vp_mini_title(const std::string& title, const std::string& episode_label) {
  return episode_label.empty() ? title : fmt::format("{} · {}", title, episode_label);
}

std::array<MiniResizeHandle, 8> vp_mini_resize_handles(ImVec2 a, ImVec2 b) {
  const float e = ui::pt(kEdge);
  const float c = ui::pt(kCorner);
  return {{
      {a, ImVec2(b.x, a.y + e), 0, -1, ImGuiMouseCursor_ResizeNS},
      {ImVec2(a.x, b.y - e), b, 0, 1, ImGuiMouseCursor_ResizeNS},
      {a, ImVec2(a.x + e, b.y), -1, 0, ImGuiMouseCursor_ResizeEW},
      {ImVec2(b.x - e, a.y), b, 1, 0, ImGuiMouseCursor_ResizeEW},
      {a, ImVec2(a.x + c, a.y + c), -1, -1, ImGuiMouseCursor_ResizeNWSE},
      {ImVec2(b.x - c, a.y), ImVec2(b.x, a.y + c), 1, -1, ImGuiMouseCursor_ResizeNESW},
      {ImVec2(a.x, b.y - c), ImVec2(a.x + c, b.y), -1, 1, ImGuiMouseCursor_ResizeNESW},
      {ImVec2(b.x - c, b.y - c), b, 1, 1, ImGuiMouseCursor_ResizeNWSE},
  }};
}

void vp_mini_player_window(platform::GuiContext& ctx, const std::shared_ptr<LockedView>& locked) {
  std::lock_guard lock(locked->mu);
  PlayerView& v = locked->view;
  if (!v.ctx) v.ctx = ctx.waker();
  if (auto request = std::exchange(v.mini_request, std::nullopt)) vp_set_mini_mode(ctx, v, *request);
  if (!v.mini) return;
  if (!v.player.session) {
    v.mini = false;
    v.actions.emplace_back(action::MiniChanged{false});
    return;
  }
  if (!v.mini_rect) v.mini_rect = ui::mini_player_default_rect(ui::read_monitor_size(ctx.input()));
  platform::ExtraWindows* windows = ctx.extra_windows();
  if (windows == nullptr) return;
  const bool headless = hidden_window_mode();
  platform::ExtraWindowOptions o;
  o.title = kMiniWindowTitle;
  o.x = headless ? -6000 : static_cast<int>(std::lround(v.mini_rect->x));
  o.y = headless ? -5000 : static_cast<int>(std::lround(v.mini_rect->y));
  o.width = static_cast<int>(std::lround(v.mini_rect->w));
  o.height = static_cast<int>(std::lround(v.mini_rect->h));
  o.min_width = static_cast<int>(kMiniMinWidth);
  o.min_height = static_cast<int>(kMiniMinHeight);
  o.focus_on_open = !headless;
  o.borderless = true;
  o.resizable = true;
  o.skip_taskbar = true;
  o.always_on_top = true;
  windows->show(kMiniViewportId, o, [locked](platform::GuiContext& mctx) { vp_viewport_ui(mctx, locked); });
}

void vp_mini_top_row(platform::GuiContext&, PlayerView& v, ImVec2 a, ImVec2 b) {
  const float d = ui::pt(28);
  ImGui::SetCursorScreenPos(ImVec2(b.x - d, (a.y + b.y - d) * 0.5f));
  if (vp_icon_button(11, 28, "Back to app (f / double-click)").clicked) request_mini(v, false);
  const float label_h = ui::text_size(ui::Family::Proportional, 12.5f, "Ag").y;
  ImGui::SetCursorScreenPos(ImVec2(a.x, (a.y + b.y - label_h) * 0.5f));
  // The label gets the width the button leaves: the window's content edge moves in for it.
  ImGuiWindow* win = ImGui::GetCurrentWindow();
  const float saved_content = win->ContentRegionRect.Max.x;
  const float saved_work = win->WorkRect.Max.x;
  win->ContentRegionRect.Max.x = win->WorkRect.Max.x = std::max(b.x - d - ui::pt(6), a.x + 1.0f);
  vp_mini_title_label(vp_mini_title(v.title, v.episode_label));
  win->ContentRegionRect.Max.x = saved_content;
  win->WorkRect.Max.x = saved_work;
}

void vp_mini_center_buttons(PlayerView& v, ImVec2 a, ImVec2 b, bool clicks_act) {
  const float cy = (a.y + b.y) * 0.5f;
  auto at = [&](float x, float diameter) { ImGui::SetCursorScreenPos(ImVec2(x, cy - ui::pt(diameter) * 0.5f)); };
  at(a.x, 36);
  if (vp_icon_button(kIconBack10, 36, "Back 10s").clicked) vp_seek_relative(v.player, -10);
  at((a.x + b.x - ui::pt(46)) * 0.5f, 46);
  const bool paused = mini_player_session_paused(v.player);
  if (vp_icon_button(paused ? kIconPlay : kIconPause, 46, "").clicked && clicks_act) {
    set_pause(v.player, v.player.session && !v.player.session->paused.load());
  }
  at(b.x - ui::pt(36), 36);
  if (vp_icon_button(kIconForward10, 36, "Forward 10s").clicked) vp_seek_relative(v.player, 10);
}

void vp_mini_player_contents(platform::GuiContext& ctx, PlayerView& v, ImVec2 a, ImVec2 b, bool clicks_act) {
  ImGuiIO& io = ImGui::GetIO();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 size(b.x - a.x, b.y - a.y);
  ImGuiStorage* memory = ImGui::GetStateStorage();
  // The press under way moves the window, or resizes it from a handle: its release is no click.
  const ImGuiID moving_id = ImGui::GetID("vp-mini-moving");
  const ImGuiID resizing_id = ImGui::GetID("vp-mini-resizing");
  const bool was_moving = memory->GetBool(moving_id);
  const bool was_resizing = memory->GetBool(resizing_id);
  const bool resizing = was_resizing && ui::primary_held(ctx.input());
  memory->SetBool(resizing_id, resizing);

  // 1. The surface under everything; the controls drawn later take the pointer from it.
  const Claim bg = vp_claim_rect("vp-mini-bg", a, ImVec2(std::max(b.x, a.x + 1), std::max(b.y, a.y + 1)), true);
  const bool double_click = bg.hovered && ui::primary_double_clicked(ctx.input());

  // 2, 3. The picture, then the end check and the keys.
  vp_video_surface(v, a, b, io.DisplayFramebufferScale.x, v.fill_crop);
  vp_check_end(v);
  vp_handle_commands(ctx, v, true);

  // 4. A drag that starts on the surface moves the window, as the system moves it.
  const bool moving = bg.held && !resizing && (was_moving || ImGui::IsMouseDragging(ImGuiMouseButton_Left));
  memory->SetBool(moving_id, moving);
  if (moving && !was_moving) {
    const ImVec2 at = io.MouseClickedPos[ImGuiMouseButton_Left];
    ctx.begin_system_move_resize(0, 0, {at.x, at.y});
  }

  // 5. Clicks, only when the focus rule lets them act.
  if (clicks_act && double_click) {
    if (vp_take_click_toggle(ctx)) set_pause(v.player, !mini_player_session_paused(v.player));
    request_mini(v, false);
    return;
  }
  if (clicks_act && bg.clicked && !bg.double_release && !was_moving && !was_resizing) {
    set_pause(v.player, v.player.session && !v.player.session->paused.load());
    vp_note_click_toggle(ctx);
  }

  // 6. The wheel over the surface steps the volume (over the seek bar it seeks instead).
  const bool inside = ctx.input().hover.has_value() && ImGui::IsMouseHoveringRect(a, b, false);
  if (const float wheel = ui::wheel_delta_y(ctx.input()); bg.hovered && wheel != 0) {
    vp_set_volume(v.player, v.player.shared->volume.load() + (wheel > 0 ? 2.0 : -2.0));
    vp_emit_settings_changed(v);
  }

  // 7. The controls fade in while the pointer is over the window, a drag seeks, or nothing plays.
  const bool want = inside || v.seek_dragging || mini_player_session_paused(v.player);
  const float w = ui::animate_hover(ImGui::GetID("vp-mini-al"), want, 0.15f);
  if (w > 0.0f && w < 1.0f) ctx.request_repaint();

  // 8. The thin progress line while the controls are hidden.
  const double duration = vp_duration(v.player);
  if (w < 0.99f && duration > 0) {
    float f = static_cast<float>(std::clamp(vp_position(v.player) / duration, 0.0, 1.0));
    dl->AddRectFilled(ImVec2(a.x, b.y - ui::pt(3)), ImVec2(a.x + f * size.x, b.y), vp_colour_scaled(v.accent, 1.0f - w).u32());
  }

  // 9. Status layers in their compact form.
  vp_status_overlay(v, a, b, 34, true);

  // 10. The controls.
  if (w > 0.01f) {
    // The shades too are drawn in the layer: their own opacity w and the layer's.
    ui::FadeLayer fade(w);
    vp_vertical_gradient(dl, a, ImVec2(b.x, a.y + ui::pt(56)), Rgba{0, 0, 0, static_cast<uint8_t>(std::lround(180 * w))},
                         Rgba{0, 0, 0, 0});
    vp_vertical_gradient(dl, ImVec2(a.x, b.y - ui::pt(70)), b, Rgba{0, 0, 0, 0},
                         Rgba{0, 0, 0, static_cast<uint8_t>(std::lround(200 * w))});
    vp_mini_top_row(ctx, v, ImVec2(a.x + ui::pt(8), a.y + ui::pt(4)), ImVec2(b.x - ui::pt(6), a.y + ui::pt(34)));
    const ImVec2 c((a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f);
    vp_mini_center_buttons(v, ImVec2(c.x - ui::pt(85), c.y - ui::pt(24)), ImVec2(c.x + ui::pt(85), c.y + ui::pt(24)),
                           clicks_act);
    vp_seek_bar(ctx.input(), v, ImVec2(a.x + ui::pt(10), b.y - ui::pt(30)), ImVec2(b.x - ui::pt(10), b.y - ui::pt(14)),
                size.x > ui::pt(300));
    const double shown = v.seek_dragging ? v.seek_drag_pos : vp_position(v.player);
    std::string t = fmt::format("{} / {}", format_duration(shown), format_duration(duration));
    ImVec2 ts = ui::text_size(ui::Family::Proportional, 11, t);
    ui::draw_text(dl, ui::Family::Proportional, 11, ImVec2(a.x + ui::pt(10), b.y - ui::pt(40) - ts.y * 0.5f), kMiniPlayerText, t);
    const ImU32 grip = IM_COL32(255, 255, 255, 150);
    for (float d : {4.0f, 8.0f, 12.0f}) {
      dl->AddLine(ImVec2(b.x - ui::pt(5) - ui::pt(d), b.y - ui::pt(5)), ImVec2(b.x - ui::pt(5), b.y - ui::pt(5) - ui::pt(d)),
                  grip, ui::pt(1.2f));
    }
  }

  // 11. The resize handles along the edges and in the corners, over everything else. The corners
  // come first, so that where a corner and an edge overlap the corner takes the pointer.
  const auto handles = vp_mini_resize_handles(a, b);
  for (size_t i : {4u, 5u, 6u, 7u, 0u, 1u, 2u, 3u}) {
    const MiniResizeHandle& h = handles[i];
    ImGui::SetCursorScreenPos(h.min);
    ImGui::PushID(static_cast<int>(i));
    ImGui::InvisibleButton("vp-mini-rz", ImVec2(std::max(h.max.x - h.min.x, 1.0f), std::max(h.max.y - h.min.y, 1.0f)));
    ui::probe_item(fmt::format("vp-mini-rz{}", i), h.min, h.max);
    ImGui::PopID();
    if (ImGui::IsItemActive() || (ImGui::IsItemHovered() && ImGui::GetHoveredID() == ImGui::GetItemID())) {
      ImGui::SetMouseCursor(h.cursor);
    }
    if (ImGui::IsItemActivated() && !resizing) {
      memory->SetBool(resizing_id, true);
      ctx.begin_system_move_resize(h.dx, h.dy, {io.MousePos.x, io.MousePos.y});
    }
  }
}

}  // namespace velmora_anime::vplayer
