/*
 * Draws the timeline from back to front and turns pointer input on it into seeks. vp_seek_bar maps
 * time to x for the painting and x back to time for the input, both clamped to the bar's ends. The
 * helpers above it work out marker spans and the hover label's place and text. Drag state lives in
 * the PlayerView, so it carries over from frame to frame: a drag seeks at intervals while held and
 * once more on release.
 */
#include "player_view/seek_bar.hpp"

#include "text/media_labels.hpp"
#include "ui/input_readers.hpp"
#include "ui/widget_kit.hpp"
#include "ui/widget_memory.hpp"
#include "vplayer/commands.hpp"
#include "vplayer/status.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace velmora_anime::vplayer {
namespace {

using ui::pt;

constexpr ui::Rgba kLoopSpan{56, 189, 248, 170};
constexpr ui::Rgba kLoopB{56, 189, 248};
constexpr ui::Rgba kLoopA{34, 197, 94};

// A chapter tick: a 1.5-point white line at 150/255 from 2 points above the track to 2 below it.
class TickPainter final : public ChapterMarkPainter {
 public:
  TickPainter(ImDrawList* dl, float top, float bottom) : dl_(dl), top_(top - pt(2)), bottom_(bottom + pt(2)) {}
  void line(const ChapterMark& m) override {
    dl_->AddLine({m.x, top_}, {m.x, bottom_}, IM_COL32(255, 255, 255, 150), pt(1.5f));
    ui::probe_item("seek-tick", {m.x, top_}, {m.x, bottom_});
  }

 private:
  ImDrawList* dl_;
  float top_, bottom_;
};

double seconds_since(Instant t) { return std::chrono::duration<double>(vp_now() - t).count(); }

}  // namespace

std::vector<MarkerSpan> vp_marker_spans(const std::vector<SkipMarker>& markers, double duration, float left,
                                        float width) {
  std::vector<MarkerSpan> out;
  // The negated test also rejects NaN, and it keeps the division below away from zero.
  if (!(duration > 0)) return out;
  auto x = [&](double t) { return left + float(std::clamp(t / duration, 0.0, 1.0)) * width; };
  for (const SkipMarker& m : markers) {
    // Written as negations so that a NaN start or end drops the marker too.
    if (!(m.start < m.end) || !(m.start < duration)) continue;
    // With a duration of 100 s on a bar 200 wide starting at 0, a marker from 90 to 120 s spans
    // 180 to 200.
    const float x0 = x(m.start), x1 = x(std::min(m.end, duration));
    if (x1 - x0 >= pt(2)) out.push_back({x0, x1, m.color});
  }
  return out;
}

float vp_hover_label_centre(float x, float label_width, float left, float right) {
  // The least distance from the label's centre to either end. With one unit per point, a label 40
  // wide needs 28, so a pointer at 5 on a bar from 0 to 400 puts the centre at 28.
  const float keep = pt(8) + label_width * 0.5f;
  // Besides centring the label, this keeps the lower bound below the upper one, as std::clamp
  // requires.
  if (right - left < 2 * keep) return (left + right) * 0.5f;
  return std::clamp(x, left + keep, right - keep);
}

std::string vp_hover_label_text(const PlayerView& v, double t) {
  const std::string time = format_duration(t);
  // Both ends count as inside, and where markers overlap the first in the list wins.
  for (const SkipMarker& m : v.skip_markers) {
    if (m.start <= t && t <= m.end) return fmt::format("{} · {}", time, m.label);
  }
  const ChapterAt c = vp_chapter_at(v.player, t);
  if (c.kind == ChapterAt::chapter) return fmt::format("{} · {}", time, c.title);
  return time;
}

void vp_seek_bar(const platform::FrameInput& in, PlayerView& v, ImVec2 min, ImVec2 max, bool show_hover_label) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const ImGuiID id = w->GetID("seekbar");
  const ImRect bb(min, max);
  ui::probe_item("seekbar", min, max);
  ImGui::SetCursorScreenPos(min);
  ImGui::ItemSize(bb);
  // A clipped bar stops here, with neither drawing nor input handled.
  if (!ImGui::ItemAdd(bb, id)) return;
  bool hovered = false, held = false;
  const bool clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held, ImGuiButtonFlags_MouseButtonLeft);
  // Being held counts as hovering, so the bar stays thick when a drag leaves it. The factor takes
  // the track from 3 to 6 points and the knob's radius from 3 to 7.
  const float h = ui::animate_hover(id, hovered || held, 0.12f);

  const float width = max.x - min.x;
  const float thick = pt(3 + 3 * h);
  const float cy = (min.y + max.y) * 0.5f;
  const float top = cy - thick * 0.5f, bottom = cy + thick * 0.5f;
  const float round = thick * 0.5f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled({min.x, top}, {max.x, bottom}, IM_COL32(255, 255, 255, 48), round);

  const double duration = vp_duration(v.player);
  // Without a known length only the bare track is drawn, and no input can seek because there is no
  // time to map to.
  if (!(duration > 0)) return;
  auto x_of = [&](double t) { return min.x + float(std::clamp(t / duration, 0.0, 1.0)) * width; };
  const double position = vp_position(v.player);
  // This is an amount ahead of the position, not a time, so it is added to the position below and
  // capped at the duration.
  const double buffered = v.player.session ? std::max(session_buffered_ahead(*v.player.session), 0.0) : 0.0;
  dl->AddRectFilled({min.x, top}, {x_of(std::min(position + buffered, duration)), bottom},
                    IM_COL32(255, 255, 255, 70), round);
  // During a drag the fill and knob follow the pointer's target instead of playback, which may not
  // have caught up.
  const double played = v.seek_dragging ? v.seek_drag_pos : position;
  dl->AddRectFilled({min.x, top}, {x_of(played), bottom}, v.accent.u32(), round);
  for (const MarkerSpan& s : vp_marker_spans(v.skip_markers, duration, min.x, width)) {
    dl->AddRectFilled({s.x0, top}, {s.x1, bottom}, s.color.u32(), round);
    ui::probe_item("seek-marker", {s.x0, top}, {s.x1, bottom});
  }
  TickPainter ticks(dl, top, bottom);
  vp_chapter_marks(v.player, duration, min.x, max.x, ticks);
  const auto& a = v.player.ab_loop_start;
  const auto& b = v.player.ab_loop_end;
  if (a && b) {
    dl->AddRectFilled({x_of(*a), top - pt(1)}, {x_of(*b), bottom + pt(1)}, kLoopSpan.u32(), round);
    dl->AddLine({x_of(*b), top - pt(5)}, {x_of(*b), bottom + pt(5)}, kLoopB.u32(), pt(2));
  }
  // The start mark is drawn even without an end, so a half-set loop is visible. The end mark needs
  // both.
  if (a) dl->AddLine({x_of(*a), top - pt(5)}, {x_of(*a), bottom + pt(5)}, kLoopA.u32(), pt(2));
  dl->AddCircleFilled({x_of(played), cy}, pt(3 + 4 * h), ui::TEXT.u32(), 24);

  const ImGuiIO& io = ImGui::GetIO();
  // Without a valid pointer the position is a huge negative number, which would clamp to the bar's
  // start and seek to zero.
  const bool pointer_known = ImGui::IsMousePosValid();
  // On a bar from 100 to 500, a pointer at 200 is a quarter of the way, or 300 s of 1200. The
  // minimum width of 1 avoids dividing by zero.
  auto time_at = [&](float px) { return double(std::clamp((px - min.x) / std::max(width, 1.0f), 0.0f, 1.0f)) * duration; };
  if (show_hover_label && hovered && pointer_known) {
    const double t = time_at(io.MousePos.x);
    const std::string text = vp_hover_label_text(v, t);
    const ImVec2 e = ui::text_size(ui::Family::Proportional, 13, text);
    const float cx = vp_hover_label_centre(io.MousePos.x, e.x, min.x, max.x);
    const ImVec2 box{e.x + pt(14), e.y + pt(8)};
    const float box_cy = top - pt(20);
    const ImVec2 bmin{cx - box.x * 0.5f, box_cy - box.y * 0.5f};
    dl->AddRectFilled(bmin, {bmin.x + box.x, bmin.y + box.y}, IM_COL32(0, 0, 0, 210), pt(7));
    ui::draw_text(dl, ui::Family::Proportional, 13, {cx - e.x * 0.5f, box_cy - e.y * 0.5f}, ui::TEXT, text);
    ui::probe_item("seek-label:" + text, bmin, {bmin.x + box.x, bmin.y + box.y});
    dl->AddLine({io.MousePos.x, top - pt(2)}, {io.MousePos.x, bottom + pt(2)}, IM_COL32(255, 255, 255, 170), pt(2));
  }

  if (const float wheel = ui::wheel_delta_y(in); hovered && wheel != 0) vp_seek_relative(v.player, wheel < 0 ? -5.0 : 5.0);
  // The toolkit reports a drag once the pointer has moved past its threshold, so a press with a
  // slight tremble remains a click.
  const bool dragging = held && ImGui::IsMouseDragging(ImGuiMouseButton_Left);
  if (dragging && pointer_known) {
    // A drag starts its own pacing, so a quick drag seeks once, at its end.
    if (!v.seek_dragging) v.last_drag_seek = vp_now();
    v.seek_dragging = true;
    v.seek_drag_pos = time_at(io.MousePos.x);
    // Spaces the seeks of a long drag more than 0.16 s apart, so moving the pointer does not
    // request one every frame.
    if (seconds_since(v.last_drag_seek) > 0.16) {
      vp_seek(v.player, v.seek_drag_pos);
      v.last_drag_seek = vp_now();
    }
  } else if (!held && v.seek_dragging) {
    // The release seeks to the stored target, which covers movement since the last paced seek and
    // needs no valid pointer.
    v.seek_dragging = false;
    vp_seek(v.player, v.seek_drag_pos);
  } else if (clicked && !v.seek_dragging && pointer_known) {
    // A plain click. A release that ends a drag over the bar also counts as a click, but the
    // branch above has taken it, so it seeks once.
    vp_seek(v.player, time_at(io.MousePos.x));
  }
}

}  // namespace velmora_anime::vplayer
