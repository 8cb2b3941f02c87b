/*
 * Turns queued subtitle packets into timed events in the session's cue store. vp_subs_thread pops
 * the items in order: stream parameters open a decoder and register the track, packets are decoded
 * and stored, and a flush item resets the open decoders. A stream's parameters must come before
 * its packets, since packets without a decoder are dropped. The decoders sit in a map keyed by
 * stream index, used by this one thread without a lock. Hibernation or a new open empties the map.
 */
#include "vplayer/subtitles/sub_decoder.hpp"

#include "vplayer/core/ffmpeg_util.hpp"
#include "vplayer/core/queues.hpp"
#include "vplayer/core/session.hpp"
#include "vplayer/subtitles/sub_text.hpp"

#include <rt/log.hpp>
#include <rt/text.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

namespace velmora_anime::vplayer {
namespace {
constexpr std::string_view kSubDecoderLog = "velmora_anime::vplayer";

// A decoded subtitle that names no end lasts this long (seconds); a bitmap one until the next
// picture or clear packet cuts it.
constexpr double kTextDefaultDuration = 5;
constexpr double kBitmapDefaultDuration = 60;
// End display times from ten minutes on are taken as garbage.
constexpr uint32_t kMaxEndDisplayMs = 600000;

// What a packet needs besides its own data: time_base turns pts and duration into seconds, and
// bitmap rectangles are placed on the canvas.
struct Decoder {
  CodecContextPtr ctx;
  bool bitmap = false;
  AVRational time_base{0, 1};
  int32_t canvas_width = 1920;
  int32_t canvas_height = 1080;
};

// Frees the rectangles FFmpeg allocated inside the AVSubtitle on every way out of packet(). The
// struct itself is on the stack, so whatever goes into the store must be a copy made before this
// runs.
struct SubtitleFree {
  AVSubtitle* sub;
  ~SubtitleFree() { ff().avsubtitle_free(sub); }
};

class SubDecoderLoop {
 public:
  explicit SubDecoderLoop(PlayerSession& s) : s_(s) {}

  // Does nothing when the stream already has a decoder. Each failure logs and returns before the
  // map is touched, so the stream's later packets find no decoder and are skipped.
  void open(StreamParams& sp) {
    const int32_t k = sp.stream_index;
    if (decoders_.contains(k)) return;
    auto failed = [&](const std::string& why) { rt::log::warn(kSubDecoderLog, "sub stream {}: {}", k, why); };
    const AVCodec* codec = ff().avcodec_find_decoder(sp.params->codec_id);
    if (codec == nullptr) return failed("no sub decoder");
    CodecContextPtr ctx(ff().avcodec_alloc_context3(codec));
    if (!ctx) return failed("alloc");
    if (ff().avcodec_parameters_to_context(ctx.get(), sp.params.get()) < 0) return failed("par");
    // Tells the decoder the unit of packet timestamps, which FFmpeg needs to fill sub.pts, the
    // fallback time in packet().
    ctx->pkt_timebase = sp.time_base;
    if (int rc = ff().avcodec_open2(ctx.get(), codec, nullptr); rc < 0) return failed(ffmpeg_error_text(rc));

    Decoder d;
    const std::string name = ff().avcodec_get_name(sp.params->codec_id);
    d.bitmap = sub_codec_is_bitmap(name);
    d.time_base = sp.time_base;
    std::string header_text;
    if (ctx->subtitle_header != nullptr && ctx->subtitle_header_size > 0) {
      header_text = rt::text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(ctx->subtitle_header),
                                                          static_cast<size_t>(ctx->subtitle_header_size)));
    }
    AssHeader header = parse_ass_header(header_text);
    if (d.bitmap) {
      int32_t vw = 0;
      int32_t vh = 0;
      {
        std::shared_lock lock(s_.stream_info_mu);
        vw = s_.stream_info.width;
        vh = s_.stream_info.height;
      }
      // A codec that reports no size is placed over the video.
      header.play_res_x = static_cast<float>(ctx->width > 0 ? ctx->width : std::max(vw, 1));
      header.play_res_y = static_cast<float>(ctx->height > 0 ? ctx->height : std::max(vh, 1));
    }
    // The canvas has to be read here, before the header is moved away below.
    d.canvas_width = trunc_i32(header.play_res_x);
    d.canvas_height = trunc_i32(header.play_res_y);
    subs_set_track_header(*s_.subtitle_store, k, std::move(header), d.bitmap);
    rt::log::info(kSubDecoderLog, "sub decoder #{}: {} bitmap={} hdr={}B", k, name, d.bitmap, header_text.size());
    d.ctx = std::move(ctx);
    decoders_.emplace(k, std::move(d));
  }

  void packet(AVPacket* pkt) {
    auto it = decoders_.find(pkt->stream_index);
    if (it == decoders_.end()) return;
    Decoder& d = it->second;
    const int32_t k = pkt->stream_index;
    if (d.bitmap && s_.subtitle_track.load() != k) return;
    AVSubtitle sub{};
    int got = 0;
    if (ff().avcodec_decode_subtitle2(d.ctx.get(), &sub, &got, pkt) < 0 || got == 0) return;
    SubtitleFree guard{&sub};

    // A zero denominator gives a factor of 0 instead of a division by zero. With a time base of
    // 1/1000, pts 5000 and a session start time of 1, base is 4 seconds.
    const double tb = d.time_base.den == 0 ? 0 : static_cast<double>(d.time_base.num) / d.time_base.den;
    double p = 0;
    if (pkt->pts != AV_NOPTS_VALUE) {
      p = static_cast<double>(pkt->pts) * tb;
    } else if (sub.pts != AV_NOPTS_VALUE) {
      p = static_cast<double>(sub.pts) / 1e6;
    } else {
      return;
    }
    const double base = p - s_.start_time.load();
    const double start = base + sub.start_display_time / 1000.0;
    double end = 0;
    // Text takes its length from the packet: duration 2000 at 1/1000 ends 2 seconds after base.
    // Failing that, the decoder's end display time counts, in milliseconds from base, if it is
    // after the start and under the cap. A value of 4294967295 fails that test and gets the
    // default length.
    if (!d.bitmap && pkt->duration > 0) {
      end = base + tb * static_cast<double>(pkt->duration);
    } else if (sub.end_display_time > sub.start_display_time && sub.end_display_time < kMaxEndDisplayMs) {
      end = base + sub.end_display_time / 1000.0;
    } else {
      end = start + (d.bitmap ? kBitmapDefaultDuration : kTextDefaultDuration);
    }
    if (d.bitmap) {
      store_bitmap(d, k, sub, start, end);
    } else {
      store_text(k, sub, start, end);
    }
  }

  void flush() {
    for (auto& [k, d] : decoders_) ff().avcodec_flush_buffers(d.ctx.get());
  }

  void drop_all() { decoders_.clear(); }

 private:
  void store_text(int32_t k, const AVSubtitle& sub, double start, double end) {
    for (unsigned i = 0; i < sub.num_rects; ++i) {
      const AVSubtitleRect* r = sub.rects[i];
      std::string line;
      if (r->ass != nullptr) {
        line = ffi_opt_string(r->ass).value_or(std::string());
      } else if (r->text != nullptr) {
        std::string text;
        for (char c : ffi_opt_string(r->text).value_or(std::string())) {
          if (c == '\n') {
            text += "\\N";
          } else {
            text += c;
          }
        }
        // Plain text gets the fields of an ASS event line: read order 0, layer 0, style Default,
        // no name, zero margins, no effect. Two lines "Hi" and "you" become
        // 0,0,Default,,0,0,0,,Hi\Nyou.
        line = "0,0,Default,,0,0,0,," + text;
      } else {
        continue;
      }
      auto ev = parse_ass_event_line(line);
      if (!ev) continue;
      // Without the ReadOrder field, so a line delivered again is recognised.
      const size_t comma = line.find(',');
      // "7,0,Default,,0,0,0,,Hi" and "12,0,Default,,0,0,0,,Hi" get the same key, as hashing starts
      // after the first comma.
      SipFeed key;
      key.bytes(comma == std::string::npos ? std::string_view(line) : std::string_view(line).substr(comma + 1));
      key.byte(0xFF);
      subs_add_event(*s_.subtitle_store, k, start, end, key.finish(),
                     std::make_shared<const AssEventLine>(std::move(*ev)));
    }
  }

  void store_bitmap(const Decoder& d, int32_t k, const AVSubtitle& sub, double start, double end) {
    uint64_t content_key = 0;
    auto images = sub_bitmap_rects(sub, &content_key);
    if (images.empty()) {
      // No usable picture means a clear. The empty event must still be stored, as its start is
      // what cuts the picture before it.
      subs_add_event(*s_.subtitle_store, k, start, end, content_key, std::monostate{});
      return;
    }
    auto bmp = std::make_shared<SubBitmap>();
    bmp->images = std::move(images);
    bmp->canvas_width = d.canvas_width;
    bmp->canvas_height = d.canvas_height;
    subs_add_event(*s_.subtitle_store, k, start, end, content_key, std::shared_ptr<const SubBitmap>(std::move(bmp)));
  }

  PlayerSession& s_;
  std::map<int32_t, Decoder> decoders_;
};

}  // namespace

bool sub_codec_is_bitmap(std::string_view name) {
  return name == "xsub" || name == "dvd_subtitle" || name == "dvb_subtitle" || name == "dvb_teletext" ||
         name == "hdmv_pgs_subtitle";
}

std::vector<SubBitmapRect> sub_bitmap_rects(const AVSubtitle& sub, uint64_t* content_key) {
  std::vector<SubBitmapRect> out;
  SipFeed key;
  for (unsigned i = 0; i < sub.num_rects; ++i) {
    const AVSubtitleRect* r = sub.rects[i];
    // The stride must cover the width so that a row's reads stay inside it, which also rules out
    // negative strides. data[0] holds the indexes, data[1] the palette.
    if (r->type != SUBTITLE_BITMAP || r->w < 1 || r->h < 1 || r->linesize[0] < r->w || r->data[0] == nullptr ||
        r->data[1] == nullptr) {
      continue;
    }
    SubBitmapRect img;
    img.x = r->x;
    img.y = r->y;
    img.width = static_cast<uint32_t>(r->w);
    img.height = static_cast<uint32_t>(r->h);
    img.pixels.resize(static_cast<size_t>(r->w) * static_cast<size_t>(r->h) * 4);
    uint8_t* dst = img.pixels.data();
    const uint8_t* palette = r->data[1];
    const unsigned colours = static_cast<unsigned>(std::clamp(r->nb_colors, 0, 256));
    for (int y = 0; y < r->h; ++y) {
      const uint8_t* row = r->data[0] + static_cast<ptrdiff_t>(y) * r->linesize[0];
      for (int x = 0; x < r->w; ++x) {
        uint32_t argb = 0;  // an index past the palette stays transparent
        if (row[x] < colours) std::memcpy(&argb, palette + static_cast<size_t>(row[x]) * 4, 4);
        // Palette entries are 32-bit ARGB in host byte order, and colours are scaled by alpha. For
        // 0x80FF8000 alpha is 128, so the bytes are red 128, green 64 (128 * 128 / 255, cut down),
        // blue 0, alpha 128.
        const uint32_t a = argb >> 24;
        *dst++ = static_cast<uint8_t>(((argb >> 16) & 0xFF) * a / 255);
        *dst++ = static_cast<uint8_t>(((argb >> 8) & 0xFF) * a / 255);
        *dst++ = static_cast<uint8_t>((argb & 0xFF) * a / 255);
        *dst++ = static_cast<uint8_t>(a);
      }
    }
    key.u32(static_cast<uint32_t>(r->x));
    key.u32(static_cast<uint32_t>(r->y));
    key.u32(static_cast<uint32_t>(r->w));
    key.u32(static_cast<uint32_t>(r->h));
    out.push_back(std::move(img));
  }
  *content_key = key.finish();
  return out;
}

void vp_subs_thread(std::shared_ptr<PlayerSession> session) {
  PlayerSession& s = *session;
  SubDecoderLoop loop(s);
  uint64_t generation = 0;
  while (!s.stopped.load()) {
    auto item = s.subtitle_packets.pop(s.hibernated, s.open_generation, generation);
    // An empty pop is sorted out in this order: a stopped session ends the thread, a session
    // neither hibernating nor reopened just tries again, and otherwise the decoders are dropped.
    if (!item) {
      if (s.stopped.load()) break;
      if (!s.hibernated.load() && s.open_generation.load() == generation) continue;
      // The demuxer announces every stream again after it reopens.
      loop.drop_all();
      auto [alive, g] = session_wait_while_hibernated(s);
      if (!alive) break;
      // With the old generation kept, the next empty pop would count as another reopening and drop
      // the decoders opened since.
      generation = g;
      continue;
    }
    if (auto* pkt = std::get_if<PacketItem::Packet>(&item->v)) {
      loop.packet(pkt->packet.get());
    } else if (auto* params = std::get_if<PacketItem::Params>(&item->v)) {
      loop.open(params->params);
    } else if (std::holds_alternative<PacketItem::Flush>(item->v)) {
      loop.flush();
    }
  }
}

}  // namespace velmora_anime::vplayer
