#pragma once
// Opening the video decoder of a session, and the choice, once per opening, of how the track is
// decoded: Direct3D 11 hardware decoding on a chosen adapter, or software. The hardware side sits
// behind `HwDecodeLayer`; on Linux that layer has no Direct3D 11 (FFmpeg refuses the device), so
// every opening takes the software road and the choice logic runs against fake layers in tests.
//
// Mode names: "d3d11va-zc" (primary discrete GPU, frames shared with OpenGL without a copy),
// "d3d11va-dgpu" (primary discrete GPU, copied back), "d3d11va-igpu" (offloaded to a second
// adapter), "d3d11va-copy" (default adapter, copied back) and "software".

#include "platform/adapters.hpp"
#include "vplayer/core/ffmpeg_util.hpp"

#include <rt/result.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velmora_anime::vplayer {

// Cleared for the rest of the process once zero-copy proves impossible; nothing sets it again.
extern std::atomic<bool> zero_copy_allowed;
// Zero-copy is on unless it was disallowed or VELMORA_NO_ZC is present.
bool zero_copy_on();

class HwDecodeLayer {
 public:
  virtual ~HwDecodeLayer() = default;
  // The adapter choice of this machine (computed once by the platform).
  virtual const DxgiAdapters& adapters() = 0;
  // Logical processors the process may run on (its affinity); none when the system does not say.
  virtual std::optional<unsigned> logical_processors() = 0;
  // A new D3D11VA device context on the adapter (decimal index; none = default adapter), or null.
  virtual AVBufferRef* create_device(const std::optional<std::string>& adapter) = 0;
  // Inside the pixel-format callback: replaces the decoder's hardware frames context with one
  // whose surfaces shaders can read (the pool enlarged by the extra frames). False leaves
  // FFmpeg's default frames context in place.
  virtual bool build_shader_readable_frames(AVCodecContext* ctx) = 0;
  // Converts a 10-bit hardware frame to 8 bits on the GPU that decoded it, into `nv12` (system
  // memory, buffers allocated). False sends the video thread to the processor route for good.
  virtual bool p010_to_nv12_gpu(const AVFrame& hw_frame, AVFrame& nv12) = 0;
  // Drops the GPU converter's objects (teardown, fall back to software, thread end).
  virtual void release_p010_converter() = 0;
};

// The process's layer (Linux: no Direct3D 11); tests install their own, nullptr restores it. A
// user keeps the pointer for as long as it uses the layer, so that a layer set meanwhile does not
// free it underneath.
std::shared_ptr<HwDecodeLayer> hw_decode_layer();
void set_hw_decode_layer(std::shared_ptr<HwDecodeLayer> layer);

struct HwChoiceInput {
  bool av1 = false;
  bool zero_copy = false;
  DxgiAdapters adapters;
  std::optional<unsigned> processors;  // none when the query failed
  int coded_width = 0;
  int coded_height = 0;
  double frame_rate = 0;
};

struct HwChoice {
  const char* mode = "software";
  int slot = 0;                         // device cache slot: 0 offload/default, 1 primary
  std::optional<std::string> adapter;   // none = the default adapter
  int extra_hw_frames = 0;
};

// The hardware mode for a decoder that supports D3D11VA, or none for software. AV1 and zero-copy
// go to the primary discrete GPU; else an offload adapter; else the default adapter unless the
// processor can carry the stream (6 or more processors and at most 1920 x 1080 at 35 fps).
std::optional<HwChoice> choose_hw_decode(const HwChoiceInput& in);

// Decoder threads for software decoding: one a processor, at most 8; 4 when the count is unknown.
int software_decode_threads(std::optional<unsigned> processors);

struct VideoDecoder {
  const char* mode = "software";
  CodecContextPtr codec_context;
  AVRational time_base{0, 1};
  double frame_rate = 0;
  bool hardware = false;
};

// Opens the decoder for the stream. `want_hw` is the user's setting combined with the video
// thread's forced software. Errors: "no decoder", "alloc ctx", "par->ctx", "open2: {}"; no
// partly opened context survives one. A hardware device that cannot be made opens in software.
rt::Result<VideoDecoder> vdec_open(const StreamParams& params, bool want_hw);

// The cached device of a slot (filled on first use, created under the cache's lock); a new
// reference for the caller, or null when the device cannot be made.
AVBufferRef* d3d11va_device(const std::optional<std::string>& adapter, int slot);
void d3d11va_device_cache_clear();

// The pixel-format callback installed on hardware decoders.
AVPixelFormat vdec_get_format(AVCodecContext* ctx, const AVPixelFormat* formats);

// Starts "vp-hw-prewarm" once per process: it creates the preferred device ahead of the first
// playback. Later calls return at once.
void spawn_hw_prewarm();
void hw_prewarm_run();

}  // namespace velmora_anime::vplayer
