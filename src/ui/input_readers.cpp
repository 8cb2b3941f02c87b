/*
 * Condenses one frame's input into small structs of flags, and those into an ordered list of
 * commands. The readers keep nothing between frames; pointer_position alone asks ImGui rather than
 * a FrameInput, so it needs a current context. global_shortcuts is a chain of gates: window focus,
 * palette and navigation chords, open overlays, text focus, help, then the player's claim on the
 * keys. A gate that returns hides every later key, so the order of the checks decides which
 * command wins.
 */
#include "ui/input_readers.hpp"

#include <imgui.h>

namespace velmora_anime::ui {

using namespace platform;

std::pair<bool, bool> read_window_focus(const FrameInput& in) {
  return {in.focused, focus_lost_this_frame(in)};
}

NavigationInput read_navigation_input(const FrameInput& in) {
  NavigationInput n;
  n.mouse_back = in.button_pressed(kButtonBack);
  n.mouse_forward = in.button_pressed(kButtonForward);
  n.alt_left = in.alt && in.pressed(kKeyLeft);
  n.alt_right = in.alt && in.pressed(kKeyRight);
  n.ctrl_k = in.ctrl && in.pressed('k');
  return n;
}

bool read_help_key(const FrameInput& in) {
  // Compares typed text rather than a key, so it holds wherever the keyboard layout puts the
  // question mark.
  for (const auto& t : in.texts) {
    if (t == "?") return true;
  }
  return false;
}

namespace {

// Space without Alt, Ctrl or Command, held now or when it was pressed: a quick chord is over
// before the frame reads the keyboard's state.
bool plain_space(const FrameInput& in) {
  if (!in.pressed(kKeySpace) || in.alt || in.ctrl || in.command) return false;
  // One unmodified press is enough: Ctrl+Space followed by plain Space in the same frame gives
  // true.
  bool seen = false;
  for (const auto& e : in.events) {
    if (e.kind != KeyTextEvent::Kind::key || !e.down || e.key != kKeySpace) continue;
    if (!e.mods.alt && !e.mods.ctrl && !e.mods.command) return true;
    seen = true;
  }
  // With no Space press among the events, the modifier state tested above decides alone; if there
  // were only chords, the answer is false.
  return !seen;
}

}  // namespace

ShortcutKeys read_shortcut_keys(const FrameInput& in) {
  ShortcutKeys k;
  k.slash = in.pressed(kKeySlash);
  k.escape = in.pressed(kKeyEscape);
  k.space = plain_space(in);
  k.left = in.pressed(kKeyLeft);
  k.right = in.pressed(kKeyRight);
  k.shift = in.shift;
  k.f = in.pressed('f');
  k.s = in.pressed('s');
  k.m = in.pressed('m');
  k.t = in.pressed('t');
  k.n = in.pressed('n');
  k.p = in.pressed('p');
  for (uint8_t d = 1; d <= 5; ++d) {
    if (in.pressed('0' + d)) {
      k.tab_number = d;
      break;
    }
  }
  return k;
}

PaletteKeys read_palette_keys(const FrameInput& in) {
  return {in.pressed(kKeyUp), in.pressed(kKeyDown), in.pressed(kKeyEnter)};
}

bool enter_pressed(const FrameInput& in) { return in.pressed(kKeyEnter); }

bool focus_lost_this_frame(const FrameInput& in) {
  // A loss counts even when focus came back within the frame: {false, true} gives true.
  for (bool f : in.focus_events) {
    if (!f) return true;
  }
  return false;
}

bool primary_pressed(const FrameInput& in) { return in.button_pressed(kButtonPrimary); }
bool primary_held(const FrameInput& in) { return in.held(kButtonPrimary); }

bool primary_double_clicked(const FrameInput& in) {
  for (uint8_t b : in.double_clicks) {
    if (b == kButtonPrimary) return true;
  }
  return false;
}

OverlayPointer read_overlay_pointer(const FrameInput& in) {
  return {in.hover, in.held(kButtonSecondary), in.pointer_moved, in.buttons_held != 0};
}

FocusTrackingInput read_focus_tracking_input(const FrameInput& in) {
  // Filled by position: five bools stand side by side, so a swapped pair would still compile.
  return {in.time, in.focused, !in.focus_events.empty(), primary_pressed(in), in.button_released(kButtonPrimary),
          primary_held(in)};
}

std::optional<std::pair<float, float>> pointer_position() {
  // The shell moves the toolkit's pointer to a press's place for the frame it arrived in.
  const ImGuiIO& io = ImGui::GetIO();
  if (!ImGui::IsMousePosValid(&io.MousePos)) return std::nullopt;
  return std::pair{io.MousePos.x, io.MousePos.y};
}

float wheel_delta_y(const FrameInput& in) { return in.wheel_y; }
float predicted_frame_time(const FrameInput& in) { return in.predicted_frame_time; }
std::vector<std::string> dropped_files_this_frame(const FrameInput& in) { return in.dropped_files; }

std::vector<ShortcutCommand> global_shortcuts(const FrameInput& in, const ShortcutSituation& s) {
  std::vector<ShortcutCommand> out;
  auto [focused, lost] = read_window_focus(in);
  if (!focused || lost || !s.foreground) return out;

  NavigationInput nav = read_navigation_input(in);
  // Tested before overlays and text focus, so the palette can be toggled from inside either.
  if (nav.ctrl_k) return {{Command::TogglePalette}};
  if (nav.mouse_back || nav.alt_left) {
    return {{s.palette_open || s.sheet_open || s.log_open ? Command::CloseTopOverlay : Command::NavigateBack}};
  }
  if (nav.mouse_forward || nav.alt_right) return {{Command::NavigateForward}};

  // An open overlay swallows everything from here on except Escape; the chords above still get
  // through.
  if (s.palette_open || s.sheet_open || s.log_open) {
    if (in.pressed(kKeyEscape)) out.push_back({Command::CloseOverlays});
    return out;
  }
  // Must precede the help key, or typing a question mark into a field would open the sheet.
  if (s.text_focus) return out;
  if (read_help_key(in)) return {{Command::ToggleSheet}};
  if (s.player_owns_keys) return out;

  ShortcutKeys k = read_shortcut_keys(in);
  if (k.slash) out.push_back({Command::FocusDiscover});
  // Escape does one thing per press: in fullscreen it only leaves that, and the page changes on a
  // later press.
  if (k.escape && s.fullscreen) {
    out.push_back({Command::LeaveFullscreen});
  } else if (k.escape && s.on_section_or_details) {
    out.push_back({Command::BackOrHome});
  }
  if (k.tab_number) {
    static constexpr Command kTabs[] = {Command::ShowHome, Command::ShowDiscover, Command::ShowMyList,
                                        Command::ShowPlayer, Command::ShowSettings};
    // read_shortcut_keys yields only 1 to 5, so the index stays within 0 to 4; 3 gives ShowMyList.
    // A wider range there needs more entries here.
    out.push_back({kTabs[*k.tab_number - 1]});
  }
  if (s.player_connected) {
    if (k.space) out.push_back({Command::TogglePlay});
    // A frame with a press seeks once: a held key seeks again in each frame that gets a repeat.
    const double step = k.shift ? 85.0 : 10.0;
    // Not exclusive: both arrows in one frame give -10 and then 10.
    if (k.left) out.push_back({Command::SeekBy, -step});
    if (k.right) out.push_back({Command::SeekBy, step});
    if (k.m) out.push_back({Command::ToggleMute});
    if (k.t) out.push_back({Command::ToggleOnTop});
  }
  if (k.f) out.push_back({Command::ToggleFullscreen});
  if (k.s) out.push_back({Command::SkipSegment});
  if (k.n && s.on_player_page) out.push_back({Command::NextEpisode});
  // The episode is unsigned and 0 by default, so this bars both 0 and the first episode; 2 is the
  // lowest that can go back.
  if (k.p && s.on_player_page && s.episode > 1 && s.has_current_show) out.push_back({Command::PreviousEpisode});
  return out;
}

}  // namespace velmora_anime::ui
