/*
 * Asks the X server, over the display connection SDL already holds, whether a window manager runs
 * and what it supports, and hands it a move or resize begun with the pointer. Both entry points
 * that take an SDL window first resolve it to its X display and window; under another video driver
 * that yields nothing, so one answers "managed" and the other declines. The hand-over runs in a
 * fixed order: check support, read the pointer, drop the grabs, send the request, then send the
 * window a release. The rectangle function is plain arithmetic and touches no display.
 */
#include "platform/window_manager.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status
#undef Bool
#undef None
#undef Always

#include <algorithm>
#include <cstring>
#include <optional>

namespace velmora_anime::platform {
namespace {

// _NET_WM_MOVERESIZE's directions.
constexpr long kSizeTopLeft = 0, kSizeTop = 1, kSizeTopRight = 2, kSizeRight = 3, kSizeBottomRight = 4,
               kSizeBottom = 5, kSizeBottomLeft = 6, kSizeLeft = 7, kMove = 8;

struct X11Window {
  Display* display = nullptr;
  ::Window window = 0;
};

std::optional<X11Window> x11_of(SDL_Window* window) {
  if (window == nullptr) return std::nullopt;
  SDL_SysWMinfo info;
  // SDL reads the version in the struct to learn which layout the caller was built with, so it
  // must be filled in before the query.
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return std::nullopt;
  return X11Window{info.info.x11.display, info.info.x11.window};
}

bool manager_runs(Display* dpy) {
  // With only-if-exists True the atom is 0 when no client has ever interned the name on this
  // server, so no manager can have set the property.
  const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", True);
  if (check == 0) return false;
  auto checked_window = [&](::Window w) -> std::optional<::Window> {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    std::optional<::Window> out;
    if (XGetWindowProperty(dpy, w, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &left, &data) == Success &&
        type == XA_WINDOW && format == 32 && count == 1) {
      // Xlib delivers format 32 items as an array of long, even where long has 64 bits, so reading
      // a whole ::Window here matches the buffer.
      out = *reinterpret_cast<::Window*>(data);
    }
    if (data != nullptr) XFree(data);
    return out;
  };
  const std::optional<::Window> wm = checked_window(DefaultRootWindow(dpy));
  // The root's property can outlast the manager that set it, so the window it names must also name
  // itself; an empty second read compares unequal and gives false.
  return wm && checked_window(*wm) == wm;
}

// Whether a running manager lists `name` among the hints it supports.
bool manager_offers(Display* dpy, const char* name) {
  if (!manager_runs(dpy)) return false;
  const Atom supported = XInternAtom(dpy, "_NET_SUPPORTED", True);
  const Atom wanted = XInternAtom(dpy, name, True);
  if (supported == 0 || wanted == 0) return false;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  bool found = false;
  // The length counts 32-bit units, so this reads up to 4096 atoms from the start of the list.
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), supported, 0, 4096, False, XA_ATOM, &type, &format, &count,
                         &left, &data) == Success &&
      type == XA_ATOM && format == 32) {
    const Atom* atoms = reinterpret_cast<const Atom*>(data);
    found = std::find(atoms, atoms + count, wanted) != atoms + count;
  }
  if (data != nullptr) XFree(data);
  return found;
}

// `about` is the window the message concerns, while the event itself goes to the root: the
// substructure masks deliver it to the manager, which selects for them there.
void send_to_root(Display* dpy, ::Window about, const char* message, const long (&data)[5]) {
  XEvent e;
  std::memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = about;
  e.xclient.message_type = XInternAtom(dpy, message, False);
  e.xclient.format = 32;
  std::copy(std::begin(data), std::end(data), e.xclient.data.l);
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

// Only the signs matter: (-1, -1) gives 0 for the top left, (1, 0) gives 3 for the right edge and
// (0, 0) gives 8 for a move.
long direction_of(int edge_x, int edge_y) {
  if (edge_y < 0) return edge_x < 0 ? kSizeTopLeft : edge_x > 0 ? kSizeTopRight : kSizeTop;
  if (edge_y > 0) return edge_x < 0 ? kSizeBottomLeft : edge_x > 0 ? kSizeBottomRight : kSizeBottom;
  return edge_x < 0 ? kSizeLeft : edge_x > 0 ? kSizeRight : kMove;
}

}  // namespace

bool has_window_manager(SDL_Window* window) {
  const std::optional<X11Window> x = x11_of(window);
  return !x || manager_runs(x->display);
}

bool wm_begin_move_resize(SDL_Window* window, int edge_x, int edge_y, int root_x, int root_y) {
  const std::optional<X11Window> x = x11_of(window);
  if (!x || !manager_offers(x->display, "_NET_WM_MOVERESIZE")) return false;
  Display* dpy = x->display;
  ::Window root = 0, child = 0;
  int now_x = 0, now_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  // Fails when the pointer is on another screen; nothing has been released or sent by then, so the
  // caller can still move the window itself.
  if (!XQueryPointer(dpy, x->window, &root, &child, &now_x, &now_y, &win_x, &win_y, &mask)) return false;
  // The manager grabs the pointer for the move: ours (the press's own, and SDL's capture) must go.
  SDL_CaptureMouse(SDL_FALSE);
  XUngrabPointer(dpy, CurrentTime);
  constexpr long kPrimaryButton = 1, kFromApplication = 1;
  send_to_root(dpy, x->window, "_NET_WM_MOVERESIZE",
               {root_x, root_y, direction_of(edge_x, edge_y), kPrimaryButton, kFromApplication});
  // The real release now reaches the manager only: without one of our own, SDL would keep the
  // button down and drop the next press as no change. SDL hands it to the window under the
  // pointer, which may be another one; the shell drops it.
  XEvent release;
  std::memset(&release, 0, sizeof release);
  release.xbutton.type = ButtonRelease;
  release.xbutton.display = dpy;
  release.xbutton.window = x->window;
  release.xbutton.root = root;
  release.xbutton.x = win_x;
  release.xbutton.y = win_y;
  release.xbutton.x_root = now_x;
  release.xbutton.y_root = now_y;
  // X reports the button state from just before an event, and `mask` was read before the grabs
  // were dropped.
  release.xbutton.state = mask;
  release.xbutton.button = Button1;
  release.xbutton.same_screen = True;
  release.xbutton.time = CurrentTime;
  XSendEvent(dpy, x->window, False, ButtonReleaseMask, &release);
  // Requests wait in Xlib's output buffer; flushing makes the manager get the move now, not at
  // some later call.
  XFlush(dpy);
  return true;
}

Rect dragged_window_rect(const Rect& s, int edge_x, int edge_y, float dx, float dy, float min_width,
                         float min_height) {
  Rect r = s;
  if (edge_x == 0 && edge_y == 0) {
    r.x = s.x + dx;
    r.y = s.y + dy;
    return r;
  }
  if (edge_x > 0) r.w = std::max(min_width, s.w + dx);
  if (edge_x < 0) {
    r.w = std::max(min_width, s.w - dx);
    // The left edge follows from the clamped width, which keeps the right edge still: x 100, width
    // 800, dx 300 and minimum 640 give width 640 and x 260, so the right edge stays at 900.
    r.x = s.x + s.w - r.w;
  }
  if (edge_y > 0) r.h = std::max(min_height, s.h + dy);
  if (edge_y < 0) {
    r.h = std::max(min_height, s.h - dy);
    r.y = s.y + s.h - r.h;
  }
  return r;
}

}  // namespace velmora_anime::platform
