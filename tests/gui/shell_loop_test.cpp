// The frame loop in this process: frames on request from other threads, timed repaints that are
// not drawn early, a close from another thread that runs the exit hook, input read while every
// frame comes late, a quick click that lands where it was made, and keys typed faster than frames.

#include "platform/gui_shell.hpp"
#include "app/worker_threads.hpp"

#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <initializer_list>
#include <string>
#include <thread>

// Last: Xlib's macros (None, Status) would break the headers above.
#include <SDL_syswm.h>
#include <X11/Xlib.h>

namespace velmora_anime {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Trace {
  int frames = 0;
  int exits = 0;
  bool woke_from_thread = false;
  bool timed_frame_on_time = false;
  std::atomic<int> step{0};  // how far the script got
  std::thread::id gui_thread;
};

class ScriptedApp final : public platform::GuiApp {
 public:
  explicit ScriptedApp(Trace& t) : t_(t) {}

  void update(platform::GuiContext& ctx) override {
    ++t_.frames;
    ImGui::Begin("probe");
    ImGui::TextUnformatted("frame");
    ImGui::End();
    t_.step = step_;
    switch (step_) {
      case 0:
        step_ = 1;
        due_ = Clock::now() + 80ms;
        ctx.request_repaint_after(80ms);
        break;
      case 1:
        // Start-up frames may still come; only the timed one reaches the deadline. By then the
        // loop sleeps, and the next frame must come from the other thread's request.
        if (Clock::now() >= due_) {
          t_.timed_frame_on_time = true;
          step_ = 2;
          std::thread([w = ctx.waker()] { w->request_repaint(); }).detach();
        }
        break;
      case 2:
        t_.woke_from_thread = true;
        step_ = 3;
        autotest_close_after_delay(ctx.waker(), 0ms);
        break;
      default:
        break;
    }
  }
  void on_exit() override {
    ++t_.exits;
    t_.gui_thread = std::this_thread::get_id();
  }

 private:
  Trace& t_;
  int step_ = 0;
  Clock::time_point due_{};
};

platform::WindowOptions hidden_window(const char* title) {
  platform::WindowOptions o;
  o.title = title;
  o.width = 400;
  o.height = 600;
  o.min_width = 360;
  o.min_height = 560;
  o.position = {{-6000, -5000}};
  o.focus_on_create = false;
  o.skip_taskbar = true;
  o.vsync = false;
  return o;
}

TEST(GuiShell, AMonitorSizeTheSystemCannotTellBecomesUnknown) {
  platform::FrameInput in;
  in.window.monitor_size = {{2560.0f, 1440.0f}};
  platform::read_input_state(nullptr, in);  // no window: no display to ask
  EXPECT_FALSE(in.window.monitor_size.has_value());
}

TEST(GuiShell, RepaintRequestsAndCloseFromOtherThreads) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
  platform::WindowOptions o = hidden_window("shell loop test");

  Trace trace;
  std::shared_ptr<platform::GuiWaker> kept;
  // A shell that stops waking would wait for ever: a watchdog closes it after a minute.
  std::promise<std::shared_ptr<platform::GuiWaker>> waker_ready;
  std::promise<void> finished;
  std::atomic<bool> timed_out{false};
  std::thread watchdog([&timed_out, ready = waker_ready.get_future(), done = finished.get_future()]() mutable {
    if (done.wait_for(60s) != std::future_status::timeout) return;
    timed_out = true;
    if (ready.wait_for(0s) == std::future_status::ready) ready.get()->close();
  });
  auto st = platform::run_gui_shell("shell loop test", o, [&](platform::GuiContext& ctx) {
    kept = ctx.waker();
    waker_ready.set_value(kept);
    return std::make_unique<ScriptedApp>(trace);
  });
  finished.set_value();
  watchdog.join();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_FALSE(timed_out) << "the shell stopped drawing frames at step " << trace.step;
  EXPECT_TRUE(trace.woke_from_thread);
  EXPECT_TRUE(trace.timed_frame_on_time);
  EXPECT_EQ(trace.exits, 1);
  EXPECT_EQ(trace.gui_thread, std::this_thread::get_id());
  // The handle outlives the shell; using it then does nothing.
  kept->request_repaint();
  kept->request_repaint_after(10ms);
  kept->close();
}

// Every frame takes longer than the repaint it asks for, as playback does on a slow machine: the
// next repaint is always due when a frame ends, and the input waiting meanwhile must still be read.
// After 1000 frames (20 s) it stops asking, so that a loop that never reads ends all the same.
class LateFramesApp final : public platform::GuiApp {
 public:
  explicit LateFramesApp(int& frames) : frames_(frames) {}
  void update(platform::GuiContext& ctx) override {
    ImGui::Begin("probe");
    ImGui::TextUnformatted("frame");
    ImGui::End();
    if (++frames_ == 5) {
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    }
    if (frames_ < 1000) ctx.request_repaint_after(1ms);
    std::this_thread::sleep_for(20ms);  // the slow rest of the frame
  }

 private:
  int& frames_;
};

TEST(GuiShell, InputIsReadWhenEveryFrameIsLate) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
  int frames = 0;
  auto st = platform::run_gui_shell("late frames test", hidden_window("late frames test"),
                                    [&](platform::GuiContext&) { return std::make_unique<LateFramesApp>(frames); });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_LT(frames, 20) << "the quit request waited unread behind the late frames";
}


// A click whose press, release and the pointer's move away all wait for one late frame: the button
// under the press must take it, once, though the pointer is elsewhere (here: outside the window,
// which is off screen) by the time the frame reads it.
class QuickClickApp final : public platform::GuiApp {
 public:
  explicit QuickClickApp(int& clicks) : clicks_(clicks) {}
  void update(platform::GuiContext& ctx) override {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(300, 300));
    ImGui::Begin("probe", nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoTitleBar);
    ImGui::SetCursorScreenPos(ImVec2(40, 40));
    if (ImGui::Button("target", ImVec2(80, 30))) ++clicks_;
    ImGui::End();
    ++frames_;
    if (frames_ == 3) {
      const Uint32 id = SDL_GetWindowID(SDL_GL_GetCurrentWindow());
      auto motion = [&](int x, int y) {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.windowID = id;
        e.motion.x = x;
        e.motion.y = y;
        e.motion.xrel = 1;
        SDL_PushEvent(&e);
      };
      auto button = [&](Uint32 type) {
        SDL_Event e{};
        e.type = type;
        e.button.windowID = id;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.button.clicks = 1;
        e.button.x = 80;
        e.button.y = 55;
        SDL_PushEvent(&e);
      };
      motion(80, 55);
      button(SDL_MOUSEBUTTONDOWN);
      button(SDL_MOUSEBUTTONUP);
      motion(250, 250);
    }
    if (frames_ == 12) {
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    }
    ctx.request_repaint_after(1ms);
    std::this_thread::sleep_for(30ms);  // every event above is queued before the next frame
  }

 private:
  int& clicks_;
  int frames_ = 0;
};

TEST(GuiShell, QuickClickLandsWhereItWasMade) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
  int clicks = 0;
  platform::WindowOptions o = hidden_window("quick click test");
  o.width = o.height = 600;
  auto st = platform::run_gui_shell("quick click test", o,
                                    [&](platform::GuiContext&) { return std::make_unique<QuickClickApp>(clicks); });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(clicks, 1);
}

// A press that SDL has already read from the X server but that waits in the queue behind keys (each
// takes a frame of its own): the frames of those keys must not see the button down. The press is
// sent through the X server, as a real one comes, so that SDL's own button state has it while the
// keys are still being fed. The button under the press takes it, once; the one where the pointer
// was before never does.
class PressBehindKeysApp final : public platform::GuiApp {
 public:
  PressBehindKeysApp(int& target, int& elsewhere) : target_(target), elsewhere_(elsewhere) {}
  void update(platform::GuiContext& ctx) override {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(300, 300));
    ImGui::Begin("probe", nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoTitleBar);
    ImGui::SetCursorScreenPos(ImVec2(40, 40));
    if (ImGui::Button("before", ImVec2(80, 30))) ++elsewhere_;
    ImGui::SetCursorScreenPos(ImVec2(40, 200));
    if (ImGui::Button("target", ImVec2(80, 30))) ++target_;
    ImGui::End();
    ++frames_;
    SDL_Window* window = SDL_GL_GetCurrentWindow();
    const Uint32 id = SDL_GetWindowID(window);
    if (frames_ == 3) {
      // The pointer rests over the first button.
      SDL_Event e{};
      e.type = SDL_MOUSEMOTION;
      e.motion.windowID = id;
      e.motion.x = 80;
      e.motion.y = 55;
      e.motion.xrel = 1;
      SDL_PushEvent(&e);
    }
    if (frames_ == 5) {
      for (SDL_Keycode k : {SDLK_a, SDLK_b, SDLK_c, SDLK_d, SDLK_e, SDLK_f}) {
        SDL_Event e{};
        e.key.windowID = id;
        e.key.keysym.sym = k;
        e.key.keysym.scancode = static_cast<SDL_Scancode>(SDL_SCANCODE_A + (k - SDLK_a));
        e.type = SDL_KEYDOWN;
        e.key.state = SDL_PRESSED;
        SDL_PushEvent(&e);
        e.type = SDL_KEYUP;
        e.key.state = SDL_RELEASED;
        SDL_PushEvent(&e);
      }
      through_x(window, {MotionNotify, ButtonPress}, 80, 215);
    }
    // The release comes while the keys are still fed (a hand holds a click for a tenth of a second).
    if (frames_ == 8) through_x(window, {ButtonRelease}, 80, 215);
    // Done a few frames after the target took its click; a loaded X server may deliver the press
    // late, so the bound is generous.
    if (target_ > 0 && clicked_at_ == 0) clicked_at_ = frames_;
    if ((clicked_at_ > 0 && frames_ == clicked_at_ + 5) || frames_ == 1000) {
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    }
    ctx.request_repaint_after(1ms);
    std::this_thread::sleep_for(20ms);
  }

 private:
  // Pointer events of the left button at (x, y) of `window` (a move, a press, a release), delivered
  // by the X server.
  static void through_x(SDL_Window* window, std::initializer_list<int> types, int x, int y) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) {
      // SDL falls back to another video driver when it cannot reach the X server (seen once on two
      // loaded cores): the events below would then never come.
      ADD_FAILURE() << "the window is not an X11 one: SDL did not reach the X server";
      return;
    }
    Display* d = info.info.x11.display;
    const Window w = info.info.x11.window;
    for (int type : types) {
      XEvent e{};
      if (type == MotionNotify) {
        e.xmotion.type = type;
        e.xmotion.display = d;
        e.xmotion.window = w;
        e.xmotion.x = x;
        e.xmotion.y = y;
        e.xmotion.same_screen = True;
        XSendEvent(d, w, True, PointerMotionMask, &e);
        continue;
      }
      e.xbutton.type = type;
      e.xbutton.display = d;
      e.xbutton.window = w;
      e.xbutton.x = x;
      e.xbutton.y = y;
      e.xbutton.button = Button1;
      e.xbutton.same_screen = True;
      XSendEvent(d, w, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &e);
    }
    XFlush(d);
  }

  int& target_;
  int& elsewhere_;
  int frames_ = 0;
  int clicked_at_ = 0;
};

TEST(GuiShell, APressQueuedBehindKeysIsNotSeenBeforeItsFrame) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
  int target = 0, elsewhere = 0;
  platform::WindowOptions o = hidden_window("press behind keys test");
  o.width = o.height = 600;
  auto st = platform::run_gui_shell("press behind keys test", o, [&](platform::GuiContext&) {
    return std::make_unique<PressBehindKeysApp>(target, elsewhere);
  });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(target, 1) << "the press went unseen: the button was already down when it came";
  EXPECT_EQ(elsewhere, 0) << "the press was seen early, where the pointer had been";
}

// Keys typed faster than frames are drawn reach ImGui in one burst, which it hands to the frames
// one step at a time (the text behind a key press, the Enter behind the text): the shell must go on
// drawing until all of it is taken, without further input or a repaint request.
class TypingApp final : public platform::GuiApp {
 public:
  TypingApp(std::string& text, bool& submitted) : text_(text), submitted_(submitted) {}
  void update(platform::GuiContext& ctx) override {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(300, 300));
    ImGui::Begin("probe", nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoTitleBar);
    if (frames_ < 3) ImGui::SetKeyboardFocusHere();
    if (ImGui::InputText("field", &buf_[0], buf_.size(), ImGuiInputTextFlags_EnterReturnsTrue)) submitted_ = true;
    text_ = buf_.c_str();
    ImGui::End();
    ++frames_;
    if (frames_ < 3) ctx.request_repaint_after(1ms);
    if (frames_ != 3) return;
    const Uint32 id = SDL_GetWindowID(SDL_GL_GetCurrentWindow());
    auto key = [&](Uint32 type, SDL_Keycode sym, SDL_Scancode code) {
      SDL_Event e{};
      e.type = type;
      e.key.windowID = id;
      e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
      e.key.keysym.sym = sym;
      e.key.keysym.scancode = code;
      SDL_PushEvent(&e);
    };
    for (char c : std::string("star trail")) {
      const auto code = c == ' ' ? SDL_SCANCODE_SPACE : static_cast<SDL_Scancode>(SDL_SCANCODE_A + (c - 'a'));
      key(SDL_KEYDOWN, c, code);
      SDL_Event t{};
      t.type = SDL_TEXTINPUT;
      t.text.windowID = id;
      t.text.text[0] = c;
      SDL_PushEvent(&t);
      key(SDL_KEYUP, c, code);
    }
    key(SDL_KEYDOWN, SDLK_RETURN, SDL_SCANCODE_RETURN);
    key(SDL_KEYUP, SDLK_RETURN, SDL_SCANCODE_RETURN);
    // Nothing else happens until the quit a second after the burst (counted from here: a loaded
    // machine may take that long to open the window).
    quit_ = std::thread([] {
      std::this_thread::sleep_for(1s);
      SDL_Event e{};
      e.type = SDL_QUIT;
      SDL_PushEvent(&e);
    });
  }
  ~TypingApp() override {
    if (quit_.joinable()) quit_.join();
  }

 private:
  std::thread quit_;
  std::string& text_;
  bool& submitted_;
  std::string buf_ = std::string(64, '\0');
  int frames_ = 0;
};

TEST(GuiShell, KeysTypedFasterThanFramesAreAllTaken) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
  std::string text;
  bool submitted = false;
  platform::WindowOptions o = hidden_window("typing test");
  auto st = platform::run_gui_shell("typing test", o,
                                    [&](platform::GuiContext&) { return std::make_unique<TypingApp>(text, submitted); });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(text, "star trail");
  EXPECT_TRUE(submitted);
}

// Ctrl+A typed quickly: SDL's own modifier state is already past the keys still queued (here it
// never had Ctrl: the keys are pushed, not read from the X server), so only the modifiers each key
// event carries tell that the A came with Ctrl. The field's text is selected, and the next key
// replaces it.
class SelectAllApp final : public platform::GuiApp {
 public:
  explicit SelectAllApp(std::string& text) : text_(text) {}
  void update(platform::GuiContext& ctx) override {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(300, 300));
    ImGui::Begin("probe", nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoTitleBar);
    if (frames_ < 3) ImGui::SetKeyboardFocusHere();
    ImGui::InputText("field", &buf_[0], buf_.size());
    text_ = buf_.c_str();
    ImGui::End();
    ++frames_;
    if (frames_ < 3) ctx.request_repaint_after(1ms);
    if (frames_ == 3) {
      const Uint32 id = SDL_GetWindowID(SDL_GL_GetCurrentWindow());
      auto key = [&](Uint32 type, SDL_Keycode sym, SDL_Scancode code, Uint16 mod) {
        SDL_Event e{};
        e.type = type;
        e.key.windowID = id;
        e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.sym = sym;
        e.key.keysym.scancode = code;
        e.key.keysym.mod = mod;
        SDL_PushEvent(&e);
      };
      // End first: the focus selected the text.
      key(SDL_KEYDOWN, SDLK_END, SDL_SCANCODE_END, KMOD_NONE);
      key(SDL_KEYUP, SDLK_END, SDL_SCANCODE_END, KMOD_NONE);
      key(SDL_KEYDOWN, SDLK_LCTRL, SDL_SCANCODE_LCTRL, KMOD_LCTRL);
      key(SDL_KEYDOWN, SDLK_a, SDL_SCANCODE_A, KMOD_LCTRL);
      key(SDL_KEYUP, SDLK_a, SDL_SCANCODE_A, KMOD_LCTRL);
      key(SDL_KEYUP, SDLK_LCTRL, SDL_SCANCODE_LCTRL, KMOD_NONE);
      key(SDL_KEYDOWN, SDLK_x, SDL_SCANCODE_X, KMOD_NONE);
      SDL_Event t{};
      t.type = SDL_TEXTINPUT;
      t.text.windowID = id;
      t.text.text[0] = 'x';
      SDL_PushEvent(&t);
      key(SDL_KEYUP, SDLK_x, SDL_SCANCODE_X, KMOD_NONE);
    }
    if (frames_ == 40) {
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    }
    if (frames_ >= 3) ctx.request_repaint_after(1ms);
  }

 private:
  std::string& text_;
  std::string buf_ = [] {
    std::string b(64, '\0');
    b.replace(0, 3, "abc");
    return b;
  }();
  int frames_ = 0;
};

TEST(GuiShell, CtrlATypedQuicklySelectsTheField) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
  std::string text;
  auto st = platform::run_gui_shell("select all test", hidden_window("select all test"),
                                    [&](platform::GuiContext&) { return std::make_unique<SelectAllApp>(text); });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(text, "x") << "Ctrl+A did not select the field's text";
}

}  // namespace
}  // namespace velmora_anime
