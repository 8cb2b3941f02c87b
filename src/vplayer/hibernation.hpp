#pragma once
// Hibernation gives back everything a paused or hidden session holds (demuxer, decoders, queued
// frames and audio, the audio device, GPU textures) while keeping its position; waking reopens
// the medium there. The worker threads stay: they see the flag and the new open generation, drop
// their per-open state and wait in `session_wait_while_hibernated`.

#include "vplayer/caller.hpp"
#include "vplayer/vplayer.hpp"

namespace velmora_anime::vplayer {

// True when this call put the session into hibernation: only a paused (or ended), opened,
// not failed session of known duration. `full` also drops the renderer's frame information and
// overlay. The power mode and keep-awake are switched off on every call.
bool vp_hibernate(VPlayer& p, bool full);

// Leaves hibernation at `position` when `use_position`, else at the saved position. Pending
// seeks are dropped (track choices stay queued). Nothing without a hibernated session.
void wake_from_hibernate(VPlayer& p, bool use_position, double position, Caller at = Caller::current());

}  // namespace velmora_anime::vplayer
