#pragma once
// The process-wide playback power mode (finer timer resolution, no power throttling while a
// video plays). Linux needs neither switch, so only the state is kept.

#include <functional>

namespace velmora_anime::platform {

// Records the mode; does nothing when it is unchanged. Any thread.
void vp_set_power_mode(bool on);

// Where the system switches would go: called once per actual change, with the new mode, by the
// thread that changed it. For tests; empty by default.
void set_power_mode_switch(std::function<void(bool on)> on_change);

}  // namespace velmora_anime::platform
