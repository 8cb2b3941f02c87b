// The mini player window in a real shell under an X display: it opens at its default corner, stays
// open when its close button is pressed, remembers a new size when mini mode ends and opens there
// again, closes itself with MiniChanged(false) when its session ends, and asks for its own frames
// while it plays and when its message expires. On a screen of its own with pointer input from the
// X server (xdotool), without a window manager and under openbox: a drag on the video moves the
// window, one on the seek bar only seeks, the corner resizes it, a double click returns to the
// app, and the main window raised stays under it.

#include "platform/extra_windows.hpp"
#include "platform/gui_shell.hpp"
#include "support/child_process.hpp"
#include "player_view/mini_player.hpp"
#include "vplayer/commands.hpp"
#include "vplayer/media.hpp"
#include "vplayer/status.hpp"
#include "vplayer/vplayer.hpp"

#include <SDL.h>
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#undef Status
#undef Bool
#undef None
#undef Always

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora_anime::vplayer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// An X server of the test's own, made the display of the windows opened while it lives, with the
// window manager `manager` on it (none when empty): the pointer moves for real there, and no other
// test's window covers the mini window.
class Screen {
 public:
  explicit Screen(const std::string& manager = {})
      : xvfb_({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1920x1080x24"}) {
    if (const char* d = std::getenv("DISPLAY")) previous_ = d;
    if (auto n = xvfb_.read_line(20s)) name_ = ":" + *n;
    if (name_.empty()) return;
    setenv("DISPLAY", name_.c_str(), 1);
    if (manager.empty()) return;
    wm_.emplace(std::vector<std::string>{"/usr/bin/env", "DISPLAY=" + name_, manager, "--sm-disable"});
    // Managed once the root names the manager's check window.
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline && root_property("_NET_SUPPORTING_WM_CHECK").empty()) {
      std::this_thread::sleep_for(50ms);
    }
    // The check window comes early in the manager's start: a window mapped before it handles
    // map requests waits for ever (SDL blocks until its window is mapped), so the screen counts as
    // managed once a window of the test's own has been mapped by it.
    managed_ = !root_property("_NET_SUPPORTING_WM_CHECK").empty() && manager_maps_windows();
  }
  ~Screen() {
    wm_.reset();
    if (previous_) setenv("DISPLAY", previous_->c_str(), 1);
  }
  bool manager_maps_windows() const {
    Display* d = XOpenDisplay(name_.c_str());
    if (d == nullptr) return false;
    bool mapped = false;
    const auto deadline = Clock::now() + 20s;
    while (!mapped && Clock::now() < deadline) {
      // A fresh window each second: a request the manager took before it was ready is not answered.
      const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 8, 8, 0, 0, 0);
      XSelectInput(d, w, StructureNotifyMask);
      XMapWindow(d, w);
      XFlush(d);
      const auto until = std::min(deadline, Clock::now() + 1s);
      XEvent e;
      while (!mapped && Clock::now() < until) {
        mapped = XCheckTypedWindowEvent(d, w, MapNotify, &e);
        if (!mapped) std::this_thread::sleep_for(10ms);
      }
      XDestroyWindow(d, w);
      XSync(d, 0);
    }
    XCloseDisplay(d);
    return mapped;
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  bool ok() const { return !name_.empty(); }
  bool managed() const { return managed_; }

  // Real input through the server's test extension: "mousemove" warps the pointer, which moves it
  // without device motion; "mousemove_relative" moves it as a mouse does. The standard output.
  std::string xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/env", "DISPLAY=" + name_, "/usr/bin/xdotool"});
    return run(std::move(args));
  }
  // The pointer's place on the screen.
  std::pair<int, int> pointer() {
    const std::string out = xdotool({"getmouselocation"});  // "x:1552 y:889 screen:0 window:..."
    int x = -1, y = -1;
    EXPECT_EQ(std::sscanf(out.c_str(), "x:%d y:%d", &x, &y), 2) << out;
    return {x, y};
  }
  // The X window named `title` exactly; 0 when there is none.
  unsigned long window_named(const std::string& title) {
    const std::string out = xdotool({"search", "--name", "^" + title + "$"});
    return std::strtoul(out.c_str(), nullptr, 10);
  }
  // The window's place and size on the screen, as the X server has them.
  Rect geometry(unsigned long id) {
    const std::string out = xdotool({"getwindowgeometry", "--shell", std::to_string(id)});
    Rect r;
    auto value = [&](const char* key) {
      const size_t at = out.find(key);
      return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + std::strlen(key));
    };
    r.x = value("X=");
    r.y = value("Y=");
    r.w = value("WIDTH=");
    r.h = value("HEIGHT=");
    return r;
  }
  // Whether another client holds the keyboard: a window manager does while it moves or resizes a
  // window (its keys cancel or step the move), a window that follows the pointer itself does not.
  bool keyboard_taken() {
    Display* dpy = XOpenDisplay(name_.c_str());
    if (dpy == nullptr) return false;
    const int got = XGrabKeyboard(dpy, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (got == GrabSuccess) XUngrabKeyboard(dpy, CurrentTime);
    XCloseDisplay(dpy);
    return got == AlreadyGrabbed;
  }
  // The windows the manager stacks, bottom first.
  std::vector<unsigned long> stacking() {
    std::vector<unsigned long> out;
    const std::string text = root_property("_NET_CLIENT_LIST_STACKING");  // "... # 0x400006, 0x400030"
    const size_t hash = text.find('#');
    if (hash == std::string::npos) return out;
    const char* p = text.c_str() + hash + 1;
    char* end = nullptr;
    while (true) {
      const unsigned long id = std::strtoul(p, &end, 16);
      if (end == p) break;
      out.push_back(id);
      p = end;
      while (*p == ',' || *p == ' ') ++p;
    }
    return out;
  }

 private:
  std::string run(std::vector<std::string> args) {
    test_support::ChildProcess c(std::move(args));
    std::string out;
    while (auto line = c.read_line(20s)) out += *line + "\n";
    EXPECT_EQ(c.terminate(), 0) << out;
    return out;
  }
  // xprop's line for a property of the root window, empty when it is not set.
  std::string root_property(const std::string& name) {
    const std::string out = run({"/usr/bin/xprop", "-display", name_, "-root", name});
    return out.find("not found") == std::string::npos && out.find('#') != std::string::npos ? out : std::string();
  }

  test_support::ChildProcess xvfb_;
  std::optional<test_support::ChildProcess> wm_;
  std::string name_;
  bool managed_ = false;
  std::optional<std::string> previous_;
};

Rect rect_of(SDL_Window* w) {
  Rect r;
  SDL_GetWindowPosition(w, &r.x, &r.y);
  SDL_GetWindowSize(w, &r.w, &r.h);
  return r;
}

// Runs one step per frame: each step returns true when it is done and the next may start.
class StepsApp final : public platform::GuiApp {
 public:
  using Step = std::function<bool(platform::GuiContext&)>;
  // `floor`: the main window asks for a frame at least this often; none leaves the frames to what
  // the windows' drawing asks for, as the application's Player page does.
  StepsApp(std::shared_ptr<LockedView> view, std::vector<std::pair<std::string, Step>> steps,
           std::optional<std::chrono::milliseconds> floor = 15ms)
      : view_(std::move(view)), steps_(std::move(steps)), floor_(floor), deadline_(Clock::now() + 60s) {}

  void update(platform::GuiContext& ctx) override {
    ImGui::Begin("main");
    ImGui::TextUnformatted("main window");
    ImGui::End();
    vp_mini_player_window(ctx, view_);
    if (next_ < steps_.size() && steps_[next_].second(ctx)) ++next_;
    if (next_ == steps_.size()) {
      ctx.close();
    } else if (Clock::now() > deadline_) {
      ADD_FAILURE() << "step \"" << steps_[next_].first << "\" did not finish within 60 s";
      ctx.close();
    }
    if (floor_) ctx.request_repaint_after(*floor_);
  }
  void on_exit() override {
    std::lock_guard lock(view_->mu);
    vp_ui_close_player(view_->view);
  }

 private:
  std::shared_ptr<LockedView> view_;
  std::vector<std::pair<std::string, Step>> steps_;
  size_t next_ = 0;
  std::optional<std::chrono::milliseconds> floor_;
  Clock::time_point deadline_;
};

TEST(MiniWindow, OpensAtCornerRemembersSizeAndClosesWithItsSession) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
  vplayer_test::load_system_ffmpeg();
  const std::string clip = vplayer_test::media().long_clip.string();

  auto view = vp_view_new();
  std::vector<std::string> actions;
  auto take_actions = [&] {
    std::lock_guard lock(view->mu);
    for (const auto& a : std::exchange(view->view.actions, {})) actions.push_back(debug_string(a));
  };
  auto mini = [](platform::GuiContext& ctx) { return ctx.extra_windows()->native(kMiniViewportId); };
  Rect first;
  int frames_closed = 0;
  bool close_sent = false;
  int frames_after_close = 0;

  std::vector<std::pair<std::string, StepsApp::Step>> steps = {
      {"open the clip",
       [&](platform::GuiContext&) {
         std::lock_guard lock(view->mu);
         EXPECT_TRUE(vp_ui_open_media(view->view, clip, OpenOptions{}));
         view->view.mini_request = true;
         return true;
       }},
      {"mini window opens",
       [&](platform::GuiContext& ctx) {
         SDL_Window* w = mini(ctx);
         if (w == nullptr) return false;
         first = rect_of(w);
         EXPECT_EQ(SDL_GetWindowFlags(w) & SDL_WINDOW_BORDERLESS, SDL_WINDOW_BORDERLESS);
         EXPECT_STREQ(SDL_GetWindowTitle(w), "Velmora Mini Player");
         // The test display is 1920 x 1080: 28 points from the right, 76 from the bottom.
         EXPECT_EQ(first.x, 1412);
         EXPECT_EQ(first.y, 734);
         EXPECT_EQ(first.w, 480);
         EXPECT_EQ(first.h, 270);
         SDL_SetWindowSize(w, 640, 360);
         return true;
       }},
      {"its close button leaves it open",
       [&](platform::GuiContext& ctx) {
         SDL_Window* w = mini(ctx);
         if (w == nullptr) {
           ADD_FAILURE() << "the close button closed the mini window";
           return true;
         }
         if (!close_sent) {
           SDL_Event ev{};
           ev.type = SDL_WINDOWEVENT;
           ev.window.event = SDL_WINDOWEVENT_CLOSE;
           ev.window.windowID = SDL_GetWindowID(w);
           close_sent = SDL_PushEvent(&ev) == 1;
           EXPECT_TRUE(close_sent) << SDL_GetError();
           return false;
         }
         return ++frames_after_close == 5;
       }},
      {"the new size is reported",
       [&](platform::GuiContext&) {
         std::lock_guard lock(view->mu);
         const auto& live = view->view.mini_rect_live;
         if (!live || live->w != 640) return false;
         view->view.mini_request = false;
         return true;
       }},
      {"mini window closes",
       [&](platform::GuiContext& ctx) {
         if (mini(ctx) != nullptr) return false;
         std::lock_guard lock(view->mu);
         view->view.mini_request = true;
         return true;
       }},
      {"mini window opens again where and as large as it was",
       [&](platform::GuiContext& ctx) {
         SDL_Window* w = mini(ctx);
         if (w == nullptr) return false;
         Rect again = rect_of(w);
         EXPECT_EQ(again.x, first.x);
         EXPECT_EQ(again.y, first.y);
         EXPECT_EQ(again.w, 640);
         EXPECT_EQ(again.h, 360);
         take_actions();
         std::lock_guard lock(view->mu);
         vp_stop(view->view.player, false);  // the session ends under the open window
         return true;
       }},
      {"mini window closes with its session",
       [&](platform::GuiContext& ctx) {
         if (mini(ctx) != nullptr) return false;
         // A few more frames: the report comes once.
         return ++frames_closed == 5;
       }},
  };
  platform::WindowOptions o;
  o.title = "mini window test";
  o.width = 640;
  o.height = 400;
  o.position = {{0, 0}};
  auto st = platform::run_gui_shell("mini window test", o, [&](platform::GuiContext&) {
    return std::make_unique<StepsApp>(view, steps);
  });
  ASSERT_TRUE(st) << st.error().message;
  take_actions();
  EXPECT_EQ(actions, (std::vector<std::string>{"MiniChanged(true)", "MiniChanged(false)", "MiniChanged(true)",
                                               "MiniChanged(false)"}));
}

// Nothing but the mini window's own drawing asks for its frames, as on the application's Player
// page: playing, it draws the video's frames as they come due; paused, its message goes when it
// expires.
TEST(MiniWindow, AsksForItsOwnFrames) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
  vplayer_test::load_system_ffmpeg();
  const std::string clip = vplayer_test::media().long_clip.string();
  auto view = vp_view_new();
  auto mini = [](platform::GuiContext& ctx) { return ctx.extra_windows()->native(kMiniViewportId); };
  Clock::time_point since;
  uint64_t frames_before = 0;
  std::vector<Clock::duration> frames_after_pause;
  std::vector<std::pair<std::string, StepsApp::Step>> steps = {
      {"open the clip in the mini window",
       [&](platform::GuiContext&) {
         std::lock_guard lock(view->mu);
         EXPECT_TRUE(vp_ui_open_media(view->view, clip, OpenOptions{}));
         view->view.mini_request = true;
         return true;
       }},
      {"mini window shows the clip playing",
       [&](platform::GuiContext& ctx) {
         std::lock_guard lock(view->mu);
         const auto& s = view->view.player.session;
         if (mini(ctx) == nullptr || !s || !s->opened.load() || s->paused.load() || s->buffering.load()) {
           ctx.request_repaint_after(15ms);  // the frames that bring it there
           return false;
         }
         since = Clock::now();
         frames_before = g_mini_window_frames.load();
         ctx.request_repaint_after(1500ms);
         return true;
       }},
      {"1.5 s of playback",
       [&](platform::GuiContext& ctx) {
         // The test's own frames: one at the end of each wait (the shell keeps the earliest request).
         if (const auto left = 1500ms - (Clock::now() - since); left > 0ms) {
           ctx.request_repaint_after(std::chrono::ceil<std::chrono::milliseconds>(left));
           return false;
         }
         // 24 pictures a second; each frame waits for the next picture plus the time a frame takes.
         EXPECT_GE(g_mini_window_frames.load() - frames_before, 12u) << "frames drawn in the mini window in 1.5 s";
         std::lock_guard lock(view->mu);
         set_pause(view->view.player, true);  // "Paused" shows for 1.4 s
         since = Clock::now();
         ctx.request_repaint_after(15ms);
         return true;
       }},
      {"paused for 3 s",
       [&](platform::GuiContext& ctx) {
         frames_after_pause.push_back(Clock::now() - since);
         if (const auto left = 3000ms - (Clock::now() - since); left > 0ms) {
           ctx.request_repaint_after(std::chrono::ceil<std::chrono::milliseconds>(left));
           return false;
         }
         const bool expiry = std::any_of(frames_after_pause.begin(), frames_after_pause.end(), [](Clock::duration d) {
           return d >= 1400ms && d < 2500ms;
         });
         std::string seen;
         for (Clock::duration d : frames_after_pause) {
           seen += " " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
         }
         EXPECT_TRUE(expiry) << "no frame when the message expired; frames at (ms after the pause):" << seen;
         std::lock_guard lock(view->mu);
         EXPECT_FALSE(vp_current_osd(view->view.player));
         return true;
       }},
  };
  platform::WindowOptions o;
  o.title = "mini window test";
  o.width = 640;
  o.height = 400;
  o.position = {{0, 0}};
  auto st = platform::run_gui_shell("mini window test", o, [&](platform::GuiContext&) {
    return std::make_unique<StepsApp>(view, steps, std::nullopt);
  });
  ASSERT_TRUE(st) << st.error().message;
}

// Dragging the video moves the mini window, a drag on its seek bar seeks and leaves it in place,
// the bottom-right corner resizes it and a double click on the video returns to the app: without a
// window manager (the shell follows the pointer) and under openbox (the manager moves and resizes
// it, and keeps it above the main window when that one is raised or restored).
class MiniWindowUnder : public ::testing::TestWithParam<std::string> {};

TEST_P(MiniWindowUnder, MovesResizesSeeksAndReturnsToTheApp) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0' || !std::filesystem::exists("/usr/bin/Xvfb") ||
      !std::filesystem::exists("/usr/bin/xdotool") || !std::filesystem::exists("/usr/bin/xprop")) {
    GTEST_SKIP() << "no X display, Xvfb, xdotool or xprop";
  }
  const std::string manager = GetParam() == "none" ? std::string() : "/usr/bin/" + GetParam();
  if (!manager.empty() && !std::filesystem::exists(manager)) GTEST_SKIP() << "no " << manager;
  vplayer_test::load_system_ffmpeg();
  const std::string clip = vplayer_test::media().long_clip.string();
  Screen screen(manager);
  ASSERT_TRUE(screen.ok()) << "Xvfb did not start";
  ASSERT_EQ(screen.managed(), !manager.empty()) << "the window manager did not start";

  auto view = vp_view_new();
  auto mini = [](platform::GuiContext& ctx) { return ctx.extra_windows()->native(kMiniViewportId); };
  auto playing = [&] {
    std::lock_guard lock(view->mu);
    const auto& session = view->view.player.session;
    return session && !session->paused.load();
  };
  auto position = [&] {
    std::lock_guard lock(view->mu);
    return vp_position(view->view.player);
  };
  Rect start;
  Clock::time_point opened;
  int px = 0, py = 0;  // where the pointer went down
  double seek_to = 0;  // the time under the pointer where a seek-bar drag ends
  unsigned long main_id = 0, mini_id = 0;
  int frames = 0;
  auto after_frames = [&](int n) { return ++frames >= n ? (frames = 0, true) : false; };
  auto mini_on_top = [&] {
    const std::vector<unsigned long> order = screen.stacking();
    const auto m = std::find(order.begin(), order.end(), main_id), w = std::find(order.begin(), order.end(), mini_id);
    return m != order.end() && w != order.end() && w > m;
  };
  // Where the window is on the screen: a manager that moves it tells it only when the move ends.
  auto now_at = [&](int dx, int dy, int dw, int dh) {
    const Rect now = screen.geometry(mini_id);
    return now.x == start.x + dx && now.y == start.y + dy && now.w == start.w + dw && now.h == start.h + dh;
  };

  std::vector<std::pair<std::string, StepsApp::Step>> steps = {
      {"open the clip in the mini window",
       [&](platform::GuiContext&) {
         std::lock_guard lock(view->mu);
         EXPECT_TRUE(vp_ui_open_media(view->view, clip, OpenOptions{}));
         view->view.mini_request = true;
         return true;
       }},
      {"mini window opens and plays",
       [&](platform::GuiContext& ctx) {
         SDL_Window* w = mini(ctx);
         if (w == nullptr || !playing()) return false;
         main_id = screen.window_named("mini window test");
         mini_id = screen.window_named(kMiniWindowTitle);
         start = screen.geometry(mini_id);
         opened = Clock::now();
         return true;
       }},
      {"it stays above the main window raised",
       [&](platform::GuiContext&) {
         if (!screen.managed()) return true;
         if (!after_frames(5)) return false;
         EXPECT_TRUE(mini_on_top()) << "opened above the main window";
         screen.xdotool({"windowactivate", "--sync", std::to_string(main_id)});
         return true;
       }},
      {"and restored",
       [&](platform::GuiContext&) {
         if (!screen.managed()) return true;
         if (!after_frames(5)) return false;
         EXPECT_TRUE(mini_on_top()) << "the main window raised went over it";
         screen.xdotool({"windowminimize", "--sync", std::to_string(main_id)});
         screen.xdotool({"windowactivate", "--sync", std::to_string(main_id)});
         return true;
       }},
      {"point at the video",
       [&](platform::GuiContext&) {
         // Past the guard that keeps the click which focuses a window from acting.
         if (Clock::now() - opened < 1s || (screen.managed() && !after_frames(5))) return false;
         EXPECT_TRUE(!screen.managed() || mini_on_top()) << "the main window restored went over it";
         px = start.x + 60;
         py = start.y + start.h / 2 - 30;
         screen.xdotool({"mousemove", std::to_string(px), std::to_string(py)});
         return true;
       }},
      {"press on it",
       [&](platform::GuiContext&) {
         if (!after_frames(3)) return false;
         screen.xdotool({"mousedown", "1"});
         return true;
       }},
      {"drag it past the click threshold",
       [&](platform::GuiContext&) {
         if (!after_frames(5)) return false;
         screen.xdotool({"mousemove_relative", "--", "-80", "-50"});
         return true;
       }},
      {"and on",
       [&](platform::GuiContext&) {
         if (!after_frames(5)) return false;
         screen.xdotool({"mousemove_relative", "--", "-20", "-10"});
         auto [x, y] = screen.pointer();
         EXPECT_EQ(x - px, -100);
         EXPECT_EQ(y - py, -60);
         return true;
       }},
      {"the window follows the pointer from where it went down",
       [&](platform::GuiContext&) {
         if (!now_at(-100, -60, 0, 0)) return false;
         EXPECT_EQ(screen.keyboard_taken(), screen.managed()) << "the window manager runs the move";
         screen.xdotool({"mouseup", "1"});
         return true;
       }},
      {"released, it stays where it was dropped",
       [&](platform::GuiContext&) {
         if (!after_frames(5)) return false;
         screen.xdotool({"mousemove_relative", "--", "-40", "-20"});
         return true;
       }},
      {"point at the seek bar",
       [&](platform::GuiContext& ctx) {
         if (!after_frames(10)) return false;
         EXPECT_TRUE(now_at(-100, -60, 0, 0)) << "moved without the button held";
         EXPECT_TRUE(playing()) << "the drag's release is no click";
         start = screen.geometry(mini_id);
         const Rect told = rect_of(mini(ctx));
         EXPECT_EQ(told.x, start.x) << "the window knows where it went";
         EXPECT_EQ(told.y, start.y);
         // The bar runs from 10 to 10 points inside the edges, 30 to 14 points above the bottom.
         px = start.x + 10 + (start.w - 20) / 4;
         py = start.y + start.h - 22;
         screen.xdotool({"mousemove", std::to_string(px), std::to_string(py)});
         return true;
       }},
      {"press on the seek bar",
       [&](platform::GuiContext&) {
         if (!after_frames(5)) return false;
         screen.xdotool({"mousedown", "1"});
         return true;
       }},
      {"drag along it",
       [&](platform::GuiContext&) {
         if (!after_frames(5)) return false;
         screen.xdotool({"mousemove_relative", "--", "120", "0"});
         seek_to = double(px + 120 - (start.x + 10)) / double(start.w - 20) * vp_duration(view->view.player);
         return true;
       }},
      {"release it",
       [&](platform::GuiContext&) {
         if (!after_frames(10)) return false;
         screen.xdotool({"mouseup", "1"});
         return true;
       }},
      {"the seek bar sought and the window stayed",
       [&](platform::GuiContext& ctx) {
         if (!after_frames(10)) return false;
         EXPECT_TRUE(now_at(0, 0, 0, 0)) << "a drag on the seek bar moved the window";
         EXPECT_NEAR(position(), seek_to, 3.0);
         // Inside the bottom-right corner's 14 x 14 handle.
         screen.xdotool({"mousemove", std::to_string(start.x + start.w - 5), std::to_string(start.y + start.h - 5)});
         return true;
       }},
      {"press on the corner",
       [&](platform::GuiContext&) {
         if (!after_frames(5)) return false;
         screen.xdotool({"mousedown", "1"});
         return true;
       }},
      {"drag the corner",
       [&](platform::GuiContext&) {
         if (!after_frames(5)) return false;
         screen.xdotool({"mousemove_relative", "--", "60", "40"});
         return true;
       }},
      {"the window grows to the right and down",
       [&](platform::GuiContext&) {
         if (!now_at(0, 0, 60, 40)) return false;
         EXPECT_EQ(screen.keyboard_taken(), screen.managed()) << "the window manager runs the resize";
         screen.xdotool({"mouseup", "1"});
         return true;
       }},
      {"a double click on the video",
       [&](platform::GuiContext& ctx) {
         if (!after_frames(10)) return false;
         EXPECT_TRUE(now_at(0, 0, 60, 40)) << "resized without the button held";
         EXPECT_TRUE(playing());
         const Rect now = screen.geometry(mini_id);
         const Rect told = rect_of(mini(ctx));
         EXPECT_EQ(told.w, now.w) << "the window knows its new size";
         EXPECT_EQ(told.h, now.h);
         // The second press lands 10 points from the first: still one double click for the
         // window system.
         const std::string x = std::to_string(now.x + 60), y = std::to_string(now.y + now.h / 2 - 30);
         screen.xdotool({"mousemove", x, y, "click", "1", "mousemove_relative", "10", "0", "click", "1"});
         return true;
       }},
      {"returns to the app, still playing",
       [&](platform::GuiContext& ctx) {
         if (mini(ctx) != nullptr) return false;
         EXPECT_TRUE(playing()) << "the first click's pause is taken back";
         return true;
       }},
  };
  platform::WindowOptions o;
  o.title = "mini window test";
  o.width = 1600;
  o.height = 1000;
  o.position = {{0, 0}};
  auto st = platform::run_gui_shell("mini window test", o, [&](platform::GuiContext&) {
    return std::make_unique<StepsApp>(view, steps);
  });
  ASSERT_TRUE(st) << st.error().message;
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, MiniWindowUnder, ::testing::Values("none", "openbox"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace velmora_anime::vplayer
