/*
 * Runs a session's video decoding thread: it takes items from the packet queue, sends packets to
 * the decoder and pushes the resulting frames on the session's frame queue. Hardware frames are
 * passed on as surfaces, copied to system memory or packed to NV12, and layouts that are not
 * supported are converted to RGBA. The session's serial and open generation are compared along the
 * way, and work that belongs to an old value is abandoned. Hardware errors lead to the same track
 * being reopened in software. The free functions near the end work out plane layouts, queue
 * capacity and frame times.
 */
#include "vplayer/decode/video_thread.hpp"

#include "vplayer/decode/p010_pack.hpp"
#include "vplayer/core/repaint.hpp"
#include "vplayer/decode/video_decoder.hpp"

#include <rt/log.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace velmora_anime::vplayer {
namespace {

constexpr std::string_view kVideoThreadLog = "velmora_anime::vplayer::video";
using Clock = std::chrono::steady_clock;

// Shift 6 puts the ten bits at the top of each 16-bit word, which p010_frame_to_nv12 relies on
// when it keeps the high byte.
bool is_p010_layout(const PlaneLayout& l) {
  return l.supported() && l.kind == PlaneLayout::two_planes && l.bytes_per_sample == 2 && l.depth == 10 &&
         l.shift == 6;
}

bool is_nv12_layout(const PlaneLayout& l) {
  return l.supported() && l.kind == PlaneLayout::two_planes && l.bytes_per_sample == 1;
}

// Buffers for a pooled frame that has none yet.
bool ensure_buffers(AVFrame* f, AVPixelFormat fmt, int w, int h) {
  // Existing buffers are kept without comparing format or size, so callers must pass the same
  // values here as they asked the pool for.
  if (f->buf[0] != nullptr) return true;
  f->format = fmt;
  f->width = w;
  f->height = h;
  return ff().av_frame_get_buffer(f, 32) >= 0;
}

// What is read of a received frame before its data may move to another frame.
struct FrameFacts : FrameTiming {
  AVRational sar{0, 1};
  int range = 0, colorspace = 0, primaries = 0, trc = 0, chroma_location = 0;
};

// Lives on the decoding thread for its whole run, so its own fields need no lock. Other threads
// reach it through the session's atomics and queues.
class VideoDecodeLoop {
 public:
  explicit VideoDecodeLoop(PlayerSession& s)
      : s_(s), layer_(hw_decode_layer()), recv_(ff().av_frame_alloc()), xfer_(ff().av_frame_alloc()) {}
  ~VideoDecodeLoop() { layer_->release_p010_converter(); }

  void run();

 private:
  enum class Next { item, abort };

  // Tested before a packet is sent and after a frame is received, so a stop, a hibernation or a
  // newly opened medium ends the work inside a packet too.
  bool interrupted() const {
    return s_.stopped.load() || s_.hibernated.load() || s_.open_generation.load() != generation_;
  }
  void teardown();
  void reset_for_generation();
  void open_decoder(StreamParams params);
  void fall_back_to_software();
  void decode(AVPacket* packet, uint64_t serial);
  Next receive(uint64_t serial, Clock::time_point start);
  Next prepare(uint64_t serial, Clock::time_point start);
  // The frame in `recv_`, copied into system memory; null when the copy failed (counted).
  AVFrame* copy_back(bool& fell_back);
  // Counts a failed copy; the third in a row on a hardware decoder reopens it in software (true).
  bool copy_failed(int error);
  // Queues `frame` (owned), converted to RGBA when its layout is not one the renderer takes.
  void queue(AVFrame* frame, bool pooled, uint64_t serial, Clock::time_point start, const FrameFacts& t);
  void push(AVFrame* frame, bool pooled, const PlaneLayout& layout, uint64_t serial, Clock::time_point start,
            const FrameFacts& t);
  AVFrame* to_rgba(AVFrame* src, bool& pooled);

  PlayerSession& s_;
  // The layer whose GPU converter this thread uses, kept until it released the converter.
  const std::shared_ptr<HwDecodeLayer> layer_;
  uint64_t generation_ = 0;
  std::optional<VideoDecoder> dec_;
  std::optional<StreamParams> params_;  // kept for reopening
  bool forced_software_ = false;
  // NaN means that no seek is pending; otherwise frames before this time are decoded but not
  // shown.
  double seek_target_ = kNaN;
  // NaN means no earlier frame, in which case a frame without a timestamp is placed at 0.
  double last_pts_ = kNaN;
  bool eof_pending_ = false;
  FramePtr recv_;
  FramePtr xfer_;  // the 10-bit copy before packing
  // Learned from the last format that copy_back() saw, so the first hardware frame of a decoder
  // cannot take the packing path.
  bool p010_known_ = false;
  int last_sw_format_ = -1;
  // Failures in a row: a successful copy sets it back to 0.
  int copy_failures_ = 0;
  bool gpu_pack_failed_ = false;
  SwsPtr sws_;
  int sws_format_ = -1, sws_width_ = 0, sws_height_ = 0;
};

void VideoDecodeLoop::run() {
  while (!s_.stopped.load()) {
    auto item = s_.video_packets.pop(s_.hibernated, s_.open_generation, generation_);
    if (!item) {
      if (s_.stopped.load()) break;
      // Nothing was popped, yet neither condition holds any more, so there is nothing to tear down
      // and the wait is taken up again.
      if (!s_.hibernated.load() && s_.open_generation.load() == generation_) continue;
      // The decoder, pooled frames and converter are given up before the wait, so a hibernating
      // session does not hold them.
      teardown();
      auto [alive, g] = session_wait_while_hibernated(s_);
      if (!alive) break;
      // Must be taken over before the next pop: with the old number the loop would find a
      // generation change again and tear down once more.
      generation_ = g;
      reset_for_generation();
      continue;
    }
    if (auto* p = std::get_if<PacketItem::Params>(&item->v)) {
      open_decoder(std::move(p->params));
    } else if (auto* f = std::get_if<PacketItem::Flush>(&item->v)) {
      // The decoder's buffered frames belong to the old position and are flushed. The last time is
      // forgotten as well, or a frame without a timestamp would continue from before the seek.
      seek_target_ = f->target;
      if (dec_) ff().avcodec_flush_buffers(dec_->codec_context.get());
      eof_pending_ = false;
      last_pts_ = kNaN;
    } else if (auto* pk = std::get_if<PacketItem::Packet>(&item->v)) {
      if (pk->serial != s_.serial.load()) continue;  // the packet is freed with the item
      decode(pk->packet.get(), pk->serial);
    } else if (auto* end = std::get_if<PacketItem::End>(&item->v)) {
      if (end->serial != s_.serial.load()) continue;
      // Set before draining, because receive() reports the end of the video only while this is
      // true. The null packet below asks FFmpeg to give out the frames it still holds.
      eof_pending_ = true;
      decode(nullptr, end->serial);
    }
  }
}

void VideoDecodeLoop::teardown() {
  dec_.reset();
  sws_.reset();
  layer_->release_p010_converter();
  s_.frame_pool->clear();
  params_.reset();
}

void VideoDecodeLoop::reset_for_generation() {
  // A fallback lasts for one generation: the next medium may try hardware again.
  forced_software_ = false;
  gpu_pack_failed_ = false;
  seek_target_ = kNaN;
  last_pts_ = kNaN;
  eof_pending_ = false;
  last_sw_format_ = -1;
  p010_known_ = false;
  copy_failures_ = 0;
}

void VideoDecodeLoop::open_decoder(StreamParams params) {
  // The old decoder goes first, so its surfaces and threads are not held beside those of the new
  // one.
  dec_.reset();
  const bool want_hw = s_.shared->hardware_decoding.load() && !forced_software_;
  auto opened = vdec_open(params, want_hw);
  if (!opened) {
    rt::log::warn(kVideoThreadLog, "vdec hw open: {}; trying sw", opened.error().message);
    opened = vdec_open(params, false);
  }
  if (!opened) {
    session_log(s_, "video decoder: " + opened.error().message);
    // The thread keeps running without a decoder; decode() then skips packets and still reports
    // the end.
    s_.has_video.store(false);
  } else {
    dec_ = std::move(*opened);
    // Points into `params`, so it must be used before the move at the end of this function.
    const AVCodecParameters* par = params.params.get();
    s_.frames.set_capacity(frame_queue_capacity(dec_->frame_rate, par->width, par->height));
    s_.frame_pool->clear();
    std::string codec;
    {
      // The codec name is copied out under the lock so that logging happens after it is released.
      std::unique_lock lock(s_.stream_info_mu);
      s_.stream_info.decoder_mode = dec_->mode;
      s_.stream_info.hardware_decoding = dec_->hardware;
      codec = s_.stream_info.video_codec;
    }
    rt::log::info(kVideoThreadLog, "vdec: {} ({})", codec, dec_->mode);
    last_sw_format_ = -1;
    p010_known_ = false;
    gpu_pack_failed_ = false;
    copy_failures_ = 0;
  }
  params_ = std::move(params);
}

// Leaves dec_ empty when the reopening fails, which decode() tests before it uses the decoder
// again. The software flag is set in both cases, so another Params item in this generation does
// not go back to hardware.
void VideoDecodeLoop::fall_back_to_software() {
  dec_.reset();
  if (params_) {
    if (auto sw = vdec_open(*params_, false)) dec_ = std::move(*sw);
  }
  if (dec_) {
    std::unique_lock lock(s_.stream_info_mu);
    s_.stream_info.decoder_mode = dec_->mode;
    s_.stream_info.hardware_decoding = false;
  }
  forced_software_ = true;
}

void VideoDecodeLoop::decode(AVPacket* packet, uint64_t serial) {
  // Without its receive frame (out of memory) the thread decodes nothing, as without a decoder.
  if (!dec_ || !recv_) {
    // receive(), which otherwise reports the end, is not reached without a decoder, so a drain
    // request is answered here.
    if (packet == nullptr) s_.video_ended.store(true);
    return;
  }
  const auto start = Clock::now();
  bool first_send = true;
  int repeats = 0;
  for (;;) {
    if (interrupted()) return;
    const int r = ff().avcodec_send_packet(dec_->codec_context.get(), packet);
    if (r >= 0 || r == AVERROR(EAGAIN) || r == AVERROR_EOF) {
      // Frames are taken out after an accepted packet, after a full decoder's refusal and when it
      // is already at its end.
      if (receive(serial, start) == Next::abort) return;
      // A full decoder takes the packet once it has given out frames.
      if (r == AVERROR(EAGAIN) && repeats < 8) {
        // Bounds the loop: the packet is sent again up to eight times, and after the ninth refusal
        // it is given up.
        ++repeats;
        continue;
      }
      return;
    }
    // An error from a software decoder costs this packet alone; decoding goes on with the next
    // one.
    if (!dec_->hardware || forced_software_) return;
    rt::log::warn(kVideoThreadLog, "hw decode error {}, falling back to sw", ffmpeg_error_text(r));
    // Without this a later opening would get a new reference to the device that just failed.
    d3d11va_device_cache_clear();
    fall_back_to_software();
    // The same packet goes to the software decoder once, so a keyframe after a seek is kept.
    if (!dec_ || !first_send) return;
    first_send = false;
  }
}

// Takes frames until the decoder has none left or reports an error. Abort tells decode() to leave
// the packet: either the session moved on or the decoder was replaced, and the old one must not be
// asked again.
VideoDecodeLoop::Next VideoDecodeLoop::receive(uint64_t serial, Clock::time_point start) {
  int r = 0;
  for (;;) {
    r = ff().avcodec_receive_frame(dec_->codec_context.get(), recv_.get());
    if (r < 0) break;
    if (interrupted()) {
      ff().av_frame_unref(recv_.get());
      return Next::abort;
    }
    if (s_.serial.load() != serial) {
      ff().av_frame_unref(recv_.get());
      // Frames of an old serial are discarded one at a time while the loop goes on, so the decoder
      // is still emptied.
      continue;
    }
    s_.frames_decoded.fetch_add(1);
    if (prepare(serial, start) == Next::abort) return Next::abort;
  }
  if (r == AVERROR_EOF) {
    // An end that no current End item asked for is not the end of the video.
    if (eof_pending_ && s_.serial.load() == serial) {
      s_.video_ended.store(true);
      // If the serial produced no pushed frame, for instance because all lay before the seek
      // target, video_frame_push() never recorded it, so it is recorded here before the buffering
      // check.
      if (s_.last_video_serial.load() != serial) s_.last_video_serial.store(serial);
      session_check_buffering_done(s_);
    }
    // A drained decoder accepts no packets until it is flushed; this lets playback go on after a
    // seek back from the end.
    ff().avcodec_flush_buffers(dec_->codec_context.get());
  }
  return Next::item;
}

// Chooses the way from decoder to queue for the frame in recv_. Each path leaves recv_ empty for
// the next receive, by moving its data out or releasing it. Abort is returned only when a failed
// copy made the decoder fall back.
VideoDecodeLoop::Next VideoDecodeLoop::prepare(uint64_t serial, Clock::time_point start) {
  AVFrame* f = recv_.get();
  std::optional<int64_t> ts;
  if (f->best_effort_timestamp != AV_NOPTS_VALUE) {
    ts = f->best_effort_timestamp;
  } else if (f->pts != AV_NOPTS_VALUE) {
    ts = f->pts;
  }
  FrameFacts t;
  static_cast<FrameTiming&>(t) =
      frame_timing(ts, f->pkt_duration, dec_->time_base, dec_->frame_rate, s_.start_time.load(), last_pts_);
  if (before_seek_target(seek_target_, t)) {
    s_.frames_dropped_by_decoder.fetch_add(1);
    ff().av_frame_unref(f);
    // Skipped frames still move the last time forward, so a following frame without a timestamp is
    // judged at its proper place.
    last_pts_ = t.pts;
    return Next::item;
  }
  // The first frame that reaches the target ends the skipping; later ones are not compared with
  // it.
  seek_target_ = kNaN;
  last_pts_ = t.pts;
  t.sar = f->sample_aspect_ratio;
  t.range = f->color_range;
  t.colorspace = f->colorspace;
  t.primaries = f->color_primaries;
  t.trc = f->color_trc;
  t.chroma_location = f->chroma_location;

  // Zero-copy: the decoder's surface goes to the renderer as it is.
  if (f->format == AV_PIX_FMT_D3D11 && std::strcmp(dec_->mode, "d3d11va-zc") == 0 && zero_copy_on()) {
    int sw = -1;
    // The hardware format itself says nothing about planes, so the layout comes from the format of
    // the surfaces. Without a frames context -1 yields an unsupported layout and the frame goes on
    // to the code below.
    if (f->hw_frames_ctx != nullptr) sw = reinterpret_cast<AVHWFramesContext*>(f->hw_frames_ctx->data)->sw_format;
    const PlaneLayout l = pix_fmt_layout(sw);
    if (is_nv12_layout(l) || is_p010_layout(l)) {
      AVFrame* out = ff().av_frame_alloc();
      if (out == nullptr) {
        ff().av_frame_unref(f);  // out of memory: this frame is dropped
        return Next::item;
      }
      ff().av_frame_move_ref(out, f);
      push(out, false, l, serial, start, t);
      return Next::item;
    }
  }

  if (f->hw_frames_ctx != nullptr) {
    // PQ and HLG frames keep their ten bits and take the plain copy, even when the format is known
    // to be P010.
    const bool hdr = f->color_trc == AVCOL_TRC_SMPTE2084 || f->color_trc == AVCOL_TRC_ARIB_STD_B67;
    if (!p010_known_ || hdr) {
      bool fell_back = false;
      AVFrame* copy = copy_back(fell_back);
      if (fell_back) return Next::abort;
      if (copy == nullptr) return Next::item;
      queue(copy, true, serial, start, t);
      return Next::item;
    }
    // 10-bit SDR: packed to NV12, on the GPU while it can, else on the processor.
    AVFrame* nv12 = s_.frame_pool->get(AV_PIX_FMT_NV12, f->width, f->height);
    if (nv12 == nullptr || !ensure_buffers(nv12, AV_PIX_FMT_NV12, f->width, f->height)) {
      if (nv12 != nullptr) ff().av_frame_free(&nv12);
      ff().av_frame_unref(f);
      return Next::item;
    }
    if (!gpu_pack_failed_ && layer_->p010_to_nv12_gpu(*f, *nv12)) {
      ff().av_frame_unref(f);
      queue(nv12, true, serial, start, t);
      return Next::item;
    }
    if (!gpu_pack_failed_) {
      rt::log::warn(kVideoThreadLog, "d3d11_cs P010->NV12 unavailable, falling back to CPU AVX2 pack");
      // Remembered until a decoder is opened from a Params item or the generation changes, so the
      // warning is not repeated for each frame.
      gpu_pack_failed_ = true;
    }
    AVFrame* x = xfer_.get();
    if (x == nullptr) {
      ff().av_frame_free(&nv12);
      ff().av_frame_unref(f);
      return Next::item;
    }
    // The transfer frame keeps its buffers from one picture to the next. They are dropped when
    // format or size differ, and FFmpeg then allocates matching ones during the transfer.
    if (x->format != last_sw_format_ || x->width != f->width || x->height != f->height) ff().av_frame_unref(x);
    int r = ff().av_hwframe_transfer_data(x, f, 0);
    // A transfer into reused buffers may fail because they no longer suit the surface, so it is
    // tried once more with an empty frame that FFmpeg fills itself.
    if (r < 0 && x->buf[0] != nullptr) {
      ff().av_frame_unref(x);
      r = ff().av_hwframe_transfer_data(x, f, 0);
    }
    ff().av_frame_unref(f);
    if (r < 0) {
      ff().av_frame_free(&nv12);
      return copy_failed(r) ? Next::abort : Next::item;
    }
    copy_failures_ = 0;
    p010_frame_to_nv12(*x, *nv12);
    queue(nv12, true, serial, start, t);
    return Next::item;
  }

  AVFrame* out = ff().av_frame_alloc();
  if (out == nullptr) {
    ff().av_frame_unref(f);  // out of memory: this frame is dropped
    return Next::item;
  }
  // The data moves to a frame of its own, so recv_ can take the next picture while this one waits
  // in the queue.
  ff().av_frame_move_ref(out, f);
  queue(out, false, serial, start, t);
  return Next::item;
}

AVFrame* VideoDecodeLoop::copy_back(bool& fell_back) {
  AVFrame* f = recv_.get();
  // With the format still unknown an empty frame lets FFmpeg choose it. Once it is known, frames
  // come from the pool and their buffers can be reused.
  AVFrame* dst = last_sw_format_ == -1 ? ff().av_frame_alloc() : s_.frame_pool->get(last_sw_format_, f->width, f->height);
  if (dst == nullptr) {
    ff().av_frame_unref(f);  // out of memory: this frame is dropped, which is no failed copy
    return nullptr;
  }
  int r = ff().av_hwframe_transfer_data(dst, f, 0);
  if (r < 0 && dst->buf[0] != nullptr) {
    ff().av_frame_unref(dst);
    r = ff().av_hwframe_transfer_data(dst, f, 0);
  }
  ff().av_frame_unref(f);
  if (r >= 0) {
    copy_failures_ = 0;
    // The copy reveals the surface format. For a 10-bit SDR track this first picture is queued
    // with ten bits, and the following ones are packed to NV12.
    if (dst->format != last_sw_format_) {
      p010_known_ = is_p010_layout(pix_fmt_layout(dst->format));
      last_sw_format_ = dst->format;
    }
    return dst;
  }
  ff().av_frame_free(&dst);
  fell_back = copy_failed(r);
  return nullptr;
}

bool VideoDecodeLoop::copy_failed(int error) {
  // The cap keeps the counter from overflowing where no fallback can reset it.
  copy_failures_ = std::min(copy_failures_ + 1, 1 << 20);
  // The first and second failure lose one frame each; the third in a row goes on to the fallback.
  if (copy_failures_ < 3 || !dec_->hardware || forced_software_) return false;
  rt::log::warn(kVideoThreadLog, "hw frame transfer failed {}x ({}), falling back to sw", copy_failures_,
                ffmpeg_error_text(error));
  s_.frame_pool->clear();
  // The converter and the cached device are let go before the software decoder is opened.
  layer_->release_p010_converter();
  d3d11va_device_cache_clear();
  fall_back_to_software();
  p010_known_ = false;
  last_sw_format_ = -1;
  copy_failures_ = 0;
  return true;
}

AVFrame* VideoDecodeLoop::to_rgba(AVFrame* src, bool& pooled) {
  // The scaler is kept while format and size stay the same. The pointer is tested first, so a
  // failed creation is tried again with the next frame although the values below were already
  // stored.
  if (!sws_ || sws_format_ != src->format || sws_width_ != src->width || sws_height_ != src->height) {
    sws_.reset(ff().sws_getContext(src->width, src->height, static_cast<AVPixelFormat>(src->format), src->width,
                                   src->height, AV_PIX_FMT_RGBA, SWS_BILINEAR | SWS_FULL_CHR_H_INT | SWS_ACCURATE_RND,
                                   nullptr, nullptr, nullptr));
    sws_format_ = src->format;
    sws_width_ = src->width;
    sws_height_ = src->height;
    if (!sws_) return nullptr;
  }
  AVFrame* out = s_.frame_pool->get(AV_PIX_FMT_RGBA, src->width, src->height);
  if (out == nullptr) return nullptr;
  if (!ensure_buffers(out, AV_PIX_FMT_RGBA, src->width, src->height)) {
    ff().av_frame_free(&out);
    return nullptr;
  }
  ff().sws_scale(sws_.get(), src->data, src->linesize, 0, src->height, out->data, out->linesize);
  // Tells the caller that the result belongs to the pool; on the failing paths above the flag is
  // left as it was.
  pooled = true;
  return out;
}

void VideoDecodeLoop::queue(AVFrame* frame, bool pooled, uint64_t serial, Clock::time_point start,
                            const FrameFacts& t) {
  const PlaneLayout layout = pix_fmt_layout(frame->format);
  if (layout.supported()) {
    push(frame, pooled, layout, serial, start, t);
    return;
  }
  bool out_pooled = false;
  AVFrame* converted = to_rgba(frame, out_pooled);
  // The source is released either way (a pooled one goes back to the pool).
  if (pooled) {
    s_.frame_pool->put(frame);
  } else {
    ff().av_frame_free(&frame);
  }
  if (converted == nullptr) return;
  FrameFacts rgba = t;
  // The converted pixels are full-range RGB, so the source's range, matrix and chroma position no
  // longer apply. Primaries and transfer stay, since the scaler was given nothing to change them.
  rgba.range = AVCOL_RANGE_JPEG;
  rgba.colorspace = 0;
  rgba.chroma_location = 0;
  push(converted, out_pooled, PlaneLayout{0, PlaneLayout::rgba, 1, 8, 0, 0, 0}, serial, start, rgba);
}

void VideoDecodeLoop::push(AVFrame* frame, bool pooled, const PlaneLayout& layout, uint64_t serial,
                           Clock::time_point start, const FrameFacts& t) {
  auto vf = std::make_shared<VideoFrame>();
  vf->frame = frame;
  vf->pts = t.pts;
  vf->duration = t.duration;
  vf->serial = serial;
  // An unset ratio such as 0/1 counts as square pixels.
  vf->sar = t.sar.num > 0 && t.sar.den > 0 ? av_q2d(t.sar) : 1.0;
  vf->sequence = s_.next_frame_sequence.fetch_add(1);
  if (pooled) vf->pool = s_.frame_pool;
  vf->width = frame->width;
  vf->height = frame->height;
  vf->colorspace = t.colorspace;
  vf->color_primaries = t.primaries;
  vf->color_trc = t.trc;
  vf->chroma_location = t.chroma_location;
  vf->layout = layout;
  // An unspecified range counts as limited.
  vf->full_range = t.range == AVCOL_RANGE_JPEG;
  video_frame_push(s_, std::move(vf), serial, start);
}

}  // namespace

PlaneLayout pix_fmt_layout(int pixel_format) {
  if (pixel_format < 0) return kUnsupportedLayout;
  const AVPixFmtDescriptor* d = ff().av_pix_fmt_desc_get(static_cast<AVPixelFormat>(pixel_format));
  constexpr uint64_t kRejected = AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL |
                                 AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_FLOAT;
  if (d == nullptr || (d->flags & kRejected) != 0) return kUnsupportedLayout;
  const auto& c0 = d->comp[0];
  const uint8_t bytes = c0.depth < 9 ? 1 : 2;
  // The first component must be alone in its plane. Packed YUYV has 8-bit luma two bytes apart, 2
  // against 1, and is refused here.
  if (c0.step != bytes) return kUnsupportedLayout;
  PlaneLayout l{0, PlaneLayout::grey, bytes, static_cast<uint8_t>(c0.depth), static_cast<uint8_t>(c0.shift), 0, 0};
  if (d->nb_components == 1) return l;
  if ((d->flags & AV_PIX_FMT_FLAG_PLANAR) != 0 && d->nb_components > 2 && d->comp[1].plane == 1) {
    l.log2_chroma_w = d->log2_chroma_w;
    l.log2_chroma_h = d->log2_chroma_h;
    if (d->comp[2].plane == 2 && d->comp[1].step == bytes) {
      l.kind = PlaneLayout::three_planes;
      return l;
    }
    // Chroma samples two units apart are interleaved pairs: 2 bytes in NV12, 4 in P010.
    if (d->comp[2].plane == 1 && d->comp[1].step == 2 * bytes) {
      l.kind = PlaneLayout::two_planes;
      // In NV21 V comes first, so U has offset 1 and V offset 0, which gives 1 here; NV12 gives 0.
      l.chroma_swapped = d->comp[1].offset > d->comp[2].offset ? 1 : 0;
      return l;
    }
  }
  return kUnsupportedLayout;
}

size_t frame_queue_capacity(double frame_rate, int coded_width, int coded_height) {
  // Room for 0.15 seconds of video, or 4 frames when the rate is unknown: 24 fps gives 3.6,
  // rounded up to 4.
  const size_t n = frame_rate > 1.0 ? static_cast<size_t>(std::ceil(0.15 * frame_rate)) : 4;
  // The limit is 8 frames up to the area of 2560 x 1440 and 4 above it, so 60 fps gets 8 at 1080p
  // and 4 at 2160p. The product is taken in 64 bits so that it cannot overflow.
  const size_t limit = static_cast<int64_t>(coded_width) * coded_height <= 3686400 ? 8 : 4;
  // The minimum is 3: 10 fps would otherwise get 2.
  return n < 3 ? 3 : std::min(n, limit);
}

FrameTiming frame_timing(std::optional<int64_t> timestamp, int64_t ticks, AVRational time_base, double frame_rate,
                         double media_start, double last_pts) {
  const double tb = time_base.den != 0 ? av_q2d(time_base) : 0.0;
  // An unknown rate is treated as 24 fps.
  const double nominal = frame_rate > 1.0 ? 1.0 / frame_rate : 1.0 / 24;
  double duration = ticks > 0 ? static_cast<double>(ticks) * tb : nominal;
  // Durations of 1 ms or less and of 1 s or more are replaced by the nominal one. A missing
  // duration in a time base without a denominator is nominal already.
  if (!(duration > 0.001 && duration < 1.0)) duration = nominal;
  double pts = 0;
  if (timestamp) {
    // Times count from the start of the medium: 180000 ticks of 1/90000 s with a start of 0.5 give
    // 1.5 s.
    pts = static_cast<double>(*timestamp) * tb - media_start;
  } else if (!std::isnan(last_pts)) {
    pts = last_pts + duration;
  }
  return {pts, duration};
}

void video_frame_push(PlayerSession& s, std::shared_ptr<VideoFrame> frame, uint64_t serial,
                      std::chrono::steady_clock::time_point decode_start) {
  // Measured from the start of the packet, so a second frame from the same packet includes the
  // time spent on the first.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - decode_start).count();
  s.last_decode_micros.store(static_cast<uint64_t>(std::max<int64_t>(micros, 0)));
  const FramePush pushed = frame_queue_push(s, std::move(frame), serial);
  // A dropped frame must not mark its serial as arrived or ask for a repaint.
  if (pushed == FramePush::dropped) return;
  if (pushed == FramePush::pushed_into_empty) vp_request_repaint();
  if (s.last_video_serial.load() != serial) {
    // Stored before the check, which thus runs with this serial already recorded, and once for the
    // first frame of a serial rather than for each.
    s.last_video_serial.store(serial);
    session_check_buffering_done(s);
  }
}

void vp_video_thread_main(std::shared_ptr<PlayerSession> session) {
  // The shared pointer parameter keeps the session alive for as long as the loop holds its
  // reference.
  PlayerSession& s = *session;
  s.running_threads.fetch_add(1);
  // Above the other player threads where the system lets us; refused without the privilege.
  static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -1));
  {
    // The inner block destroys the loop, and with it the decoder and the converter, before the
    // thread counts itself out.
    VideoDecodeLoop loop(s);
    loop.run();
  }
  s.running_threads.fetch_sub(1);
}

}  // namespace velmora_anime::vplayer
