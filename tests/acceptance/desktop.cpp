#include "acceptance/desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/stream/processes.hpp"

namespace acceptance {
namespace {

using namespace std::chrono_literals;

std::string window_name(Display* d, Window w) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) == 0 || name == nullptr) return {};
  std::string out(name);
  XFree(name);
  return out;
}

// X errors (a window that went away while it was looked at) are the caller's to notice by the
// empty result, not a reason to end the test.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

Desktop::Desktop() {
  try {
    server_ = std::make_unique<test_support::ChildProcess>(std::vector<std::string>{
        "/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"});
  } catch (const std::exception& e) {
    why_ = std::string("Xvfb could not be started: ") + e.what();
    return;
  }
  // Xvfb writes its display number once it accepts clients.
  auto line = server_->read_line(60s);
  if (!line || line->empty()) {
    why_ = "Xvfb gave no display number (its messages are above)";
    return;
  }
  name_ = ":" + *line;
  ::setenv("DISPLAY", name_.c_str(), 1);
  XSetErrorHandler(ignore_x_errors);
  display_ = XOpenDisplay(name_.c_str());
  if (display_ == nullptr) why_ = "Xvfb's display " + name_ + " could not be opened";
}

Desktop::~Desktop() {
  if (display_ != nullptr) XCloseDisplay(display_);
  if (server_) server_->terminate(std::chrono::seconds(5));
}

std::optional<unsigned long> Desktop::find_window(const std::string& title) {
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  if (XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &n) == 0) return std::nullopt;
  std::optional<unsigned long> found;
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(display_, children[i], &a) == 0 || a.map_state != IsViewable) continue;
    if (window_name(display_, children[i]).find(title) != std::string::npos) found = children[i];
  }
  if (children != nullptr) XFree(children);
  return found;
}

std::optional<Box> Desktop::window_box(unsigned long window) {
  XWindowAttributes a;
  if (XGetWindowAttributes(display_, window, &a) == 0) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  return Box{x, y, a.width, a.height};
}

Picture Desktop::grab(Box area) {
  const Screen* s = DefaultScreenOfDisplay(display_);
  if (area.empty()) area = {0, 0, WidthOfScreen(s), HeightOfScreen(s)};
  XImage* img = XGetImage(display_, DefaultRootWindow(display_), area.x, area.y, static_cast<unsigned>(area.w),
                          static_cast<unsigned>(area.h), AllPlanes, ZPixmap);
  if (img == nullptr) return {};
  Picture p(area.w, area.h);
  for (int y = 0; y < area.h; ++y) {
    for (int x = 0; x < area.w; ++x) {
      const unsigned long px = XGetPixel(img, x, y);
      uint8_t* o = &p.rgb[(static_cast<size_t>(y) * area.w + x) * 3];
      o[0] = static_cast<uint8_t>((px & img->red_mask) >> 16);
      o[1] = static_cast<uint8_t>((px & img->green_mask) >> 8);
      o[2] = static_cast<uint8_t>(px & img->blue_mask);
    }
  }
  XDestroyImage(img);
  return p;
}

void Desktop::xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/xdotool");
  (void)stream_test::run_command(std::move(args), 30s);
}

void Desktop::move_windows_of_class(const std::string& window_class, int x, int y) {
  xdotool({"search", "--class", window_class, "windowmove", "%@", std::to_string(x), std::to_string(y)});
}

void Desktop::move(int x, int y) { xdotool({"mousemove", std::to_string(x), std::to_string(y)}); }

void Desktop::take_clipboard() {
  if (clipboard_owner_ == 0)
    clipboard_owner_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", False), clipboard_owner_, CurrentTime);
  XSync(display_, False);
}

void Desktop::click(int x, int y, int button) {
  const std::string b = std::to_string(button);
  xdotool({"mousemove", std::to_string(x), std::to_string(y), "sleep", "0.1", "mousedown", b, "sleep", "0.1", "mouseup", b});
}

void Desktop::press_here(int button) {
  const std::string b = std::to_string(button);
  xdotool({"mousedown", b, "sleep", "0.1", "mouseup", b});
}

void Desktop::type(const std::string& text) { xdotool({"type", "--delay", "60", text}); }

void Desktop::key(const std::string& keys) {
  // A chord's modifiers are held around its key, as a hand holds them: a modifier pressed and let go
  // within one frame of a slow frame loop was not seen with the key (a select-all in a field typed
  // after the old text).
  const auto plus = keys.rfind('+');
  if (plus == std::string::npos || plus == 0 || keys.find(' ') != std::string::npos) {
    xdotool({"key", "--delay", "60", keys});
    return;
  }
  const std::string modifiers = keys.substr(0, plus), key = keys.substr(plus + 1);
  xdotool({"keydown", modifiers, "sleep", "0.1", "key", key, "sleep", "0.1", "keyup", modifiers});
}

void Desktop::focus(unsigned long window) {
  // A window that has the focus keeps it without a new focus event, as with a window manager: the
  // program takes a click that comes with a focus change for the focusing click.
  Window current = 0;
  int revert = 0;
  XGetInputFocus(display_, &current, &revert);
  if (current == window) return;
  XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
  XSync(display_, False);
}

bool Desktop::request_close(unsigned long window) {
  XEvent e;
  std::memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display_, window, False, NoEventMask, &e) != 0;
  XSync(display_, False);
  return sent;
}

}  // namespace acceptance
