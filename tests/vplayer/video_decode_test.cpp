// The video thread against FFmpeg's own decoding: frames queued for the renderer hash the same as
// `ffmpeg -f framemd5` of the same clip, and a seek drops exactly the frames before its target.
#include "vplayer/decode_rig.hpp"
#include "vplayer/media.hpp"
#include "vplayer/core/ffmpeg_api.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vplayer_test {
namespace {
namespace vp = velmora_anime::vplayer;
namespace fs = std::filesystem;

struct ClipCase {
  const char* name;
  std::vector<std::string> args;   // input and codec options of the clip
  std::vector<std::string> reference;  // extra options of the reference run
  vp::PlaneLayout::Kind kind;
  int bytes_per_sample;
};

std::vector<std::string> src(const char* size, int frames = 12) {
  return {"-f", "lavfi", "-i", std::string("testsrc2=size=") + size + ":rate=24", "-frames:v", std::to_string(frames)};
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::string> kX264 = {"-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-g", "5"};

TEST(VideoDecode, QueuedFramesMatchFfmpegFramemd5) {
  load_system_ffmpeg();
  const std::vector<ClipCase> cases = {
      {"h264 8-bit", join(join(src("64x48"), kX264), {"-pix_fmt", "yuv420p"}), {}, vp::PlaneLayout::three_planes, 1},
      {"h264 10-bit", join(join(src("64x48"), kX264), {"-pix_fmt", "yuv420p10le"}), {}, vp::PlaneLayout::three_planes, 2},
      {"hevc", join(src("64x48"), {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none:bframes=2",
                                   "-pix_fmt", "yuv420p"}),
       {}, vp::PlaneLayout::three_planes, 1},
      // Hardware decoding is wanted (the default setting): FFmpeg's own AV1 decoder, chosen for
      // hardware, cannot decode on the software road, so the codec's default decoder must take over.
      {"av1 with hardware wanted", join(src("64x64"), {"-c:v", "libsvtav1", "-preset", "12", "-pix_fmt", "yuv420p"}),
       {}, vp::PlaneLayout::three_planes, 1},
      {"h264 4:4:4 odd size", join(join(src("35x19"), kX264), {"-pix_fmt", "yuv444p"}), {},
       vp::PlaneLayout::three_planes, 1},
      {"odd size 4:2:0", join(src("33x17"), {"-c:v", "ffv1", "-pix_fmt", "yuv420p"}), {}, vp::PlaneLayout::three_planes, 1},
      {"grey", join(src("31x15"), {"-c:v", "ffv1", "-pix_fmt", "gray"}), {}, vp::PlaneLayout::grey, 1},
      // Planar RGB is not a layout the renderer takes: converted to RGBA with these scaler flags.
      {"rgb to rgba", join(src("31x15"), {"-c:v", "ffv1", "-pix_fmt", "gbrp"}),
       {"-pix_fmt", "rgba", "-sws_flags", "bilinear+full_chroma_int+accurate_rnd"}, vp::PlaneLayout::rgba, 1},
  };
  test_support::TempDir dir("vplayer-clips");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path clip = dir / (std::string(c.name) + ".mkv");
    make_clip(c.args, clip);
    const auto expected = ffmpeg_framemd5(clip, c.reference);
    const DecodeRun run = decode_video(clip);
    ASSERT_EQ(run.frames.size(), expected.size());
    EXPECT_EQ(run.decoder_mode, "software");
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(run.frames[i].md5, expected[i]) << "frame " << i;
      EXPECT_EQ(run.frames[i].layout.kind, c.kind);
      EXPECT_EQ(run.frames[i].layout.bytes_per_sample, c.bytes_per_sample);
      if (i > 0) {
        EXPECT_GT(run.frames[i].pts, run.frames[i - 1].pts) << "frame " << i;
      }
    }
  }
}

TEST(VideoDecode, SeekDropsTheFramesBeforeItsTarget) {
  load_system_ffmpeg();
  test_support::TempDir dir("vplayer-seek");
  const fs::path clip = dir / "seek.mkv";
  make_clip(join(join(src("64x48", 48), kX264), {"-pix_fmt", "yuv420p"}), clip);  // 2 s at 24 fps

  // A frame is dropped when the target lies beyond its middle: frame k is at k/24 s.
  struct Row {
    const char* name;
    double target;
    uint64_t dropped;
  };
  const Row rows[] = {
      {"no seek", std::nan(""), 0},
      {"target at zero", 0.0, 0},
      {"target on a frame", 0.5, 12},
      {"target before a frame's middle", 0.51, 12},
      {"target past a frame's middle", 0.53, 13},
      {"target beyond the end", 5.0, 48},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const DecodeRun run = decode_video(clip, r.target);
    EXPECT_EQ(run.dropped_before_target, r.dropped);
    ASSERT_EQ(run.frames.size(), 48 - r.dropped);
    if (!run.frames.empty()) {
      EXPECT_NEAR(run.frames.front().pts, static_cast<double>(r.dropped) / 24, 0.001);
    }
  }
}

// The table's av_frame_alloc, failing for the calls numbered [first, last] made off the test's own
// thread (the video thread's), as out of memory would.
struct FailingFrameAlloc {
  static inline std::atomic<int> calls{0};
  static inline int first = 0, last = 0;
  static inline std::thread::id test_thread;
  static inline decltype(&::av_frame_alloc) real = nullptr;

  FailingFrameAlloc(int from, int to) {
    calls = 0;
    first = from;
    last = to;
    test_thread = std::this_thread::get_id();
    auto& api = const_cast<vp::FfmpegApi&>(vp::ff());
    real = api.av_frame_alloc;
    api.av_frame_alloc = [] {
      if (std::this_thread::get_id() != test_thread) {
        const int n = ++calls;
        if (n >= first && n <= last) return static_cast<AVFrame*>(nullptr);
      }
      return real();
    };
  }
  ~FailingFrameAlloc() { const_cast<vp::FfmpegApi&>(vp::ff()).av_frame_alloc = real; }
};

// A frame that cannot be allocated is dropped and decoding goes on; without its own receive frame
// the thread decodes nothing, and the stream still ends.
TEST(VideoDecode, AFrameThatCannotBeAllocatedIsDroppedAndTheStreamStillEnds) {
  load_system_ffmpeg();
  test_support::TempDir dir("vplayer-oom");
  const fs::path clip = dir / "oom.mkv";
  make_clip(join(src("33x17"), {"-c:v", "ffv1", "-pix_fmt", "yuv420p"}), clip);  // 12 frames
  struct Row {
    const char* name;
    int first, last;  // the thread's two own frames come first, then one per decoded frame
    size_t frames;
  };
  const Row rows[] = {
      {"three decoded frames", 3, 5, 9},
      {"the receive frame", 1, 1, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FailingFrameAlloc fail(r.first, r.last);
    const DecodeRun run = decode_video(clip);
    EXPECT_EQ(run.frames.size(), r.frames);
  }
}

}  // namespace
}  // namespace vplayer_test
