#pragma once
// What the window shell saw between two frames: key presses by logical key (auto-repeat
// included), typed text, pointer buttons, focus changes, dropped files and the window's facts.
// Filled by the shell from its native events and handed to the application every frame; tests
// build it by hand.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora_anime::platform {

// Logical keys: the character a key produces in the active layout for printable keys ('a'..'z'
// lower-case, '0'..'9', '/'), the values below for the others.
enum Key : int32_t {
  kKeyTab = '\t',
  kKeyEnter = '\r',
  kKeyEscape = 27,
  kKeySpace = ' ',
  kKeySlash = '/',
  kKeyBackspace = 8,
  kKeyRight = 0x4000004F,
  kKeyLeft = 0x40000050,
  kKeyDown = 0x40000051,
  kKeyUp = 0x40000052,
  kKeyMinus = '-',
  kKeyEquals = '=',
  kKeyPlus = '+',
  kKeyF11 = 0x40000044,
  kKeyHome = 0x4000004A,
  kKeyPageUp = 0x4000004B,
  kKeyEnd = 0x4000004D,
  kKeyPageDown = 0x4000004E,
};

// Modifiers held when a key event arrived. `command` is the platform's command key (the
// "super"/Windows key here).
struct KeyMods {
  bool ctrl = false, shift = false, alt = false, command = false;
};

// One key or text event, in arrival order, so that a reader can take some out and leave the
// others to later widgets in their order.
struct KeyTextEvent {
  enum class Kind : uint8_t { key, text };
  Kind kind = Kind::key;
  int32_t key = 0;      // key events: logical key
  bool down = true;     // key events: press (true) or release
  bool repeat = false;  // key presses: auto-repeated
  KeyMods mods;
  std::string text;  // text events
};

// Pointer buttons, numbered as the window system numbers them.
enum PointerButton : uint8_t {
  kButtonPrimary = 1,
  kButtonMiddle = 2,
  kButtonSecondary = 3,
  kButtonBack = 4,     // extra 1, the mouse's back side button
  kButtonForward = 5,  // extra 2
};

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
};

// Facts about the window, each unknown until the window system told them.
struct WindowFacts {
  std::optional<bool> minimized;
  std::optional<bool> maximized;
  std::optional<Rect> inner;  // client area on the desktop, points
  std::optional<Rect> outer;  // including the frame
  std::optional<std::pair<float, float>> monitor_size;
  bool fullscreen = false;
};

struct FrameInput {
  std::vector<int32_t> keys_pressed;  // in arrival order; a held key repeats
  std::vector<std::string> texts;     // one entry per text event
  // Key presses, releases and texts together in arrival order (the shell fills both views).
  std::vector<KeyTextEvent> events;
  std::vector<uint8_t> buttons_pressed;
  std::vector<uint8_t> buttons_released;
  std::vector<uint8_t> double_clicks;  // presses the window system counted as a double click's second
  uint8_t buttons_held = 0;  // bit (button - 1) set while held
  bool alt = false, ctrl = false, shift = false, command = false;  // modifier state now (KeyMods)
  bool focused = true;
  std::vector<bool> focus_events;  // new focus value of each focus event
  bool pointer_moved = false;
  std::optional<std::pair<float, float>> hover;  // absent when the pointer is outside the window
  float wheel_y = 0;                              // raw vertical wheel delta, points
  double time = 0;                                // input time, seconds
  float predicted_frame_time = 1.0f / 60.0f;
  std::vector<std::string> dropped_files;
  WindowFacts window;

  bool pressed(int32_t key) const {
    for (int32_t k : keys_pressed) {
      if (k == key) return true;
    }
    return false;
  }
  bool button_pressed(uint8_t b) const {
    for (uint8_t x : buttons_pressed) {
      if (x == b) return true;
    }
    return false;
  }
  bool button_released(uint8_t b) const {
    for (uint8_t x : buttons_released) {
      if (x == b) return true;
    }
    return false;
  }
  bool held(uint8_t b) const { return (buttons_held >> (b - 1)) & 1u; }

  // Keeps the key and text events for which `keep` answers true, in order, and rebuilds
  // `keys_pressed` and `texts` from them, so no later reader sees the others.
  template <class Keep>
  void filter_events(Keep&& keep) {
    std::vector<KeyTextEvent> kept;
    kept.reserve(events.size());
    for (auto& e : events) {
      if (keep(e)) kept.push_back(std::move(e));
    }
    events = std::move(kept);
    keys_pressed.clear();
    texts.clear();
    for (const auto& e : events) {
      if (e.kind == KeyTextEvent::Kind::text) {
        texts.push_back(e.text);
      } else if (e.down) {
        keys_pressed.push_back(e.key);
      }
    }
  }
};

}  // namespace velmora_anime::platform
