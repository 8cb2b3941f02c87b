// The mini player window in a real shell under an X display: it opens at its default corner, stays
// open when its close button is pressed, remembers a new size when mini mode ends and opens there
// again, and closes itself with MiniChanged(false) when its session ends.

#include "platform/extra_windows.hpp"
#include "platform/gui_shell.hpp"
#include "player_view/mini_player.hpp"
#include "vplayer/media.hpp"
#include "vplayer/vplayer.hpp"

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace velmora_anime::vplayer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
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

}  // namespace
}  // namespace velmora_anime::vplayer
