#pragma once
// An episode's frames as ffmpeg decodes them, for telling which frame a screenshot shows: every
// frame as a small thumbnail, searched for the one nearest to the picture on screen, and single
// frames at full size for the PSNR of the match.

#include <algorithm>
#include <filesystem>
#include <optional>

#include "acceptance/picture.hpp"

namespace acceptance {

struct FrameMatch {
  double psnr = 0;          // of the nearest thumbnail, the picture upright
  double flipped_psnr = 0;  // of the nearest thumbnail, the picture turned upside down
  double time = 0;          // seconds into the episode of the frame whose time stamp matches best
  double stamp_score = 0;    // how well: the correlation of the stamps' brightness, in percent
  [[nodiscard]] bool upright() const { return psnr > flipped_psnr; }
  [[nodiscard]] double likeness() const { return std::max(psnr, flipped_psnr); }
};

class EpisodeFrames {
 public:
  static constexpr int kFps = 25;
  static constexpr int kThumbW = 64, kThumbH = 48;
  // The episodes' copy of the test picture's time stamp, in the 320 x 240 frame: the middle of the
  // left edge, the same place either way up.
  static constexpr int kSourceW = 320, kSourceH = 240;
  static constexpr Box kStamp{8, 101, 104, 38};

  // Decodes `episode` into thumbnails kept in `scratch` (a file there). ok() tells.
  EpisodeFrames(const std::filesystem::path& episode, const std::filesystem::path& scratch);
  [[nodiscard]] bool ok() const { return count_ > 0; }
  [[nodiscard]] double duration() const { return static_cast<double>(count_) / kFps; }

  // How near `picture` (the video's rectangle on screen, any size) is to the episode, either way
  // up, and which of the frames from `from` to `to` seconds its time stamp shows.
  [[nodiscard]] FrameMatch match(const Picture& picture, double from = 0, double to = 1e9) const;
  // ffmpeg's `count` frames from `time` on, scaled to `w` x `h` (bilinear).
  [[nodiscard]] std::vector<Picture> frames(double time, int count, int w, int h) const;

 private:
  std::filesystem::path episode_, scratch_;
  std::vector<uint8_t> thumbs_;
  std::vector<float> stamps_;  // per frame: the time stamp's brightness, zero mean and unit length
  int count_ = 0;
};

}  // namespace acceptance
