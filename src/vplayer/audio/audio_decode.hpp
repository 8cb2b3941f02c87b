#pragma once
// The "vp-audio-dec" thread: decodes a session's audio packets into timestamped chunks of 32-bit
// float samples in the output device's rate and channel count, and queues them in the audio ring
// (at most 0.6 s ahead). The decoder reopens from the stream parameters that arrive in the packet
// queue, so track switches need no other signal.

#include "vplayer/core/session.hpp"

#include <memory>

namespace velmora_anime::vplayer {

void vp_audio_dec_thread(std::shared_ptr<PlayerSession> session);

// Queues a chunk, waiting while the ring holds 0.6 s; false (chunk dropped) when the session
// stops or hibernates, the serial moves on, or the ring's format is no longer the chunk's.
bool audio_ring_push(PlayerSession& s, AudioChunk chunk);

}  // namespace velmora_anime::vplayer
