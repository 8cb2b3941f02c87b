#pragma once
// A private X server (Xvfb, the display number it picks itself) with no window manager, the
// user's hands on it (real XTest input through xdotool) and eyes (the screen's pixels through
// Xlib). The destructor ends the server by its own pid.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acceptance/picture.hpp"
#include "support/child_process.hpp"

struct _XDisplay;

namespace acceptance {

class Desktop {
 public:
  Desktop();
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  [[nodiscard]] bool ok() const { return display_ != nullptr; }
  // What went wrong when !ok().
  [[nodiscard]] const std::string& why() const { return why_; }
  [[nodiscard]] const std::string& name() const { return name_; }  // ":N"

  // The first visible top-level window whose name contains `title`; none when there is none.
  std::optional<unsigned long> find_window(const std::string& title);
  // A window's rectangle on the screen.
  std::optional<Box> window_box(unsigned long window);
  // The screen's pixels in `area` (the whole screen when empty).
  Picture grab(Box area = {});

  // Input, in screen coordinates.
  void move(int x, int y);
  // A press held for a tenth of a second, as a hand does: a press and release inside one frame
  // of a slow frame loop would be one event apart only.
  void click(int x, int y, int button = 1);
  // The same press where the pointer already is: a control that shows under the pointer takes the
  // press only once it has been hovered for a frame.
  void press_here(int button = 1);
  void type(const std::string& text);
  // xdotool key names, e.g. "ctrl+a", "Return"; a chord's modifiers are held for a tenth of a
  // second around its key.
  void key(const std::string& keys);
  // The keyboard focus to `window`, as a window manager gives it to the window clicked.
  void focus(unsigned long window);
  // Asks `window` to close, as a window manager does for its close button (WM_DELETE_WINDOW).
  bool request_close(unsigned long window);
  // Takes the clipboard, as copying something in another program does: whoever held it (a
  // helper that serves a copy after its program ended) lets it go.
  void take_clipboard();
  // Moves the windows of class `window_class` (another program's, e.g. mpv) to (x, y).
  void move_windows_of_class(const std::string& window_class, int x, int y);

 private:
  void xdotool(std::vector<std::string> args);

  std::unique_ptr<test_support::ChildProcess> server_;
  std::string name_, why_;
  ::_XDisplay* display_ = nullptr;
  unsigned long clipboard_owner_ = 0;
};

}  // namespace acceptance
