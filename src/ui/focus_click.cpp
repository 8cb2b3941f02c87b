/*
 * Decides, frame by frame, whether a press on a window counts as a click or only brought the
 * window into focus. The decision is made when the button goes down, held in `armed` until
 * release, and reported through `click_counts`. A separate pending click can be armed and taken
 * back once, and a focus change cancels it. The overloads with an id load the record, run the same
 * logic and store it again.
 */
#include "ui/focus_click.hpp"

#include "ui/widget_memory.hpp"

namespace velmora_anime::ui {
namespace {

constexpr double kFocusGuard = 0.35;     // a press this soon after a focus change is the focusing click
constexpr double kDoubleClickUndo = 0.5;

}  // namespace

bool update_focus_click_record(FocusClickRecord& r, double now, bool focused_now, bool focus_event,
                               bool primary_pressed, bool primary_released, bool primary_held) {
  // The first update has no earlier focus to compare with, so it counts no click and starts the
  // guard time.
  if (!r.initialised) {
    r.armed = false;
    r.click_counts = false;
    r.focus_change = now;
  } else if (r.last_update == now) {
    return r.click_counts;  // a second update in one frame changes nothing
  } else {
    const bool was_focused = r.focused;
    const bool changed = r.focused != focused_now || focus_event;
    bool armed = r.armed;
    if (changed) {
      r.focus_change = now;
      armed = false;
      r.pending_click = false;
    }
    if (focused_now) {
      // With focus gained at 10.0, a press at 10.2 is refused and one at 10.5 counts.
      if (primary_pressed) armed = was_focused && !changed && now - r.focus_change >= kFocusGuard;
      r.click_counts = changed ? false : armed;
    } else {
      if (primary_pressed) armed = false;
      r.click_counts = false;
    }
    // Cleared only after `click_counts` is set, so the frame of the release still reports the
    // click.
    r.armed = primary_held && !primary_released ? armed : false;
  }
  r.last_update = now;
  r.initialised = true;
  r.focused = focused_now;
  return r.click_counts;
}

void arm_pending_click(FocusClickRecord& r, double t) {
  r.pending_click_time = t;
  r.pending_click = true;
}

bool take_pending_click(FocusClickRecord& r, double now) {
  // The limit is inclusive: armed at 3.0, a click can be taken at 3.5 but not at 3.6.
  bool ok = r.pending_click && now - r.pending_click_time <= kDoubleClickUndo;
  r.pending_click = false;
  return ok;
}

bool focus_state_unchanged(const FocusClickRecord& r, bool focused) {
  return r.initialised && r.focused == focused && !r.armed;
}

bool update_focus_click_record(ImGuiID id, double now, bool focused_now, bool focus_event, bool primary_pressed,
                               bool primary_released, bool primary_held) {
  FocusClickRecord r = memory_get<FocusClickRecord>(id).value_or(FocusClickRecord{});
  bool counts = update_focus_click_record(r, now, focused_now, focus_event, primary_pressed, primary_released, primary_held);
  memory_put(id, r);
  return counts;
}

void arm_pending_click(ImGuiID id, double t) {
  FocusClickRecord r = memory_get<FocusClickRecord>(id).value_or(FocusClickRecord{});
  arm_pending_click(r, t);
  memory_put(id, r);
}

bool take_pending_click(ImGuiID id, double now) {
  FocusClickRecord r = memory_get<FocusClickRecord>(id).value_or(FocusClickRecord{});
  bool ok = take_pending_click(r, now);
  memory_put(id, r);
  return ok;
}

bool focus_state_unchanged(ImGuiID id, bool focused) {
  auto r = memory_get<FocusClickRecord>(id);
  // Without a record this is false, so the first frame is not skipped and creates one.
  return r && focus_state_unchanged(*r, focused);
}

bool track_focus_clicks(ImGuiID id, const FocusTrackingInput& in, bool foreground) {
  if (!in.focus_event && !in.primary_pressed && !in.primary_released && !in.primary_held &&
      focus_state_unchanged(id, in.focused)) {
    // Not the stored `click_counts`, which can still be true from the release frame and would
    // report that click again.
    return false;
  }
  bool focused_now = in.focused && foreground;
  return update_focus_click_record(id, in.time, focused_now, in.focus_event, in.primary_pressed,
                                   in.primary_released, in.primary_held);
}

}  // namespace velmora_anime::ui
