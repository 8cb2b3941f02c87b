#pragma once
// One decoded video frame on its way from the video thread to the renderer, and the pool that
// recycles the FFmpeg frames behind such records.

#include "vplayer/core/ffmpeg_api.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora_anime::vplayer {

// At most 3 FFmpeg frames kept for reuse; shared by the session and the frames that came from it.
class FramePool {
 public:
  FramePool() = default;
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;
  ~FramePool() { clear(); }

  static constexpr size_t kMaxFrames = 3;

  // A pooled frame of exactly that format and size (frames passed on the way are freed), else a
  // newly allocated one; never null (out of memory ends the process).
  AVFrame* get(int format, int width, int height);
  // Keeps a frame that holds data while fewer than 3 are pooled; frees it otherwise.
  void put(AVFrame* frame);
  void clear();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<AVFrame*> frames_;  // guarded by mu_
};

// How a frame's planes are laid out, for the upload.
struct PlaneLayout {
  enum Kind : uint8_t { three_planes = 0, two_planes = 1, grey = 2, rgba = 3 };
  uint8_t chroma_swapped = 0;  // 1: the second chroma component comes first; 2: unsupported
  uint8_t kind = three_planes;
  uint8_t bytes_per_sample = 1;
  uint8_t depth = 8;
  uint8_t shift = 0;
  uint8_t log2_chroma_w = 0;
  uint8_t log2_chroma_h = 0;

  bool supported() const { return chroma_swapped != 2; }
  friend bool operator==(const PlaneLayout&, const PlaneLayout&) = default;
};
inline constexpr PlaneLayout kUnsupportedLayout{2, 0, 0, 0, 0, 0, 0};

struct VideoFrame {
  VideoFrame() = default;
  VideoFrame(const VideoFrame&) = delete;
  VideoFrame& operator=(const VideoFrame&) = delete;
  // Hands the FFmpeg frame back to its pool, or frees it.
  ~VideoFrame();

  AVFrame* frame = nullptr;  // owned
  double pts = 0;            // seconds on the session's media timeline
  double duration = 0;       // seconds
  uint64_t serial = 0;       // seek serial of the packet it came from
  double sar = 1.0;
  uint64_t sequence = 0;     // unique within the session
  std::shared_ptr<FramePool> pool;  // set when `frame` came from the pool
  int32_t width = 0;
  int32_t height = 0;
  int32_t colorspace = 0;
  int32_t color_primaries = 0;
  int32_t color_trc = 0;
  int32_t chroma_location = 0;
  PlaneLayout layout;
  bool full_range = false;
};

}  // namespace velmora_anime::vplayer
