/*
 * Turns queued audio packets into chunks for the output's ring. One loop pops items and dispatches
 * them: parameters rebuild the codec, a flush sets the seek target, packets run through decoding,
 * resampling and trimming, and the result is pushed to the ring. The serial marks audio made stale
 * by a seek, while the open generation marks a session that hibernated and came back; both are
 * rechecked around blocking work. The output must publish its format before frames can be
 * converted.
 */
#include "vplayer/audio/audio_decode.hpp"

#include <cmath>
#include <thread>

namespace velmora_anime::vplayer {
namespace {

constexpr int kFormatWaitSteps = 600;  // of 5 ms: how long to wait for the output's format
constexpr double kRingAhead = 0.6;     // seconds of decoded audio queued at most
constexpr int kMaxSends = 8;

// Everything the resampler was configured from; a difference in any field forces a rebuild. The
// defaults describe no real frame.
struct ResamplerKey {
  int in_format = -1;
  int in_rate = 0;
  uint64_t in_mask = 0;
  int in_channels = 0;
  uint32_t out_rate = 0;
  uint32_t out_channels = 0;
  friend bool operator==(const ResamplerKey&, const ResamplerKey&) = default;
};

class AudioDecoder {
 public:
  explicit AudioDecoder(PlayerSession& s) : s_(s), frame_(ff().av_frame_alloc()) {}

  void run() {
    while (!s_.stopped.load()) {
      auto item = s_.audio_packets.pop(s_.hibernated, s_.open_generation, generation_);
      // An empty pop means stop, hibernation, a new generation or nothing to do yet; only
      // hibernation and a new generation release the decoder.
      if (!item) {
        if (s_.stopped.load()) return;
        if (!s_.hibernated.load() && s_.open_generation.load() == generation_) continue;
        codec_.reset();
        swr_.reset();
        // Swapping with a temporary frees the memory; clear() would keep the capacity through
        // hibernation.
        std::vector<float>().swap(scratch_);
        auto [alive, g] = session_wait_while_hibernated(s_);
        if (!alive) return;
        generation_ = g;
        // The device is reopened after hibernation, so the decoder may wait for its format afresh.
        format_wait_budget_ = kFormatWaitSteps;
        continue;
      }
      std::visit([this](auto& v) { handle(v); }, item->v);
    }
  }

 private:
  // Drops the old codec first, so a failure here leaves codec_ empty: later packets are ignored,
  // yet the end marker still reports the audio as ended.
  void handle(PacketItem::Params& p) {
    codec_.reset();
    swr_.reset();
    const AVCodec* codec = ff().avcodec_find_decoder(p.params.params->codec_id);
    std::string error;
    if (codec == nullptr) {
      error = "no audio decoder";
    } else {
      CodecContextPtr ctx(ff().avcodec_alloc_context3(codec));
      if (!ctx || ff().avcodec_parameters_to_context(ctx.get(), p.params.params.get()) < 0) {
        error = "par";
      } else {
        ctx->pkt_timebase = p.params.time_base;
        int rc = ff().avcodec_open2(ctx.get(), codec, nullptr);
        if (rc < 0) {
          error = ffmpeg_error_text(rc);
        } else {
          codec_ = std::move(ctx);
          time_base_ = p.params.time_base;
        }
      }
    }
    if (!error.empty()) session_log(s_, "audio decoder: " + error);
  }

  void handle(PacketItem::Flush& f) {
    // Kept until process_frame reaches it; NaN means that nothing has to be trimmed.
    flush_target_ = f.target;
    if (codec_) ff().avcodec_flush_buffers(codec_.get());
    if (swr_) ff().swr_init(swr_.get());  // drops the samples it buffered
  }

  void handle(PacketItem::Packet& p) { decode(p.packet.get(), p.serial, false); }
  void handle(PacketItem::End& e) { decode(nullptr, e.serial, true); }

  void mark_ended() {
    s_.audio_ended.store(true);
    session_check_buffering_done(s_);
  }

  bool interrupted() const {
    return s_.stopped.load() || s_.hibernated.load() || s_.open_generation.load() != generation_;
  }

  // Sends one packet, or null to drain at the end, and processes the frames that come out. When
  // the codec answers EAGAIN its output is emptied and the same packet is sent again, at most
  // kMaxSends times.
  void decode(AVPacket* pkt, uint64_t serial, bool end) {
    if (serial != s_.serial.load()) return;
    // Without its frame (out of memory) the thread decodes nothing, as without a decoder.
    if (!codec_ || !frame_) {
      if (end) mark_ended();
      return;
    }
    for (int sends = 0; sends < kMaxSends; ++sends) {
      int rc = ff().avcodec_send_packet(codec_.get(), pkt);
      if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) return;
      for (;;) {
        int r = ff().avcodec_receive_frame(codec_.get(), frame_.get());
        if (r == AVERROR_EOF) {
          if (end && serial == s_.serial.load()) mark_ended();
          // A drained codec refuses further packets until it is flushed, and a seek back from the
          // end must be able to use it again.
          ff().avcodec_flush_buffers(codec_.get());
          break;
        }
        if (r < 0) break;
        if (interrupted()) {
          ff().av_frame_unref(frame_.get());
          return;
        }
        if (serial != s_.serial.load()) {
          ff().av_frame_unref(frame_.get());
          // Keeps receiving so that the stale frames leave the codec instead of surfacing later.
          continue;
        }
        process_frame(serial);
        ff().av_frame_unref(frame_.get());
      }
      if (rc != AVERROR(EAGAIN)) return;
    }
  }

  // The ring's format once the output is open; (0, 0) when the frame must be dropped.
  std::pair<uint32_t, uint32_t> output_format(uint64_t serial) {
    auto read = [&] {
      std::lock_guard lock(s_.audio_ring.mu);
      return std::pair{s_.audio_ring.sample_rate, s_.audio_ring.channels};
    };
    auto fmt = read();
    auto waiting = [&] {
      return fmt.first == 0 || !s_.audio_output_active.load() || s_.audio_reopen_pending.load();
    };
    // The budget is shared by all frames, not renewed for each: 600 steps of 5 ms give 3 s in
    // total. Once it is spent, frames without an active output are dropped at once and the packet
    // queue keeps moving.
    while (waiting() && format_wait_budget_ > 0 && !interrupted() && serial == s_.serial.load()) {
      --format_wait_budget_;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      fmt = read();
    }
    const bool active = s_.audio_output_active.load();
    // After the output has been active once, a later loss of it no longer stalls decoding.
    if (active) format_wait_budget_ = 0;
    if (fmt.first == 0 || !active || fmt.second == 0) return {0, 0};
    return fmt;
  }

  bool ensure_resampler(const AVFrame* f, uint32_t out_rate, uint32_t out_channels) {
    ResamplerKey key{f->format, f->sample_rate,
                     f->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? f->ch_layout.u.mask : 0,
                     f->ch_layout.nb_channels, out_rate, out_channels};
    if (swr_ && key == swr_key_) return true;
    swr_.reset();
    AVChannelLayout out{};
    ff().av_channel_layout_default(&out, static_cast<int>(out_channels));
    SwrContext* raw = nullptr;
    int rc = ff().swr_alloc_set_opts2(&raw, &out, AV_SAMPLE_FMT_FLT, static_cast<int>(out_rate),
                                      const_cast<AVChannelLayout*>(&f->ch_layout),
                                      static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
    ff().av_channel_layout_uninit(&out);
    SwrPtr swr(raw);
    if (rc < 0 || !swr || ff().swr_init(swr.get()) < 0) {
      session_log(s_, "swr init failed");
      return false;
    }
    swr_ = std::move(swr);
    swr_key_ = key;
    return true;
  }

  void process_frame(uint64_t serial) {
    const AVFrame* f = frame_.get();
    auto [out_rate, out_channels] = output_format(serial);
    if (out_rate == 0) return;
    if (!ensure_resampler(f, out_rate, out_channels)) return;

    const int in_rate = std::max(f->sample_rate, 1);
    // Room for the converted frame plus 256 for samples still held in the resampler and for
    // rounding. 1024 samples from 44100 to 48000 Hz give 1114 + 256 = 1370.
    const int64_t capacity = static_cast<int64_t>(f->nb_samples) * out_rate / in_rate + 256;
    scratch_.resize(static_cast<size_t>(capacity) * out_channels);
    // Must be read before swr_convert, which changes it: these earlier input samples come out
    // first, so the chunk starts that much before the frame's timestamp.
    const int64_t delay = ff().swr_get_delay(swr_.get(), in_rate);
    uint8_t* out_planes[1] = {reinterpret_cast<uint8_t*>(scratch_.data())};
    int got = ff().swr_convert(swr_.get(), out_planes, static_cast<int>(capacity),
                               const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    if (got <= 0) return;

    AudioChunk chunk;
    {
      std::lock_guard lock(s_.audio_ring.mu);
      // Reuses a buffer that audio_ring_drain has recycled, which saves an allocation for each
      // frame.
      chunk.samples = s_.audio_ring.take_spare_locked();
    }
    chunk.samples.assign(scratch_.begin(), scratch_.begin() + static_cast<ptrdiff_t>(got) * out_channels);

    int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
    double pts;
    if (ts != AV_NOPTS_VALUE) {
      pts = static_cast<double>(ts) * av_q2d(time_base_) - s_.start_time.load() -
            static_cast<double>(delay) / in_rate;
    } else {
      // Without a timestamp the frame continues where the previous one ended; the very first has
      // no predecessor, and its NaN becomes 0 below.
      pts = next_pts_;
    }
    if (std::isnan(pts)) pts = 0;
    const double duration = 1.0 / out_rate;
    next_pts_ = pts + got * duration;

    if (std::isfinite(flush_target_)) {
      // The target stays set, so the following frames are tested too.
      if (flush_target_ >= next_pts_) return;  // wholly before the seek target
      if (flush_target_ > pts) {
        // Cuts the frames before the target. With a target of 10.0 s and a chunk starting at 9.99
        // s at 48000 Hz, about 480 frames go and pts moves up to the target.
        auto n = std::min<int64_t>(static_cast<int64_t>(std::floor((flush_target_ - pts) / duration)), got);
        chunk.samples.erase(chunk.samples.begin(), chunk.samples.begin() + n * out_channels);
        pts += static_cast<double>(n) * duration;
      }
      flush_target_ = kNaN;
    }
    if (chunk.samples.empty()) return;
    chunk.pts = pts;
    chunk.frame_duration = duration;
    chunk.serial = serial;
    chunk.channels = out_channels;
    chunk.sample_rate = out_rate;
    audio_ring_push(s_, std::move(chunk));
    if (s_.buffering.load()) session_check_buffering_done(s_);
  }

  PlayerSession& s_;
  FramePtr frame_;
  std::vector<float> scratch_;
  CodecContextPtr codec_;
  AVRational time_base_{1, 1};
  SwrPtr swr_;
  ResamplerKey swr_key_;
  uint64_t generation_ = 0;
  double flush_target_ = kNaN;
  double next_pts_ = kNaN;
  int format_wait_budget_ = kFormatWaitSteps;
};

}  // namespace

bool audio_ring_push(PlayerSession& s, AudioChunk chunk) {
  AudioRing& ring = s.audio_ring;
  std::unique_lock lock(ring.mu);
  while (!s.stopped.load() && !s.hibernated.load() && s.serial.load() == chunk.serial) {
    // A device reopened with another format meanwhile gets none of the old format's audio.
    if (ring.sample_rate != chunk.sample_rate || ring.channels != chunk.channels) return false;
    // The limit is tested before adding, so the ring may exceed it by one chunk: at 48000 Hz a
    // push waits from 28800 frames on. An empty ring never waits, as no reader could make room.
    // The wait has no timeout and relies on ring.cv being notified.
    if (ring.frames >= kRingAhead * ring.sample_rate && !ring.chunks.empty()) {
      ring.cv.wait(lock);
      continue;
    }
    ring.frames += chunk.samples.size() / std::max<uint32_t>(chunk.channels, 1);
    ring.chunks.push_back(std::move(chunk));
    return true;
  }
  return false;
}

void vp_audio_dec_thread(std::shared_ptr<PlayerSession> session) {
  session->running_threads.fetch_add(1);
  {
    AudioDecoder dec(*session);
    dec.run();
  }
  session->running_threads.fetch_sub(1);
}

}  // namespace velmora_anime::vplayer
