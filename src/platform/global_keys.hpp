#pragma once
// The global state of a few keys, whichever window has the keyboard focus: what the Windows
// program asks of GetAsyncKeyState. Here it is the X server's key map (XQueryKeymap) on a
// connection of its own; without an X display there is nothing to read.

#include <cstdint>
#include <memory>

namespace velmora_anime::platform {

// Windows virtual-key codes of the media keys, the names the callers use.
inline constexpr uint8_t kVkMediaNextTrack = 0xB0;
inline constexpr uint8_t kVkMediaPrevTrack = 0xB1;
inline constexpr uint8_t kVkMediaStop = 0xB2;
inline constexpr uint8_t kVkMediaPlayPause = 0xB3;

class GlobalKeys {
 public:
  virtual ~GlobalKeys() = default;
  // True while the key is held down. Keys without a stand-in are never down.
  virtual bool key_down(uint8_t virtual_key) = 0;
};

// A reader on the X display named by $DISPLAY (or `display` when given); none without a display.
// One thread uses a reader at a time.
std::unique_ptr<GlobalKeys> open_global_keys(const char* display = nullptr);

}  // namespace velmora_anime::platform
