#include "platform/foreground.hpp"

#include <SDL.h>

#include "platform/env_switches.hpp"

namespace velmora_anime::platform {

bool app_is_foreground() {
  if (hidden_window_mode()) return true;
  // SDL knows only this process's windows, so any keyboard focus it reports is ours.
  return SDL_GetKeyboardFocus() != nullptr;
}

}  // namespace velmora_anime::platform
