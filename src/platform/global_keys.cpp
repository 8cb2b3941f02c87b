#include "platform/global_keys.hpp"

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>

namespace velmora_anime::platform {
namespace {

KeySym keysym_of(uint8_t vk) {
  switch (vk) {
    case kVkMediaPlayPause: return XF86XK_AudioPlay;
    case kVkMediaNextTrack: return XF86XK_AudioNext;
    case kVkMediaPrevTrack: return XF86XK_AudioPrev;
    case kVkMediaStop: return XF86XK_AudioStop;
    default: return NoSymbol;
  }
}

class XGlobalKeys final : public GlobalKeys {
 public:
  explicit XGlobalKeys(Display* d) : display_(d) {}
  ~XGlobalKeys() override { XCloseDisplay(display_); }
  XGlobalKeys(const XGlobalKeys&) = delete;
  XGlobalKeys& operator=(const XGlobalKeys&) = delete;

  bool key_down(uint8_t vk) override {
    refresh_mapping();
    const KeySym sym = keysym_of(vk);
    if (sym == NoSymbol) return false;
    const KeyCode code = XKeysymToKeycode(display_, sym);
    if (code == 0) return false;  // no key of this keyboard makes the symbol
    char keys[32];
    XQueryKeymap(display_, keys);
    return (keys[code / 8] & (1 << (code % 8))) != 0;
  }

 private:
  // Every client gets MappingNotify when the keyboard map changes; the cached map is refreshed so
  // a key mapped later (a new keyboard, a tool assigning a spare key code) is found.
  void refresh_mapping() {
    while (XPending(display_) > 0) {
      XEvent ev;
      XNextEvent(display_, &ev);
      if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
    }
  }

  Display* display_;
};

}  // namespace

std::unique_ptr<GlobalKeys> open_global_keys(const char* display) {
  Display* d = XOpenDisplay(display);
  if (d == nullptr) return nullptr;
  return std::make_unique<XGlobalKeys>(d);
}

}  // namespace velmora_anime::platform
