// The click focus rule on a scripted timeline of frames in two windows, the click toggle taken
// back by a double click, and the power mode's switch calls.
#include "vplayer_view/view_rig.hpp"

#include "platform/power_mode.hpp"
#include "player_view/focus_rule.hpp"

#include <imgui.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace vplayer_view_test {
namespace {

// Runs during static initialisation, before the first test can ask for the setting. The comma
// expression makes the constant true whatever setenv returns.
const bool kFocusHeadless = (setenv("VP_HEADLESS", "1", 1), true);

// A window: its own ImGui context (the toolkit memory) and its GUI context.
struct Window {
  Window() : imgui(ImGui::CreateContext()) {}
  ~Window() { ImGui::DestroyContext(imgui); }
  // One frame at time t: sets the input and asks the rule (twice when `twice`).
  bool frame(double t, bool focused, std::vector<bool> focus_events, bool press, bool release, bool twice = false) {
    // The rule keeps its record in the current ImGui context, so each step must select its
    // window's context before asking.
    ImGui::SetCurrentContext(imgui);
    // The input is rebuilt from nothing in each frame; otherwise presses and focus events of the
    // step before would count again.
    platform::FrameInput& in = ctx.mutable_input();
    in = {};
    in.time = t;
    in.focused = focused;
    in.focus_events = std::move(focus_events);
    if (press) in.buttons_pressed.push_back(platform::kButtonPrimary);
    if (release) in.buttons_released.push_back(platform::kButtonPrimary);
    // A press lasts across frames until its release. A press and release in the same frame leave
    // the button up.
    held = (held || press) && !release;
    in.buttons_held = held ? 1 : 0;
    const bool first = vp::vp_track_focus_state(ctx);
    // Asking again in the same frame must not use up the press or shift the record, since several
    // widgets may ask.
    if (twice) {
      EXPECT_EQ(vp::vp_track_focus_state(ctx), first) << "a second call in the frame at " << t;
    }
    return first;
  }
  ImGuiContext* imgui;
  platform::GuiContext ctx{nullptr, nullptr, std::make_shared<CountingWaker>()};
  bool held = false;
};

// The main window gains focus at 1.0 s. The press at 1.2 s is 0.2 s later and is refused, while
// the one at 1.4 s is 0.4 s later and acts, so the limit lies between them. A release gets the
// answer of its press: the one at 1.3 s is refused, the one at 1.5 s accepted.
TEST(FocusRule, ScriptedTimeline) {
  ASSERT_TRUE(kFocusHeadless);
  Window main_window;
  Window mini;
  struct Step {
    Window* w;
    double t;
    bool focused;
    std::vector<bool> focus_events;
    bool press, release;
    bool expected;
    const char* what;
  };
  // The steps of the two windows are interleaved, so a record shared between them would give wrong
  // answers around 3.0 s.
  const Step steps[] = {
      {&main_window, 0.0, false, {}, false, false, false, "first frame: no record yet"},
      {&mini, 0.0, false, {}, false, false, false, "the mini window keeps its own record"},
      {&main_window, 1.0, true, {true}, true, false, false, "the click that focuses the window"},
      {&main_window, 1.1, true, {}, false, true, false, "its release does not act"},
      {&main_window, 1.2, true, {}, true, false, false, "a press 0.2 s after focusing"},
      {&main_window, 1.3, true, {}, false, true, false, "... released"},
      {&main_window, 1.4, true, {}, true, false, true, "a press 0.4 s after focusing acts"},
      {&main_window, 1.5, true, {}, false, true, true, "and its release completes the click"},
      {&main_window, 2.0, true, {}, true, false, true, "a later press"},
      {&main_window, 2.1, false, {false}, false, true, false, "focus lost before the release"},
      {&main_window, 3.0, true, {true}, false, false, false, "focus back"},
      {&mini, 3.0, true, {true}, true, false, false, "the click that focuses the mini window"},
      {&mini, 3.1, true, {}, false, true, false, "... released"},
      {&main_window, 3.1, true, {}, true, false, false, "the main window's record is its own: 0.1 s after focus"},
      {&mini, 3.5, true, {}, true, false, true, "the next click in the mini window acts"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.w->frame(s.t, s.focused, s.focus_events, s.press, s.release, true), s.expected) << "t=" << s.t;
  }
}

// The toggle is stamped with the time of the window's latest frame. Noted at 1.0 s and taken at
// 1.4 s, it is 0.4 s old and still counts.
TEST(FocusRule, DoubleClickTakesBackTheToggle) {
  Window w;
  w.frame(1.0, true, {}, false, false);
  vp::vp_note_click_toggle(w.ctx);
  w.frame(1.4, true, {}, false, false);
  EXPECT_TRUE(vp::vp_take_click_toggle(w.ctx));
  EXPECT_FALSE(vp::vp_take_click_toggle(w.ctx)) << "taken once";

  // Noted at 1.4 s, the time of the last frame. The frame at 1.6 s does not renew it, so by 2.2 s
  // it is 0.8 s old and has expired.
  vp::vp_note_click_toggle(w.ctx);
  w.frame(1.6, true, {}, false, false);
  w.frame(2.2, true, {}, false, false);
  EXPECT_FALSE(vp::vp_take_click_toggle(w.ctx)) << "a double click 0.8 s after a single-click toggle";
}

// The mode is process-wide and must be off when this test starts. Of the five calls, only the
// first `true` and the first `false` after it change anything.
TEST(PowerMode, SwitchesOncePerChange) {
  std::vector<bool> calls;
  // The callback refers to the local `calls`, so it has to be removed again before the test
  // returns.
  platform::set_power_mode_switch([&](bool on) { calls.push_back(on); });
  platform::vp_set_power_mode(false);
  platform::vp_set_power_mode(true);
  platform::vp_set_power_mode(true);
  platform::vp_set_power_mode(false);
  platform::vp_set_power_mode(false);
  platform::set_power_mode_switch(nullptr);
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace vplayer_view_test
