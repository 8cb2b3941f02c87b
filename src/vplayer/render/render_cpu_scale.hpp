#pragma once
// Downscaling on the processor where GL runs in software: there the two Mitchell passes run on the
// same cores as everything else, at several times the cost of libswscale's bicubic filter, which
// with B = C = 1/3 is the same kernel. The frame is brought to the output size as planar 4:4:4
// (the colour maths stays the shader's) and the renderer draws it at 1:1.

#include "vplayer/core/ffmpeg_util.hpp"
#include "vplayer/render/render_gl.hpp"

#include <optional>
#include <string_view>
#include <tuple>

namespace velmora_anime::vplayer {

// llvmpipe, softpipe and Mesa's older software rasteriser, by their GL_RENDERER names.
bool software_rasterizer(std::string_view gl_renderer);

// The format a frame is scaled into: 4:4:4 at the frame's depth (8 or 10 bits, 10 only with
// 16-bit textures). None for frames this road does not take: grey, RGB, HDR, deeper than 10 bits,
// a format that does not match the frame's layout, or no loaded FFmpeg.
std::optional<AVPixelFormat> cpu_scale_format(const VideoFrame& f, bool gles);

// Whether a w x h frame goes to out_w x out_h through the Mitchell scaler at all: smaller both ways.
bool cpu_scale_wanted(int32_t w, int32_t h, int32_t out_w, int32_t out_h);

struct CpuScaled {
  FrameInfo info;  // of the scaled planes
  PlaneData slots[3];
};

// The scaler context and its output frame, kept while source and target stay the same.
class CpuScaler {
 public:
  CpuScaler() = default;
  CpuScaler(const CpuScaler&) = delete;
  CpuScaler& operator=(const CpuScaler&) = delete;
  ~CpuScaler() { release(); }

  // `f` scaled to out_w x out_h in `format` (from cpu_scale_format); none when libswscale refused.
  // The planes stay valid until the next call or release().
  std::optional<CpuScaled> scale(const VideoFrame& f, AVPixelFormat format, int32_t out_w, int32_t out_h);
  void release();

 private:
  SwsPtr sws_;
  AVFrame* out_ = nullptr;
  std::tuple<int, int32_t, int32_t, int32_t, int32_t, int32_t, int> key_{-1, 0, 0, 0, 0, 0, -1};
};

}  // namespace velmora_anime::vplayer
