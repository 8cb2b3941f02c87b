/*
 * Measures RGB screenshots held as rows of three bytes per pixel. Pictures are cut, scaled, turned
 * over, or moved to and from image files, each result being a new picture. The searches and
 * averages clip their area to the picture first, so an area that lies partly outside is read only
 * where pixels exist. Colour matching goes through one shared per-channel test.
 */
#include "acceptance/picture.hpp"

#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace acceptance {

Picture Picture::crop(Box b) const {
  // The corner is clamped before the size, because the room left depends on it: in a picture 100
  // wide, x 90 with width 20 gives width 10. A negative x becomes 0 without shortening the width.
  b.x = std::clamp(b.x, 0, w);
  b.y = std::clamp(b.y, 0, h);
  b.w = std::clamp(b.w, 0, w - b.x);
  b.h = std::clamp(b.h, 0, h - b.y);
  Picture out(b.w, b.h);
  for (int y = 0; y < b.h; ++y) {
    const uint8_t* src = &rgb[(static_cast<size_t>(b.y + y) * w + b.x) * 3];
    std::copy(src, src + static_cast<size_t>(b.w) * 3, &out.rgb[static_cast<size_t>(y) * b.w * 3]);
  }
  return out;
}

Picture Picture::resized(int width, int height) const {
  Picture out(width, height);
  if (empty() || width <= 0 || height <= 0) return out;
  for (int y = 0; y < height; ++y) {
    // Each target pixel averages a block of source pixels. Going from 5 columns to 2, the blocks
    // are columns 0-1 and 2-4. When enlarging, a block could come out empty, so the max keeps it
    // at least one pixel wide and the division below never meets zero.
    const int y0 = y * h / height;
    const int y1 = std::max(y0 + 1, (y + 1) * h / height);
    for (int x = 0; x < width; ++x) {
      const int x0 = x * w / width;
      const int x1 = std::max(x0 + 1, (x + 1) * w / width);
      unsigned sum[3] = {0, 0, 0};
      for (int yy = y0; yy < y1; ++yy)
        for (int xx = x0; xx < x1; ++xx)
          for (int c = 0; c < 3; ++c) sum[c] += rgb[(static_cast<size_t>(yy) * w + xx) * 3 + c];
      const unsigned n = static_cast<unsigned>((y1 - y0) * (x1 - x0));
      for (int c = 0; c < 3; ++c) out.rgb[(static_cast<size_t>(y) * width + x) * 3 + c] = static_cast<uint8_t>(sum[c] / n);
    }
  }
  return out;
}

Picture Picture::flipped_vertically() const {
  Picture out(w, h);
  const size_t row = static_cast<size_t>(w) * 3;
  for (int y = 0; y < h; ++y) std::copy_n(&rgb[y * row], row, &out.rgb[(h - 1 - y) * row]);
  return out;
}

bool Picture::save_png(const std::filesystem::path& file) const {
  if (empty()) return false;
  return stbi_write_png(file.c_str(), w, h, 3, rgb.data(), w * 3) != 0;
}

std::optional<Picture> Picture::load(const std::filesystem::path& file) {
  int w = 0, h = 0, n = 0;
  // The last argument makes the decoder deliver three channels whatever the file holds; n receives
  // the file's own count and is not used.
  unsigned char* data = stbi_load(file.c_str(), &w, &h, &n, 3);
  if (data == nullptr) return std::nullopt;
  Picture p(w, h);
  std::copy_n(data, p.rgb.size(), p.rgb.data());
  stbi_image_free(data);
  return p;
}

bool near(Rgb c, Rgb want, int tolerance) {
  // The tolerance is inclusive and applies to each channel separately: with 100 wanted and a
  // tolerance of 10, 90 to 110 pass.
  return std::abs(c.r - want.r) <= tolerance && std::abs(c.g - want.g) <= tolerance &&
         std::abs(c.b - want.b) <= tolerance;
}

// Flood fill over the four direct neighbours, so areas touching only at a corner are separate
// regions. The fill never leaves the clipped area, which cuts off a region that crosses its edge.
// The result is ordered by matching pixels, largest first, not by box size.
std::vector<Box> regions_of(const Picture& p, Rgb want, int tolerance, Box area, int min_pixels) {
  const int x0 = std::max(area.x, 0), y0 = std::max(area.y, 0);
  const int x1 = std::min(area.right(), p.w), y1 = std::min(area.bottom(), p.h);
  std::vector<uint8_t> seen(static_cast<size_t>(p.w) * p.h, 0);
  std::vector<std::pair<int, Box>> found;
  std::vector<std::pair<int, int>> stack;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      if (seen[static_cast<size_t>(y) * p.w + x] || !near(p.at(x, y), want, tolerance)) continue;
      int n = 0, minx = x, maxx = x, miny = y, maxy = y;
      stack.assign(1, {x, y});
      seen[static_cast<size_t>(y) * p.w + x] = 1;
      while (!stack.empty()) {
        auto [cx, cy] = stack.back();
        stack.pop_back();
        ++n;
        minx = std::min(minx, cx), maxx = std::max(maxx, cx), miny = std::min(miny, cy), maxy = std::max(maxy, cy);
        const int nx[4] = {cx + 1, cx - 1, cx, cx}, ny[4] = {cy, cy, cy + 1, cy - 1};
        for (int k = 0; k < 4; ++k) {
          if (nx[k] < x0 || nx[k] >= x1 || ny[k] < y0 || ny[k] >= y1) continue;
          uint8_t& s = seen[static_cast<size_t>(ny[k]) * p.w + nx[k]];
          if (s || !near(p.at(nx[k], ny[k]), want, tolerance)) continue;
          // Marked when pushed, not when popped: otherwise several neighbours could push the same
          // pixel and n would count it more than once.
          s = 1;
          stack.emplace_back(nx[k], ny[k]);
        }
      }
      if (n >= min_pixels) found.push_back({n, Box{minx, miny, maxx - minx + 1, maxy - miny + 1}});
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Box> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

int count_of(const Picture& p, Rgb want, int tolerance, Box area) {
  int n = 0;
  for (int y = std::max(area.y, 0); y < std::min(area.bottom(), p.h); ++y)
    for (int x = std::max(area.x, 0); x < std::min(area.right(), p.w); ++x) n += near(p.at(x, y), want, tolerance);
  return n;
}

Box bright_box(const Picture& p, Box area, int level) {
  int minx = p.w, miny = p.h, maxx = -1, maxy = -1;
  for (int y = std::max(area.y, 0); y < std::min(area.bottom(), p.h); ++y) {
    for (int x = std::max(area.x, 0); x < std::min(area.right(), p.w); ++x) {
      const Rgb c = p.at(x, y);
      // The strongest channel decides, and it must exceed the level, not just equal it.
      if (std::max({c.r, c.g, c.b}) <= level) continue;
      minx = std::min(minx, x), maxx = std::max(maxx, x), miny = std::min(miny, y), maxy = std::max(maxy, y);
    }
  }
  // maxx still at -1 means no pixel passed, and the box is empty.
  if (maxx < 0) return {};
  return {minx, miny, maxx - minx + 1, maxy - miny + 1};
}

double brightness(const Picture& p, Box area) {
  double sum = 0;
  long n = 0;
  for (int y = std::max(area.y, 0); y < std::min(area.bottom(), p.h); ++y) {
    for (int x = std::max(area.x, 0); x < std::min(area.right(), p.w); ++x) {
      const Rgb c = p.at(x, y);
      // Averages the strongest channel, so pure red counts as bright as white.
      sum += std::max({c.r, c.g, c.b});
      ++n;
    }
  }
  return n == 0 ? 0.0 : sum / static_cast<double>(n);
}

double psnr(const Picture& a, const Picture& b) {
  // Pictures of different sizes score 0, the same as no likeness, instead of failing.
  if (a.w != b.w || a.h != b.h || a.empty()) return 0.0;
  double se = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i) {
    const double d = static_cast<double>(a.rgb[i]) - b.rgb[i];
    se += d * d;
  }
  const double mse = se / static_cast<double>(a.rgb.size());
  // Equal pictures would divide by zero, so they get 99. With every byte off by 5 the mean square
  // error is 25 and the result about 34 dB.
  return mse <= 1e-9 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace acceptance
