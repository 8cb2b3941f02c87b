// The mini player window in a real shell under an X display: it opens at its default corner, stays
// open when its close button is pressed, remembers a new size when mini mode ends and opens there
// again, and closes itself with MiniChanged(false) when its session ends. On a screen of its own
// with pointer input from the X server (xdotool): a drag on the video moves the window, a double
// click returns to the app.

#include "platform/extra_windows.hpp"
#include "platform/gui_shell.hpp"
#include "support/child_process.hpp"
#include "player_view/mini_player.hpp"
#include "vplayer/media.hpp"
#include "vplayer/vplayer.hpp"

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora_anime::vplayer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// An X server of the test's own, made the display of the windows opened while it lives: the
// pointer moves for real there, and no other test's window covers the mini window.
class Screen {
 public:
  Screen() : xvfb_({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1920x1080x24"}) {
    if (const char* d = std::getenv("DISPLAY")) previous_ = d;
    if (auto n = xvfb_.read_line(20s)) name_ = ":" + *n;
    if (!name_.empty()) setenv("DISPLAY", name_.c_str(), 1);
  }
  ~Screen() {
    if (previous_) setenv("DISPLAY", previous_->c_str(), 1);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  bool ok() const { return !name_.empty(); }

  // Real input through the server's test extension: "mousemove" warps the pointer, which moves it
  // without device motion; "mousemove_relative" moves it as a mouse does. The standard output.
  std::string xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/env", "DISPLAY=" + name_, "/usr/bin/xdotool"});
    test_support::ChildProcess c(std::move(args));
    std::string out;
    while (auto line = c.read_line(20s)) out += *line + "\n";
    EXPECT_EQ(c.terminate(), 0) << out;
    return out;
  }
  // The pointer's place on the screen.
  std::pair<int, int> pointer() {
    const std::string out = xdotool({"getmouselocation"});  // "x:1552 y:889 screen:0 window:..."
    int x = -1, y = -1;
    EXPECT_EQ(std::sscanf(out.c_str(), "x:%d y:%d", &x, &y), 2) << out;
    return {x, y};
  }

 private:
  test_support::ChildProcess xvfb_;
  std::string name_;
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
  StepsApp(std::shared_ptr<LockedView> view, std::vector<std::pair<std::string, Step>> steps)
      : view_(std::move(view)), steps_(std::move(steps)), deadline_(Clock::now() + 60s) {}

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
    ctx.request_repaint_after(15ms);
  }
  void on_exit() override {
    std::lock_guard lock(view_->mu);
    vp_ui_close_player(view_->view);
  }

 private:
  std::shared_ptr<LockedView> view_;
  std::vector<std::pair<std::string, Step>> steps_;
  size_t next_ = 0;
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

TEST(MiniWindow, DragOnTheVideoMovesItAndADoubleClickReturnsToTheApp) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0' || !std::filesystem::exists("/usr/bin/Xvfb") ||
      !std::filesystem::exists("/usr/bin/xdotool")) {
    GTEST_SKIP() << "no X display, Xvfb or xdotool";
  }
  vplayer_test::load_system_ffmpeg();
  const std::string clip = vplayer_test::media().long_clip.string();
  Screen screen;
  ASSERT_TRUE(screen.ok()) << "Xvfb did not start";

  auto view = vp_view_new();
  auto mini = [](platform::GuiContext& ctx) { return ctx.extra_windows()->native(kMiniViewportId); };
  auto playing = [&] {
    std::lock_guard lock(view->mu);
    const auto& session = view->view.player.session;
    return session && !session->paused.load();
  };
  Rect start;
  Clock::time_point opened;
  int px = 0, py = 0;  // where the pointer went down, on the video away from the controls
  int dx = 0, dy = 0;  // how far it was dragged
  int frames = 0;
  auto after_frames = [&](int n) { return ++frames >= n ? (frames = 0, true) : false; };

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
         start = rect_of(w);
         opened = Clock::now();
         return true;
       }},
      {"press on the video",
       [&](platform::GuiContext&) {
         // Past the guard that keeps the click which focuses a window from acting.
         if (Clock::now() - opened < 1s) return false;
         px = start.x + 60;
         py = start.y + start.h / 2 - 30;
         screen.xdotool({"mousemove", std::to_string(px), std::to_string(py), "mousedown", "1"});
         return true;
       }},
      {"drag it",
       [&](platform::GuiContext&) {
         if (!after_frames(5)) return false;
         screen.xdotool({"mousemove_relative", "--", "80", "50"});
         auto [x, y] = screen.pointer();
         dx = x - px;
         dy = y - py;
         EXPECT_GT(dx, 10);
         EXPECT_GT(dy, 10);
         return true;
       }},
      {"the window follows the pointer",
       [&](platform::GuiContext& ctx) {
         Rect now = rect_of(mini(ctx));
         if (now.x != start.x + dx || now.y != start.y + dy) return false;
         screen.xdotool({"mouseup", "1"});
         return true;
       }},
      {"released, it stays where it was dropped",
       [&](platform::GuiContext&) {
         if (!after_frames(5)) return false;
         screen.xdotool({"mousemove_relative", "--", "40", "20"});
         return true;
       }},
      {"a double click on the video",
       [&](platform::GuiContext& ctx) {
         if (!after_frames(10)) return false;
         Rect now = rect_of(mini(ctx));
         EXPECT_EQ(now.x, start.x + dx) << "moved without the button held";
         EXPECT_EQ(now.y, start.y + dy);
         EXPECT_TRUE(playing()) << "the drag's release is no click";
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
  o.width = 640;
  o.height = 400;
  o.position = {{0, 0}};
  auto st = platform::run_gui_shell("mini window test", o, [&](platform::GuiContext&) {
    return std::make_unique<StepsApp>(view, steps);
  });
  ASSERT_TRUE(st) << st.error().message;
}

}  // namespace
}  // namespace velmora_anime::vplayer
