#pragma once
// Sharing hardware-decoded frames with OpenGL without a copy: the renderer probes its GL context
// once, then asks for the planes of every Direct3D 11 frame; none means "copy the frame back".
// The sharing needs NVIDIA's Direct3D 11 / OpenGL interop; on Linux no Direct3D 11 frame ever
// arrives and the interop entry points do not exist, so the probe turns zero-copy off for the
// process and every map answers none.

#include "vplayer/ffmpeg_api.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora_anime::vplayer {

struct InteropPlanes {
  uint32_t luma_texture = 0;
  uint32_t chroma_texture = 0;
  int32_t width = 0, height = 0;
  int32_t chroma_width = 0, chroma_height = 0;  // ceil(width / 2), ceil(height / 2)
  uint32_t luma_format = 0;                    // GL_R8 or GL_R16
  uint32_t chroma_format = 0;                  // GL_RG8 or GL_RG16
  bool p010 = false;
};

// One per renderer (GL context); GUI thread only.
class ZeroCopyInterop {
 public:
  // Once per GL context: zero-copy stays possible only on an NVIDIA driver with the interop
  // entry points; otherwise it is turned off for the process (silently for other vendors).
  void probe(std::string_view gl_vendor, std::string_view gl_renderer);
  // The planes of a Direct3D 11 frame, or none when it must be copied back.
  std::optional<InteropPlanes> map_frame(const AVFrame& frame);
  bool lock();
  void unlock();
  void release();

 private:
  bool entry_points_ = false;
  bool locked_ = false;
};

}  // namespace velmora_anime::vplayer
