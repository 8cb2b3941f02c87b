#include "acceptance/frames.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include "support/stream/processes.hpp"

namespace acceptance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

double thumb_psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    se += d * d;
  }
  const double mse = se / static_cast<double>(n);
  return mse <= 1e-9 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The brightness of an RGB picture's pixels, zero mean and unit length: the time stamp's digits
// compared by shape, whatever the hue, the contrast or the blur of the scaler.
std::vector<float> normalized_luma(const uint8_t* rgb, size_t pixels) {
  std::vector<float> v(pixels);
  double mean = 0;
  for (size_t i = 0; i < pixels; ++i) {
    v[i] = 0.299f * rgb[3 * i] + 0.587f * rgb[3 * i + 1] + 0.114f * rgb[3 * i + 2];
    mean += v[i];
  }
  mean /= static_cast<double>(pixels);
  double norm = 0;
  for (float& x : v) {
    x -= static_cast<float>(mean);
    norm += static_cast<double>(x) * x;
  }
  const auto scale = static_cast<float>(norm > 0 ? 1.0 / std::sqrt(norm) : 0.0);
  for (float& x : v) x *= scale;
  return v;
}

// The `w` x `h` source pixels from (`x`, `y`) of a picture shown `sx` x `sy` times their size: each
// the mean of the screen's pixels under it, weighted by how much of each lies under it. A crop to
// whole screen pixels resized in whole-pixel bins puts the thin digits up to a screen pixel off:
// at some sizes a clear picture's stamp read as another frame's, or as no frame's.
Picture source_pixels(const Picture& p, int x, int y, int w, int h, double sx, double sy) {
  Picture out(w, h);
  for (int j = 0; j < h; ++j) {
    const double y0 = (y + j) * sy, y1 = y0 + sy;
    for (int i = 0; i < w; ++i) {
      const double x0 = (x + i) * sx, x1 = x0 + sx;
      double sum[3] = {0, 0, 0}, weight = 0;
      for (int yy = std::max(0, static_cast<int>(std::floor(y0))); yy < std::min(p.h, static_cast<int>(std::ceil(y1))); ++yy) {
        const double wy = std::min(y1, yy + 1.0) - std::max(y0, static_cast<double>(yy));
        for (int xx = std::max(0, static_cast<int>(std::floor(x0))); xx < std::min(p.w, static_cast<int>(std::ceil(x1))); ++xx) {
          const double wxy = wy * (std::min(x1, xx + 1.0) - std::max(x0, static_cast<double>(xx)));
          const Rgb c = p.at(xx, yy);
          sum[0] += wxy * c.r, sum[1] += wxy * c.g, sum[2] += wxy * c.b;
          weight += wxy;
        }
      }
      uint8_t* o = &out.rgb[(static_cast<size_t>(j) * w + i) * 3];
      for (int c = 0; c < 3; ++c) o[c] = weight > 0 ? static_cast<uint8_t>(std::lround(sum[c] / weight)) : 0;
    }
  }
  return out;
}

}  // namespace

EpisodeFrames::EpisodeFrames(const fs::path& episode, const fs::path& scratch) : episode_(episode), scratch_(scratch) {
  fs::create_directories(scratch_);
  auto decode = [&](const std::string& name, const std::string& filter, std::vector<uint8_t>& out) {
    const fs::path raw = scratch_ / (episode.stem().string() + name);
    auto r = stream_test::run_command({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-y", "-i", episode.string(), "-an",
                                       "-sn", "-vf", filter, "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()},
                                      180s);
    if (!r || r->status != 0) return false;
    std::ifstream in(raw, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
  };
  std::vector<uint8_t> stamps;
  if (!decode(".thumbs", fmt::format("fps={},scale={}:{}:flags=area", kFps, kThumbW, kThumbH), thumbs_) ||
      !decode(".stamps", fmt::format("fps={},crop={}:{}:{}:{}:exact=1", kFps, kStamp.w, kStamp.h, kStamp.x, kStamp.y), stamps))
    return;
  const size_t m = static_cast<size_t>(kStamp.w) * kStamp.h;
  const int n = static_cast<int>(std::min(thumbs_.size() / (kThumbW * kThumbH * 3), stamps.size() / (m * 3)));
  for (int i = 0; i < n; ++i) {
    auto v = normalized_luma(&stamps[static_cast<size_t>(i) * m * 3], m);
    stamps_.insert(stamps_.end(), v.begin(), v.end());
  }
  count_ = n;
}

FrameMatch EpisodeFrames::match(const Picture& picture, double from, double to) const {
  FrameMatch best;
  if (count_ == 0 || picture.empty()) return best;
  const Picture up = picture.resized(kThumbW, kThumbH);
  const Picture down = up.flipped_vertically();
  const size_t n = static_cast<size_t>(kThumbW) * kThumbH * 3;
  const int first = static_cast<int>(std::clamp(std::floor(from * kFps), 0.0, static_cast<double>(count_ - 1)));
  const int last = static_cast<int>(std::clamp(std::ceil(to * kFps), 0.0, static_cast<double>(count_ - 1)));
  for (int i = 0; i < count_; ++i) {
    const uint8_t* t = &thumbs_[static_cast<size_t>(i) * n];
    best.psnr = std::max(best.psnr, thumb_psnr(up.rgb.data(), t, n));
    best.flipped_psnr = std::max(best.flipped_psnr, thumb_psnr(down.rgb.data(), t, n));
  }
  // The time stamp of the picture as it should stand. Where the picture's edges were found on
  // screen can be a source row off, which blurs the thin digits apart: the stamp is also read a
  // row above and below, and the best reading counts.
  const Picture upright = best.upright() ? picture : picture.flipped_vertically();
  const double sx = static_cast<double>(picture.w) / kSourceW, sy = static_cast<double>(picture.h) / kSourceH;
  const size_t m = static_cast<size_t>(kStamp.w) * kStamp.h;
  std::vector<std::vector<float>> readings;
  for (int dy : {0, -1, 1}) {
    const Picture stamp = source_pixels(upright, kStamp.x, kStamp.y + dy, kStamp.w, kStamp.h, sx, sy);
    readings.push_back(normalized_luma(stamp.rgb.data(), m));
  }
  for (int i = first; i <= last; ++i) {
    const float* f = &stamps_[static_cast<size_t>(i) * m];
    for (const std::vector<float>& q : readings) {
      double dot = 0;
      for (size_t k = 0; k < m; ++k) dot += static_cast<double>(q[k]) * f[k];
      if (100.0 * dot > best.stamp_score) {
        best.stamp_score = 100.0 * dot;
        best.time = static_cast<double>(i) / kFps;
      }
    }
  }
  return best;
}

std::vector<Picture> EpisodeFrames::frames(double time, int count, int w, int h) const {
  std::vector<Picture> out;
  const std::string stem = fmt::format("{}-{:.2f}-{}x{}", episode_.stem().string(), time, w, h);
  auto r = stream_test::run_command({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-y", "-ss",
                                     fmt::format("{:.3f}", std::max(time, 0.0)), "-i", episode_.string(), "-an", "-sn",
                                     "-frames:v", std::to_string(count), "-vf", fmt::format("scale={}:{}:flags=bilinear", w, h),
                                     (scratch_ / (stem + "-%d.png")).string()},
                                    60s);
  if (!r || r->status != 0) return out;
  for (int i = 1; i <= count; ++i) {
    const fs::path f = scratch_ / fmt::format("{}-{}.png", stem, i);
    if (auto p = Picture::load(f)) out.push_back(std::move(*p));
    std::error_code ec;
    fs::remove(f, ec);
  }
  return out;
}

}  // namespace acceptance
