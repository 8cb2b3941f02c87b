#pragma once
// Keeps the display and the system awake while a thread asks for it (playback on screen).

namespace velmora_anime {

// Records this thread's wish and tells the system only when it changes, so the frame loop may
// call it every frame. Wishes are per thread: the screen saver stays off while any thread wants
// it off, and a thread that ends drops its wish.
void set_keep_awake(bool on);

namespace platform {
// Replaces the call that switches the screen saver (true = inhibit), for tests. Returns the
// previous one.
using ScreenSaverSwitch = void (*)(bool inhibit);
ScreenSaverSwitch set_screen_saver_switch(ScreenSaverSwitch fn);
}  // namespace platform

}  // namespace velmora_anime
