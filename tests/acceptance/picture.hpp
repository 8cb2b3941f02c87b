#pragma once
// Pictures as the acceptance road sees them: screenshots, mpv's shots and ffmpeg's frames, all as
// 8-bit RGB, with the few measures the road judges by (colour regions, PSNR).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace acceptance {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  [[nodiscard]] int cx() const { return x + w / 2; }
  [[nodiscard]] int cy() const { return y + h / 2; }
  [[nodiscard]] int right() const { return x + w; }
  [[nodiscard]] int bottom() const { return y + h; }
  [[nodiscard]] bool empty() const { return w <= 0 || h <= 0; }
};

struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;  // row by row, 3 bytes a pixel

  Picture() = default;
  Picture(int width, int height) : w(width), h(height), rgb(static_cast<size_t>(width) * height * 3) {}
  [[nodiscard]] bool empty() const { return w == 0 || h == 0; }
  [[nodiscard]] Rgb at(int x, int y) const {
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
    return {p[0], p[1], p[2]};
  }
  [[nodiscard]] Picture crop(Box b) const;
  // Averaged down (or sampled up) to `width` x `height`.
  [[nodiscard]] Picture resized(int width, int height) const;
  [[nodiscard]] Picture flipped_vertically() const;
  bool save_png(const std::filesystem::path& file) const;
  static std::optional<Picture> load(const std::filesystem::path& file);
};

// Whether `c` is within `tolerance` of `want` in every channel.
bool near(Rgb c, Rgb want, int tolerance);
// The bounding boxes of the 4-connected regions of pixels near `want` inside `area`, largest
// first; regions under `min_pixels` are left out.
std::vector<Box> regions_of(const Picture& p, Rgb want, int tolerance, Box area, int min_pixels);
// How many pixels of `area` are near `want`.
int count_of(const Picture& p, Rgb want, int tolerance, Box area);
// The bounding box of the pixels brighter than `level` (the largest of r, g, b) inside `area`.
Box bright_box(const Picture& p, Box area, int level);
// The mean of the largest channel over `area`, 0 to 255.
double brightness(const Picture& p, Box area);
// PSNR in dB of two pictures of one size; 99 when they are equal.
double psnr(const Picture& a, const Picture& b);

}  // namespace acceptance
