#pragma once
// The real program's window as the user sees it on an X display: found by the process id SDL sets
// on it, and read back once something is painted in it. Header-only; include it after every other
// header, as Xlib's macros (None, Status) break headers that follow.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <sys/types.h>

#include <array>
#include <optional>
#include <vector>

namespace velmora_anime::testing {

// The viewable top-level window of process `pid` (SDL sets _NET_WM_PID), if any.
inline std::optional<Window> window_of(Display* d, pid_t pid) {
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  if (pid_atom == None) return std::nullopt;
  Window root_ret = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
            Success &&
        data != nullptr && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, children[i], &a) != 0 && a.map_state == IsViewable) found = children[i];
    }
    if (data != nullptr) XFree(data);
  }
  if (children != nullptr) XFree(children);
  return found;
}

struct Shot {
  int w = 0, h = 0;
  std::vector<unsigned char> rgba;
  std::array<int, 3> at(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2]};
  }
};

// The window's pixels once painted: a window mapped and not yet painted is one colour. The check
// reads every fourth pixel of every fourth row before anything is converted, so that polling keeps
// up with the program's first frames.
inline std::optional<Shot> capture_painted(Display* d, Window win) {
  XWindowAttributes a;
  if (XGetWindowAttributes(d, win, &a) == 0) return std::nullopt;
  XImage* img = XGetImage(d, win, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (img == nullptr) return std::nullopt;
  bool painted = false;
  const unsigned long first = XGetPixel(img, 0, 0);
  for (int y = 0; y < a.height && !painted; y += 4)
    for (int x = 0; x < a.width && !painted; x += 4) painted = XGetPixel(img, x, y) != first;
  if (!painted) {
    XDestroyImage(img);
    return std::nullopt;
  }
  Shot s;
  s.w = a.width;
  s.h = a.height;
  s.rgba.resize(static_cast<size_t>(s.w) * static_cast<size_t>(s.h) * 4);
  for (int y = 0; y < s.h; ++y) {
    for (int x = 0; x < s.w; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      unsigned char* o = &s.rgba[(static_cast<size_t>(y) * static_cast<size_t>(s.w) + static_cast<size_t>(x)) * 4];
      o[0] = static_cast<unsigned char>((p >> 16) & 0xff);
      o[1] = static_cast<unsigned char>((p >> 8) & 0xff);
      o[2] = static_cast<unsigned char>(p & 0xff);
      o[3] = 255;
    }
  }
  XDestroyImage(img);
  return s;
}

}  // namespace velmora_anime::testing
