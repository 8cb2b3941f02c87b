/*
 * Draws one frame of the player over a given area and turns that frame's pointer, wheel and
 * dropped files into player calls and queued actions. vp_overlay leads: it claims the area and
 * draws the picture, runs the end check and the commands, then handles input, and last paints the
 * layers back to front, so a later one lies on top. The helpers share state through PlayerView, so
 * the input steps must come before the drawing that reads their results. One fade value per frame
 * chooses between the full controls and a thin progress line. In mini mode a placeholder replaces
 * all of this.
 */
#include "player_view/overlay.hpp"

#include "platform/gui_shell.hpp"
#include "player_view/control_bar.hpp"
#include "player_view/drawer.hpp"
#include "player_view/focus_rule.hpp"
#include "player_view/player_commands.hpp"
#include "player_view/player_widgets.hpp"
#include "player_view/popup_rows.hpp"
#include "player_view/seek_bar.hpp"
#include "player_view/video_surface.hpp"
#include "rt/text.hpp"
#include "ui/input_readers.hpp"
#include "ui/remembered_state.hpp"
#include "ui/widget_kit.hpp"
#include "ui/widget_memory.hpp"
#include "vplayer/commands.hpp"
#include "vplayer/status.hpp"
#include "vplayer/tick.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

namespace velmora_anime::vplayer {
namespace {

using ui::pt;
using ui::Rgba;

constexpr Rgba kPanel{4, 4, 6};
constexpr Rgba kDrawerFill{13, 13, 17};

// A `from` later than `to` counts as no time passed, so the callers never see a negative age.
double seconds_between(Instant from, Instant to) {
  return std::max(0.0, std::chrono::duration<double>(to - from).count());
}

ImVec2 middle(ImVec2 a, ImVec2 b) { return {(a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f}; }

// These three readers answer false when there is no session, so callers that treat a missing
// session differently must test for it themselves.
bool session_failed(const VPlayer& p) { return p.session && p.session->demux_failed.load(); }
bool overlay_session_paused(const VPlayer& p) { return p.session && p.session->paused.load(); }
bool first_frame_shown(const VPlayer& p) { return p.session && p.session->opened.load(); }

void mini_placeholder(platform::GuiContext& ctx, PlayerView& v, ImVec2 min, ImVec2 max) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(min, max, kPanel.u32());
  const ImVec2 c = middle(min, max);
  const ImVec2 icon_c{c.x, c.y - pt(40)};
  vp_paint_icon(dl, {icon_c.x - pt(28), icon_c.y - pt(28)}, {icon_c.x + pt(28), icon_c.y + pt(28)}, kIconMiniPlayer,
                ui::WHITE.alpha(120));
  const char* text = "Playing in mini player";
  const ImVec2 e = ui::text_size(ui::Family::Proportional, 18, text);
  ui::draw_text(dl, ui::Family::Proportional, 18, {c.x - e.x * 0.5f, c.y + pt(10) - e.y * 0.5f}, ui::TEXT_DIM, text);
  ui::probe_item(text, {c.x - e.x * 0.5f, c.y + pt(10) - e.y * 0.5f}, {c.x + e.x * 0.5f, c.y + pt(10) + e.y * 0.5f});
  // The chip centred in a 170 x 32 area 52 points below the middle.
  const ImVec2 chip = ui::text_size(ui::Family::Proportional, 13, "Bring back here");
  // The pill draws at the cursor, so its left top corner is worked out here. It is centred only as
  // long as it is 20 points wider than its text and 28 points high.
  ImGui::SetCursorScreenPos({c.x - (chip.x + pt(20)) * 0.5f, c.y + pt(52) - pt(28) * 0.5f});
  vp_mini_return_pill(ctx, v, v.accent);
  // vp_overlay returns right after the placeholder, before its own end check, so the main window's
  // check in mini mode happens here.
  vp_check_end(v);
}

// The right-button 2x hold and the pointer's activity.
void pointer_and_hold(PlayerView& v, const ui::OverlayPointer& ptr, ImVec2 min, ImVec2 max) {
  const bool inside = ptr.hover && ptr.hover->first >= min.x && ptr.hover->first <= max.x &&
                      ptr.hover->second >= min.y && ptr.hover->second <= max.y;
  const Instant now = vp_now();
  // When one of these conditions stops holding, the branch below ends the hold. Leaving the area
  // or opening the drawer thus restores the speed even with the button still down.
  if (inside && ptr.secondary_held && !ImGui::IsAnyItemActive() && !v.drawer_open) {
    if (!v.hold_started) v.hold_started = now;
    // The flag makes this run once per hold. Without it the next frame would save 2.0 as the speed
    // to go back to.
    if (seconds_between(*v.hold_started, now) >= 0.2 && !v.hold_speed_active) {
      v.hold_saved_speed = v.player.shared->speed.load();
      v.hold_speed_active = true;
      vp_set_speed(v.player, 2.0);
    }
    // A still pointer brings no new frames, so one is asked for until the 0.2 s have passed;
    // otherwise the hold might not be noticed while nothing else redraws.
    if (!v.hold_speed_active) ui::request_repaint_after(0.05);
  } else {
    // A press shorter than 0.2 s only clears its start time. After a real hold the saved speed
    // comes back, replacing any speed set in the meantime.
    v.hold_started.reset();
    if (v.hold_speed_active) {
      v.hold_speed_active = false;
      vp_set_speed(v.player, v.hold_saved_speed);
      vp_show_osd(v.player, fmt::format("Speed {:.2f}x", v.hold_saved_speed));
    }
  }
  // Despite its name the field holds the time of the last activity; vp_controls_wanted adds the
  // 2.2 s during which the controls stay.
  if (inside && (ptr.moved || ptr.any_held)) v.controls_active_until = now;
}

// Sorts dropped files by extension: subtitles are loaded at once, videos are only queued as an
// action, and other files are ignored. Several files are handled in the order they come.
void dropped_files(PlayerView& v, const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    if (f.empty()) continue;
    const std::filesystem::path path(f);
    std::string ext = path.extension().string();
    // The extension comes with its dot, so "Show.ASS" gives ".ASS", then "ASS", then "ass" for the
    // comparisons below.
    if (!ext.empty()) ext.erase(0, 1);
    ext = rt::text::ascii_lower(ext);
    if (ext == "ass" || ext == "ssa" || ext == "srt" || ext == "vtt") {
      auto loaded = vp_load_external_subtitles(v.player, path);
      if (loaded) {
        v.actions.push_back(action::SubLoaded{*loaded});
      } else {
        std::string text = fmt::format("Sub error: {}", loaded.error().message);
        vp_show_osd(v.player, text);
        // The message is moved into the action, so it has to be shown first.
        v.actions.push_back(action::SubLoaded{std::move(text)});
      }
    } else if (ext == "mkv" || ext == "mp4" || ext == "avi" || ext == "mov" || ext == "m4v" || ext == "webm" ||
               ext == "ts") {
      v.actions.push_back(action::LocalVideoDropped{path});
    }
  }
}

// Acts on left clicks that nothing above the picture took. A double click seeks or switches
// fullscreen by its position; a single one closes the drawer or toggles the pause.
void background_clicks(platform::GuiContext& ctx, PlayerView& v, const Claim& bg, ImVec2 min, ImVec2 max) {
  const bool clicks_ok = vp_track_focus_state(ctx);
  if (!clicks_ok) return;
  const ImGuiIO& io = ImGui::GetIO();
  if (bg.hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
    // The first click of the pair has already toggled the pause, so it is undone: playing, paused
    // by click one, playing again here. If that click closed the drawer instead, no toggle was
    // noted and the pause stays as it is.
    if (vp_take_click_toggle(ctx)) set_pause(v.player, !overlay_session_paused(v.player));
    // The position as a share of the width: in an area 1000 wide, 250 gives 0.25 and seeks back,
    // 800 gives 0.8 and seeks forward, 500 switches fullscreen. An unknown position counts as the
    // middle.
    const float x = ImGui::IsMousePosValid() ? (io.MousePos.x - min.x) / std::max(max.x - min.x, 1.0f) : 0.5f;
    if (x < 0.3f) {
      vp_seek_relative(v.player, -10);
      vp_show_osd(v.player, "« -10s");
    } else if (x > 0.7f) {
      vp_seek_relative(v.player, 10);
      vp_show_osd(v.player, "+10s »");
    } else {
      vp_set_fullscreen(ctx, v, !v.fullscreen);
    }
  } else if (bg.clicked && !bg.double_release) {
    if (v.drawer_open) {
      v.drawer_open = false;
    } else {
      set_pause(v.player, v.player.session && !overlay_session_paused(v.player));
      vp_note_click_toggle(ctx);
    }
  }
}

// Over the left half the wheel seeks by 5 s, over the right half it steps the volume by 4. The
// exact middle and an unknown position count as the right half. Only the volume is reported as a
// changed setting.
void background_wheel(PlayerView& v, const Claim& bg, float wheel, ImVec2 min, ImVec2 max) {
  if (!bg.hovered || wheel == 0) return;
  const ImGuiIO& io = ImGui::GetIO();
  if (ImGui::IsMousePosValid() && io.MousePos.x < (min.x + max.x) * 0.5f) {
    vp_seek_relative(v.player, wheel < 0 ? -5.0 : 5.0);
  } else {
    vp_set_volume(v.player, v.player.shared->volume.load() + (wheel < 0 ? -4.0 : 4.0));
    vp_emit_settings_changed(v);
  }
}

void hold_pill(PlayerView& v, ImVec2 min, ImVec2 max) {
  // The text is fixed and has to match the speed that pointer_and_hold sets.
  const char* text = "2.0x ▶▶";
  const ImVec2 e = ui::text_size(ui::Family::Proportional, 14, text);
  const ImVec2 c{(min.x + max.x) * 0.5f, min.y + pt(34)};
  const ImVec2 a{c.x - e.x * 0.5f - pt(13), c.y - e.y * 0.5f - pt(6)};
  const ImVec2 b{c.x + e.x * 0.5f + pt(13), c.y + e.y * 0.5f + pt(6)};
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(a, b, IM_COL32(15, 15, 22, 220), pt(14));
  dl->AddRect(a, b, v.accent.u32(), pt(14), 0, pt(1.2f));
  ui::draw_text(dl, ui::Family::Proportional, 14, {c.x - e.x * 0.5f, c.y - e.y * 0.5f}, ui::TEXT, text);
  ui::probe_item("vp-hold-pill", a, b);
}

void paused_disc(ImVec2 min, ImVec2 max) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 c = middle(min, max);
  dl->AddCircleFilled(c, pt(38), IM_COL32(0, 0, 0, 140), 48);
  // A play triangle looks off centre when its box is centred, so it is moved 3 points to the
  // right.
  const ImVec2 ic{c.x + pt(3), c.y};
  vp_paint_icon(dl, {ic.x - pt(17), ic.y - pt(17)}, {ic.x + pt(17), ic.y + pt(17)}, kIconPlay, ui::TEXT);
  ui::probe_item("vp-paused-disc", {c.x - pt(38), c.y - pt(38)}, {c.x + pt(38), c.y + pt(38)});
}

// Replaces the renderer's own progress bar under its lock; nullopt removes it. The player must
// have a renderer.
void set_renderer_bar(VPlayer& p, std::optional<ProgressBarRequest> bar) {
  std::lock_guard lock(p.renderer->mu);
  p.renderer->r.progress_bar = std::move(bar);
}

void controls(platform::GuiContext& ctx, PlayerView& v, ImVec2 min, ImVec2 max, float alpha) {
  // Removes the bar that progress_line may have left in the renderer, which would otherwise show
  // along with the seek bar.
  set_renderer_bar(v.player, std::nullopt);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The shades come before the fade layer and carry the fade in their own colour: at alpha 0.5 the
  // top one starts at 88 of 255. Inside the layer they would be faded twice.
  vp_vertical_gradient(dl, min, {max.x, min.y + pt(120)}, Rgba{0, 0, 0, uint8_t(std::round(175 * alpha))},
                       Rgba{0, 0, 0, 0});
  vp_vertical_gradient(dl, {min.x, max.y - pt(170)}, max, Rgba{0, 0, 0, 0},
                       Rgba{0, 0, 0, uint8_t(std::round(220 * alpha))});
  ui::FadeLayer fade(alpha);
  vp_top_bar(ctx, v, {min.x + pt(12), min.y + pt(10)}, {max.x - pt(12), min.y + pt(56)});
  vp_seek_bar(ctx.input(), v, {min.x + pt(18), max.y - pt(80)}, {max.x - pt(18), max.y - pt(58)}, true);
  vp_control_bar(ctx, v, {min.x + pt(10), max.y - pt(54)}, {max.x - pt(10), max.y - pt(8)});
}

void progress_line(PlayerView& v, ImVec2 min, ImVec2 max, const VideoRect& video, float ppp) {
  const double duration = vp_duration(v.player);
  // Written as a negation so that a duration that is not a number ends here too, before the
  // division.
  if (!(duration > 0)) {
    set_renderer_bar(v.player, std::nullopt);
    return;
  }
  const float progress = float(std::clamp(vp_position(v.player) / duration, 0.0, 1.0));
  const Rgba col = vp_colour_scaled(v.accent, 0.8f);
  const std::array<float, 4> rgba = {col.r / 255.0f, col.g / 255.0f, col.b / 255.0f, col.a / 255.0f};
  // With the picture covering the whole area the renderer draws the line, in pixels rather than
  // points, and nothing is added to the draw list as it grows.
  if (vp_video_covers(min, max, video)) {
    set_renderer_bar(v.player, ProgressBarRequest{progress, pt(2) * ppp, rgba});
    return;
  }
  set_renderer_bar(v.player, std::nullopt);
  // The end lies on a whole pixel, the one the rectangle fills up to anyway: the line then changes
  // only when it grows by a pixel, and the frames between may redraw only the picture.
  const float s = ppp > 0 ? ppp : 1.0f;
  // Example: progress 0.5004 over 1000 points at scale 1.5 is 750.6 pixels, rounded to 751, so the
  // line ends 500.67 points from the left.
  const float end = min.x + std::round(progress * (max.x - min.x) * s) / s;
  const ImVec2 a{min.x, max.y - pt(2)}, b{end, max.y};
  ImGui::GetWindowDrawList()->AddRectFilled(a, b, col.u32());
  ui::probe_item("vp-progress-line", a, b);
}

void skip_button(PlayerView& v, const SkipMarker& m, ImVec2 min, ImVec2 max, float alpha) {
  const std::string label = "Skip " + m.label;
  const ImVec2 e = ui::text_size(ui::Family::Proportional, 14, label);
  const ImVec2 size{e.x + pt(30), e.y + pt(18)};
  // The seek bar starts 80 points above the bottom, so the button sits at 104 while controls show
  // and drops to 28 once they have nearly faded.
  const float bottom = max.y - pt(alpha > 0.1f ? 104 : 28);
  const ImVec2 b{max.x - pt(22), bottom};
  const ImVec2 a{b.x - size.x, b.y - size.y};
  const Claim c = vp_claim_rect("vp-float-skip", a, b, false);
  if (c.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (c.hovered) {
    dl->AddRectFilled(a, b, v.accent.u32(), pt(10));
    dl->AddRect(a, b, ui::WHITE.u32(), pt(10), 0, pt(1.5f));
  } else {
    dl->AddRectFilled(a, b, IM_COL32(16, 16, 22, 155), pt(10));
    dl->AddRect(a, b, m.color.u32(), pt(10), 0, pt(1.5f));
  }
  ui::draw_text(dl, ui::Family::Proportional, 14, {a.x + pt(15), a.y + pt(9)}, ui::TEXT, label);
  if (c.clicked) {
    vp_seek(v.player, m.end);
    vp_show_osd(v.player, "Skipped " + m.label);
  }
}

void drawer(PlayerView& v, ImVec2 min, ImVec2 max) {
  const float width = std::min(0.85f * (max.x - min.x), pt(340));
  const ImVec2 a{max.x - width, min.y};
  // Takes the pointer on the drawer's empty parts; otherwise a click there would reach the
  // background and close the drawer.
  vp_claim_rect("vp-drawer-bg", a, max, false);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(a, max, kDrawerFill.u32());
  dl->AddLine(a, {a.x, max.y}, IM_COL32(15, 15, 15, 15), pt(1));
  // A tab chosen for a file with chapters must not stay selected for one without them.
  if (!vp_media_summary(v.player).has_chapters) v.drawer_tab = 0;
  const ImVec2 in_a{a.x + pt(12), a.y + pt(12)}, in_b{max.x - pt(12), max.y - pt(12)};
  // ImGui reads a zero or negative child size as the remaining space, so an area used up by the
  // margins has to stop here.
  if (in_b.x <= in_a.x || in_b.y <= in_a.y) return;
  ImGui::SetCursorScreenPos(in_a);
  ImGui::BeginChild("vp-drawer-area", {in_b.x - in_a.x, in_b.y - in_a.y}, false, ImGuiWindowFlags_NoBackground);
  vp_chapters_drawer(v, ui::drawer_scroll_once());
  ImGui::EndChild();
}

void upnext_card(PlayerView& v, const UpNextCard& card, ImVec2 min, ImVec2 max) {
  // The card is 320 by 104 points, which leaves 20 points at the right and 96 below it, clear of
  // the seek bar and the control bar.
  const ImVec2 a{max.x - pt(340), max.y - pt(200)};
  const ImVec2 b{a.x + pt(320), a.y + pt(104)};
  vp_claim_rect("vp-upnext-bg", a, b, true);  // its buttons lie on it
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(a, b, IM_COL32(11, 11, 15, 226), pt(12));
  dl->AddRect(a, b, IM_COL32(255, 255, 255, 30), pt(12), 0, pt(1));
  // Rounded up, so 5.2 s left reads 6 and 0 appears only when the time is up.
  const std::string head = fmt::format("UP NEXT IN {:.0f}", std::ceil(card.remaining));
  const ImVec2 he = ui::text_size(ui::Family::Proportional, 11.5f, head);
  ui::draw_text(dl, ui::Family::Proportional, 11.5f, {a.x + pt(14), a.y + pt(16) - he.y * 0.5f}, ui::TEXT_FAINT, head);
  ui::probe_item(head, {a.x + pt(14), a.y + pt(16) - he.y * 0.5f}, {a.x + pt(14) + he.x, a.y + pt(16) + he.y * 0.5f});
  const ui::LaidText label = ui::layout_single_line(card.label, ui::Family::Proportional, 15, 320 - 28);
  ui::paint_laid(dl, label, {a.x + pt(14), a.y + pt(28)}, ui::TEXT);
  ui::probe_item("upnext:" + label.text, {a.x + pt(14), a.y + pt(28)}, {a.x + pt(14) + label.extent.x, a.y + pt(28) + label.extent.y});
  dl->AddRectFilled({a.x + pt(14), a.y + pt(56)}, {b.x - pt(14), a.y + pt(59)}, IM_COL32(255, 255, 255, 30), pt(1.5f));
  // With 1.5 s of 6 left this is 0.75, which fills 219 of the 292 points of the track. The total
  // must not be zero; vp_upnext_card sees to that.
  const float done = std::clamp(1.0f - card.remaining / card.total, 0.0f, 1.0f);
  const float track = b.x - a.x - pt(28);
  dl->AddRectFilled({a.x + pt(14), a.y + pt(56)}, {a.x + pt(14) + track * done, a.y + pt(59)}, v.accent.u32(), pt(1.5f));
  vp_upnext_prompt(v, {a.x + pt(14), a.y + pt(66)}, {b.x - pt(14), b.y - pt(8)});
}

// Asks for the next frame only while something moves: loading, playback up to its end, or a fade
// under way. A paused player with settled controls asks for none here unless vp_wants_repaint
// does.
void repaint_policy(platform::GuiContext& ctx, const PlayerView& v, float alpha) {
  const auto& s = v.player.session;
  const bool paused = overlay_session_paused(v.player);
  if (s && !paused && (s->buffering.load() || !s->opened.load())) {
    vp_frame_paced_repaint(ctx);
  } else if (vp_wants_repaint(v.player) || (s && !paused && !v.player.end_reached && !session_failed(v.player))) {
    vp_frame_paced_repaint(ctx);
  } else if (alpha > 0.01f && alpha < 0.99f) {
    ui::request_repaint();
  }
}

}  // namespace

bool vp_controls_wanted(const PlayerView& v, Instant now, bool widget_active) {
  // With the last activity at 10.0 s the controls are still wanted at 12.1 s, but at 12.3 s only
  // if one of the reasons below holds.
  if (seconds_between(v.controls_active_until, now) < 2.2) return true;
  const VPlayer& p = v.player;
  if (!p.session || widget_active || overlay_session_paused(p) || v.seek_dragging || v.drawer_open || !first_frame_shown(p) ||
      session_failed(p) || v.upnext_started) {
    return true;
  }
  return v.next_notice.has_value();
}

// The player's own 6 s countdown goes before a notice set from elsewhere. Without either there is
// no card.
std::optional<UpNextCard> vp_upnext_card(const PlayerView& v, Instant now) {
  if (v.upnext_started) {
    UpNextCard c;
    c.own = true;
    c.total = 6;
    c.remaining = float(std::max(0.0, 6.0 - seconds_between(*v.upnext_started, now)));
    c.label = "Next episode";
    // Comparing i + 1 keeps an empty list from wrapping around. If the current episode is the last
    // or none is marked, the general label stays.
    for (size_t i = 0; i + 1 < v.episodes.size(); ++i) {
      if (!v.episodes[i].current) continue;
      const EpisodeEntry& n = v.episodes[i + 1];
      c.label = n.title.empty() ? fmt::format("Episode {}", n.number) : fmt::format("{} · {}", n.number, n.title);
      break;
    }
    return c;
  }
  if (v.next_notice) {
    // At least 0.1 for the total, because upnext_card divides by it.
    return UpNextCard{*v.next_notice, v.next_notice_remaining, v.next_notice_total > 0.1f ? v.next_notice_total : 0.1f,
                      false};
  }
  return std::nullopt;
}

void vp_overlay(platform::GuiContext& ctx, PlayerView& v, ImVec2 min, ImVec2 max) {
  if (!v.ctx) v.ctx = ctx.waker();
  if (!v.drawer_open) ui::clear_drawer_scrolled();
  // Drawing moves the ImGui cursor; both ways out put it back so that the caller's layout is not
  // disturbed.
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  if (v.mini) {
    mini_placeholder(ctx, v, min, max);
    ImGui::SetCursorScreenPos(cursor);
    return;
  }
  const float ppp = ImGui::GetIO().DisplayFramebufferScale.x > 0 ? ImGui::GetIO().DisplayFramebufferScale.x : 1.0f;
  // Claimed first and open to overlap, so that the controls drawn later can take the pointer from
  // it.
  const Claim bg = vp_claim_rect("vp-bg", min, max, true);
  const VideoRect video = vp_video_surface(v, min, max, ppp, v.fill_crop);
  vp_check_end(v);
  vp_handle_commands(ctx, v, false);

  const platform::FrameInput& in = ctx.input();
  const ui::OverlayPointer ptr = ui::read_overlay_pointer(in);
  pointer_and_hold(v, ptr, min, max);

  const Instant now = vp_now();
  // Has to follow pointer_and_hold, which records this frame's movement; the controls then start
  // to appear in the same frame.
  const bool wanted = vp_controls_wanted(v, now, ImGui::IsAnyItemActive());
  const float alpha = ui::animate_hover(ui::memory_id("vp-ctl-alpha"), wanted, 0.2f);
  const bool inside = ImGui::IsMousePosValid() && ImRect(min, max).Contains(ImGui::GetIO().MousePos);
  // Set before the layers are drawn, so a hovered button can still choose its own cursor.
  if (!wanted && inside) ImGui::SetMouseCursor(ImGuiMouseCursor_None);

  dropped_files(v, ui::dropped_files_this_frame(in));
  background_clicks(ctx, v, bg, min, max);
  background_wheel(v, bg, ui::wheel_delta_y(in), min, max);

  if (v.hold_speed_active) hold_pill(v, min, max);
  const auto& s = v.player.session;
  if (s && overlay_session_paused(v.player) && s->opened.load() && !session_failed(v.player) && !v.player.end_reached) {
    paused_disc(min, max);
  }
  vp_status_overlay(v, min, max, alpha > 0.5f ? 70.0f : 22.0f, false);

  if (alpha > 0.01f) {
    controls(ctx, v, min, max, alpha);
  } else {
    progress_line(v, min, max, video, ppp);
  }

  // Back in unscaled points, so the limits below mean the same at every zoom: 600 wide at zoom 1.5
  // counts as 400.
  const float width = (max.x - min.x) / ui::current_zoom();
  if (width >= 340 && !v.drawer_open && !v.upnext_started && !v.next_notice) {
    if (auto marker = vp_active_skip_segment(v)) skip_button(v, *marker, min, max, alpha);
  }
  if (v.drawer_open) drawer(v, min, max);
  if (auto card = vp_upnext_card(v, now)) {
    if (width >= 380) upnext_card(v, *card, min, max);
    // The countdown needs frames even when the card is too wide to be drawn or playback has ended
    // and repaint_policy asks for none.
    ui::request_repaint_after(0.1);
  }
  repaint_policy(ctx, v, alpha);
  ImGui::SetCursorScreenPos(cursor);
}

}  // namespace velmora_anime::vplayer
