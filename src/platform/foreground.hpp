#pragma once
// Whether this process is the one the user works in: one of its windows has the keyboard focus.
// Keys and clicks that arrive while another program is in front are not the player's.

namespace velmora_anime::platform {

// True at once in headless mode (VP_HEADLESS); otherwise true while a window of this process
// holds the keyboard focus. GUI thread.
bool app_is_foreground();

}  // namespace velmora_anime::platform
