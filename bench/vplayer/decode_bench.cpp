// Decoding a 1080p h264 clip into frames ready for upload (the "vp-video" thread, packets
// demuxed beforehand, frames taken as the tick takes them) with one decoder thread and with the
// default count, beside `ffmpeg -threads 1 -f null -` and `ffmpeg -f null -` on the same clip, in
// one run. The figure is frames per second ("fps"); the goal is at least 0.8 x ffmpeg's at each
// thread count.
//
// VELMORA_BENCH_SMOKE=1: a 64 x 48 clip of one second. VELMORA_BENCH_SECONDS changes the length
// of the full clip (20 s at 24 fps).

#include <benchmark/benchmark.h>

#include "bench_main.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "vplayer/core/ffmpeg_api.hpp"
#include "vplayer/core/session.hpp"
#include "vplayer/decode/video_decoder.hpp"
#include "vplayer/decode/video_thread.hpp"
#include "vplayer/vplayer.hpp"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace vp = velmora_anime::vplayer;
namespace fs = std::filesystem;
using vp::ff;
using Clock = std::chrono::steady_clock;

using velmora_bench::smoke;

int run(const std::vector<std::string>& argv) {
  test_support::ChildProcess child(argv);
  while (child.read_line(std::chrono::seconds(600))) {
  }
  return child.terminate(std::chrono::seconds(5)).value_or(-1);
}

struct Clip {
  test_support::TempDir dir{"vplayer-bench"};
  fs::path path = dir / "clip.mkv";
  int frames = 0;
  Clip() {
    const char* secs_env = std::getenv("VELMORA_BENCH_SECONDS");
    const int secs = smoke() ? 1 : secs_env != nullptr ? std::atoi(secs_env) : 20;
    frames = secs * 24;
    const std::string size = smoke() ? "64x48" : "1920x1080";
    // Typical episode settings: B-frames, a keyframe every 10 s, CRF 20.
    if (run({"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "testsrc2=size=" + size + ":rate=24", "-frames:v", std::to_string(frames), "-c:v", "libx264",
             "-preset", "fast", "-crf", "20", "-g", "240", "-pix_fmt", "yuv420p", path.string()}) != 0) {
      throw std::runtime_error("ffmpeg could not make the clip");
    }
  }
};

const Clip& clip() {
  static const Clip c;
  return c;
}

// The system's processors but as many as asked for, so the software decoder takes that many
// threads.
class ThreadCountLayer final : public vp::HwDecodeLayer {
 public:
  explicit ThreadCountLayer(unsigned n) : n_(n) {}
  const velmora_anime::DxgiAdapters& adapters() override { return none_; }
  std::optional<unsigned> logical_processors() override { return n_; }
  AVBufferRef* create_device(const std::optional<std::string>&) override { return nullptr; }
  bool build_shader_readable_frames(AVCodecContext*) override { return false; }
  bool p010_to_nv12_gpu(const AVFrame&, AVFrame&) override { return false; }
  void release_p010_converter() override {}

 private:
  unsigned n_;
  velmora_anime::DxgiAdapters none_;
};

// Seconds the video thread takes to turn the whole clip into queued frames.
double decode_once(const fs::path& file, int expected_frames) {
  auto s = vp::player_session_new(file.string(), vp::PlayerPrefsDefault());
  AVFormatContext* raw = nullptr;
  if (ff().avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0) throw std::runtime_error("open");
  vp::FormatContextPtr fc(raw);
  ff().avformat_find_stream_info(fc.get(), nullptr);
  const int index = ff().av_find_best_stream(fc.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const uint64_t serial = s->serial.load();
  s->video_packets.push(vp::PacketItem{vp::PacketItem::Params{std::move(*vp::ff_copy_stream_params(fc->streams[index]))}},
                        vp::kNaN);
  for (;;) {
    vp::PacketPtr pkt(ff().av_packet_alloc());
    if (ff().av_read_frame(fc.get(), pkt.get()) < 0) break;
    if (pkt->stream_index == index) s->video_packets.push(vp::PacketItem{vp::PacketItem::Packet{std::move(pkt), serial}}, vp::kNaN);
  }
  s->video_packets.push(vp::PacketItem{vp::PacketItem::End{serial}}, vp::kNaN);

  const auto start = Clock::now();
  std::thread video([s] { vp::vp_video_thread_main(s); });
  int taken = 0;
  for (;;) {
    std::deque<std::shared_ptr<vp::VideoFrame>> got;
    {
      std::unique_lock lock(s->frames.mu);
      got.swap(s->frames.frames);
    }
    s->frames.wake_all();
    taken += static_cast<int>(got.size());
    got.clear();  // back to the pool, as when the renderer drops them
    if (s->video_ended.load() && s->frames.len() == 0) break;
    // As the tick does, this side looks now and then instead of spinning beside the decoder; the
    // queue holds several frames, far more than a millisecond of decoding.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  vp::session_stop(*s);
  video.join();
  if (taken != expected_frames) throw std::runtime_error("decoded " + std::to_string(taken) + " frames");
  return secs;
}

void BM_ours(benchmark::State& state, unsigned threads) {
  if (!vp::ffmpeg_load()) {
    state.SkipWithError("FFmpeg not found");
    return;
  }
  const Clip& c = clip();
  vp::set_hw_decode_layer(threads == 0 ? nullptr : std::make_shared<ThreadCountLayer>(threads));
  for (auto _ : state) state.SetIterationTime(decode_once(c.path, c.frames));
  vp::set_hw_decode_layer(nullptr);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(c.frames) * state.iterations(),
                                             benchmark::Counter::kIsRate);
}

void BM_ffmpeg(benchmark::State& state, bool one_thread) {
  const Clip& c = clip();
  for (auto _ : state) {
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"};
    if (one_thread) {
      argv.emplace_back("-threads");
      argv.emplace_back("1");
    }
    argv.insert(argv.end(), {"-i", c.path.string(), "-an", "-f", "null", "-"});
    const auto start = Clock::now();
    if (run(argv) != 0) {
      state.SkipWithError("ffmpeg failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(c.frames) * state.iterations(),
                                             benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_ours, one_thread, 1u)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ffmpeg, one_thread, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ours, default_threads, 0u)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ffmpeg, default_threads, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
