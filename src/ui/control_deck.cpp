/*
 * Draws the Player page's playback controls and the round buttons of the shell's deck, and reports
 * clicks instead of acting on them. In the two row functions an item's size in points goes to
 * `place` first and the item is drawn next, so the two calls must agree on text, size and minimum
 * width. A click or a changed value overwrites the caller's slot, which otherwise stays as it was.
 * What is shown comes from the arguments of each call; nothing is kept here between frames.
 */
#include "ui/control_deck.hpp"

#include "ui/toolkit_look.hpp"
#include "ui/widget_kit.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <optional>

namespace velmora_anime::ui {
namespace {

using A = PlayerPageAction;

// An ImGui button with a fill and outline of its own in every state, reported to the item probe
// under its text; its text follows the button's state unless `col` fixes it.
bool plain_button(const char* text, float size, Rgba fill, Rgba line, std::optional<Rgba> col, float radius,
                  ImVec2 min_size) {
  ScopedFont f(Family::Proportional, size);
  ToolkitLook look(text, ToolkitKind::Control);
  const Rgba text_col = col.value_or(widget_look(look.state(), false).text);
  // One fill for all three states keeps ImGui's own hover and press colours from showing. With the
  // border and the text these are the five colours popped below.
  for (ImGuiCol c : {ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive}) {
    ImGui::PushStyleColor(c, ImGui::ColorConvertU32ToFloat4(fill.u32()));
  }
  ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertU32ToFloat4(line.u32()));
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(text_col.u32()));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, pt(radius));
  // Measured under the font pushed above, so a long label widens the button beyond `min_size`,
  // which is in points while the text is in pixels.
  ImVec2 t = ImGui::CalcTextSize(text);
  ImVec2 pad = ImGui::GetStyle().FramePadding;
  bool clicked = ImGui::Button(text, ImVec2(std::max(t.x + pad.x * 2, pt(min_size.x)), std::max(t.y + pad.y * 2, pt(min_size.y))));
  probe_item(text, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(5);
  look.done();
  return clicked;
}

// The width in points that `plain_button` gives `text`.
float plain_button_width(const char* text, float size, float min_width) {
  // Padding and measured text are in pixels and are divided by the zoom to give points;
  // `min_width` is in points already. At zoom 2, a text 60 pixels wide with 8 pixels of padding
  // takes 30 + 4 * 2 = 38 points: more than a minimum of 36, but a minimum of 82 would win.
  const float pad = ImGui::GetStyle().FramePadding.x / current_zoom();
  return std::max(text_size(Family::Proportional, size, text).x / current_zoom() + pad * 2, min_width);
}

// Tests the item submitted last, so it must come straight after its widget. Passing the text
// through "%s" keeps a percent sign in it from being read as a format.
void tip(const char* text) {
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}

}  // namespace

namespace {
// A deck button that cannot act: it senses nothing and is painted faded, as the toolkit's own
// disabled widgets are.
template <typename F>
Response in_scope(bool enabled, F draw) {
  ImGui::BeginDisabled(!enabled);
  Response r;
  {
    // The inner block ends the fade before the disabled scope closes; `r` stands outside it to
    // outlive it.
    FadeLayer fade(enabled ? 1.0f : ImGui::GetStyle().DisabledAlpha);
    r = draw();
  }
  ImGui::EndDisabled();
  // Callers can act on `clicked` without testing `enabled` again. The rest of the response is
  // passed on for the hover text.
  if (!enabled) r.clicked = false;
  return r;
}
}  // namespace

Response deck_mute_button(bool enabled, IconKind icon, bool selected) {
  return in_scope(enabled, [&] { return icon_button(icon, 32, selected, "deck_mute"); });
}

Response deck_next_button(bool enabled) {
  return in_scope(enabled, [] { return icon_button(IconKind::Next, 32, false, "deck_next"); });
}

// Capturing `icon` by reference holds because `in_scope` runs the lambda before it returns.
Response deck_play_button(bool enabled, IconKind icon) {
  return in_scope(enabled, [&] { return accent_round_button(icon, 34, "deck_play"); });
}

Response deck_prev_button(bool enabled) {
  return in_scope(enabled, [] { return icon_button(IconKind::Previous, 32, false, "deck_prev"); });
}

// Two decimals: 1.25 gives "1.25x" and 2 gives "2.00x". The speed box and its list both use this,
// so their texts match.
std::string speed_label(double speed) { return fmt::format("{:.2f}x", speed); }

void mpv_deck_buttons(bool playing, bool narrow, bool enabled, const DeckPlace& place,
                      std::optional<PlayerPageAction>& slot) {
  // `wide` and `tight` are minimum widths in points for the two layouts; `seek` is in seconds,
  // with 0 marking the Play / Pause button.
  struct Btn {
    const char* text;
    ButtonKind kind;
    float wide, tight;
    const char* tip;
    double seek;
  };
  const Btn buttons[] = {
      {playing ? "Pause" : "Play", ButtonKind::Primary, 110, 74, "Play / Pause (Space)", 0},
      {"-85s", ButtonKind::Secondary, 66, 50, "Rewind 85s (Shift+←)", -85},
      {"-10s", ButtonKind::Secondary, 54, 48, "Rewind 10s (←)", -10},
      {"+10s", ButtonKind::Secondary, 54, 48, "Forward 10s (→)", 10},
      {"+85s", ButtonKind::Secondary, 66, 50, "Skip 85s OP length (Shift+→)", 85},
  };
  for (const auto& b : buttons) {
    const float min_width = narrow ? b.tight : b.wide;
    place(6, button_width(b.text, min_width, b.kind), 36);
    Response r = in_scope(enabled, [&] { return styled_button(b.text, min_width, 36, b.kind); });
    // Comes before the `continue`, which would otherwise skip the hover text on every frame
    // without a click.
    hover_text(r, b.tip);
    if (!r.clicked) continue;
    if (b.seek == 0) {
      slot = A{A::TogglePlay{}};
    } else {
      slot = A{A::SeekBy{b.seek}};
    }
  }
}

void mpv_deck_controls(const DeckControlsState& s, const DeckPlace& place, float lead_gap,
                       std::optional<PlayerPageAction>& slot) {
  const char* mute = s.muted ? "Unmute" : "Mute";
  const float mute_size = s.narrow ? 13.0f : 14.5f;
  place(lead_gap, plain_button_width(mute, mute_size, 36), 36);
  if (plain_button(mute, mute_size, s.muted ? ACCENT_WASH : BG_RAISED, HAIRLINE, std::nullopt, 9, ImVec2(36, 36))) {
    slot = A{A::ToggleMute{}};
  }
  tip("Toggle Mute (M)");
  // The slider works on a copy, as `s` is const; a new volume leaves here only in the SetVolume
  // action.
  double volume = s.volume;
  const double lo = 0;
  const double hi = 130;
  const float volume_width = s.narrow ? 110 : 140;
  // The slider and the combos are centred on the buttons' line.
  const float frame_h = ImGui::GetFrameHeight() / current_zoom();
  place(6, volume_width, frame_h);
  // ImGui takes the width in pixels, for the next item only, while `place` was given points.
  ImGui::SetNextItemWidth(pt(volume_width));
  if (toolkit_slider("##player_volume", volume, lo, hi, "%.0f%%")) slot = A{A::SetVolume{volume}};
  probe_item("player_volume", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  place(6, 72, frame_h);
  ImGui::SetNextItemWidth(pt(72));
  const bool speed_open = toolkit_combo("##player_speed_combo", speed_label(s.speed).c_str());
  // Once open, the current window is the list's: the box was the item before.
  if (!speed_open) probe_item("player_speed_combo", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  if (speed_open) {
    for (double v : {0.75, 1.0, 1.25, 1.5, 2.0}) {
      const std::string text = speed_label(v);
      // The five speeds are exact in binary, so the equality test finds a speed chosen here again;
      // 1.1 would mark no entry. Choosing the current speed writes no action.
      if (ImGui::Selectable(text.c_str(), v == s.speed) && v != s.speed) slot = A{A::SetSpeed{v}};
      probe_item("player_speed_combo:" + text, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    }
    ImGui::EndCombo();
  }
  place(6, 116, frame_h);
  ImGui::SetNextItemWidth(pt(116));
  const std::string sleep = s.sleep_label.value_or("Sleep: Off");
  const bool sleep_open = toolkit_combo("##player_sleep_timer_combo", sleep.c_str());
  // Once open, the current window is the list's: the box was the item before.
  if (!sleep_open) probe_item("player_sleep_timer_combo", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  if (sleep_open) {
    // `timer` is coded as `sleep_timer` in the state: none for off, 0 for the end of the episode,
    // otherwise minutes. The entry marked as selected is found by its label instead, so a label
    // unlike all six marks none.
    struct Choice {
      const char* label;
      std::optional<uint32_t> timer;
    };
    for (const Choice& c : {Choice{"Sleep: Off", std::nullopt}, Choice{"End of Episode", 0u}, Choice{"In 15 min", 15u},
                            Choice{"In 30 min", 30u}, Choice{"In 45 min", 45u}, Choice{"In 60 min", 60u}}) {
      // Choosing the state already set changes nothing: a running timer is not started again.
      if (ImGui::Selectable(c.label, sleep == c.label) && c.timer != s.sleep_timer) {
        // The first number tells on from off, since 0 minutes occurs in both: off gives {0, 0},
        // the end of the episode {1, 0} and 15 minutes {1, 15}.
        slot = A{A::SleepTimer{c.timer ? 1u : 0u, c.timer.value_or(0)}};
      }
      probe_item(std::string("player_sleep_timer_combo:") + c.label, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    }
    ImGui::EndCombo();
  }
  const char* on_top = s.on_top ? "On Top: On" : "On Top";
  place(6, plain_button_width(on_top, 12.5f, 82), 36);
  if (plain_button(on_top, 12.5f, s.on_top ? ACCENT_WASH : BG_RAISED,
                   s.on_top ? ACCENT : HAIRLINE, s.on_top ? ACCENT_LIGHT : TEXT_DIM, 10, ImVec2(82, 36))) {
    slot = A{A::ToggleOnTop{}};
  }
  tip("Always on Top (T)");
  // The label names its key itself, so no tooltip follows this button.
  const char* fullscreen = s.fullscreen ? "Exit Fullscreen (F)" : "Fullscreen (F)";
  place(6, button_width(fullscreen, 112, ButtonKind::Secondary), 36);
  if (styled_button(fullscreen, 112, 36, ButtonKind::Secondary).clicked) {
    slot = A{A::ToggleFullscreen{}};
  }
}

}  // namespace velmora_anime::ui
