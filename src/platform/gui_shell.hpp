#pragma once
// The native shell of the interface: one SDL2 window with an OpenGL 3.3 core context, Dear ImGui
// on its SDL2 and OpenGL3 back ends, and the frame loop that drives the application. Frames are
// drawn on input and on repaint requests; between them the loop sleeps.

#include "platform/frame_input.hpp"

#include <rt/result.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ImGuiContext;
struct ImFontAtlas;
struct SDL_Window;

namespace velmora_anime::platform {

class ExtraWindows;

struct WindowIcon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // 8-bit RGBA, rows top-down
};

struct WindowOptions {
  std::string title;
  int width = 0;  // inner size
  int height = 0;
  int min_width = 0;  // minimum inner size; no maximum
  int min_height = 0;
  std::optional<std::pair<int, int>> position;  // outer position; none: the system places it
  bool maximized = false;
  bool focus_on_create = true;  // false: mapped without asking for the focus
  bool skip_taskbar = false;
  bool vsync = true;
  std::optional<WindowIcon> icon;
};

// A handle to the running shell that any thread may hold and call. Calls after the shell ended
// do nothing.
class GuiWaker {
 public:
  virtual ~GuiWaker() = default;
  // Draws a frame soon, waking the loop when it sleeps.
  virtual void request_repaint() = 0;
  // Draws a frame once `delay` has passed (the earliest pending request wins).
  virtual void request_repaint_after(std::chrono::milliseconds delay) = 0;
  // Closes the main window as if the user had: the exit hook runs, then the shell returns.
  virtual void close() = 0;
};

// What the application is handed at creation and every frame, on the GUI thread only.
class GuiContext {
 public:
  GuiContext(ImGuiContext* imgui, SDL_Window* window, std::shared_ptr<GuiWaker> waker)
      : imgui_(imgui), window_(window), waker_(std::move(waker)) {}

  ImGuiContext* imgui() const { return imgui_; }
  SDL_Window* window() const { return window_; }
  // A clone for background work that must wake the loop or close the window.
  const std::shared_ptr<GuiWaker>& waker() const { return waker_; }
  // The events since the previous frame (set by the shell before each update).
  const FrameInput& input() const { return input_; }
  FrameInput& mutable_input() { return input_; }

  void request_repaint() const { waker_->request_repaint(); }
  void request_repaint_after(std::chrono::milliseconds d) const { waker_->request_repaint_after(d); }
  void close() const { waker_->close(); }
  // Switches the window to desktop fullscreen or back; nothing without a window.
  void set_fullscreen(bool on) const;
  // Lets the pointer move the window (both edges 0) or resize it by the given edges (-1 the left
  // or top edge, +1 the right or bottom one) while the primary button, held now, stays down: the
  // window manager runs it where it offers that, else the shell follows the pointer itself. The
  // window follows the pointer from `pressed_at`, where the button went down (window
  // coordinates), so a move that starts once the pointer left the click threshold catches up
  // with it. Nothing without a window.
  void begin_system_move_resize(int edge_x, int edge_y, std::pair<float, float> pressed_at) const;

  // The shell's other windows and screenshots (set by the shell; null in hand-made contexts).
  ExtraWindows* extra_windows() const { return extra_windows_; }
  void set_extra_windows(ExtraWindows* w) { extra_windows_ = w; }

 private:
  ImGuiContext* imgui_;
  SDL_Window* window_;
  std::shared_ptr<GuiWaker> waker_;
  FrameInput input_;
  ExtraWindows* extra_windows_ = nullptr;
};

// The application the shell drives.
class GuiApp {
 public:
  virtual ~GuiApp() = default;
  // Before each frame of the main window, outside ImGui's frame (no drawing here): the place to
  // change what the frame draws with, such as the font atlas.
  virtual void before_frame(GuiContext& ctx) {}
  // One frame, between ImGui::NewFrame and the render.
  virtual void update(GuiContext& ctx) = 0;
  // The window is closing; the GL context still exists.
  virtual void on_exit() {}
  // RGBA the window is cleared with before the interface is drawn.
  virtual std::array<float, 4> clear_color() const { return {0.0f, 0.0f, 0.0f, 1.0f}; }
};

// Called once, after the window and its GL context exist.
using AppCreator = std::function<std::unique_ptr<GuiApp>(GuiContext&)>;

// Makes the current context's font texture from `atlas`'s one-byte pixels, held one byte a pixel
// by the driver (the atlas is white text over alpha), and frees those pixels: the driver's copy is
// the only one. The back end's own road would convert the atlas to four bytes a pixel in memory and
// in the driver (with the Japanese face a 4096 x 4096 atlas: 128 MB for a moment). An atlas with
// colour in it, or without one-byte pixels, takes the back end's road. Needs the GL context
// current and the old texture destroyed.
void create_font_texture(ImFontAtlas& atlas);

// The current context's GL back end objects for a window that draws with another window's font
// texture: its own font texture is a one-pixel stand-in, and `atlas`'s pixels are not read (a
// shared atlas may have freed them). The caller points the atlas back at the texture it draws with.
void create_objects_for_shared_fonts(ImFontAtlas& atlas);

// The state parts of the input, read when the frame starts; what the window system cannot tell
// this frame becomes unknown.
void read_input_state(SDL_Window* window, FrameInput& in);

// Opens the window and runs frames on the calling thread (which becomes the GUI thread) until
// the window closes. Fails when the window or the GL context cannot be created.
rt::Status run_gui_shell(std::string_view app_name, const WindowOptions& options,
                         const AppCreator& create);

}  // namespace velmora_anime::platform
