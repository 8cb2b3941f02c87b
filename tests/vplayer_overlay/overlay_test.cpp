// The player page's gestures and layers in a headless toolkit context on the virtual clock: the
// right-button 2x hold, clicks and double clicks, the wheel, dropped files, seek-bar drags, the
// fade of the controls with the progress line, and the skip button and up-next card by width.

#include "overlay_rig.hpp"
#include "support/files.hpp"
#include "vplayer/commands.hpp"
#include "vplayer/status.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <variant>

namespace {

using overlay_test::OverlayRig;
namespace vp = velmora_anime::vplayer;

size_t seeks(vp::PlayerSession& s) {
  std::lock_guard lock(s.demux_commands_mu);
  size_t n = 0;
  for (const auto& c : s.demux_commands) n += c.kind == vp::DemuxCommand::seek;
  return n;
}

void clear_commands(vp::PlayerSession& s) {
  std::lock_guard lock(s.demux_commands_mu);
  s.demux_commands.clear();
}

template <class T>
size_t count(const vp::PlayerView& v) {
  size_t n = 0;
  for (const auto& a : v.actions) n += std::holds_alternative<T>(a);
  return n;
}

void set_duration(OverlayRig& rig, double seconds) {
  std::unique_lock lock(rig.session().stream_info_mu);
  rig.session().stream_info.duration = seconds;
}

// Without input or a next picture, only this request brings the frame in which the
// application sees the end and starts the next episode.
TEST(Overlay, TheFrameThatFindsTheEndAsksForOneMore) {
  OverlayRig rig;
  set_duration(rig, 30);
  rig.session().clock.set(30, true, 1.0);
  rig.frame();
  ASSERT_FALSE(rig.view().player.end_reached);
  rig.run_for(3);  // the controls have faded
  (void)velmora_anime::ui::take_repaint_request();
  rig.frame();
  EXPECT_FALSE(velmora_anime::ui::take_repaint_request().now) << "a frame of playback asks for no frame at once";
  rig.session().demux_ended.store(true);  // the last packet and its pictures are gone
  (void)velmora_anime::ui::take_repaint_request();
  rig.frame();
  ASSERT_TRUE(rig.view().player.end_reached);
  EXPECT_TRUE(velmora_anime::ui::take_repaint_request().now);
}

TEST(Overlay, RightButtonHoldPlaysAtDoubleSpeedFromAFifthOfASecond) {
  OverlayRig rig;
  vp::vp_set_speed(rig.view().player, 1.25);
  rig.move_to(640, 360);
  rig.frames(2);

  rig.press(1);
  rig.run_for(0.1);
  rig.release(1);
  rig.frames(2);
  EXPECT_DOUBLE_EQ(rig.view().player.shared->speed.load(), 1.25) << "a 0.1 s hold changes nothing";

  rig.press(1);
  rig.run_for(0.25);
  EXPECT_DOUBLE_EQ(rig.view().player.shared->speed.load(), 2.0);
  EXPECT_TRUE(rig.shown("vp-hold-pill"));
  rig.release(1);
  rig.frame();
  EXPECT_DOUBLE_EQ(rig.view().player.shared->speed.load(), 1.25);
  EXPECT_EQ(vp::vp_current_osd(rig.view().player), "Speed 1.25x");

  // With the drawer open the button does nothing.
  rig.view().drawer_open = true;
  rig.press(1);
  rig.run_for(0.4);
  EXPECT_DOUBLE_EQ(rig.view().player.shared->speed.load(), 1.25);
  rig.release(1);
  rig.frame();
}

TEST(Overlay, DroppedFilesByExtension) {
  OverlayRig rig;
  test_support::TempDir dir("velmora-drop");
  const auto subs = dir / "subs.ASS";
  std::ofstream(subs) << "[Script Info]\nScriptType: v4.00+\n\n[Events]\n"
                         "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
                         "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,hello\n";
  rig.drop({(dir / "movie.MKV").string(), (dir / "notes.txt").string(), "", subs.string()});
  rig.frame();
  auto& actions = rig.view().actions;
  ASSERT_EQ(actions.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<vp::action::LocalVideoDropped>(actions[0]));
  EXPECT_EQ(std::get<vp::action::LocalVideoDropped>(actions[0]).path, dir / "movie.MKV");
  ASSERT_TRUE(std::holds_alternative<vp::action::SubLoaded>(actions[1]));
  EXPECT_FALSE(std::get<vp::action::SubLoaded>(actions[1]).text.starts_with("Sub error"))
      << std::get<vp::action::SubLoaded>(actions[1]).text;

  // A subtitle file that cannot be read is reported on screen and to the application.
  actions.clear();
  rig.drop({(dir / "missing.srt").string()});
  rig.frame();
  ASSERT_EQ(actions.size(), 1u);
  const std::string text = std::get<vp::action::SubLoaded>(actions[0]).text;
  EXPECT_TRUE(text.starts_with("Sub error: ")) << text;
  EXPECT_EQ(vp::vp_current_osd(rig.view().player), text);
}

TEST(Overlay, SeekBarDragSeeksAtMostEverySixthOfASecond) {
  OverlayRig rig;
  set_duration(rig, 1000);
  rig.frame();
  // The seek bar spans 18 .. 1262 at 80..58 points above the bottom.
  const float y = 720 - 69, left = 18, width = 1262 - 18;
  auto drag = [&](double seconds) {
    clear_commands(rig.session());
    rig.move_to(left + 0.1f * width, y);
    rig.frames(2);
    rig.press(0);
    rig.frame();
    const int steps = int(std::lround(seconds * 60));
    for (int i = 1; i <= steps; ++i) {
      rig.move_to(left + (0.1f + 0.8f * float(i) / float(steps)) * width, y);
      rig.frame();
    }
    rig.release(0);
    rig.frame();
    EXPECT_FALSE(rig.view().seek_dragging);
    EXPECT_NEAR(rig.session().seek_target.load(), 900, 1) << "the last position is always sought";
    return seeks(rig.session());
  };
  EXPECT_EQ(drag(0.1), 1u) << "a quick drag seeks once, at its end";
  rig.run_for(0.5);
  const size_t slow = drag(1.0);
  EXPECT_GE(slow, 5u);
  EXPECT_LE(slow, 7u);

  // A click without a drag seeks to the clicked time.
  clear_commands(rig.session());
  rig.move_to(left + 0.5f * width, y);
  rig.frame();
  rig.click();
  EXPECT_EQ(seeks(rig.session()), 1u);
  EXPECT_NEAR(rig.session().seek_target.load(), 500, 1);
}

TEST(Overlay, ControlsFadeAndTheProgressLineGoesWhereThePictureIs) {
  OverlayRig rig(1280, 880);
  set_duration(rig, 100);
  rig.move_to(640, 440);
  rig.frame();
  EXPECT_TRUE(rig.shown("seekbar"));
  rig.leave();
  rig.run_for(2.0);
  EXPECT_TRUE(rig.shown("seekbar")) << "shown for 2.2 s after the pointer moved";
  rig.run_for(0.6);
  EXPECT_FALSE(rig.shown("seekbar"));
  // 16:9 in 1280 x 880 leaves bars above and below: the overlay paints the line.
  EXPECT_TRUE(rig.shown("vp-progress-line"));
  {
    std::lock_guard lock(rig.view().player.renderer->mu);
    EXPECT_FALSE(rig.view().player.renderer->r.progress_bar);
  }
  rig.view().fill_crop = true;
  rig.frame();
  EXPECT_FALSE(rig.shown("vp-progress-line"));
  {
    std::lock_guard lock(rig.view().player.renderer->mu);
    ASSERT_TRUE(rig.view().player.renderer->r.progress_bar);
    EXPECT_FLOAT_EQ(rig.view().player.renderer->r.progress_bar->height_px, 2);
  }
  // A portrait picture leaves bars beside it: the overlay paints the whole line, the renderer
  // none (its bottom edge meets the area's, but the picture does not cover it).
  rig.view().fill_crop = false;
  {
    std::unique_lock lock(rig.session().stream_info_mu);
    rig.session().stream_info.width = 1080;
    rig.session().stream_info.height = 1920;
  }
  rig.session().clock.set(75, true, 1.0);  // the line reaches across the picture
  rig.frame();
  {
    std::lock_guard lock(rig.view().player.renderer->mu);
    EXPECT_FALSE(rig.view().player.renderer->r.progress_bar);
  }
  const auto line = rig.ui().find("vp-progress-line");
  ASSERT_TRUE(line);
  EXPECT_FLOAT_EQ(line->min.x, 0);
  EXPECT_FLOAT_EQ(line->max.x, 960) << "three quarters of the area's width";
  EXPECT_FLOAT_EQ(line->min.y, 878);
  EXPECT_FLOAT_EQ(line->max.y, 880);
  // Paused, the controls come back.
  vp::set_pause(rig.view().player, true);
  rig.run_for(0.3);
  EXPECT_TRUE(rig.shown("seekbar"));
  EXPECT_TRUE(rig.shown("vp-paused-disc"));
}

// Chapter ticks reach 2 points beyond the track on both sides at the window's zoom: on a
// 2800 x 1760 screen a point is 1.45 units, and the idle track is 3 points thick.
TEST(Overlay, ChapterTicksReachTwoPointsBeyondTheTrack) {
  OverlayRig rig(1600, 900, true, {2800, 1760});
  {
    std::unique_lock lock(rig.session().stream_info_mu);
    rig.session().stream_info.duration = 600;
    rig.session().stream_info.chapters = {{"Cold open", 0, 90}, {"Part A", 90, 300}, {"Part B", 300, 600}};
  }
  rig.move_to(800, 300);
  rig.frames(2);
  rig.leave();  // the track idle, not hovered
  rig.frames(20);
  const float z = velmora_anime::ui::current_zoom();
  ASSERT_FLOAT_EQ(z, 1.45f);
  const auto bar = rig.ui().find("seekbar");
  ASSERT_TRUE(bar);
  const float centre = (bar->min.y + bar->max.y) * 0.5f;
  std::vector<float> ticks;
  for (const auto& it : rig.ui().items()) {
    if (it.label != "seek-tick") continue;
    ticks.push_back(it.min.x);
    EXPECT_FLOAT_EQ(it.min.y, centre - (1.5f + 2) * z);
    EXPECT_FLOAT_EQ(it.max.y, centre + (1.5f + 2) * z);
  }
  EXPECT_EQ(ticks.size(), 2u) << "none for the chapter at 0 s";
}

// The drawer's rows stand 6 points apart, and the first 6 points below the header, also on a
// screen whose zoom is not 1 (the toolkit's own item spacing adds nothing).
TEST(Overlay, DrawerRowsAndHeaderSixPointsApart) {
  for (const ImVec2 screen : {ImVec2(1400, 880), ImVec2(2800, 1760)}) {
    SCOPED_TRACE(screen.x);
    OverlayRig rig(1280, 720, true, screen);
    for (int n = 1; n <= 3; ++n) rig.view().episodes.push_back({std::to_string(n), "", 0, n == 2});
    rig.view().drawer_open = true;
    rig.frames(2);
    const float z = velmora_anime::ui::current_zoom();
    const auto close = rig.ui().find("Close (Esc)");
    const auto first = rig.ui().find("vp-drawer-ep:0"), second = rig.ui().find("vp-drawer-ep:1");
    ASSERT_TRUE(close && first && second);
    // The toolkit puts each item on a whole unit: at most a unit or two off.
    EXPECT_NEAR(second->min.y - first->max.y, 6 * z, 1.5);
    EXPECT_NEAR(first->min.y - close->max.y, 6 * z, 1.5);
  }
}

bool painted(const std::vector<velmora_anime::ui::Rgba>& colours, velmora_anime::ui::Rgba want) {
  return std::find(colours.begin(), colours.end(), want) != colours.end();
}

// The accent's tints and fades multiply all four of its channels: the current drawer row at 0.28,
// the progress line at 0.8, the mini window's progress line at 1 - w while its controls fade in
// at w; the mini window's shades fade in that layer as well.
TEST(Overlay, TintsAndFadesScaleEveryChannelOfTheAccent) {
  using velmora_anime::ui::Rgba;
  {
    OverlayRig rig;
    ASSERT_EQ(rig.view().accent, (Rgba{225, 29, 72, 255}));
    for (int n = 1; n <= 3; ++n) rig.view().episodes.push_back({std::to_string(n), "", 0, n == 2});
    rig.view().drawer_open = true;
    rig.frames(2);
    const auto row = rig.ui().find("vp-drawer-ep:1");
    ASSERT_TRUE(row);
    EXPECT_TRUE(painted(rig.ui().colours_in(row->min, row->max), Rgba{63, 8, 20, 71}));
  }
  {
    OverlayRig rig(1280, 880);
    set_duration(rig, 100);
    rig.session().clock.set(50, true, 1.0);
    rig.run_for(3);  // the controls have faded
    const auto line = rig.ui().find("vp-progress-line");
    ASSERT_TRUE(line);
    EXPECT_TRUE(painted(rig.ui().colours_in(line->min, line->max), Rgba{180, 23, 58, 204}));
  }
  OverlayRig rig(480, 270);
  rig.draw_mini_contents();
  set_duration(rig, 100);
  rig.session().clock.set(50, true, 1.0);
  rig.frames(2);
  rig.move_to(120, 100);
  rig.frames(3);  // w = 3 frames of the 0.15 s fade = 1/3
  EXPECT_TRUE(painted(rig.ui().colours_in({0, 267}, {240, 270}), Rgba{150, 19, 48, 170})) << "the line at 2/3";
  EXPECT_TRUE(painted(rig.ui().colours_in({0, 0}, {0, 0}), Rgba{0, 0, 0, 20})) << "180 x w, then the layer's w";
  EXPECT_TRUE(painted(rig.ui().colours_in({0, 270}, {0, 270}), Rgba{0, 0, 0, 22})) << "200 x w, then the layer's w";
}

// In the mini window the controls over the video take the pointer from it: the wheel over the seek
// bar seeks without changing the volume, and a drag on the video (which moves the window) ends
// in no click.
TEST(Overlay, MiniWindowControlsTakeThePointerFromTheVideo) {
  OverlayRig rig(480, 270);
  rig.draw_mini_contents();
  set_duration(rig, 100);
  const double volume = rig.view().player.shared->volume.load();
  rig.move_to(240, 270 - 22);  // on the seek bar, 30 to 14 points above the bottom
  rig.frames(20);              // the controls fade in
  clear_commands(rig.session());
  rig.wheel(1);
  rig.frame();
  EXPECT_EQ(seeks(rig.session()), 1u) << "the bar seeks";
  EXPECT_DOUBLE_EQ(rig.view().player.shared->volume.load(), volume) << "the video under it keeps the volume";

  rig.move_to(120, 100);  // the video
  rig.frames(2);
  clear_commands(rig.session());
  rig.wheel(1);
  rig.frame();
  EXPECT_EQ(seeks(rig.session()), 0u);
  EXPECT_DOUBLE_EQ(rig.view().player.shared->volume.load(), std::min(volume + 2, 130.0));

  rig.run_for(1);  // past the click focus rule's guard
  rig.press(0);
  rig.frame();
  rig.move_to(100, 200);  // still on the video, clear of the buttons in the middle
  rig.frames(3);
  rig.release(0);
  rig.frames(2);
  EXPECT_FALSE(rig.session().paused.load()) << "a drag's release is no click";
  rig.click();
  EXPECT_TRUE(rig.session().paused.load()) << "a click still pauses";
}

TEST(Overlay, UpNextCancelQueuesOnlyForTheApplicationsCountdown) {
  OverlayRig rig;
  auto press_chip = [&](const char* label) {
    auto chip = rig.ui().find(label);
    ASSERT_TRUE(chip) << label;
    rig.move_to(chip->center().x, chip->center().y);
    rig.frame();
    rig.click();
  };
  rig.view().upnext_started = overlay_test::rig_now();
  rig.frame();
  press_chip("Cancel");
  EXPECT_FALSE(rig.view().upnext_started);
  EXPECT_TRUE(rig.view().actions.empty()) << "the view's own countdown just stops";

  rig.view().next_notice = "Episode 5";
  rig.view().next_notice_remaining = 3;
  rig.view().next_notice_total = 10;
  rig.frame();
  EXPECT_TRUE(rig.shown("UP NEXT IN 3"));
  press_chip("Cancel");
  EXPECT_FALSE(rig.view().next_notice);
  EXPECT_EQ(count<vp::action::CancelNext>(rig.view()), 1u);

  rig.view().next_notice = "Episode 5";
  rig.frame();
  press_chip("Play now");
  EXPECT_FALSE(rig.view().next_notice);
  EXPECT_EQ(count<vp::action::Next>(rig.view()), 1u);
}

TEST(Overlay, DoubleClickAtTheLeftSeeksBackAndLeavesPauseAsItWas) {
  OverlayRig rig;
  set_duration(rig, 1440);
  vp::vp_seek(rig.view().player, 100);
  clear_commands(rig.session());
  rig.move_to(0.2f * 1280, 360);
  rig.run_for(0.5);  // focused long enough for clicks to count

  rig.click();  // the first click pauses ...
  EXPECT_TRUE(rig.session().paused.load());
  rig.press(0);  // ... and the second, a double click, takes it back and seeks
  rig.frame();
  rig.release(0);
  rig.frame();
  EXPECT_FALSE(rig.session().paused.load());
  EXPECT_EQ(seeks(rig.session()), 1u);
  EXPECT_DOUBLE_EQ(rig.session().seek_target.load(), 90);
  EXPECT_EQ(vp::vp_current_osd(rig.view().player), "« -10s");

  // A single click with the drawer open only closes the drawer.
  rig.run_for(0.6);
  rig.view().drawer_open = true;
  rig.move_to(100, 360);
  rig.frame();
  rig.click();
  EXPECT_FALSE(rig.view().drawer_open);
  EXPECT_FALSE(rig.session().paused.load());
}


TEST(Overlay, WheelSeeksOnTheLeftAndStepsTheVolumeOnTheRight) {
  OverlayRig rig;
  set_duration(rig, 1440);
  vp::vp_seek(rig.view().player, 100);
  clear_commands(rig.session());
  rig.move_to(300, 360);
  rig.frames(2);
  rig.wheel(-1);
  rig.frame();
  EXPECT_EQ(seeks(rig.session()), 1u);
  EXPECT_DOUBLE_EQ(rig.session().seek_target.load(), 95);

  const double volume = rig.view().player.shared->volume.load();
  rig.move_to(1000, 360);
  rig.frame();
  rig.wheel(1);
  rig.frame();
  EXPECT_DOUBLE_EQ(rig.view().player.shared->volume.load(), volume + 4);
  EXPECT_EQ(count<vp::action::PlayerSettingsChanged>(rig.view()), 1u);
  EXPECT_EQ(seeks(rig.session()), 1u) << "no seek from the right half";
}


TEST(Overlay, SkipButtonAndUpNextCardNeedTheirWidths) {
  for (float width : {339.0f, 340.0f, 379.0f, 380.0f}) {
    SCOPED_TRACE(width);
    OverlayRig rig(width, 400);
    set_duration(rig, 1440);
    rig.view().skip_markers = {{"OP", 0, 90, {245, 180, 60, 255}}};
    rig.frames(2);
    EXPECT_EQ(rig.shown("vp-float-skip"), width >= 340);
    rig.view().episodes = {{"3", "Old", 1, true}, {"4", "The Next One", 0, false}};
    rig.view().upnext_started = overlay_test::rig_now();
    rig.frame();
    EXPECT_FALSE(rig.shown("vp-float-skip")) << "not while the countdown runs";
    EXPECT_EQ(rig.shown("UP NEXT IN 6"), width >= 380);
    EXPECT_EQ(rig.shown("upnext:4 · The Next One"), width >= 380);
    rig.run_for(5.5);
    EXPECT_EQ(rig.shown("UP NEXT IN 1"), width >= 380);
  }
}

TEST(Overlay, MiniModeShowsOnlyThePlaceholder) {
  OverlayRig rig;
  rig.view().mini = true;
  rig.frame();
  EXPECT_TRUE(rig.shown("Playing in mini player"));
  EXPECT_TRUE(rig.shown("Bring back here"));
  EXPECT_FALSE(rig.shown("vp-bg"));
  EXPECT_FALSE(rig.shown("seekbar"));
}


// The popups of the bar's right-hand group open inside the window: the bar lies along its bottom
// edge and the rightmost controls near its right edge, where a popup below a control, starting at
// its left edge, would be cut off.
TEST(Overlay, PopupsOfTheControlBarStayInsideTheWindow) {
  struct Case {
    const char* control;
    const char* popup;
  } cases[] = {{"A4K A+A", "vp-pop-a4k"},
               {"Subtitles (j / v / z x)", "vp-pop-subs"},
               {"Audio track (#) · Night Mode · Output device", "vp-pop-audio"},
               {"Auto-skip", "vp-pop-autoskip"},
               {"1.00x", "vp-pop-speed"}};
  OverlayRig rig(1400, 880);  // the whole window
  for (const Case& c : cases) {
    SCOPED_TRACE(c.popup);
    rig.move_to(700, 440);
    rig.frame();
    auto control = rig.ui().find(c.control);
    ASSERT_TRUE(control);
    rig.move_to(control->center().x, control->center().y);
    rig.frame();
    rig.click();
    rig.frames(2);
    auto popup = rig.ui().find(c.popup);
    ASSERT_TRUE(popup);
    EXPECT_GE(popup->min.x, 0);
    EXPECT_GE(popup->min.y, 0);
    EXPECT_LE(popup->max.x, 1400);
    EXPECT_LE(popup->max.y, 880);
    EXPECT_LE(popup->max.y, control->min.y) << "above the control, which it must not cover";
    rig.click();  // any click closes it
    rig.frame();
    EXPECT_FALSE(rig.shown(c.popup));
  }
}

// Any click closes an open popup, whichever button and wherever; a row's own click acts first.
TEST(Overlay, AnyClickClosesAPopup) {
  OverlayRig rig(1400, 880);
  auto open_speed = [&] {
    rig.move_to(700, 440);
    rig.frame();
    auto control = rig.ui().find("1.00x");
    ASSERT_TRUE(control);
    rig.move_to(control->center().x, control->center().y);
    rig.frame();
    rig.click();
    rig.frames(2);
    ASSERT_TRUE(rig.shown("vp-pop-speed"));
  };
  for (int button : {1, 2}) {
    SCOPED_TRACE(button);
    open_speed();
    rig.move_to(300, 300);
    rig.frame();
    rig.click(button);
    rig.frame();
    EXPECT_FALSE(rig.shown("vp-pop-speed"));
  }
  open_speed();
  auto row = rig.ui().find("1.50x");
  ASSERT_TRUE(row);
  rig.move_to(row->center().x, row->center().y);
  rig.frame();
  rig.click();
  rig.frame();
  EXPECT_DOUBLE_EQ(rig.view().player.shared->speed.load(), 1.5);
  EXPECT_FALSE(rig.shown("vp-pop-speed"));
}

}  // namespace
