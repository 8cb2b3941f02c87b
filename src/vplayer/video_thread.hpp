#pragma once
// The "vp-video" thread: the consumer of the session's video packet queue.

#include "vplayer/session.hpp"

#include <memory>

namespace velmora_anime::vplayer {

// The decoder does not live here yet: the thread follows the queue's protocol (serials, flushes,
// hibernation) and takes the no-decoder road for every stream, so the session plays its audio on
// the audio clock and the demuxer's read-ahead never stalls on video.
void vp_video_thread_main(std::shared_ptr<PlayerSession> session);

}  // namespace velmora_anime::vplayer
