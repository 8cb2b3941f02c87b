/*
 * Draws the panels that open from the control bar and applies what is clicked in them. Whether a
 * panel is open is a flag in the toolkit's memory under its id; vp_popup_control flips that flag,
 * places and styles the window, runs the content callback and clears the flag on a later mouse
 * release. The content functions read the current choice from the player or the view each time
 * they draw, so no selection is stored here. A clicked row changes the player first and then sends
 * the settings or track-preferences notice where one is needed.
 */
#include "player_view/player_popups.hpp"

#include "player/player_env.hpp"
#include "player_view/player_widgets.hpp"
#include "player_view/popup_rows.hpp"
#include "ui/toolkit_look.hpp"
#include "ui/widget_memory.hpp"
#include "vplayer/commands.hpp"
#include "vplayer/media_text.hpp"
#include "vplayer/status.hpp"

#include <imgui_internal.h>

#include <cmath>

#include <fmt/format.h>

namespace velmora_anime::vplayer {
namespace {

using ui::pt;

constexpr ui::Rgba kPopupFill{20, 20, 26, 250};
constexpr ui::Rgba kPopupLine{255, 255, 255, 30};

ImGuiID open_id(const char* id) { return ui::memory_id(id); }

void note(std::string_view text) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ui::draw_text(ImGui::GetWindowDrawList(), ui::Family::Proportional, 11, p, ui::TEXT_FAINT, text);
  ui::probe_item("note:" + std::string(text), p, p);
  // Drawing through the draw list does not move the layout cursor, so this reserves the room;
  // without it the next row would be drawn over the text.
  ImGui::Dummy(ui::text_size(ui::Family::Proportional, 11, text));
}

void separator() {
  // The 2 taken off equals the vertical item spacing that vp_popup_control pushes, so the two
  // values have to change together.
  ui::space(6 - 2);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(p, {p.x + ImGui::GetContentRegionAvail().x, p.y}, kPopupLine.u32(), pt(1));
  ui::space(6 - 2);
}

// The popup's height when it was last drawn; 0 before (its first frame is not shown).
float popup_height(const char* id) {
  const ImGuiWindow* w = ImGui::FindWindowByName(id);
  return w != nullptr ? w->Size.y : 0.0f;
}

// Having no session reads the same as having no subtitle chosen: both are negative and mark the
// "Off" row.
int32_t selected_subtitle(const VPlayer& p) { return p.session ? p.session->subtitle_track.load() : -1; }

}  // namespace

std::string vp_track_row_label(const TrackInfo& t) { return meta_line(t); }

ImVec2 vp_popup_position(const ui::Response& control, float width, float height, ImVec2 window_pos,
                         ImVec2 window_size) {
  const float gap = pt(4);
  const float right = window_pos.x + window_size.x, bottom = window_pos.y + window_size.y;
  // The outer max is applied last, so a panel wider than the window keeps its left edge visible.
  // With a window from 0 to 1000, a width of 260 and a control at 900, x becomes 740.
  const float x = std::max(std::min(control.min.x, right - width), window_pos.x);
  float y = control.max.y + gap;
  // With a gap of 4, a control from 650 to 680, a height of 200 and the bottom at 720, 684 + 200
  // is too low and y becomes 650 - 4 - 200 = 446.
  if (y + height > bottom) {
    // Above the control when it fits there, else as high as the window allows.
    y = std::max(control.min.y - gap - height, window_pos.y);
  }
  return {x, y};
}

bool vp_popup_is_open(const char* id) { return ui::memory_get<bool>(open_id(id)).value_or(false); }

void vp_popup_control(const char* id, const ui::Response& control, float width, const std::function<void()>& content) {
  bool open = vp_popup_is_open(id);
  if (control.clicked) {
    open = !open;
    ui::memory_put(open_id(id), open);
    // The first frame of an auto-sized window only measures it, so another frame is needed before
    // the panel can be seen.
    if (open) ui::request_repaint();
  }
  if (!open) return;
  // The height comes from the panel's previous frame, as the size of this one is not known until
  // its rows are laid out. The position and the size limits apply to the next window begun, so
  // they must come before Begin.
  ImGui::SetNextWindowPos(vp_popup_position(control, pt(width), popup_height(id), ImGui::GetMainViewport()->Pos,
                                            ImGui::GetMainViewport()->Size),
                          ImGuiCond_Always, {0, 0});
  // Equal lower and upper widths fix the width and leave the height to follow the rows.
  ImGui::SetNextWindowSizeConstraints({pt(width), 0}, {pt(width), FLT_MAX});
  ImGui::PushStyleColor(ImGuiCol_WindowBg, kPopupFill.u32());
  ImGui::PushStyleColor(ImGuiCol_Border, kPopupLine.u32());
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, pt(8, 8));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, pt(8));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, pt(1));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, pt(2)});
  ImGui::Begin(id, nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoFocusOnAppearing);
  // The window does not take focus when it appears, so it is raised explicitly on every frame to
  // stay above the page.
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  ui::probe_item(id, ImGui::GetWindowPos(), {ImGui::GetWindowPos().x + ImGui::GetWindowWidth(),
                                             ImGui::GetWindowPos().y + ImGui::GetWindowHeight()});
  content();
  ImGui::End();
  // The counts must equal the four style variables and two colours pushed above; a push added
  // there needs its pop here.
  ImGui::PopStyleVar(4);
  ImGui::PopStyleColor(2);
  // Any click of any button closes it, at its release so that the rows acted on theirs first;
  // the click that opened it does not.
  bool released = false;
  for (int b = 0; b < ImGuiMouseButton_COUNT; ++b) released = released || ImGui::IsMouseReleased(b);
  if (!control.clicked && released) ui::memory_put(open_id(id), false);
}

void vp_popup_anime4k(PlayerView& v) {
  const std::string& mode = v.player.anime4k_mode;
  vp_section_caption("ANIME4K SHADERS");
  if (vp_menu_row(mode == "off", "Off", "Ctrl+0", v.accent).clicked) vp_ui_select_anime4k_mode(v, "off");
  const PlayerEnv& env = player_env();
  for (const Anime4kPreset& p : env.anime4k_presets) {
    // The mode is kept as text, so preset 2 compares as "2". This is the same form that run_one
    // builds for the Ctrl+digit keys.
    const std::string key = std::to_string(p.mode);
    if (vp_menu_row(mode == key, p.label, fmt::format("Ctrl+{}", p.mode), v.accent).clicked) {
      vp_ui_select_anime4k_mode(v, key);
    }
  }
  ui::space(4);
  note("A+A Lite & Max Lite = same shader quality, lower CPU/GPU");
  note(env.shader_dir ? env.shader_dir->string() : "no shader folder found");
}

void vp_popup_subtitles(PlayerView& v) {
  vp_section_caption("SUBTITLES");
  const int32_t selected = selected_subtitle(v.player);
  if (vp_menu_row(selected < 0, "Off", "", v.accent).clicked) {
    vp_select_subtitle_track(v.player, -1);
    vp_emit_track_prefs_changed(v);
  }
  // A missing track list is treated as an empty one, which leaves just the "Off" row above.
  for (const TrackInfo& t : vp_track_list(v.player, TrackKind::subtitle).value_or(std::vector<TrackInfo>{})) {
    if (vp_menu_row(t.stream_index == selected, vp_track_row_label(t), "", v.accent).clicked) {
      vp_select_subtitle_track(v.player, t.stream_index);
      vp_emit_track_prefs_changed(v);
    }
  }
  separator();
  vp_sub_delay_row(v);
  vp_sub_size_row(v);
  if (vp_menu_row(false, "Toggle visibility", "v", v.accent).clicked) vp_toggle_subtitles(v.player);
  ui::space(4);
  note("Drop .ass/.srt or local video onto player");
}

void vp_popup_audio(PlayerView& v) {
  vp_section_caption("AUDIO TRACKS");
  const int32_t selected = vp_audio_track_index(v.player);
  for (const TrackInfo& t : vp_track_list(v.player, TrackKind::audio).value_or(std::vector<TrackInfo>{})) {
    if (vp_menu_row(t.stream_index == selected, vp_track_row_label(t), "", v.accent).clicked) {
      vp_select_audio_track(v.player, t.stream_index);
      vp_emit_track_prefs_changed(v);
    }
  }
  separator();
  const bool night = v.player.shared->night_mode.load();
  // The value read before the row is drawn serves for the whole block, so !night is the new state
  // both in the store and in the message.
  if (vp_menu_row(night, "Night Mode (Loudness DRC)", night ? "ON" : "OFF", v.accent).clicked) {
    v.player.shared->night_mode.store(!night);
    vp_show_osd(v.player, !night ? "Night Mode Audio (DRC): On" : "Night Mode Audio (DRC): Off");
    vp_emit_settings_changed(v);
  }
  vp_audio_delay_row(v);
  separator();
  vp_section_caption("OUTPUT DEVICE (AUTO HOT-SWAP)");
  const std::optional<std::string> device = vp_audio_device_name(v.player);
  // No device name stands for the system default, which is why the rows below test the optional
  // before comparing.
  if (vp_menu_row(!device, "System Default", "", v.accent).clicked) {
    vp_set_audio_device(v.player, std::nullopt);
    vp_emit_settings_changed(v);
  }
  // Copied: a click changes the list's owner while the loop runs.
  const std::vector<std::string> names = v.output_device_names;
  for (const std::string& name : names) {
    if (vp_menu_row(device && *device == name, name, "", v.accent).clicked) {
      vp_set_audio_device(v.player, name);
      vp_emit_settings_changed(v);
    }
  }
}

void vp_popup_autoskip(PlayerView& v) {
  bool changed = ui::toolkit_checkbox("Skip openings", v.auto_skip_op);
  // A separate statement with |= makes sure that the second box is drawn in every frame; joining
  // the calls with || would skip it whenever the first one changed.
  changed |= ui::toolkit_checkbox("Skip endings", v.auto_skip_ed);
  if (changed) v.actions.push_back(action::AutoSkipChanged{v.auto_skip_op, v.auto_skip_ed});
}

void vp_popup_speed(PlayerView& v) {
  vp_section_caption("SPEED");
  const double current = v.player.shared->speed.load();
  for (double s : kPopupSpeeds) {
    // The tolerance is there because the speed keys multiply, and 1.1 * (1 / 1.1) need not be
    // exactly 1.0. The listed speeds lie at least 0.1 apart, so no more than one row is marked,
    // and none at a speed such as 1.21.
    if (vp_menu_row(std::abs(current - s) < 0.001, fmt::format("{:.2f}x", s), s == 1.0 ? "BkSp" : "", v.accent).clicked) {
      vp_set_speed_osd(v.player, s);
      vp_emit_settings_changed(v);
    }
  }
}

}  // namespace velmora_anime::vplayer
