#pragma once
// Per-frame readers of the window's input, and the map of the main window's global shortcuts
// built on them. The readers decide nothing; `global_shortcuts` turns one frame's input and the
// application's situation into the commands the application then carries out, in order.

#include "platform/frame_input.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora_anime::ui {

using platform::FrameInput;

struct PaletteKeys {
  bool up = false, down = false, enter = false;
};
struct NavigationInput {
  bool mouse_back = false, mouse_forward = false, alt_left = false, alt_right = false, ctrl_k = false;
};
struct ShortcutKeys {
  bool slash = false, escape = false, space = false, left = false, right = false, shift = false;
  bool f = false, s = false, m = false, t = false, n = false, p = false;
  std::optional<uint8_t> tab_number;  // the lowest of 1..5 pressed
};
struct OverlayPointer {
  std::optional<std::pair<float, float>> hover;
  bool secondary_held = false, moved = false, any_held = false;
};
struct FocusTrackingInput {
  double time = 0;
  bool focused = false, focus_event = false, primary_pressed = false, primary_released = false,
       primary_held = false;
};

// (window focused, a focus-lost event arrived)
std::pair<bool, bool> read_window_focus(const FrameInput& in);
NavigationInput read_navigation_input(const FrameInput& in);
bool read_help_key(const FrameInput& in);
ShortcutKeys read_shortcut_keys(const FrameInput& in);
PaletteKeys read_palette_keys(const FrameInput& in);
bool enter_pressed(const FrameInput& in);
bool focus_lost_this_frame(const FrameInput& in);
bool primary_pressed(const FrameInput& in);
bool primary_held(const FrameInput& in);
// A primary press of this frame that the window system counted as the second click of a double click.
bool primary_double_clicked(const FrameInput& in);
OverlayPointer read_overlay_pointer(const FrameInput& in);
FocusTrackingInput read_focus_tracking_input(const FrameInput& in);
// The toolkit's pointer in GUI coordinates: where this frame's press or release happened (which
// outlives the pointer leaving the window), else where it hovers; absent when neither is known.
std::optional<std::pair<float, float>> pointer_position();
float wheel_delta_y(const FrameInput& in);
float predicted_frame_time(const FrameInput& in);
std::vector<std::string> dropped_files_this_frame(const FrameInput& in);

// What the global shortcuts need to know about the application this frame.
struct ShortcutSituation {
  bool foreground = true;  // the window is the desktop's foreground window
  bool palette_open = false, sheet_open = false, log_open = false;
  bool text_focus = false;           // a widget has keyboard focus
  bool player_owns_keys = false;     // the built-in player shows a live session on the Player page
  bool fullscreen = false;
  bool on_section_or_details = false;
  bool on_player_page = false;
  bool player_connected = false;
  bool has_current_show = false;
  uint32_t episode = 0;
};

enum class Command : uint8_t {
  TogglePalette, CloseTopOverlay, NavigateBack, NavigateForward, CloseOverlays, ToggleSheet,
  FocusDiscover,  // go to Discover with focus on its search field (and search once)
  LeaveFullscreen, BackOrHome, ShowHome, ShowDiscover, ShowMyList, ShowPlayer, ShowSettings,
  TogglePlay, SeekBy, ToggleMute, ToggleOnTop, ToggleFullscreen, SkipSegment, NextEpisode,
  PreviousEpisode
};
struct ShortcutCommand {
  Command command;
  double seconds = 0;  // SeekBy
  bool operator==(const ShortcutCommand&) const = default;
};

std::vector<ShortcutCommand> global_shortcuts(const FrameInput& in, const ShortcutSituation& s);

}  // namespace velmora_anime::ui
