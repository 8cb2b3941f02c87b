/*
 * Sizes the video area in points, reserves it in the window's layout, then hands its rectangle to
 * the session's overlay or paints a waiting panel there. The panel keeps no state between frames:
 * the dots' angles come from the time passed in, so they turn only as fast as frames are drawn,
 * and the area requests those frames itself.
 */
#include "ui/player_area.hpp"

#include "ui/widget_memory.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

namespace velmora_anime::ui {

// The 16:9 height is limited to 74% of the available height, and that limit never falls under 240.
// A 1600 by 900 space gives min(900, 666) = 666, while a width of 400 gives 225, so the 240 is no
// minimum for the result.
float player_video_area_height(float width, float available_height) {
  return std::min(width * 9.0f / 16.0f, std::max(0.74f * available_height, 240.0f));
}

// Multiplying before dividing keeps the top value exact: dot 7 gets 8 * 220 / 8 = 220, where 220 /
// 8 first would truncate to 27 and end at 216.
uint8_t waiting_dot_alpha(int i) { return static_cast<uint8_t>((i + 1) * 220 / 8); }

void paint_waiting_panel(ImDrawList* dl, ImVec2 min, ImVec2 max, std::string_view status, std::optional<double> seconds) {
  dl->AddRectFilled(min, max, PANEL_DARK.u32(), pt(14));
  dl->AddRect(min, max, HAIRLINE.u32(), pt(14), 0, 1.0f);  // one pixel at any zoom
  const ImVec2 c((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f);
  if (seconds) {
    const ImVec2 ring(c.x, c.y - pt(18));
    for (int i = 0; i < 8; ++i) {
      // The dots sit 45 degrees apart and turn 3 radians a second, about 2.1 seconds a round. The
      // angle grows with both index and time, so the brightest dot leads and the fainter ones
      // trail it.
      const double a = i * 2.0 * std::numbers::pi / 8.0 + 3.0 * *seconds;
      const ImVec2 dot(ring.x + pt(16) * static_cast<float>(std::cos(a)), ring.y + pt(16) * static_cast<float>(std::sin(a)));
      dl->AddCircleFilled(dot, pt(3.2f), ACCENT.alpha(waiting_dot_alpha(i)).u32(), 12);
    }
    // Orbit radius plus dot radius, so the probed box encloses whole dots and not just their
    // centres.
    const float reach = pt(16 + 3.2f);
    probe_item("waiting-dots", ImVec2(ring.x - reach, ring.y - reach), ImVec2(ring.x + reach, ring.y + reach));
  }
  if (!status.empty()) {
    const ImVec2 e = text_size(Family::Proportional, 14, status);
    // Without the dots the text stands alone in the middle.
    const ImVec2 at(std::round(c.x - e.x * 0.5f), std::round(c.y + (seconds ? pt(22) : 0.0f) - e.y * 0.5f));
    draw_text(dl, Family::Proportional, 14, at, TEXT_DIM, status);
    probe_item(status, at, ImVec2(at.x + e.x, at.y + e.y));
  }
}

Response player_video_area(bool has_session, bool preparing, std::string_view status,
                           const std::function<void(ImVec2 min, ImVec2 max)>& overlay) {
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // The height rule works in points, so the available size is divided by the zoom here and pt()
  // scales the result back.
  const float w = avail.x / current_zoom();
  const float h = player_video_area_height(w, avail.y / current_zoom());
  ImGuiWindow* win = ImGui::GetCurrentWindow();
  const ImVec2 min = win->DC.CursorPos;
  const ImRect bb(min, ImVec2(min.x + pt(w), min.y + pt(h)));
  // Space is taken before the clipping test below, so the page keeps its layout when the area is
  // scrolled out of view; then nothing is painted and no repaint is requested.
  ImGui::ItemSize(bb.GetSize(), 0.0f);
  probe_item("player_video_area", bb.Min, bb.Max);
  Response r;
  r.min = bb.Min;
  r.max = bb.Max;
  const ImGuiID id = win->GetID("player_video_area");
  if (ImGui::ItemAdd(bb, id)) {
    // Hover is sensed, not claimed: the overlay's seek bar and buttons lie on this area and
    // would never be hovered (nor clicked) under a hovered id of its own.
    r.hovered = ImGui::IsItemHovered();
    if (has_session) {
      if (overlay) overlay(bb.Min, bb.Max);
    } else {
      if (preparing) {
        paint_waiting_panel(win->DrawList, bb.Min, bb.Max, status, ImGui::GetTime());
        request_repaint_after(0.033);
      } else {
        paint_waiting_panel(win->DrawList, bb.Min, bb.Max, status, std::nullopt);
      }
    }
  }
  space(12);
  return r;
}

}  // namespace velmora_anime::ui
