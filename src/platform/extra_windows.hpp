#pragma once
// Native windows beside the main one. Each is an SDL window drawn with the main window's OpenGL
// context (so every GL object, vertex arrays and framebuffers included, works in both) and an
// ImGui context of its own. The application shows a window from its main frame, every frame it
// wants it; the shell draws it in the same loop right after the main frame, with its own input.
// A window not shown during a main frame closes after that frame. The set also carries
// screenshot requests of the main window. Everything here runs on the GUI thread.

#include "platform/frame_input.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct ImGuiContext;
struct SDL_Window;

namespace velmora_anime::platform {

class GuiContext;
class GuiWaker;

struct ExtraWindowOptions {
  std::string title;
  int x = 0, y = 0;  // outer position when it opens
  int width = 0, height = 0;  // inner size when it opens
  int min_width = 0, min_height = 0;
  bool focus_on_open = true;  // false: mapped without asking the window manager for the focus
  bool borderless = false;
  bool resizable = false;
  bool skip_taskbar = false;
  bool always_on_top = false;
};

// One image of the main window as it was drawn: 8-bit RGBA as shown (sRGB), rows top-down.
struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// Draws one frame of an extra window, between its ImGui::NewFrame and its render. The context is
// the window's own: its input, its SDL window, the shell's waker.
using ExtraWindowDraw = std::function<void(GuiContext&)>;

class ExtraWindows {
 public:
  ExtraWindows(SDL_Window* main_window, void* gl_context, std::shared_ptr<GuiWaker> waker);
  ~ExtraWindows();
  ExtraWindows(const ExtraWindows&) = delete;
  ExtraWindows& operator=(const ExtraWindows&) = delete;

  // Asks for the window `id` after this main frame, drawn by `draw`. The options apply when it
  // opens; an open window keeps the place and size it has.
  void show(const std::string& id, const ExtraWindowOptions& options, ExtraWindowDraw draw);
  // Whether any window is open or asked for (each shares the main window's font atlas).
  bool any() const { return !windows_.empty(); }
  // The SDL window of an open window, else null.
  SDL_Window* native(const std::string& id) const;

  // Asks for an image of the main window as the next frame draws it.
  void request_screenshot() { screenshot_wanted_ = true; }
  // The images that arrived since the previous call.
  std::vector<Screenshot> take_screenshots();

  // Shell side. Where an event of the window `window_id` goes; none for the main window.
  struct EventTarget {
    ImGuiContext* imgui;
    FrameInput* input;
  };
  std::optional<EventTarget> target_of(uint32_t window_id);
  // Called before each main frame: every window must be shown again to stay.
  void begin_main_frame();
  // After the main window was rendered and before its swap: reads the screenshot when one is due.
  void after_main_render(int drawable_width, int drawable_height);
  // After the main frame: closes the windows not shown, opens the new ones, draws each once with
  // `frame` (which runs the window's ImGui frame and swaps it), then makes the main window current.
  void draw_all(const std::function<void(SDL_Window*, ImGuiContext*, GuiContext&, const ExtraWindowDraw&)>& frame);
  // Closes every window (before the shell's own teardown).
  void close_all();

 private:
  struct Window;
  void open(Window& w);
  void close(Window& w);

  SDL_Window* main_window_;
  void* gl_;
  std::shared_ptr<GuiWaker> waker_;
  std::vector<std::unique_ptr<Window>> windows_;
  bool screenshot_wanted_ = false;
  std::vector<Screenshot> screenshots_;
};

// Maps a hidden window without asking the window manager for the focus (X11: user time 0).
void map_without_focus(SDL_Window* window);

}  // namespace velmora_anime::platform
