#pragma once
// A seek of the open medium, below the tick (its A-B loop seeks) and the commands.

#include "vplayer/caller.hpp"
#include "vplayer/vplayer.hpp"

namespace velmora_anime::vplayer {

// Clamps to 0 .. max(0, duration - 0.25) and clears the end; a hibernated session wakes at the
// target, else the demuxer is asked to seek there. Nothing without a session.
void vp_seek(VPlayer& p, double time, Caller at = Caller::current());

}  // namespace velmora_anime::vplayer
