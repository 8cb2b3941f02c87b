#include "vplayer/decode/video_decoder.hpp"

#include "platform/env_switches.hpp"
#include <pthread.h>

#include <rt/log.hpp>
#include <rt/processors.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace velmora_anime::vplayer {

std::atomic<bool> zero_copy_allowed{true};

bool zero_copy_on() { return zero_copy_allowed.load(std::memory_order_relaxed) && !zero_copy_disabled(); }

namespace {

constexpr std::string_view kVideoDecoderLog = "velmora_anime::vplayer::video";
constexpr std::string_view kGpuLog = "velmora_anime::vplayer::video::d3d11_vp";

// The first piece of a Direct3D 11 frame's device that the GPU conversion lacks, in the order it
// looks for them. FFmpeg here has no Direct3D 11, so a hardware frame never carries the device
// and its immediate context: the walk always ends at one of these.
std::string_view missing_d3d11_piece(const AVFrame& f) {
  if (f.hw_frames_ctx == nullptr) return "hw_frames_ctx=null";
  const auto* frames = reinterpret_cast<const AVHWFramesContext*>(f.hw_frames_ctx->data);
  if (frames == nullptr || frames->device_ctx == nullptr) return "device_ctx=null";
  if (frames->device_ctx->hwctx == nullptr) return "hwctx=null";
  return "device/device_context=null";
}

// Linux: FFmpeg is built without Direct3D 11, so the device is refused and decoding runs in
// software; the adapters still come from the kernel's list.
class SystemHwDecodeLayer final : public HwDecodeLayer {
 public:
  const DxgiAdapters& adapters() override { return dxgi_adapters(); }
  std::optional<unsigned> logical_processors() override {
    // Those the process may run on: under a narrowed affinity more decoder threads than
    // processors only hold more frames.
    const unsigned n = rt::usable_processors();
    if (n == 0) return std::nullopt;
    return n;
  }
  AVBufferRef* create_device(const std::optional<std::string>& adapter) override {
    AVBufferRef* dev = nullptr;
    std::string name = adapter ? ff_cstring(*adapter) : std::string();
    int r = ff().av_hwdevice_ctx_create(&dev, AV_HWDEVICE_TYPE_D3D11VA, adapter ? name.c_str() : nullptr, nullptr, 0);
    if (r < 0) {
      if (dev != nullptr) ff().av_buffer_unref(&dev);
      return nullptr;
    }
    return dev;
  }
  bool build_shader_readable_frames(AVCodecContext*) override { return false; }
  bool p010_to_nv12_gpu(const AVFrame& hw_frame, AVFrame&) override {
    rt::log::warn(kGpuLog, "d3d11_cs failed at {}", missing_d3d11_piece(hw_frame));
    return false;
  }
  void release_p010_converter() override {}
};

std::mutex g_layer_mu;
std::shared_ptr<HwDecodeLayer> g_layer;  // guarded by g_layer_mu; null = the system layer

std::mutex g_cache_mu;
AVBufferRef* g_cache[2] = {nullptr, nullptr};  // guarded by g_cache_mu

std::atomic<bool> g_prewarm_started{false};

bool has_d3d11va_config(const AVCodec* codec) {
  for (int i = 0;; ++i) {
    const AVCodecHWConfig* cfg = ff().avcodec_get_hw_config(codec, i);
    if (cfg == nullptr) return false;
    if ((cfg->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) != 0 && cfg->device_type == AV_HWDEVICE_TYPE_D3D11VA) {
      return true;
    }
  }
}

}  // namespace

std::shared_ptr<HwDecodeLayer> hw_decode_layer() {
  // Never destroyed: a detached prewarm may still use it while the process exits.
  static const auto* system = new std::shared_ptr<HwDecodeLayer>(std::make_shared<SystemHwDecodeLayer>());
  std::lock_guard lock(g_layer_mu);
  return g_layer ? g_layer : *system;
}

void set_hw_decode_layer(std::shared_ptr<HwDecodeLayer> layer) {
  std::lock_guard lock(g_layer_mu);
  g_layer = std::move(layer);
}

std::optional<HwChoice> choose_hw_decode(const HwChoiceInput& in) {
  const auto& a = in.adapters;
  if ((in.av1 || in.zero_copy) && a.primary_adapter) {
    if (in.zero_copy) return HwChoice{"d3d11va-zc", 1, a.primary_adapter, 8};
    return HwChoice{"d3d11va-dgpu", 1, a.primary_adapter, 2};
  }
  if (a.offload_adapter) return HwChoice{"d3d11va-igpu", 0, a.offload_adapter, 2};
  // 1920 x 1080 and 35 fps themselves still count as small.
  const bool large = in.coded_width > 1920 || in.coded_height > 1080 || in.frame_rate > 35.0;
  if (!in.processors || *in.processors < 6 || large) return HwChoice{"d3d11va-copy", 0, std::nullopt, 2};
  return std::nullopt;
}

int software_decode_threads(std::optional<unsigned> processors) {
  const unsigned n = processors.value_or(0);
  return n == 0 ? 4 : static_cast<int>(std::min(n, 8u));
}

rt::Result<VideoDecoder> vdec_open(const StreamParams& sp, bool want_hw) {
  const AVCodecParameters* par = sp.params.get();
  const bool av1 = par->codec_id == AV_CODEC_ID_AV1;
  const AVCodec* codec = nullptr;
  bool by_name = false;
  if (want_hw && av1) {
    codec = ff().avcodec_find_decoder_by_name("av1");
    by_name = codec != nullptr;
  }
  if (codec == nullptr) codec = ff().avcodec_find_decoder(par->codec_id);
  if (codec == nullptr) return rt::fail("no decoder");

  std::optional<HwChoice> hw;
  AVBufferRef* device = nullptr;
  if (want_hw && has_d3d11va_config(codec)) {
    const std::shared_ptr<HwDecodeLayer> layer = hw_decode_layer();
    hw = choose_hw_decode({av1, zero_copy_on(), layer->adapters(), layer->logical_processors(), par->width,
                           par->height, sp.frame_rate});
    if (hw) {
      device = d3d11va_device(hw->adapter, hw->slot);
      if (device == nullptr) hw.reset();
    }
  }
  // FFmpeg's own AV1 decoder decodes only through a hardware device: on the software road the
  // codec's default decoder takes over, or the track would play without a picture.
  if (!hw && by_name) {
    if (const AVCodec* dflt = ff().avcodec_find_decoder(par->codec_id)) codec = dflt;
  }

  CodecContextPtr ctx(ff().avcodec_alloc_context3(codec));
  if (!ctx) {
    if (device != nullptr) ff().av_buffer_unref(&device);
    return rt::fail("alloc ctx");
  }
  if (ff().avcodec_parameters_to_context(ctx.get(), par) < 0) {
    if (device != nullptr) ff().av_buffer_unref(&device);
    return rt::fail("par->ctx");
  }
  ctx->pkt_timebase = sp.time_base;
  if (hw) {
    ctx->hw_device_ctx = device;  // the context owns the reference now
    ctx->get_format = vdec_get_format;
    ctx->extra_hw_frames = hw->extra_hw_frames;
  } else {
    ctx->thread_count = software_decode_threads(hw_decode_layer()->logical_processors());
    ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  }
  ctx->flags2 |= AV_CODEC_FLAG2_FAST;
  // The decoder's worker threads, made inside the open, take the opening thread's name: opened
  // from a short-lived thread of its own, they are told apart from the player's named threads.
  int r = 0;
  try {
    std::thread([&] {
      pthread_setname_np(pthread_self(), "vdec-worker");
      r = ff().avcodec_open2(ctx.get(), codec, nullptr);
    }).join();
  } catch (const std::system_error&) {
    r = ff().avcodec_open2(ctx.get(), codec, nullptr);
  }
  if (r < 0) return rt::fail("open2: " + ffmpeg_error_text(r));
  VideoDecoder d;
  d.mode = hw ? hw->mode : "software";
  d.codec_context = std::move(ctx);
  d.time_base = sp.time_base;
  d.frame_rate = sp.frame_rate;
  d.hardware = hw.has_value();
  return d;
}

AVBufferRef* d3d11va_device(const std::optional<std::string>& adapter, int slot) {
  std::lock_guard lock(g_cache_mu);
  AVBufferRef*& cell = g_cache[slot == 1 ? 1 : 0];
  if (cell == nullptr) cell = hw_decode_layer()->create_device(adapter);
  return cell != nullptr ? ff().av_buffer_ref(cell) : nullptr;
}

void d3d11va_device_cache_clear() {
  std::lock_guard lock(g_cache_mu);
  for (AVBufferRef*& cell : g_cache) {
    if (cell != nullptr) ff().av_buffer_unref(&cell);
  }
}

AVPixelFormat vdec_get_format(AVCodecContext* ctx, const AVPixelFormat* formats) {
  AVPixelFormat last = AV_PIX_FMT_NONE;
  bool d3d11 = false;
  for (const AVPixelFormat* p = formats; *p != AV_PIX_FMT_NONE; ++p) {
    if (*p == AV_PIX_FMT_D3D11) d3d11 = true;
    last = *p;
  }
  if (!d3d11) return last;
  if (zero_copy_on() && ctx->hw_device_ctx != nullptr) {
    // On failure FFmpeg builds its default frames context (not readable by shaders, so the
    // zero-copy import fails later and turns zero-copy off).
    static_cast<void>(hw_decode_layer()->build_shader_readable_frames(ctx));
  }
  return AV_PIX_FMT_D3D11;
}

void spawn_hw_prewarm() {
  if (g_prewarm_started.exchange(true)) return;
  try {
    std::thread(hw_prewarm_run).detach();
  } catch (const std::system_error&) {
    // The first decoder makes its device itself.
  }
}

void hw_prewarm_run() {
  pthread_setname_np(pthread_self(), "vp-hw-prewarm");
  if (!ffmpeg_load()) return;
  const auto start = std::chrono::steady_clock::now();
  const std::shared_ptr<HwDecodeLayer> layer = hw_decode_layer();
  const DxgiAdapters& a = layer->adapters();
  std::optional<std::string> adapter;
  int slot = 0;
  if (zero_copy_on()) {
    if (a.primary_adapter) {
      adapter = a.primary_adapter, slot = 1;
    } else if (a.offload_adapter) {
      adapter = a.offload_adapter, slot = 0;
    }
  } else if (a.offload_adapter) {
    adapter = a.offload_adapter, slot = 0;
  } else if (a.primary_adapter) {
    adapter = a.primary_adapter, slot = 1;
  }
  if (!adapter) return;
  AVBufferRef* dev = d3d11va_device(adapter, slot);
  if (dev == nullptr) return;
  ff().av_buffer_unref(&dev);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  rt::log::info(kVideoDecoderLog, "vdec: prewarmed D3D11VA device (slot={}, adapter={}) in {:.0f}ms", slot, *adapter, ms);
}

}  // namespace velmora_anime::vplayer
