/*
 * Shrinks a decoded YUV frame with libswscale into a planar 4:4:4 frame of the output size, for
 * use where GL itself runs on the processor. cpu_scale_format decides whether a frame qualifies
 * and which target format it gets, cpu_scale_wanted whether the sizes call for it, and
 * CpuScaler::scale does the work with that format. The scaler keeps its context and output frame
 * between calls and rebuilds both together when the source format, a size, the chroma siting or
 * the target format changes.
 */
#include "vplayer/render/render_cpu_scale.hpp"

#include "vplayer/decode/video_thread.hpp"

#include <rt/text.hpp>

#include <string>

namespace velmora_anime::vplayer {

namespace {

// libswscale's chroma position of a subsampled axis, in 1/256 of a luma sample from the first luma
// sample's centre, for the siting the shader reads (unspecified counts as left, as in MPEG-2).
int chroma_pos_h(const VideoFrame& f) {
  if (f.layout.log2_chroma_w == 0) return 0;
  const int loc = f.chroma_location;
  // FFmpeg's locations 2, 4 and 6 (centre, top, bottom) put chroma midway between two luma
  // columns, half a sample or 128/256 to the right.
  return loc == 2 || loc == 4 || loc == 6 ? 128 : 0;
}

// The vertical counterpart: the top sitings (3, 4) lie on the first luma row, the bottom ones (5,
// 6) one whole row lower at 256, and the rest, unspecified included, halfway at 128.
int chroma_pos_v(const VideoFrame& f) {
  if (f.layout.log2_chroma_h == 0) return 0;
  const int loc = f.chroma_location;
  if (loc == 3 || loc == 4) return 0;
  if (loc == 5 || loc == 6) return 256;
  return 128;
}

// Sets every option before sws_init_context, which builds the filters from them. One refused
// option gives up the whole context, and SwsPtr then frees it; on success the caller takes
// ownership of the raw pointer.
SwsContext* make_context(const VideoFrame& f, AVPixelFormat format, int32_t out_w, int32_t out_h) {
  const FfmpegScaleOptionApi* o = ff_scale_options();
  if (o == nullptr) return nullptr;
  const FfmpegScaleOptionApi& a = *o;
  SwsPtr c(a.sws_alloc_context());
  if (!c) return nullptr;
  auto set = [&](const char* name, int64_t v) { return a.av_opt_set_int(c.get(), name, v, 0) >= 0; };
  // Both ranges alike: the samples are scaled, never converted; the shader applies the range.
  const bool ok = set("srcw", f.width) && set("srch", f.height) && set("src_format", f.frame->format) &&
                  set("dstw", out_w) && set("dsth", out_h) && set("dst_format", format) &&
                  set("sws_flags", SWS_BICUBIC | SWS_ACCURATE_RND) && set("src_range", 1) && set("dst_range", 1) &&
                  set("src_h_chr_pos", chroma_pos_h(f)) && set("src_v_chr_pos", chroma_pos_v(f)) &&
                  set("dst_h_chr_pos", 0) && set("dst_v_chr_pos", 0) &&
                  a.av_opt_set_double(c.get(), "param0", 1.0 / 3, 0) >= 0 &&
                  a.av_opt_set_double(c.get(), "param1", 1.0 / 3, 0) >= 0;
  if (!ok || a.sws_init_context(c.get(), nullptr, nullptr) < 0) return nullptr;
  return c.release();
}

}  // namespace

bool software_rasterizer(std::string_view gl_renderer) {
  const std::string s = rt::text::ascii_lower(gl_renderer);
  for (std::string_view name : {"llvmpipe", "softpipe", "software rasterizer"})
    if (s.find(name) != std::string::npos) return true;
  return false;
}

std::optional<AVPixelFormat> cpu_scale_format(const VideoFrame& f, bool gles) {
  // Without the scaler's option entries this road is not taken.
  if (f.frame == nullptr || ff_scale_options() == nullptr) return std::nullopt;
  const PlaneLayout& l = f.layout;
  if (l.kind != PlaneLayout::three_planes && l.kind != PlaneLayout::two_planes) return std::nullopt;
  if (f.color_trc == kTransferPq || f.color_trc == kTransferHlg) return std::nullopt;
  if (l.depth > 10 || (l.depth > 8 && gles)) return std::nullopt;
  // scale() hands libswscale the frame's own pixel format but describes the result from f.layout,
  // so the two have to agree.
  if (!(pix_fmt_layout(f.frame->format) == l)) return std::nullopt;
  return l.depth > 8 ? AV_PIX_FMT_YUV444P10LE : AV_PIX_FMT_YUV444P;
}

bool cpu_scale_wanted(int32_t w, int32_t h, int32_t out_w, int32_t out_h) {
  return out_w >= 1 && out_h >= 1 && out_w < w && out_h < h &&
         scaler_choice(w, h, out_w, out_h) == ScalerKind::mitchell;
}

std::optional<CpuScaled> CpuScaler::scale(const VideoFrame& f, AVPixelFormat format, int32_t out_w, int32_t out_h) {
  const FfmpegApi& a = ff();
  const auto key = std::tuple(f.frame->format, f.width, f.height, out_w, out_h, f.chroma_location, int(format));
  // A null context also forces a rebuild, so a call after a failure or a release() tries again
  // from the start.
  if (!sws_ || key_ != key) {
    release();
    sws_.reset(make_context(f, format, out_w, out_h));
    out_ = a.av_frame_alloc();
    if (!sws_ || out_ == nullptr) {
      release();
      return std::nullopt;
    }
    out_->format = format;
    out_->width = out_w;
    out_->height = out_h;
    if (a.av_frame_get_buffer(out_, 0) < 0) {
      release();
      return std::nullopt;
    }
    key_ = key;
  }
  a.sws_scale(sws_.get(), f.frame->data, f.frame->linesize, 0, f.height, out_->data, out_->linesize);
  CpuScaled s;
  s.info.width = out_w;
  s.info.height = out_h;
  s.info.transfer = f.color_trc;
  s.info.full_range = f.full_range;
  // Depth goes by the same test as cpu_scale_format: a 9-bit source is described as 10 bits,
  // matching YUV444P10LE. The chroma shifts are 0 because chroma now has the full size.
  s.info.layout = PlaneLayout{0, PlaneLayout::three_planes, uint8_t(f.layout.depth > 8 ? 2 : 1),
                              uint8_t(f.layout.depth > 8 ? 10 : 8), 0, 0, 0};
  // The matrix follows the source's size, not the scaled one's.
  FrameInfo source;
  source.width = f.width;
  source.height = f.height;
  source.colorspace = f.colorspace;
  s.info.colorspace = matrix_colorspace(source);
  // The slots point into out_, which the next call overwrites or frees.
  for (int i = 0; i < 3; ++i) s.slots[i] = {out_->data[i], out_->linesize[i]};
  return s;
}

void CpuScaler::release() {
  sws_.reset();
  if (out_ != nullptr) ff().av_frame_free(&out_);
  out_ = nullptr;
  key_ = {-1, 0, 0, 0, 0, 0, -1};
}

}  // namespace velmora_anime::vplayer
