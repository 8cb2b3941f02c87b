/*
 * Decodes a clip through the player's own video thread and gives one MD5 per frame, to be set
 * beside the sums the ffmpeg tool computes for the same file. decode_video fills the session's
 * packet queue completely before it starts the thread, then keeps emptying the small frame queue
 * and hashing what it took until the thread reports its end. The hash covers visible pixels only,
 * so both sides agree whatever row padding a decoder uses. The helpers that run the tool throw
 * when it fails, so a broken clip is not mistaken for a decoding difference.
 */
#include "vplayer/decode_rig.hpp"

#include "vplayer/core/ffmpeg_api.hpp"
#include "vplayer/media.hpp"
#include "vplayer/decode/video_thread.hpp"
#include "vplayer/vplayer.hpp"

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vplayer_test {
namespace vp = velmora_anime::vplayer;
using velmora_anime::vplayer::ff;

namespace {

std::string md5_of_frame(const vp::VideoFrame& f) {
  const AVFrame* fr = f.frame;
  const auto& l = f.layout;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  auto rows = [&](int plane, size_t row_bytes, int count) {
    // Rows are linesize bytes apart, which can exceed row_bytes through padding or be negative for
    // a bottom-up image; the signed product handles both.
    for (int y = 0; y < count; ++y) EVP_DigestUpdate(ctx, fr->data[plane] + static_cast<ptrdiff_t>(y) * fr->linesize[plane], row_bytes);
  };
  const int w = f.width, h = f.height, bps = l.bytes_per_sample;
  // Shifting the negated size rounds the chroma size up: for w = 5 and a shift of 1, -5 >> 1 is
  // -3, giving 3 columns where 5 >> 1 would lose one.
  const int cw = -((-w) >> l.log2_chroma_w), ch = -((-h) >> l.log2_chroma_h);
  switch (l.kind) {
    case vp::PlaneLayout::three_planes:
      rows(0, static_cast<size_t>(w) * bps, h);
      rows(1, static_cast<size_t>(cw) * bps, ch);
      rows(2, static_cast<size_t>(cw) * bps, ch);
      break;
    case vp::PlaneLayout::two_planes:
      rows(0, static_cast<size_t>(w) * bps, h);
      // Both chroma components alternate within one plane, so a row holds two samples per chroma
      // column.
      rows(1, static_cast<size_t>(cw) * 2 * bps, ch);
      break;
    case vp::PlaneLayout::grey:
      rows(0, static_cast<size_t>(w) * bps, h);
      break;
    default:
      // Any other layout is hashed as one packed plane of 4 bytes per pixel.
      rows(0, static_cast<size_t>(w) * 4, h);
  }
  unsigned char out[16];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out, &n);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

}  // namespace

void make_clip(const std::vector<std::string>& args, const std::filesystem::path& out) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  // ffmpeg applies options to the file named after them, so the output path has to follow the
  // caller's arguments.
  argv.push_back(out.string());
  if (run_program(argv) != 0 || !std::filesystem::exists(out)) throw std::runtime_error("ffmpeg could not make " + out.string());
}

std::vector<std::string> ffmpeg_framemd5(const std::filesystem::path& file, const std::vector<std::string>& extra) {
  test_support::TempDir dir("vplayer-md5");
  const auto out = dir / "frames.md5";
  // Passthrough keeps ffmpeg from repeating or dropping frames to even out the rate, which would
  // shift its list against the decoder's.
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                   "-i", file.string(), "-map", "0:v:0", "-vsync", "passthrough"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  for (const char* a : {"-f", "framemd5"}) argv.emplace_back(a);
  argv.push_back(out.string());
  if (run_program(argv) != 0) throw std::runtime_error("ffmpeg framemd5 failed for " + file.string());
  std::vector<std::string> sums;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // find_last_of matches either character, so for "0, 0, 0, 1, 3110400, abc" it stops at the
    // last space and leaves "abc".
    sums.push_back(line.substr(line.find_last_of(", ") + 1));
  }
  return sums;
}

DecodeRun decode_video(const std::filesystem::path& file, double seek_target) {
  DecodeRun run;
  auto s = vp::player_session_new(file.string(), vp::PlayerPrefsDefault());
  AVFormatContext* raw = nullptr;
  if (ff().avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0) throw std::runtime_error("open failed");
  // Ownership is taken only after success, since avformat_open_input frees the context itself when
  // it fails.
  vp::FormatContextPtr fc(raw);
  ff().avformat_find_stream_info(fc.get(), nullptr);
  const int index = ff().av_find_best_stream(fc.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) throw std::runtime_error("no video stream");
  const AVStream* st = fc->streams[index];
  // The container's start time is in microseconds; an unknown one counts as 0.
  s->start_time.store(fc->start_time != AV_NOPTS_VALUE ? static_cast<double>(fc->start_time) / 1e6 : 0);
  // Read once and put on the flush, the packets and the end, so that all of them belong to the
  // same playback position.
  const uint64_t serial = s->serial.load();
  s->video_packets.push(vp::PacketItem{vp::PacketItem::Params{std::move(*vp::ff_copy_stream_params(st))}}, vp::kNaN);
  if (!std::isnan(seek_target)) s->video_packets.push(vp::PacketItem{vp::PacketItem::Flush{serial, seek_target}}, vp::kNaN);
  for (;;) {
    vp::PacketPtr pkt(ff().av_packet_alloc());
    if (ff().av_read_frame(fc.get(), pkt.get()) < 0) break;
    // A packet of another stream is released here as pkt goes out of scope.
    if (pkt->stream_index != index) continue;
    s->video_packets.push(vp::PacketItem{vp::PacketItem::Packet{std::move(pkt), serial}}, vp::kNaN);
  }
  s->video_packets.push(vp::PacketItem{vp::PacketItem::End{serial}}, vp::kNaN);

  // The lambda copies the session pointer, so the session lives at least as long as the thread.
  std::thread video([s] { vp::vp_video_thread_main(s); });
  auto take = [&] {
    std::deque<std::shared_ptr<vp::VideoFrame>> got;
    {
      std::lock_guard lock(s->frames.mu);
      // Swapping keeps the lock short: the hashing below runs without it, and the decoder can go
      // on queueing.
      got.swap(s->frames.frames);
    }
    s->frames.wake_all();
    for (const auto& f : got) {
      run.frames.push_back({f->pts, md5_of_frame(*f), f->width, f->height, f->layout});
    }
  };
  bool ended = test_support::wait_until(
      [&] {
        take();
        // Frames queued between take() and the end flag leave the length above 0, which forces
        // another round instead of losing them.
        return s->video_ended.load() && s->frames.len() == 0;
      },
      std::chrono::seconds(60), "the video thread to drain the file", std::chrono::milliseconds(1));
  take();
  EXPECT_TRUE(ended);
  run.dropped_before_target = s->frames_dropped_by_decoder.load();
  run.decoder_mode = s->stream_info_copy().decoder_mode;
  // Stop comes before join: after a timeout the thread may still be blocked on a full frame queue,
  // and join would then never return.
  vp::session_stop(*s);
  video.join();
  return run;
}

}  // namespace vplayer_test
