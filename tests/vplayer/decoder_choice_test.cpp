// How a video track is decoded and queued: the hardware mode by adapters, processors and size; the
// software decoder's threads; the frame queue's capacity; the plane layouts the renderer takes;
// frame times.
#include "vplayer/media.hpp"
#include "vplayer/decode/video_decoder.hpp"
#include "vplayer/decode/video_thread.hpp"
#include "vplayer/decode/zero_copy.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace {
namespace vp = velmora_anime::vplayer;
using velmora_anime::DxgiAdapters;

TEST(DecoderChoice, ModeByAdaptersProcessorsAndSize) {
  const DxgiAdapters none{};
  const DxgiAdapters dgpu{"1", std::nullopt};
  // The first adapter is the discrete GPU, used as slot 1, and the second the one that decoding
  // can be offloaded to, used as slot 0.
  const DxgiAdapters hybrid{"1", "0"};
  struct Row {
    const char* name;
    vp::HwChoiceInput in;
    const char* mode;  // "software" = no hardware mode
    int slot;
    std::optional<std::string> adapter;
    int extra;
  };
  // The inputs read, in order: AV1, zero-copy, adapters, processors, width, height, frame rate.
  // The rows follow the precedence: zero-copy with a discrete GPU wins, then AV1 on the discrete
  // GPU, then the offload adapter, and last the processor rule. That rule picks software for 6 or
  // 8 processors up to 1920x1080 and 35 fps; 4 processors, an unknown count, 1081 lines or 59.94
  // fps each lead to copy-back. Zero-copy asks for 8 extra frames, the copying modes for 2.
  const Row rows[] = {
      {"zero-copy on the discrete GPU", {false, true, dgpu, 8, 1920, 1080, 24}, "d3d11va-zc", 1, "1", 8},
      {"AV1 without zero-copy still on the discrete GPU", {true, false, hybrid, 8, 1920, 1080, 24}, "d3d11va-dgpu", 1, "1", 2},
      {"h264 without zero-copy offloaded", {false, false, hybrid, 8, 1920, 1080, 24}, "d3d11va-igpu", 0, "0", 2},
      {"h264 without zero-copy nor offload: processor rule", {false, false, dgpu, 8, 1920, 1080, 24}, "software", 0, std::nullopt, 0},
      {"no adapters, 8 CPUs, 1080p24", {false, true, none, 8, 1920, 1080, 23.976}, "software", 0, std::nullopt, 0},
      {"no adapters, 8 CPUs, 1080p60", {false, true, none, 8, 1920, 1080, 59.94}, "d3d11va-copy", 0, std::nullopt, 2},
      {"no adapters, 8 CPUs, 2160p", {false, true, none, 8, 3840, 2160, 24}, "d3d11va-copy", 0, std::nullopt, 2},
      {"no adapters, 4 CPUs, 1080p24", {false, true, none, 4, 1920, 1080, 24}, "d3d11va-copy", 0, std::nullopt, 2},
      {"6 CPUs and 35 fps are still small", {false, true, none, 6, 1920, 1080, 35.0}, "software", 0, std::nullopt, 0},
      {"one line too tall", {false, true, none, 6, 1920, 1081, 24}, "d3d11va-copy", 0, std::nullopt, 2},
      {"processor count unknown", {false, true, none, std::nullopt, 640, 360, 24}, "d3d11va-copy", 0, std::nullopt, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = vp::choose_hw_decode(r.in);
    if (std::string(r.mode) == "software") {
      EXPECT_FALSE(c.has_value());
      // Software has no mode, slot or adapter to compare.
      continue;
    }
    ASSERT_TRUE(c.has_value());
    EXPECT_STREQ(c->mode, r.mode);
    EXPECT_EQ(c->slot, r.slot);
    EXPECT_EQ(c->adapter, r.adapter);
    EXPECT_EQ(c->extra_hw_frames, r.extra);
  }
}

TEST(DecoderChoice, SoftwareThreadsFollowTheProcessorsTheProcessMayUse) {
  // An unknown count and 0 both give 4 threads; otherwise there is one per processor up to a
  // ceiling of 8, so 32 processors also give 8.
  const std::pair<std::optional<unsigned>, int> rows[] = {{std::nullopt, 4}, {0u, 4}, {1u, 1}, {2u, 2}, {8u, 8}, {32u, 8}};
  for (const auto& [processors, threads] : rows) {
    EXPECT_EQ(vp::software_decode_threads(processors), threads) << processors.value_or(0) << " processors";
  }
  // Under a narrowed affinity (taskset, a cgroup's CPU set) only the processors left count:
  // more decoder threads than those hold more frames and decode no faster.
  cpu_set_t all;
  // The mask is kept for two uses: as the source of processors that may be picked below, and to
  // restore the thread afterwards.
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  EXPECT_EQ(vp::hw_decode_layer()->logical_processors(), unsigned(cpus.size()));
  for (size_t k : {size_t{1}, size_t{2}}) {
    // With no more than k processors available the mask could not be narrowed, so a machine with
    // one processor skips both rounds.
    if (cpus.size() <= k) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    // Picked from the allowed list, because the kernel refuses a mask holding none of the
    // processors the process may use.
    for (size_t i = 0; i < k; ++i) CPU_SET(cpus[i], &some);
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(vp::hw_decode_layer()->logical_processors(), unsigned(k));
    // Restored within each round, or the tests that run later on this thread would keep the
    // narrowed mask.
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  }
}

// A layer replaced while a caller is inside it (a test's own installed mid-playback) lives until
// that call returns.
TEST(DecoderChoice, ReplacedLayerLivesUntilItsUseEnds) {
  // Static, because a local class cannot use the automatic variables of the function around it.
  static bool destroyed = false;
  struct Replacing final : vp::HwDecodeLayer {
    ~Replacing() override { destroyed = true; }
    const DxgiAdapters& adapters() override {
      static const DxgiAdapters none{};
      return none;
    }
    std::optional<unsigned> logical_processors() override {
      // The layer uninstalls itself from inside its own call, which leaves the caller's pointer as
      // the last owner. If the caller held no share, the destructor would run right here and the
      // call would return 0 instead of 3.
      vp::set_hw_decode_layer(nullptr);
      return destroyed ? 0u : 3u;  // no member is read once the layer may be gone
    }
    AVBufferRef* create_device(const std::optional<std::string>&) override { return nullptr; }
    bool build_shader_readable_frames(AVCodecContext*) override { return false; }
    bool p010_to_nv12_gpu(const AVFrame&, AVFrame&) override { return false; }
    void release_p010_converter() override {}
  };
  vp::set_hw_decode_layer(std::make_shared<Replacing>());
  // The temporary pointer lives to the end of this statement, so the layer is still alive during
  // the call and gone by the next line.
  EXPECT_EQ(vp::hw_decode_layer()->logical_processors(), 3u);
  EXPECT_TRUE(destroyed);
}

// Without Direct3D 11 the GPU conversion of a 10-bit frame gives up at the first piece of the
// frame's device it lacks, and says which, so the processor takes the frame.
TEST(DecoderChoice, GpuPackNamesTheFirstMissingPieceOfTheDevice) {
  // A null pointer brings back the default layer, which the calls below then reach.
  vp::set_hw_decode_layer(nullptr);
  int hwctx = 0;
  AVHWDeviceContext device{};
  AVHWFramesContext frames{};
  AVBufferRef frames_ref{};
  // FFmpeg keeps the frames context behind the buffer reference's data pointer, and the conversion
  // follows that same path: frame, frames context, device context, hwctx.
  frames_ref.data = reinterpret_cast<uint8_t*>(&frames);
  struct Row {
    bool frames, device, hwctx;
    const char* line;
  };
  // Each row supplies one more link of the chain than the row before, so the reported piece moves
  // one step further each time.
  const Row rows[] = {
      {false, false, false, "d3d11_cs failed at hw_frames_ctx=null"},
      {true, false, false, "d3d11_cs failed at device_ctx=null"},
      {true, true, false, "d3d11_cs failed at hwctx=null"},
      {true, true, true, "d3d11_cs failed at device/device_context=null"},
  };
  for (const Row& r : rows) {
    device.hwctx = r.hwctx ? &hwctx : nullptr;
    frames.device_ctx = r.device ? &device : nullptr;
    AVFrame hw{}, nv12{};
    hw.hw_frames_ctx = r.frames ? &frames_ref : nullptr;
    // A fresh capture for each row keeps the counts below from including the lines of earlier
    // rows.
    test_support::LogCapture log(rt::log::Level::warn);
    EXPECT_FALSE(vp::hw_decode_layer()->p010_to_nv12_gpu(hw, nv12)) << r.line;
    EXPECT_EQ(log.count(r.line), 1u) << log.text();
    // Together with the check above, this shows that the conversion stops at the first gap instead
    // of reporting each later one too.
    EXPECT_EQ(log.count("d3d11_cs failed"), 1u) << log.text();
  }
}

TEST(DecoderChoice, QueueHoldsAbout150Milliseconds) {
  struct Row {
    double fps;
    int w, h;
    size_t capacity;
  };
  // The rows fit 0.15 s of frames rounded up and held between 3 and 8: 24 fps gives 3.6, so 4; 30
  // gives 4.5, so 5; 10 gives 1.5, raised to 3; 60 gives 9, cut to 8. Rates of 0 and 1 count as
  // unknown and get 4, and 3840x2160 is held to 4 because its frames are so large.
  const Row rows[] = {{0, 1920, 1080, 4},  {1, 1920, 1080, 4},  {10, 1920, 1080, 3}, {24, 1920, 1080, 4},
                      {30, 1920, 1080, 5}, {60, 1920, 1080, 8}, {60, 2560, 1440, 8}, {60, 3840, 2160, 4}};
  for (const auto& r : rows) {
    EXPECT_EQ(vp::frame_queue_capacity(r.fps, r.w, r.h), r.capacity) << r.fps << " fps " << r.w << "x" << r.h;
  }
}

TEST(DecoderChoice, PlaneLayoutsOfPixelFormats) {
  vplayer_test::load_system_ffmpeg();
  using L = vp::PlaneLayout;
  struct Row {
    AVPixelFormat fmt;
    L want;
  };
  // The values read, in order: swapped chroma, plane kind, bytes per sample, bits, shift, and the
  // log2 chroma reduction across and down. NV21 differs from NV12 only in the swap. P010 keeps its
  // 10 bits at the top of a 16-bit word, hence the shift of 6, while YUV420P10LE keeps them at the
  // bottom. Big-endian, palette, packed, GBR and hardware formats are refused.
  const Row rows[] = {
      {AV_PIX_FMT_YUV420P, {0, L::three_planes, 1, 8, 0, 1, 1}},
      {AV_PIX_FMT_YUV420P10LE, {0, L::three_planes, 2, 10, 0, 1, 1}},
      {AV_PIX_FMT_YUV444P, {0, L::three_planes, 1, 8, 0, 0, 0}},
      {AV_PIX_FMT_NV12, {0, L::two_planes, 1, 8, 0, 1, 1}},
      {AV_PIX_FMT_NV21, {1, L::two_planes, 1, 8, 0, 1, 1}},
      {AV_PIX_FMT_P010LE, {0, L::two_planes, 2, 10, 6, 1, 1}},
      {AV_PIX_FMT_GRAY8, {0, L::grey, 1, 8, 0, 0, 0}},
      {AV_PIX_FMT_YUV420P10BE, vp::kUnsupportedLayout},
      {AV_PIX_FMT_PAL8, vp::kUnsupportedLayout},
      {AV_PIX_FMT_RGB24, vp::kUnsupportedLayout},
      {AV_PIX_FMT_GBRP, vp::kUnsupportedLayout},
      {AV_PIX_FMT_D3D11, vp::kUnsupportedLayout},
      {AV_PIX_FMT_YUYV422, vp::kUnsupportedLayout},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(vp::pix_fmt_layout(r.fmt), r.want) << vp::ff().av_get_pix_fmt_name(r.fmt);
  }
  // -1 is FFmpeg's "no format", which must be refused like an unknown one and not used as an
  // index.
  EXPECT_EQ(vp::pix_fmt_layout(-1), vp::kUnsupportedLayout);
}

TEST(DecoderChoice, FrameTimes) {
  const AVRational ms{1, 1000};
  // NaN as the previous time marks the first frame.
  const double nan = std::nan("");
  // With a timestamp: time base, minus the media start.
  auto t = vp::frame_timing(2000, 40, ms, 25, 0.5, nan);
  // 2000 ticks of 1 ms are 2 s, less the media start of 0.5 s.
  EXPECT_DOUBLE_EQ(t.pts, 1.5);
  EXPECT_DOUBLE_EQ(t.duration, 0.04);
  // No timestamps: 0 first, then advancing by the duration.
  t = vp::frame_timing(std::nullopt, 0, ms, 0, 0, nan);
  EXPECT_DOUBLE_EQ(t.pts, 0);
  // With neither a duration nor a frame rate, 24 fps is assumed.
  EXPECT_DOUBLE_EQ(t.duration, 1.0 / 24);
  t = vp::frame_timing(std::nullopt, 0, ms, 0, 0, t.pts);
  EXPECT_DOUBLE_EQ(t.pts, 1.0 / 24);
  // A duration outside (1 ms, 1 s) is replaced by the frame rate's.
  EXPECT_DOUBLE_EQ(vp::frame_timing(0, 5000, ms, 50, 0, nan).duration, 0.02);
  // One tick is exactly 1 ms, which the open range excludes, so 1/50 s is used; the 5 s duration
  // above falls out at the other end.
  EXPECT_DOUBLE_EQ(vp::frame_timing(0, 1, ms, 50, 0, nan).duration, 0.02);
  // A zero time base gives time 0.
  EXPECT_DOUBLE_EQ(vp::frame_timing(77, 0, AVRational{1, 0}, 24, 0, nan).pts, 0);
}

TEST(DecoderChoice, ZeroCopyProbeTurnsItselfOffHere) {
  {
    // The flag is global to the process and a probe clears it, so it is set before each probe;
    // otherwise the second would start from the first one's result.
    vp::zero_copy_allowed.store(true);
    test_support::LogCapture log(rt::log::Level::info);
    vp::zero_copy_probe("Mesa", "llvmpipe (LLVM 15.0.6, 256 bits)");
    EXPECT_FALSE(vp::zero_copy_allowed.load());
    EXPECT_EQ(log.count("d3d11_interop"), 0u) << "another vendor turns it off silently";
  }
  vp::zero_copy_allowed.store(true);
  test_support::LogCapture log(rt::log::Level::info);
  // This vendor passes the first check, so the probe goes on to the interop extension, finds it
  // absent and says so once.
  vp::zero_copy_probe("NVIDIA Corporation", "NVIDIA GeForce RTX 3080/PCIe/SSE2");
  EXPECT_EQ(log.count("d3d11_interop: WGL_NV_DX_interop2 unavailable; using copy-back"), 1u) << log.text();
  EXPECT_FALSE(vp::zero_copy_on());
}

}  // namespace
