// The player self-test script as the frame runs it on the virtual clock: the steps' effects and
// log lines in order, the held pause, and nothing at all with mpv as the backend; and the state
// line it logs.

#include <gtest/gtest.h>

#include <sstream>

#include "app_fakes.hpp"
#include "support/files.hpp"

namespace app_test {
namespace {

// Only a name: the fake player logs the path and opens nothing, so no such file is needed.
const std::string kClip = "/media/clip.mkv";

// VP_AUTOTEST_LOG pointing into a fresh folder for the test's length.
struct ScriptLog {
  test_support::TempDir dir{"velmora-autotest"};
  std::filesystem::path file = dir / "script.log";
  // Tests declare the ScriptLog above the Rig, so the variable is set before the App exists and is
  // removed only after the Rig is gone.
  ScriptLog() { setenv("VP_AUTOTEST_LOG", file.c_str(), 1); }
  ~ScriptLog() { unsetenv("VP_AUTOTEST_LOG"); }
  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // No file counts as no lines, which is how a test sees that the script never logged.
    if (!std::filesystem::exists(file)) return out;
    std::istringstream in(test_support::read_file(file));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

// The "close window" prefix also lets through "close window after 8000ms", so both ways of closing
// are seen.
std::vector<std::string> script_events(const EventLog& log) {
  std::vector<std::string> out;
  for (auto& e : log.events()) {
    if (e.rfind("autotest", 0) == 0 || e.rfind("close window", 0) == 0) out.push_back(e);
  }
  return out;
}

// Counts requests of exactly 100 ms, the delay the running script asks for; repaints with another
// delay are left out.
size_t script_repaints(const FakeShell& shell) {
  return static_cast<size_t>(std::count(shell.repaints_after.begin(), shell.repaints_after.end(), 100ms));
}

// Made for Rig's `more` argument, so both fields are set before the App is built. The file name is
// moved into the lambda and outlives the caller's string.
std::function<void(AppDeps&)> autotest_of(std::string file, bool hold) {
  return [file = std::move(file), hold](AppDeps& d) {
    d.autotest_file = file;
    d.autotest_hold_pause = hold;
  };
}

// The state line after its view part, for a player with no session, Anime4K mode "1" and the
// statistics "no media". The tests put the view in front of it.
constexpr std::string_view kIdleState =
    "open=false opened=false pos=0.00 dur=0.0 paused=true hib=false mini=false a4k=1 connected=false "
    "playing=false pollpos=0.0 | no media";

TEST(AutotestScript, RunsItsStepsInOrderAndClosesTheWindow) {
  ScriptLog log;
  Rig rig({}, {}, autotest_of(kClip, false));
  rig.player->builtin = true;
  rig.player->debug_state.anime4k_mode = "1";
  rig.player->debug_state.stats = "no media";
  App& app = *rig.app;
  app.status_text = "all good";

  // Frames every half second of virtual time from the first (0 s) to 20 s.
  for (int i = 0; i <= 40; ++i) {
    // 41 frames, for i from 0 to 40. The page checks look at the state after the frame, so a step
    // due at 5 s has already taken effect when t is 5.0.
    rig.frame();
    const double t = i * 0.5;
    if (t == 0.0) {
      EXPECT_EQ(app.nav.current().kind, Page::Kind::Player);
      EXPECT_EQ(app.player.title, "Autotest");
    }
    if (t == 5.0) {
      EXPECT_EQ(app.nav.current().kind, Page::Kind::Home);
    }
    if (t == 9.0) {
      EXPECT_EQ(app.nav.current().kind, Page::Kind::Player);
    }
    rig.advance(500ms);
  }

  EXPECT_EQ(script_events(*rig.log),
            (std::vector<std::string>{"autotest load " + kClip, "autotest probe", "autotest seek pause", "close window"}));
  const std::string idle(kIdleState);
  // The line at 5 s still says Player though the page is Home after that frame: the state is
  // logged before the step changes the page. The same goes for 9 s, which logs Home and then
  // returns to the player.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[  0.00] start builtin=true file=" + kClip,
                             "[  5.00] view=Player " + idle,
                             "[  9.00] view=Home " + idle,
                             "[ 12.00] view=Player " + idle,
                             "[ 14.00] view=Player " + idle,
                             "[ 15.50] view=Player " + idle,
                             "[ 15.50] status='all good'",
                         }));
  EXPECT_EQ(script_repaints(*rig.shell), 41u) << "a frame within 100 ms on every frame of the run";
}

TEST(AutotestScript, HoldingWaitsForTheParkedPlayerAndClosesLater) {
  ScriptLog log;
  Rig rig({}, {}, autotest_of(kClip, true));
  rig.player->builtin = true;
  rig.player->snapshot = BuiltinSnapshot{.has_session = true, .opened = true, .paused = false};
  App& app = *rig.app;

  size_t repaints_when_held = 0;
  for (int i = 0; i <= 80; ++i) {
    const double t = i * 0.5;
    // The seek lands past the end of a short clip; the frame loop parks the ended player.
    if (t == 20.0) {
      // Set before the frame at 20 s, so that frame is the first to see the ended player. The
      // parking 1.5 s later falls three frames on, at 21.5 s.
      rig.player->snapshot.paused = true;
      rig.player->snapshot.ended = true;
    }
    const size_t logged = log.lines().size();
    rig.frame();
    // Going from four lines to five marks the frame that logged the last step. The repaint total
    // at that point is compared with the total at the end of the run, 40 s, so any later 100 ms
    // request would show.
    if (logged == 4 && log.lines().size() == 5) repaints_when_held = script_repaints(*rig.shell);
    rig.advance(500ms);
  }

  ASSERT_TRUE(app.hibernated);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 5u) << "no closing step while holding";
  // The first nine characters are the time stamp with its brackets and the space after it.
  EXPECT_EQ(lines[3].substr(0, 9), "[ 12.00] ");
  // Parked 1.5 s after the end, in the frame at 21.5 s: the script runs after the supervision and
  // logs in that same frame, not one frame later.
  EXPECT_EQ(lines[4].substr(0, 9), "[ 21.50] ") << "logged once the player was parked, not at 14 s";
  EXPECT_EQ(script_events(*rig.log), (std::vector<std::string>{"autotest load " + kClip, "autotest probe",
                                                                "autotest seek pause", "close window after 8000ms"}));
  // Guards the next check: if the fifth line had never been caught, the value would still be 0.
  EXPECT_GT(repaints_when_held, 0u);
  EXPECT_EQ(script_repaints(*rig.shell), repaints_when_held) << "no frames asked for once held";
}

TEST(AutotestScript, DoesNothingWithMpvAsTheBackend) {
  ScriptLog log;
  Rig rig({}, {}, autotest_of(kClip, false));
  ASSERT_FALSE(rig.player->uses_builtin());
  for (int i = 0; i <= 40; ++i) {
    rig.frame();
    rig.advance(500ms);
  }
  EXPECT_TRUE(script_events(*rig.log).empty());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(rig.app->nav.current().kind, Page::Kind::Home);
  EXPECT_EQ(script_repaints(*rig.shell), 0u);
}

// Calls debug_status_line directly, without an App or a Rig, so each case is just a page, a
// built-in player state and a PlayerState.
TEST(AutotestScript, StateLine) {
  struct Case {
    const char* name;
    Page::Kind page;
    BuiltinDebugState vp;
    bool connected, playing;
    double pollpos;
    std::string want;
  };
  // Rounding shows in the second case: 12.346 gives pos=12.35, 1439.96 gives dur=1440.0 and 12.26
  // gives pollpos=12.3. Line breaks in the statistics become " / " and a final one is dropped, so
  // "a\n\nb" turns into "a /  / b" with the empty line between.
  const std::vector<Case> cases = {
      {"no session: paused, not asleep, not opened, whatever was left behind",
       Page::Kind::Home,
       {.has_session = false, .opened = true, .paused = false, .hibernated = true, .anime4k_mode = "1", .stats = "no media"},
       false,
       false,
       0.0,
       "view=Home open=false opened=false pos=0.00 dur=0.0 paused=true hib=false mini=false a4k=1 connected=false "
       "playing=false pollpos=0.0 | no media"},
      {"playing: two decimals for the position, one for the length and the polled position",
       Page::Kind::Player,
       {true, true, 12.346, 1439.96, false, false, false, "A+A", "Container: mkv\nVideo: h264 160x120\n"},
       true,
       true,
       12.26,
       "view=Player open=true opened=true pos=12.35 dur=1440.0 paused=false hib=false mini=false a4k=A+A "
       "connected=true playing=true pollpos=12.3 | Container: mkv / Video: h264 160x120"},
      {"asleep in the mini window, an empty statistics line kept",
       Page::Kind::Details,
       {true, false, 30.0, 3.0, true, true, true, "1", "a\n\nb"},
       false,
       false,
       3.0,
       "view=Details open=true opened=false pos=30.00 dur=3.0 paused=true hib=true mini=true a4k=1 "
       "connected=false playing=false pollpos=3.0 | a /  / b"},
  };
  for (const auto& c : cases) {
    PlayerState p;
    p.connected = c.connected;
    p.playing = c.playing;
    p.position = c.pollpos;
    EXPECT_EQ(debug_status_line(c.page, c.vp, p), c.want) << c.name;
  }
}

}  // namespace
}  // namespace app_test
