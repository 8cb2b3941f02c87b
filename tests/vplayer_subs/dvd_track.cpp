/*
 * Encodes two small palette pictures as DVD subtitle packets and muxes them into a Matroska file.
 * One encoder context serves twice: its parameters describe the stream, then it encodes each
 * picture. The stream must be complete before the header is written, and the trailer comes after
 * the last packet.
 */
#include "vplayer_subs/dvd_track.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace vplayer_test {

void make_dvd_mkv(const std::filesystem::path& out, bool sized) {
  const AVCodec* enc = avcodec_find_encoder(AV_CODEC_ID_DVD_SUBTITLE);
  ASSERT_NE(enc, nullptr);
  AVCodecContext* c = avcodec_alloc_context3(enc);
  c->width = 720;
  c->height = 480;
  c->time_base = {1, 1000};
  ASSERT_GE(avcodec_open2(c, enc, nullptr), 0);
  AVFormatContext* oc = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&oc, nullptr, "matroska", out.c_str()), 0);
  AVStream* st = avformat_new_stream(oc, nullptr);
  ASSERT_GE(avcodec_parameters_from_context(st->codecpar, c), 0);
  // The encoder's extradata is text that states the picture size ahead of the palette, so zeroing
  // the fields is not enough: everything before "palette:" goes too.
  if (!sized) {
    AVCodecParameters* par = st->codecpar;
    par->width = par->height = 0;
    std::string text(reinterpret_cast<const char*>(par->extradata), static_cast<size_t>(par->extradata_size));
    text.erase(0, text.find("palette:"));
    av_freep(&par->extradata);
    // The codec parameters own this buffer and free it with FFmpeg's allocator; FFmpeg also
    // expects the zeroed padding past its end.
    par->extradata = static_cast<uint8_t*>(av_mallocz(text.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(par->extradata, text.data(), text.size());
    par->extradata_size = static_cast<int>(text.size());
  }
  st->time_base = {1, 1000};
  ASSERT_GE(avio_open(&oc->pb, out.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(avformat_write_header(oc, nullptr), 0);

  struct Pic {
    int64_t at_ms;
    uint32_t end_ms;
    int x, y;
  };
  // The first picture would last until 11 s, so it overlaps the second at 4 s and a reader has to
  // cut it short.
  for (const Pic& p : {Pic{1000, 10000, 40, 400}, Pic{4000, 2000, 100, 300}}) {
    std::vector<uint8_t> pixels(32 * 8);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 32; ++x) pixels[static_cast<size_t>(y * 32 + x)] = x < 16 ? 1 : 2;
    }
    std::array<uint32_t, 256> palette{};
    std::copy(kPalette.begin(), kPalette.end(), palette.begin());
    AVSubtitleRect rect{};
    rect.x = p.x;
    rect.y = p.y;
    rect.w = 32;
    rect.h = 8;
    rect.nb_colors = 4;
    rect.type = SUBTITLE_BITMAP;
    rect.data[0] = pixels.data();
    rect.linesize[0] = 32;
    rect.data[1] = reinterpret_cast<uint8_t*>(palette.data());
    rect.linesize[1] = 4;
    // These point at locals, so `sub` must not go to avsubtitle_free.
    AVSubtitleRect* rects[] = {&rect};
    AVSubtitle sub{};
    sub.num_rects = 1;
    sub.rects = rects;
    sub.start_display_time = 0;
    sub.end_display_time = p.end_ms;
    // Microseconds here, milliseconds in the packet: 4000 becomes 4000000.
    sub.pts = p.at_ms * 1000;
    std::vector<uint8_t> buf(1 << 16);
    const int n = avcodec_encode_subtitle(c, buf.data(), static_cast<int>(buf.size()), &sub);
    ASSERT_GT(n, 0);
    AVPacket* pkt = av_packet_alloc();
    ASSERT_GE(av_new_packet(pkt, n), 0);
    std::memcpy(pkt->data, buf.data(), static_cast<size_t>(n));
    pkt->pts = pkt->dts = p.at_ms;
    pkt->duration = p.end_ms;
    pkt->stream_index = 0;
    // The muxer takes over the packet's data; only the emptied struct is left to free.
    ASSERT_GE(av_interleaved_write_frame(oc, pkt), 0);
    av_packet_free(&pkt);
  }
  ASSERT_GE(av_write_trailer(oc), 0);
  avio_closep(&oc->pb);
  avformat_free_context(oc);
  avcodec_free_context(&c);
}

}  // namespace vplayer_test
