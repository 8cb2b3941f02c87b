#pragma once
// The "vp-video" thread: turns the session's video packets into frames ready for upload and
// queues them for the tick. Decoder per stream parameters (hardware or software, see
// video_decoder.hpp), flushes and seek targets from the demuxer, copy-back of hardware frames,
// 10-bit to 8-bit packing, RGBA conversion of formats the renderer cannot take, and the fall back
// to software decoding when the hardware fails.

#include "vplayer/core/session.hpp"

#include <cmath>
#include <cstdint>
#include <memory>

namespace velmora_anime::vplayer {

void vp_video_thread_main(std::shared_ptr<PlayerSession> session);

// The plane layout of a pixel format; `kUnsupportedLayout` for big-endian, paletted, hardware,
// RGB and float formats and anything that is not planar or two-plane YUV or grey.
PlaneLayout pix_fmt_layout(int pixel_format);

// Frames the queue holds: about 150 ms of video, at least 3, at most 8 (4 above 2560 x 1440).
size_t frame_queue_capacity(double frame_rate, int coded_width, int coded_height);

// Presentation time and duration of a decoded frame in seconds. `timestamp` is the frame's best
// effort timestamp (or pts), none when unset; `ticks` its duration in time-base units.
struct FrameTiming {
  double pts = 0;
  double duration = 0;
};
FrameTiming frame_timing(std::optional<int64_t> timestamp, int64_t ticks, AVRational time_base, double frame_rate,
                         double media_start, double last_pts);

// A frame lies before a seek target when more than half of it does.
inline bool before_seek_target(double target, const FrameTiming& t) {
  return std::isfinite(target) && target > t.pts + t.duration / 2;
}

// Stores the decode time, queues the frame (waiting for room), asks the GUI for a repaint when
// the queue was empty, and lets buffering end once the first frame of a serial is in.
void video_frame_push(PlayerSession& s, std::shared_ptr<VideoFrame> frame, uint64_t serial,
                      std::chrono::steady_clock::time_point decode_start);

}  // namespace velmora_anime::vplayer
