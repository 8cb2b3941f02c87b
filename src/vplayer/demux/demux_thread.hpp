#pragma once
// The "vp-demux" thread: opens the medium, describes it in the session's StreamInfo, picks and
// enables the streams, and distributes packets into the three packet queues. It runs the seek and
// track commands, keeps the read-ahead within its limits, reconnects network streams that end
// early, and closes the input while the session hibernates.

#include "vplayer/core/session.hpp"

#include <memory>
#include <optional>
#include <string_view>

namespace velmora_anime::vplayer {

// The thread's entry: runs the demuxer, records a failed first open in the status text, and
// marks the demuxer ended whatever happened.
void vp_demux_thread_main(std::shared_ptr<PlayerSession> session, double start_position);

// Success or the message of a failed first open.
rt::Status vp_demux_thread(PlayerSession& s, double start_position);

// Bumps the serial, seeks the input to the nearest position at or before `target`, empties every
// queue and announces the new serial with a Flush item. `ends_pending_seek` clears the session's
// pending-seek flag once the serial is raised (a seek the user asked for).
void demux_seek(PlayerSession& s, AVFormatContext* ctx, double target, double media_start,
                bool ends_pending_seek = false);

// --- Duration of a medium whose container may report an inflated one ------------------------

// A "DURATION" tag: [[h:]m:]s with an optional fraction of seconds.
std::optional<double> parse_tag_duration(std::string_view text);

struct DurationCandidates {
  std::optional<double> video_stream, video_tag, video_frames;
  std::optional<double> audio_stream, audio_tag;
  std::optional<double> sub_tag;
};
// The container's duration, or the streams' estimate when the container's is more than 5 s
// longer and something backs the estimate.
double decide_duration(double container, const DurationCandidates& c);

}  // namespace velmora_anime::vplayer
