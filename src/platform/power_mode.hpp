#pragma once
// The process-wide playback power mode (finer timer resolution, no power throttling while a
// video plays). Linux needs neither switch, so only the state is kept.

namespace velmora_anime::platform {

// Records the mode; does nothing when it is unchanged. Any thread.
void vp_set_power_mode(bool on);
bool playback_power_mode();

}  // namespace velmora_anime::platform
