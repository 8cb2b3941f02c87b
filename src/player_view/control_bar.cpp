/*
 * Each frame these functions place, draw and evaluate the player's buttons and chips in one pass.
 * A row object sets the cursor for the next item, the widget drawn there returns its response, and
 * a click takes effect at once, either on the player and view or as an action queued in the view.
 * The left group passes the bar's full width on to the right group, so both judge by the same
 * number which optional controls fit. Sizes are in points and positions in pixels, so measured
 * text is divided by the zoom before it is placed.
 */
#include "player_view/control_bar.hpp"

#include "platform/gui_shell.hpp"
#include "player_view/focus_rule.hpp"
#include "player_view/player_popups.hpp"
#include "player_view/player_widgets.hpp"
#include "text/media_labels.hpp"
#include "ui/widget_kit.hpp"
#include "ui/widget_memory.hpp"
#include "vplayer/audio/audio_output.hpp"
#include "vplayer/commands.hpp"
#include "vplayer/status.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace velmora_anime::vplayer {
namespace {

using ui::pt;
using ui::Rgba;

constexpr Rgba kLoopChip{56, 189, 248};
constexpr Rgba kBadgeFill{33, 26, 8, 210};
constexpr Rgba kBadgeText{250, 204, 21};

// Items in a row, vertically centred on the row's middle, placed left to right or right to left.
class RowLayout {
 public:
  // The corners are screen pixels, while the spacing is given in points and converted once. The
  // row starts at the left or right edge, depending on direction.
  RowLayout(ImVec2 min, ImVec2 max, float spacing, bool right_to_left)
      : cy_((min.y + max.y) * 0.5f), x_(right_to_left ? max.x : min.x), spacing_(pt(spacing)), rtl_(right_to_left) {}
  // Puts the cursor where an item of w x h points goes and moves past it.
  void place(float w, float h) {
    // Going right to left, the running position is the right edge of the next item, so its width
    // is subtracted first. At scale 1 with spacing 4, an item 38 wide placed at 1000 starts at 962
    // and leaves the position at 958.
    const float wu = pt(w);
    ImGui::SetCursorScreenPos({rtl_ ? x_ - wu : x_, cy_ - pt(h) * 0.5f});
    x_ += rtl_ ? -(wu + spacing_) : wu + spacing_;
  }
  // This comes on top of the spacing that the previous item has already added.
  void space(float points) { x_ += rtl_ ? -pt(points) : pt(points); }
  float x() const { return x_; }

 private:
  float cy_, x_, spacing_;
  bool rtl_;
};

// The text is measured in pixels and turned back into points, because the row scales again. The 20
// points are room around the text.
float chip_width(std::string_view text) { return ui::text_size(ui::Family::Proportional, 13, text).x / ui::current_zoom() + 20; }

// False without a session too, so a caller that wants to know whether something plays must also
// test the session.
bool paused(const VPlayer& p) { return p.session && p.session->paused.load(); }

void volume_slider(PlayerView& v, RowLayout& row) {
  row.place(86, 26);
  const ImVec2 a = ImGui::GetCursorScreenPos();
  const ImVec2 b{a.x + pt(86), a.y + pt(26)};
  const ImRect bb(a, b);
  const ImGuiID id = ImGui::GetID("vp-volume");
  ImGui::ItemSize(bb);
  ui::probe_item("vp-volume", a, b);
  // An item that is clipped away stops here, before any input is handled or drawn.
  if (!ImGui::ItemAdd(bb, id)) return;
  bool hovered = false, held = false;
  ImGui::ButtonBehavior(bb, id, &hovered, &held, ImGuiButtonFlags_MouseButtonLeft);
  // The track is inset by 4 points on each side, which leaves 78 of the 86 points for the scale
  // and keeps the knob's centre away from the edges.
  const float left = a.x + pt(4), width = b.x - a.x - pt(8);
  const ImGuiID held_id = ui::memory_id(id, "held");
  // The held state of the previous frame is read before it is overwritten below. Comparing the two
  // finds the frame of release, so the volume follows the pointer during a drag but the settings
  // change is announced once, at its end.
  const bool was_held = ui::memory_get<bool>(held_id).value_or(false);
  if (held && ImGui::IsMousePosValid()) vp_set_volume(v.player, vp_volume_at(ImGui::GetIO().MousePos.x, left, width));
  if (was_held && !held) vp_emit_settings_changed(v);
  ui::memory_put(held_id, held);

  // Muting shows an empty slider but leaves the stored volume alone, so unmuting brings the old
  // level back.
  const double shown = v.player.shared->muted.load() ? 0.0 : v.player.shared->volume.load();
  const float cy = (a.y + b.y) * 0.5f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled({left, cy - pt(2)}, {left + width, cy + pt(2)}, IM_COL32(255, 255, 255, 60), pt(2));
  const float fill = left + float(std::clamp(shown / 130.0, 0.0, 1.0)) * width;
  dl->AddRectFilled({left, cy - pt(2)}, {fill, cy + pt(2)}, ui::TEXT.u32(), pt(2));
  // The scale ends at 130, so the mark for 100 percent lies at 100/130 of the track, 60 of its 78
  // points.
  const float tick = left + width * 100.0f / 130.0f;
  dl->AddLine({tick, cy - pt(5)}, {tick, cy + pt(5)}, IM_COL32(255, 255, 255, 90), pt(1));
  dl->AddCircleFilled({fill, cy}, pt(hovered || held ? 6.0f : 4.5f), ui::TEXT.u32(), 20);
  // The slider handles its input directly, so a response is built by hand with just the hover
  // state the tooltip needs.
  ui::Response r;
  r.hovered = hovered;
  ui::hover_text(r, fmt::format("Volume {:.0f}%  (9 / 0, wheel)", shown));
}

void ab_loop_chip(PlayerView& v, RowLayout& row) {
  const auto& a = v.player.ab_loop_start;
  // Without a start point there is no loop and the chip takes no room. With a start alone it shows
  // point A, and with both it shows the range.
  if (!a) return;
  const auto& b = v.player.ab_loop_end;
  const std::string text = b ? fmt::format("Loop {}–{} ×", format_duration(*a), format_duration(*b))
                             : fmt::format("Loop A: {} ×", format_duration(*a));
  row.space(4);
  row.place(chip_width(text), 28);
  const ui::Response r = vp_pill_label(text, true, kLoopChip);
  ui::hover_text(r, "Click to clear A-B Loop (L)");
  if (r.clicked) {
    v.player.ab_loop_start.reset();
    v.player.ab_loop_end.reset();
    vp_show_osd(v.player, "A-B Loop cleared");
  }
}

}  // namespace

ControlBarLayout vp_control_bar_layout(float width) {
  // The values follow the order of the struct's fields, not of the widths. A bar of 600 points
  // shows volume, time and statistics but neither the 10-second buttons nor the aspect chip.
  return {width >= 640, width >= 540, width >= 420, width >= 580, width >= 780};
}

std::string vp_anime4k_chip_text(std::string_view mode) {
  if (mode == "1") return "A4K A+A";
  if (mode == "2") return "A4K Max";
  if (mode == "3") return "A4K MaxL";
  if (mode == "4") return "A4K A+AL";
  if (mode == "off" || mode.empty()) return "A4K Off";
  // An unknown mode is shown as it is, so "5" gives "A4K 5".
  return fmt::format("A4K {}", mode);
}

std::string vp_speed_chip_text(double speed) { return fmt::format("{:.2f}x", speed); }
// The tolerance absorbs rounding in the stored speed: 1.0005 counts as normal, 1.25 does not.
bool vp_speed_highlighted(double speed) { return std::abs(speed - 1.0) > 0.001; }

double vp_volume_at(float x, float left, float width) {
  // The clamp lets a drag run past either end, and the minimum width avoids a division by zero.
  // With left 100 and width 78, a pointer at 139 is halfway and gives 65.
  return std::round(std::clamp((x - left) / std::max(width, 1.0f), 0.0f, 1.0f) * 130.0f);
}

void vp_control_bar(platform::GuiContext& ctx, PlayerView& v, ImVec2 min, ImVec2 max) {
  // The width is converted to points so that the layout thresholds hold at any zoom.
  const float w = (max.x - min.x) / ui::current_zoom();
  const ControlBarLayout layout = vp_control_bar_layout(w);
  RowLayout row(min, max, 4, false);
  if (v.has_prev) {
    row.place(38, 38);
    if (vp_icon_button(kIconPrevious, 38, "Previous episode (<)").clicked) v.actions.push_back(action::Prev{});
  }
  row.place(44, 44);
  // Without a session the button shows the play icon.
  const bool playing = v.player.session && !paused(v.player);
  // Asked every frame, so the rule sees the presses that bring the window to the front.
  const bool clicks_ok = vp_track_focus_state(ctx);
  if (vp_icon_button(playing ? kIconPause : kIconPlay, 44, "Play/Pause (Space)").clicked && clicks_ok) {
    // The current state is passed as the wanted pause state: a playing video is paused, a paused
    // one resumes.
    set_pause(v.player, playing);
  }
  if (v.has_next) {
    row.place(38, 38);
    if (vp_icon_button(kIconNext, 38, "Next episode (>)").clicked) v.actions.push_back(action::Next{});
  }
  if (layout.skip10) {
    row.place(38, 38);
    if (vp_icon_button(kIconBack10, 38, "Back 10s").clicked) vp_seek_relative(v.player, -10);
    row.place(38, 38);
    if (vp_icon_button(kIconForward10, 38, "Forward 10s").clicked) vp_seek_relative(v.player, 10);
  }
  row.place(38, 38);
  // Read once, so the icon, the stored value and the message agree; the message names the new
  // state.
  const bool muted = v.player.shared->muted.load();
  if (vp_icon_button(muted ? kIconMuted : kIconVolume, 38, "Mute (m)").clicked) {
    v.player.shared->muted.store(!muted);
    vp_show_osd(v.player, !muted ? "Mute: yes" : "Mute: no");
    vp_emit_settings_changed(v);
  }
  if (layout.volume) volume_slider(v, row);
  row.space(8);
  if (layout.time) {
    // During a drag on the seek bar the text shows the drag position instead of the playback
    // position.
    const double pos = v.seek_dragging ? v.seek_drag_pos : vp_position(v.player);
    const std::string text = fmt::format("{} / {}", format_duration(pos), format_duration(vp_duration(v.player)));
    const ImVec2 e = ui::text_size(ui::Family::Proportional, 13.5f, text);
    row.place(e.x / ui::current_zoom(), e.y / ui::current_zoom());
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ui::draw_text(ImGui::GetWindowDrawList(), ui::Family::Proportional, 13.5f, at, ui::TEXT, text);
    ui::probe_item("time:" + text, at, {at.x + e.x, at.y + e.y});
  }
  ab_loop_chip(v, row);
  // The right group receives the remaining area but also the full width, because judging by the
  // remainder would hide its optional controls too early.
  vp_control_bar_right(ctx, v, {row.x(), min.y}, max, w);
}

void vp_control_bar_right(platform::GuiContext& ctx, PlayerView& v, ImVec2 min, ImVec2 max, float bar_width) {
  const ControlBarLayout layout = vp_control_bar_layout(bar_width);
  // The first item placed is the rightmost, so the code order is the reverse of what is read on
  // screen.
  RowLayout row(min, max, 4, true);
  row.place(38, 38);
  if (vp_icon_button(v.fullscreen ? kIconExitFullscreen : kIconFullscreen, 38, "Fullscreen (f)").clicked) {
    vp_set_fullscreen(ctx, v, !v.fullscreen);
  }
  if (layout.stats) {
    row.place(38, 38);
    if (vp_icon_button(kIconInfo, 38, "Stats (i / I)").clicked) v.stats_pinned = !v.stats_pinned;
  }
  if (layout.aspect) {
    const char* text = v.fill_crop ? "Fill" : "Fit";
    row.place(chip_width(text), 28);
    // The chip's text changes with the mode, so it is given a fixed id to stay the same widget.
    const ui::Response r = vp_pill_label(text, v.fill_crop, v.accent, "vp-aspect");
    ui::hover_text(r, "Aspect Fit / Zoom Crop (W)");
    if (r.clicked) {
      v.fill_crop = !v.fill_crop;
      vp_show_osd(v.player, v.fill_crop ? "Aspect: Fill / Crop" : "Aspect: Fit");
    }
  }
  {
    const std::string mode = v.player.anime4k_mode;
    const std::string text = vp_anime4k_chip_text(mode);
    row.place(chip_width(text), 28);
    const ui::Response r = vp_pill_label(text, mode != "off", v.accent, "vp-a4k");
    ui::hover_text(r, vp_anime4k_label(v.player));
    vp_popup_control("vp-pop-a4k", r, 300, [&] { vp_popup_anime4k(v); });
  }
  {
    row.place(38, 38);
    const ui::Response r = vp_icon_button(kIconSubtitles, 38, "Subtitles (j / v / z x)");
    vp_popup_control("vp-pop-subs", r, 320, [&] { vp_popup_subtitles(v); });
  }
  {
    row.place(38, 38);
    const ui::Response r = vp_icon_button(kIconAudio, 38, "Audio track (#) · Night Mode · Output device");
    // The device list is fetched on a click rather than in each frame, and before the popup call
    // so that the popup finds it filled.
    if (r.clicked) v.output_device_names = audio_output_device_names();
    vp_popup_control("vp-pop-audio", r, 340, [&] { vp_popup_audio(v); });
  }
  {
    row.place(chip_width("Auto-skip"), 28);
    const ui::Response r = vp_pill_label("Auto-skip", v.auto_skip_op || v.auto_skip_ed, v.accent);
    vp_popup_control("vp-pop-autoskip", r, 180, [&] { vp_popup_autoskip(v); });
  }
  {
    // Read once, so the text and the highlight describe the same speed.
    const double speed = v.player.shared->speed.load();
    const std::string text = vp_speed_chip_text(speed);
    row.place(chip_width(text), 28);
    const ui::Response r = vp_pill_label(text, vp_speed_highlighted(speed), v.accent, "vp-speed");
    ui::hover_text(r, "Speed ([ ] { } Backspace · Hold Right-Click = 2x)");
    vp_popup_control("vp-pop-speed", r, 180, [&] { vp_popup_speed(v); });
  }
}

void vp_top_bar(platform::GuiContext& ctx, PlayerView& v, ImVec2 min, ImVec2 max) {
  const MediaSummary summary = vp_media_summary(v.player);
  RowLayout row(min, max, 4, true);
  if (!v.episodes.empty() || summary.has_chapters) {
    row.place(38, 38);
    if (vp_icon_button(kIconList, 38, "Episodes & Chapters (Ctrl+E)").clicked) {
      // With no episodes to show, the drawer is switched to the chapters tab before it is toggled.
      if (v.episodes.empty() && summary.has_chapters) v.drawer_tab = 1;
      v.drawer_open = !v.drawer_open;
    }
  }
  row.place(38, 38);
  if (vp_icon_button(kIconMiniPlayer, 38, "Mini player (Ctrl+M)").clicked) vp_set_mini_mode(ctx, v, true);
  // The last button already left a gap of 4 points; the other 2 make it 6 before the badges.
  row.space(6 - 4);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  auto pill = [&](const std::string& text, Rgba fill, Rgba col) {
    const ImVec2 e = ui::text_size(ui::Family::Proportional, 12, text);
    const float z = ui::current_zoom();
    // The extra 16 and 10 points are the padding, 8 on the left and right and 5 above and below.
    row.place(e.x / z + 16, e.y / z + 10);
    const ImVec2 a = ImGui::GetCursorScreenPos();
    const ImVec2 b{a.x + e.x + pt(16), a.y + e.y + pt(10)};
    dl->AddRectFilled(a, b, fill.u32(), pt(6));
    ui::draw_text(dl, ui::Family::Proportional, 12, {a.x + pt(8), a.y + pt(5)}, col, text);
    ui::probe_item("pill:" + text, a, b);
  };
  if (v.badge_text) pill(*v.badge_text, kBadgeFill, kBadgeText);
  // A height of 0 means there is no picture to describe, so the pill is left out.
  if (summary.video_height > 0) {
    pill(fmt::format("{}p · {} · {}", summary.video_height, summary.video_codec, summary.hardware_decoding ? "HW" : "SW"),
         ui::WHITE.alpha(70), ui::TEXT_DIM);
  }
  // The title block takes what the right half leaves.
  const float room = std::max(row.x() - min.x - pt(8), 0.0f) / ui::current_zoom();
  // The view's own title goes first and the player's is the fallback. The buttons and badges must
  // be placed before this, because their final position decides the room for the text.
  const std::string& heading = v.title.empty() ? v.player.title : v.title;
  const ui::LaidText t = ui::layout_single_line(heading, ui::Family::Proportional, 17, room);
  float y = min.y;
  if (!v.episode_label.empty()) {
    const ui::LaidText l = ui::layout_single_line(v.episode_label, ui::Family::Proportional, 13, room);
    // Title and label are centred as one block: in a bar 60 high, lines of 20 and 16 start at 12
    // and 32.
    y = (min.y + max.y - t.extent.y - l.extent.y) * 0.5f;
    ui::paint_laid(dl, l, {min.x, y + t.extent.y}, ui::TEXT_DIM);
    ui::probe_item("label:" + l.text, {min.x, y + t.extent.y}, {min.x + l.extent.x, y + t.extent.y + l.extent.y});
  } else {
    y = (min.y + max.y - t.extent.y) * 0.5f;
  }
  ui::paint_laid(dl, t, {min.x, y}, ui::TEXT);
  ui::probe_item("title:" + t.text, {min.x, y}, {min.x + t.extent.x, y + t.extent.y});
}

void vp_upnext_prompt(PlayerView& v, ImVec2 min, ImVec2 max) {
  RowLayout row(min, max, 8, false);
  row.place(chip_width("Play now"), 28);
  if (vp_pill_label("Play now", true, v.accent).clicked) {
    v.upnext_started.reset();
    v.next_notice.reset();
    v.actions.push_back(action::Next{});
  }
  row.place(chip_width("Cancel"), 28);
  if (vp_pill_label("Cancel", false, v.accent).clicked) {
    // Noted before the reset below erases it. A countdown held by the view ends with that reset;
    // otherwise the cancellation is queued as an action.
    const bool own = v.upnext_started.has_value();
    v.upnext_started.reset();
    if (!own) v.actions.push_back(action::CancelNext{});
    v.next_notice.reset();
  }
}

}  // namespace velmora_anime::vplayer
