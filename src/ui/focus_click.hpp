#pragma once
// The click guard of the built-in player's video surface, one record per window: the click that
// brings the window back into focus does not count, and the first half of a double click can be
// taken back. Kept in the widget memory under ("vp-focus-state", viewport).

#include "ui/input_readers.hpp"

#include <imgui.h>

namespace velmora_anime::ui {

struct FocusClickRecord {
  double last_update = 0;   // input time of the last update, seconds
  double focus_change = 0;  // input time of the last focus change or focus event
  double pending_click_time = 0;
  bool initialised = false;
  bool focused = false;
  bool armed = false;        // the press being held counts as a click
  bool click_counts = false;  // the result of the last update
  bool pending_click = false;
};

// The per-frame update: whether the current click counts. `focused_now`: the window has focus
// and is the desktop's foreground window.
bool update_focus_click_record(FocusClickRecord& r, double now, bool focused_now, bool focus_event,
                               bool primary_pressed, bool primary_released, bool primary_held);
void arm_pending_click(FocusClickRecord& r, double t);
// True when a pending click was armed at most 0.5 s ago; the pending click is cleared in any case.
bool take_pending_click(FocusClickRecord& r, double now);
bool focus_state_unchanged(const FocusClickRecord& r, bool focused);

// The same, on the record kept in the widget memory under `id`.
bool update_focus_click_record(ImGuiID id, double now, bool focused_now, bool focus_event, bool primary_pressed,
                               bool primary_released, bool primary_held);
void arm_pending_click(ImGuiID id, double t);
bool take_pending_click(ImGuiID id, double now);
bool focus_state_unchanged(ImGuiID id, bool focused);

// One frame of focus tracking for a window: skips the update when nothing happened.
bool track_focus_clicks(ImGuiID id, const FocusTrackingInput& in, bool foreground);

}  // namespace velmora_anime::ui
