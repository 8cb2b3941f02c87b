// The key map, the gate and event filtering of the command runner, what a few commands do to the
// view, and the screenshot's folder and file name.
#include "vplayer_view/view_rig.hpp"

#include "platform/folders.hpp"
#include "player_view/player_commands.hpp"
#include "vplayer/commands.hpp"

#include <imgui.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace vplayer_view_test {
namespace {

using platform::KeyMods;
using platform::KeyTextEvent;
using O = vp::PlayerOp;

// The foreground test answers true in headless mode; the switch is read once per process.
const bool kCommandsHeadless = (setenv("VP_HEADLESS", "1", 1), true);

// The defaults describe a fresh press without modifiers. The flags are positional, with `repeat`
// before `down`, so a release has to spell out `false, false`.
KeyTextEvent key(int32_t k, KeyMods mods = {}, bool repeat = false, bool down = true) {
  KeyTextEvent e;
  e.kind = KeyTextEvent::Kind::key;
  e.key = k;
  e.mods = mods;
  e.repeat = repeat;
  e.down = down;
  return e;
}
// A text event carries the character as typed, with Shift already applied. That is why "J" and "j"
// can map to different commands although no modifiers are set here.
KeyTextEvent text(std::string t) {
  KeyTextEvent e;
  e.kind = KeyTextEvent::Kind::text;
  e.text = std::move(t);
  return e;
}
// The four flags are positional: Ctrl, Shift, Alt, Command. Reordering the fields of KeyMods would
// still compile and silently change what the rows below press.
constexpr KeyMods kCtrl{true, false, false, false};
constexpr KeyMods kShift{false, true, false, false};
constexpr KeyMods kAlt{false, false, true, false};
constexpr KeyMods kCommand{false, false, false, true};
constexpr KeyMods kCtrlShift{true, true, false, false};

// Checks the mapping alone, without a view or a gate: one event goes in, and either one command
// comes out or the event is reported as kept.
TEST(PlayerCommands, KeyMap) {
  struct Row {
    const char* name;
    KeyTextEvent event;
    std::optional<vp::PlayerCommand> expected;  // none: the event stays in the frame
  };
  // The values after the op go to different fields: a mode or direction flag comes second, the
  // chapter step third, and seconds or a factor fourth. The speed key carries a factor, written as
  // the quotient 1.0 / 1.1 and not as a rounded decimal. Shift shortens an arrow seek, from 5 s to
  // 1 s sideways and from 60 s to 5 s vertically.
  const Row rows[] = {
      {"p", text("p"), vp::PlayerCommand{O::TogglePause}},
      {"J cycles backwards", text("J"), vp::PlayerCommand{O::CycleSubtitle, 1}},
      {"j cycles forwards", text("j"), vp::PlayerCommand{O::CycleSubtitle, 0}},
      {"Z", text("Z"), vp::PlayerCommand{O::AdjustSubDelay, 0, 0, 0.1}},
      {"x", text("x"), vp::PlayerCommand{O::AdjustSubDelay, 0, 0, 0.1}},
      {"z", text("z"), vp::PlayerCommand{O::AdjustSubDelay, 0, 0, -0.1}},
      {"[", text("["), vp::PlayerCommand{O::ScaleSpeed, 0, 0, 1.0 / 1.1}},
      {"I pins", text("I"), vp::PlayerCommand{O::Stats, 1}},
      {"two bytes of text", text("pp"), std::nullopt},
      {"a two-byte character", text("\xc3\xa9"), std::nullopt},
      {"an unmapped character", text("q"), std::nullopt},
      {"Space", key(platform::kKeySpace), vp::PlayerCommand{O::TogglePause}},
      {"Ctrl+Space", key(platform::kKeySpace, kCtrl), std::nullopt},
      {"Alt+Left", key(platform::kKeyLeft, kAlt), std::nullopt},
      {"Left", key(platform::kKeyLeft), vp::PlayerCommand{O::Seek, 0, 0, -5}},
      {"Shift+Left", key(platform::kKeyLeft, kShift), vp::PlayerCommand{O::Seek, 0, 0, -1}},
      {"Down", key(platform::kKeyDown), vp::PlayerCommand{O::Seek, 0, 0, -60}},
      {"Shift+Down", key(platform::kKeyDown, kShift), vp::PlayerCommand{O::Seek, 0, 0, -5}},
      {"Shift+Up", key(platform::kKeyUp, kShift), vp::PlayerCommand{O::Seek, 0, 0, 5}},
      {"auto-repeated Right", key(platform::kKeyRight, {}, true), vp::PlayerCommand{O::Seek, 0, 0, 5}},
      {"released Right", key(platform::kKeyRight, {}, false, false), std::nullopt},
      {"PageDown", key(platform::kKeyPageDown), vp::PlayerCommand{O::ChapterStep, 0, -1}},
      {"End", key(platform::kKeyEnd), std::nullopt},
      {"a letter key without Ctrl", key('m'), std::nullopt},
      {"Ctrl+M", key('m', kCtrl), vp::PlayerCommand{O::ToggleMini}},
      {"Ctrl+Shift+M: Shift is not examined", key('m', kCtrlShift), vp::PlayerCommand{O::ToggleMini}},
      {"Super+E", key('e', kCommand), vp::PlayerCommand{O::ToggleDrawer}},
      {"Ctrl+0", key('0', kCtrl), vp::PlayerCommand{O::Anime4kMode, 0}},
      {"Ctrl+4", key('4', kCtrl), vp::PlayerCommand{O::Anime4kMode, 4}},
      {"Ctrl+5", key('5', kCtrl), std::nullopt},
      {"Ctrl+Minus", key(platform::kKeyMinus, kCtrl), vp::PlayerCommand{O::AdjustAudioDelay, 0, 0, -0.05}},
      {"Ctrl+Equals", key(platform::kKeyEquals, kCtrl), vp::PlayerCommand{O::AdjustAudioDelay, 0, 0, 0.05}},
      {"Ctrl+Left", key(platform::kKeyLeft, kCtrl), std::nullopt},
      {"F11", key(platform::kKeyF11), vp::PlayerCommand{O::ToggleFullscreen}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<vp::PlayerCommand> out;
    // The result is true when the event was not mapped and has to stay in the frame, so it must be
    // the opposite of having an expected command.
    const bool kept = vp::vp_map_key_event(out, r.event);
    EXPECT_EQ(kept, !r.expected);
    if (r.expected) {
      // A fatal check, because reading `out[0]` below needs an element.
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0], *r.expected);
    } else {
      EXPECT_TRUE(out.empty());
    }
  }
}

// Builds the same input in the three forms a frame offers: the ordered event list, the typed texts
// and the pressed keys. Releases appear only in the event list. Whoever removes an event has to
// remove it from the matching second list too, or the key would still be seen there.
platform::FrameInput frame(std::vector<KeyTextEvent> events) {
  platform::FrameInput in;
  in.events = std::move(events);
  // Reads `in.events`, since the parameter has been moved from by now.
  for (const auto& e : in.events) {
    if (e.kind == KeyTextEvent::Kind::text) in.texts.push_back(e.text);
    if (e.kind == KeyTextEvent::Kind::key && e.down) in.keys_pressed.push_back(e.key);
  }
  return in;
}

// Follows events through the whole path: gate, mapping, removal from the frame, then running the
// commands in the order of their events.
TEST(PlayerCommands, MappedEventsLeaveTheFrameInOrderAndRun) {
  ASSERT_TRUE(kCommandsHeadless);
  ViewRig r;
  // Gives the media a length, so that the seek targets of 5 s and 10 s lie well inside it.
  r.s().stream_info.duration = 600;
  // Three of the six events map to commands: Right, its auto-repeat and "p". The letter "a", End
  // and the release of Right must remain, in their original order.
  r.ctx.mutable_input() = frame({key(platform::kKeyRight), text("a"), key(platform::kKeyRight, {}, true),
                                 key(platform::kKeyEnd), text("p"), key(platform::kKeyRight, {}, false, false)});
  vp::vp_handle_commands(r.ctx, r.v(), false);

  const auto& in = r.ctx.input();
  ASSERT_EQ(in.events.size(), 3u);
  EXPECT_EQ(in.events[0].text, "a");
  EXPECT_EQ(in.events[1].key, platform::kKeyEnd);
  EXPECT_FALSE(in.events[2].down);
  // Right was listed twice, once for the press and once for the repeat, and both entries have to
  // go while End stays.
  EXPECT_EQ(in.keys_pressed, std::vector<int32_t>{platform::kKeyEnd});
  EXPECT_EQ(in.texts, std::vector<std::string>{"a"});
  // The virtual clock stands still here, so the position does not move between the seeks. Seeking
  // from the position twice would end at 5 s; only starting from the pending target gives 0 + 5 +
  // 5 = 10.
  EXPECT_DOUBLE_EQ(r.s().seek_target.load(), 10) << "two seeks of 5 s, the second from the first's target";
  EXPECT_TRUE(r.s().paused.load()) << "p ran after the seeks";
  EXPECT_EQ(vp::vp_current_osd(r.v().player).value_or(""), "Paused");
  // An exact comparison works because the virtual clock moves only when a test advances it.
  EXPECT_EQ(r.v().controls_active_until, vp::vp_now() + std::chrono::milliseconds(1500));
}

// An ImGui context without a window whose text field has the keyboard focus.
struct TextFieldFocus {
  // ImGui makes a new context current only when there is none, so the GetIO calls here rely on no
  // other context being current at this point.
  TextFieldFocus() : ctx(ImGui::CreateContext()) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(400, 300);
    // Without a file name ImGui neither reads nor writes its settings file in the working
    // directory.
    io.IniFilename = nullptr;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // Building the font atlas is a precondition of NewFrame when no renderer backend does it. The
    // pixels themselves are not used.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    // A keyboard focus request takes effect on a later frame, so a single frame would not leave
    // the field active.
    for (int i = 0; i < 3; ++i) frame();
  }
  ~TextFieldFocus() { ImGui::DestroyContext(ctx); }
  void frame() {
    // ImGui needs a positive time step, and no platform backend sets one here.
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    ImGui::Begin("w");
    // Applies to the next widget, so it must stand directly before the text field.
    ImGui::SetKeyboardFocusHere();
    ImGui::InputText("name", buf, sizeof buf);
    ImGui::End();
    // Ends the frame without rendering, since nothing is drawn.
    ImGui::EndFrame();
  }
  ImGuiContext* ctx;
  char buf[32] = {};
};

// Both events map to TogglePause, so if the gate let them through, the two toggles would cancel
// out and `paused` would be false again. The check that both events are still in the frame is
// therefore the one that proves the gate held.
TEST(PlayerCommands, TheGateLeavesTheEventsAlone) {
  struct Case {
    const char* name;
    bool focused;
    // Focus changes within the frame, in order. In the second case the sequence ends focused, yet
    // the loss in between is enough to hold the events back.
    std::vector<bool> focus_events;
    bool text_field;
  };
  const Case cases[] = {
      {"the window has no keyboard focus", false, {}, false},
      {"the window lost the focus in this frame", true, {false, true}, false},
      {"a text field is being edited", true, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the text field case creates an ImGui context. It lives until the end of the iteration,
    // so it outlasts the command call.
    std::optional<TextFieldFocus> field;
    if (c.text_field) {
      field.emplace();
      ImGui::GetIO().AddInputCharactersUTF8("p");
      field->frame();
      ASSERT_STREQ(field->buf, "p") << "the text field receives the character";
      // NewFrame is what updates `WantTextInput`. The frame stays open while the commands are
      // handled, as it would be during drawing, and is closed at the end of the iteration.
      ImGui::NewFrame();
      ASSERT_TRUE(ImGui::GetIO().WantTextInput);
    }
    ViewRig r;
    r.ctx.mutable_input() = frame({text("p"), key(platform::kKeySpace)});
    r.ctx.mutable_input().focused = c.focused;
    r.ctx.mutable_input().focus_events = c.focus_events;
    vp::vp_handle_commands(r.ctx, r.v(), false);
    EXPECT_EQ(r.ctx.input().events.size(), 2u);
    EXPECT_EQ(r.ctx.input().texts, std::vector<std::string>{"p"});
    EXPECT_FALSE(r.s().paused.load());
    if (field) ImGui::EndFrame();
  }
}

// Each script drives the view and checks its state. The loop afterwards compares the queued
// actions as a whole, so an extra, missing or reordered action fails as well.
TEST(PlayerCommands, Runner) {
  struct Case {
    const char* name;
    std::function<void(ViewRig&)> script;
    // Includes the actions queued by the script's own setup calls, such as entering fullscreen
    // first.
    std::vector<std::string> actions;
  };
  // Goes straight to the runner, past the key map and the gate. `mini` tells it that the commands
  // come from the mini window.
  auto run = [](ViewRig& r, std::vector<vp::PlayerCommand> cmds, bool mini = false) {
    vp::vp_run_commands(r.ctx, r.v(), cmds, mini);
  };
  const Case cases[] = {
      {"Escape closes the drawer, then leaves fullscreen",
       [&](ViewRig& r) {
         vp::vp_set_fullscreen(r.ctx, r.v(), true);
         r.v().drawer_open = true;
         run(r, {{O::Escape}});
         EXPECT_FALSE(r.v().drawer_open);
         EXPECT_TRUE(r.v().fullscreen);
         run(r, {{O::Escape}});
         EXPECT_FALSE(r.v().fullscreen);
       },
       {"Fullscreen(true)", "Fullscreen(false)"}},
      {"f in the mini window returns to the main window",
       [&](ViewRig& r) {
         vp::vp_set_mini_mode(r.ctx, r.v(), true);
         // With the mini flag set, the fullscreen toggle only leaves mini mode. The main window
         // must not turn fullscreen as well.
         run(r, {{O::ToggleFullscreen}}, true);
         EXPECT_FALSE(r.v().mini);
         EXPECT_FALSE(r.v().fullscreen);
       },
       {"MiniChanged(true)", "MiniChanged(false)"}},
      {"episode steps need a neighbour",
       [&](ViewRig& r) {
         // Neither neighbour is set, so both steps must queue nothing. Once `has_next` is set, the
         // second run queues "Next" alone.
         run(r, {{O::PrevEpisode}, {O::NextEpisode}});
         r.v().has_next = true;
         run(r, {{O::PrevEpisode}, {O::NextEpisode}});
       },
       {"Next"}},
      {"progress with an unknown duration divides by one",
       [&](ViewRig& r) {
         // The duration is still 0, so the percentage is taken against 1 s: 12 / 1 gives 1200%.
         r.s().clock.set_pts(12);
         run(r, {{O::ShowProgress}});
         EXPECT_EQ(vp::vp_current_osd(r.v().player).value_or(""), "0:12 / 0:00  (1200%)");
       },
       {}},
      {"mute reports the new state",
       [&](ViewRig& r) {
         run(r, {{O::ToggleMute}});
         EXPECT_EQ(vp::vp_current_osd(r.v().player).value_or(""), "Mute: yes");
       },
       {"PlayerSettingsChanged { volume: 100.0, speed: 1.0, sub_scale: 1.0, muted: true, night_mode: false, "
        "audio_device: None }"}},
      {"skip seeks to the marker's end",
       [&](ViewRig& r) {
         r.s().stream_info.duration = 1400;
         r.v().skip_markers = {{"OP", 60, 150, vp::kMarkerOpening}};
         run(r, {{O::SkipActive}});
         EXPECT_FALSE(r.s().seek_pending.load()) << "nothing to skip at 0 s";
         // 70 s lies inside the marker from 60 to 150 s, so the skip seeks to its end.
         r.s().clock.set_pts(70);
         run(r, {{O::SkipActive}});
         EXPECT_DOUBLE_EQ(r.s().seek_target.load(), 150);
         EXPECT_EQ(vp::vp_current_osd(r.v().player).value_or(""), "Skipped OP");
       },
       {}},
      {"upscaler keys", [&](ViewRig& r) { run(r, {{O::Anime4kMode, 0}, {O::Anime4kMode, 2}}); },
       {"Anime4kChanged(\"off\")", "Anime4kChanged(\"2\")"}},
      {"statistics: timed, then pinned",
       [&](ViewRig& r) {
         // Argument 0 shows the statistics for five seconds, while 1 pins them. Pinning also
         // clears the deadline, so the timer cannot hide them later.
         run(r, {{O::Stats, 0}});
         EXPECT_EQ(r.v().stats_until, vp::vp_now() + std::chrono::seconds(5));
         run(r, {{O::Stats, 1}});
         EXPECT_TRUE(r.v().stats_pinned);
         EXPECT_FALSE(r.v().stats_until);
       },
       {}},
      {"a screenshot needs a shown frame",
       [&](ViewRig& r) {
         // No frame has been presented yet, so this first attempt must not queue an action. The
         // count of one below covers both attempts.
         run(r, {{O::Screenshot}});
         r.s().frames_presented = 1;
         r.v().title = "Show";
         run(r, {{O::Screenshot}});
         ASSERT_EQ(r.v().actions.size(), 1u);
         // The file name goes on with a time stamp that differs between runs, so only the title
         // and position are compared.
         const auto& path = std::get<vp::action::Screenshot>(r.v().actions[0]).path;
         EXPECT_NE(path.find("/Show_00m00s_"), std::string::npos) << path;
         // The renderer's requested path is read under the renderer's mutex. It must equal the
         // path in the action, or the application would report a different file from the one
         // written.
         std::lock_guard lock(r.v().player.renderer->mu);
         EXPECT_EQ(r.v().player.renderer->r.screenshot_path, path);
         // Emptied because the path cannot be written into the table of expected actions; the loop
         // then compares an empty list.
         r.v().actions.clear();
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case, so flags and queued actions do not carry over.
    ViewRig r;
    c.script(r);
    EXPECT_EQ(r.take_actions(), c.actions);
  }
}

// Builds the moment from local calendar fields, because the file name shows local time; the
// expected stamp then does not depend on the machine's time zone.
std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  // `std::tm` counts years from 1900 and months from 0, so March 2026 is stored as 126 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving time applies.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(PlayerCommands, ScreenshotName) {
  const auto at = local_time(2026, 3, 1, 21, 5, 9);
  struct Row {
    std::string title;
    double position;
    // nullptr marks the overlong title, whose expected name is put together in the loop.
    const char* expected;
  };
  // Positions lose their fraction and have no hours: 754.6 s gives 12m34s, and 3725.9 s gives
  // 62m05s. A negative position counts as 0. The colon and the apostrophe become underscores,
  // surrounding blanks are trimmed, and an empty title gets a fallback name.
  const Row rows[] = {
      {"Show: Part 2's End", 754.6, "Show_ Part 2_s End_12m34s_20260301_210509.png"},
      {"Show", 3725.9, "Show_62m05s_20260301_210509.png"},
      {"", 5, "Velmora_00m05s_20260301_210509.png"},
      {"  Spaced  ", -3, "Spaced_00m00s_20260301_210509.png"},
      {std::string(60, 'a'), 0, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.title);
    const std::string name = vp::vp_screenshot_file_name(r.title, r.position, at);
    if (r.expected != nullptr) {
      EXPECT_EQ(name, r.expected);
    } else {
      // The 60 letters are cut to 48.
      EXPECT_EQ(name, std::string(48, 'a') + "_00m00s_20260301_210509.png");
    }
  }

  // The arguments are tried in order: the pictures folder, the data folder, then the temporary
  // folder, which is the one that has to be given.
  EXPECT_EQ(vp::vp_screenshot_folder("/home/u/Pictures", "/home/u/.local/share/velmora-anime", "/tmp"),
            "/home/u/Pictures/Velmora Anime");
  EXPECT_EQ(vp::vp_screenshot_folder(std::nullopt, "/d", "/tmp"), "/d/screenshots");
  EXPECT_EQ(vp::vp_screenshot_folder(std::nullopt, std::nullopt, "/tmp"), "/tmp/velmora-screenshots");

  struct Dirs {
    const char* text;
    const char* expected;  // nullptr: unknown
  };
  // `$HOME` is replaced by the home folder passed in, and an absolute path is taken as it is. An
  // entry that names just the home folder counts as unknown, like a missing one, so screenshots do
  // not land directly in it.
  const Dirs dirs[] = {
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n", "/home/u/Bilder"},
      {"XDG_PICTURES_DIR=\"/srv/pics\"", "/srv/pics"},
      {"XDG_PICTURES_DIR=\"$HOME/\"", nullptr},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"", nullptr},
      {"", nullptr},
  };
  for (const Dirs& d : dirs) {
    SCOPED_TRACE(d.text);
    auto got = platform::pictures_dir_from_user_dirs(d.text, "/home/u");
    if (d.expected == nullptr) {
      EXPECT_FALSE(got);
    } else {
      EXPECT_EQ(got.value_or(""), d.expected);
    }
  }
}

}  // namespace
}  // namespace vplayer_view_test
