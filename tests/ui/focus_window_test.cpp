// The player's click guard over sequences of frames, and the window geometry kept in the settings.

#include "ui/focus_click.hpp"
#include "ui/window_readers.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velmora_anime::ui {
namespace {

// One frame of input: time, focused, focus event, pressed, released, held.
struct Frame {
  double t;
  bool focused, event, pressed, released, held;
};

std::vector<bool> run(const std::vector<Frame>& frames) {
  FocusClickRecord r;
  std::vector<bool> out;
  for (const auto& f : frames) out.push_back(update_focus_click_record(r, f.t, f.focused, f.event, f.pressed, f.released, f.held));
  return out;
}

TEST(FocusClick, Sequences) {
  // Clicking into the unfocused window does not count; a click 0.35 s after gaining focus does.
  EXPECT_EQ(run({{0, false, false, false, false, false},
                 {1.0, true, true, true, false, true},
                 {1.1, true, false, false, true, false},
                 {1.35, true, false, true, false, true},
                 {1.4, true, false, false, true, false}}),
            (std::vector<bool>{false, false, false, true, true}));
  // A press held across a focus change stops counting by its release.
  EXPECT_EQ(run({{0, true, false, false, false, false},
                 {1, true, false, true, false, true},
                 {1.1, true, true, false, false, true},
                 {1.2, true, false, false, true, false}}),
            (std::vector<bool>{false, true, false, false}));
  // Twice in one frame: the same result.
  FocusClickRecord r;
  update_focus_click_record(r, 0, true, false, false, false, false);
  update_focus_click_record(r, 1, true, false, true, false, true);
  bool a = update_focus_click_record(r, 2, true, false, false, true, false);
  EXPECT_TRUE(a);
  EXPECT_EQ(update_focus_click_record(r, 2, true, false, false, false, false), a);
}

TEST(FocusClick, PendingDoubleClick) {
  FocusClickRecord r;
  arm_pending_click(r, 10.0);
  EXPECT_TRUE(take_pending_click(r, 10.5));
  EXPECT_FALSE(take_pending_click(r, 10.5));  // taken
  arm_pending_click(r, 20.0);
  EXPECT_FALSE(take_pending_click(r, 20.6));  // two single clicks
  EXPECT_FALSE(focus_state_unchanged(FocusClickRecord{}, true));
}

TEST(WindowGeometry, Recording) {
  using platform::Rect;
  using platform::WindowFacts;
  AppConfig base;
  base.window_size = std::array<float, 2>{1000, 700};
  base.window_pos = std::array<float, 2>{10, 20};
  struct Case {
    const char* name;
    WindowFacts w;
    std::optional<std::array<float, 2>> size, pos;
    bool maximized;
  };
  const Case cases[] = {
      {"minimised changes nothing", {true, false, Rect{0, 0, 900, 900}, Rect{5, 5, 900, 900}}, base.window_size, base.window_pos, false},
      {"maximised keeps size and place", {false, true, Rect{0, 0, 1920, 1080}, Rect{0, 0, 1920, 1080}}, base.window_size, base.window_pos, true},
      {"narrow window keeps the size", {false, false, Rect{0, 0, 700, 900}, Rect{3, 4, 700, 900}}, base.window_size, std::array<float, 2>{3, 4}, false},
      {"820 x 560 is stored", {false, false, Rect{0, 0, 820, 560}, std::nullopt}, std::array<float, 2>{820, 560}, base.window_pos, false},
      {"non-finite place ignored", {false, false, std::nullopt, Rect{NAN, 1, 1, 1}}, base.window_size, base.window_pos, false},
  };
  for (const auto& c : cases) {
    AppConfig cfg = base;
    record_window_geometry(c.w, cfg);
    EXPECT_EQ(cfg.window_size, c.size) << c.name;
    EXPECT_EQ(cfg.window_pos, c.pos) << c.name;
    EXPECT_EQ(cfg.window_maximized, c.maximized) << c.name;
  }
  platform::Rect d = mini_player_default_rect(std::nullopt);
  EXPECT_EQ(d.x, 1412);
  EXPECT_EQ(d.y, 734);
  EXPECT_EQ(mini_player_default_rect(std::make_pair(2560.0f, 1440.0f)).x, 2052);
}

}  // namespace
}  // namespace velmora_anime::ui
