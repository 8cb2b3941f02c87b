/*
 * Draws small shapes into in-memory canvases and compares the pixels with figures known from
 * geometry. The usual path is reset, fill or stroke, then a check of the summed alpha for the
 * covered area and of single pixels for where it lies. Fills blend over what a canvas already
 * holds, so a reused canvas is reset before its area is measured again. Later tests check paint
 * conversion, masked compositing, the box blur and extreme paths in the same way.
 */
#include "vplayer/subtitles/sub_raster.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace velmora_anime::vplayer {
namespace {

VecPath rect(double x0, double y0, double x1, double y1) { return VecPath::rect(x0, y0, x1, y1); }

// Starts at byte 3 and steps by 4 to read only alpha. Dividing by 255 makes an opaque pixel count
// as 1, so with opaque paint the sum is the covered area in pixels, partly covered edge pixels
// included.
double alpha_sum(const RgbaCanvas& c) {
  double s = 0;
  for (size_t i = 3; i < c.px.size(); i += 4) s += c.px[i];
  return s / 255.0;
}

const uint8_t* px(const RgbaCanvas& c, int x, int y) { return c.row(y) + x * 4; }

constexpr Paint kRed{255, 0, 0, 255};

TEST(PathFill, NonZeroWindingAndTransforms) {
  struct Case {
    const char* name;
    VecPath path;
    // The path is drawn through t; area is the expected coverage on the canvas, and (in_x, in_y) a
    // pixel that must come out solid red.
    Affine t;
    double area;
    int in_x, in_y;
  };
  VecPath same = rect(4, 4, 20, 20);
  VecPath two = rect(4, 4, 20, 20);
  // The second square overlaps the first from 12 to 20 on both axes. Those 64 pixels have winding
  // 2 and count once: 256 + 256 - 64 = 448.
  two.move_to(12, 12);
  two.line_to(28, 12);
  two.line_to(28, 28);
  two.line_to(12, 28);
  two.close();
  VecPath hole = rect(4, 4, 28, 28);
  // Goes down before right, against the outer square's direction, so the windings cancel to 0
  // inside and 576 - 64 = 512 pixels remain.
  hole.move_to(12, 12);
  hole.line_to(12, 20);
  hole.line_to(20, 20);
  hole.line_to(20, 12);
  hole.close();
  // In the scaled case the right-hand factor applies first: corner (4, 2) scales to (16, 16), then
  // moves to (24, 24), giving a square from 8 to 24.
  Case cases[] = {
      {"square", same, Affine{}, 256, 10, 10},
      {"overlap same direction stays filled", two, Affine{}, 256 + 256 - 64, 16, 16},
      {"opposite direction cuts a hole", hole, Affine{}, 24 * 24 - 64, 6, 6},
      {"scaled and moved", rect(0, 0, 4, 2), Affine::translate(8, 8) * Affine::scale(4, 8), 16 * 16, 20, 20},
      {"half off the canvas", rect(-8, -8, 8, 8), Affine{}, 64, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RgbaCanvas canvas;
    canvas.reset(32, 32);
    fill_path(canvas, c.path, c.t, kRed);
    EXPECT_NEAR(alpha_sum(canvas), c.area, 0.5);
    const uint8_t* p = px(canvas, c.in_x, c.in_y);
    EXPECT_EQ(p[0], 255);
    EXPECT_EQ(p[3], 255);
  }
  RgbaCanvas canvas;
  canvas.reset(32, 32);
  fill_path(canvas, hole, Affine{}, kRed);
  EXPECT_EQ(px(canvas, 16, 16)[3], 0);
}

TEST(PathFill, CurvesAndHalfPixelEdges) {
  // A circle of radius 10 from four cubic arcs; and an edge halfway through a pixel row.
  const double k = 0.5522847498 * 10;
  // The control points lie k, about 5.52, from the arc ends along the tangents, which keeps each
  // cubic close to a quarter circle.
  VecPath circle;
  circle.move_to(26, 16);
  circle.cubic_to(26, 16 + k, 16 + k, 26, 16, 26);
  circle.cubic_to(16 - k, 26, 6, 16 + k, 6, 16);
  circle.cubic_to(6, 16 - k, 16 - k, 6, 16, 6);
  circle.cubic_to(16 + k, 6, 26, 16 - k, 26, 16);
  circle.close();
  RgbaCanvas canvas;
  canvas.reset(32, 32);
  fill_path(canvas, circle, Affine{}, kRed);
  EXPECT_NEAR(alpha_sum(canvas), std::numbers::pi * 100, 3.5);

  VecPath quad;
  quad.move_to(0, 0);
  quad.quad_to(16, 32, 32, 0);
  quad.close();
  canvas.reset(32, 32);
  fill_path(canvas, quad, Affine{}, kRed);
  // The curve peaks at y = 16, half the control point's height, and a parabola fills two thirds of
  // its 32 x 16 box: about 341.3.
  EXPECT_NEAR(alpha_sum(canvas), 2.0 / 3.0 * 32 * 16, 2.0);

  canvas.reset(8, 8);
  fill_path(canvas, rect(0, 0, 8, 2.5), Affine{}, kRed);
  EXPECT_EQ(px(canvas, 3, 1)[3], 255);
  EXPECT_NEAR(px(canvas, 3, 2)[3], 128, 2);
  EXPECT_EQ(px(canvas, 3, 3)[3], 0);
}

TEST(PathStroke, WidthCapsAndJoins) {
  RgbaCanvas canvas;
  canvas.reset(48, 48);
  StrokeStyle miter{4, 4, LineCap::round, LineJoin::miter};
  stroke_path(canvas, rect(10, 10, 38, 38), Affine{}, miter, kRed);
  EXPECT_NEAR(alpha_sum(canvas), 32 * 32 - 24 * 24, 2.0);  // 2 px each side of the edge
  EXPECT_EQ(px(canvas, 8, 24)[3], 255);
  EXPECT_EQ(px(canvas, 14, 24)[3], 0);
  EXPECT_GT(px(canvas, 8, 8)[3], 200);  // mitred corner

  canvas.reset(48, 48);
  StrokeStyle round{4, 4, LineCap::round, LineJoin::round};
  stroke_path(canvas, rect(10, 10, 38, 38), Affine{}, round, kRed);
  // At each corner a 2 x 2 square gives way to a quarter disc of radius 2, losing 4 - pi, about
  // 0.86. The total loss of 3.43 exceeds the tolerance, so mitred corners would fail here.
  EXPECT_NEAR(alpha_sum(canvas), 32 * 32 - 24 * 24 - 4 * (4 - std::numbers::pi), 2.0);
  // Not zero: the arc around (10, 10) still covers about 0.31 of this pixel, an alpha near 80.
  EXPECT_LT(px(canvas, 8, 8)[3], 100);  // rounded corner

  canvas.reset(48, 48);
  stroke_path(canvas, rect(10, 10, 38, 38), Affine{}, StrokeStyle{0, 4}, kRed);
  EXPECT_EQ(alpha_sum(canvas), 0);
}

TEST(Paint, AssAlphaAndOpacity) {
  Paint p = ass_solid_paint(0x00FF8040, 128, 0.5);  // BGR in the file: red is the low byte
  EXPECT_EQ(p.r, 0x40);
  EXPECT_EQ(p.g, 0x80);
  EXPECT_EQ(p.b, 0xFF);
  EXPECT_EQ(p.a, 63);  // (255 - 128) x 0.5 = 63.5, truncated
  EXPECT_EQ(ass_solid_paint(0, 0, 1).a, 255);
  EXPECT_EQ(ass_solid_paint(0, 255, 1).a, 0);
  // Opacity outside 0 to 1 is clamped: 2 acts as 1 and -1 as 0.
  EXPECT_EQ(ass_solid_paint(0, 0, 2).a, 255);
  EXPECT_EQ(ass_solid_paint(0, 0, -1).a, 0);

  // Half-transparent red over opaque blue: premultiplied source-over.
  RgbaCanvas canvas;
  canvas.reset(4, 4);
  fill_path(canvas, rect(0, 0, 4, 4), Affine{}, Paint{0, 0, 255, 255});
  fill_path(canvas, rect(0, 0, 4, 4), Affine{}, Paint{255, 0, 0, 128});
  const uint8_t* p0 = px(canvas, 1, 1);
  // Red contributes 128 and the blue beneath keeps 255 x (255 - 128) / 255 = 127; the alphas add
  // up to 255 in the same way.
  EXPECT_NEAR(p0[0], 128, 1);
  EXPECT_NEAR(p0[2], 127, 1);
  EXPECT_EQ(p0[3], 255);
}

TEST(Composite, OffsetAndMask) {
  RgbaCanvas src;
  src.reset(4, 4);
  fill_path(src, rect(0, 0, 4, 4), Affine{}, Paint{255, 255, 255, 255});
  CoverageMask mask;
  mask.reset(8, 8);
  fill_mask(mask, rect(0, 0, 4, 8), Affine{});
  fill_mask(mask, rect(0, 0, 2, 8), Affine{});  // overlapping fills keep the larger coverage

  RgbaCanvas dst;
  dst.reset(8, 8);
  // The mask is read in dst coordinates. The picture covers columns 2 to 5 and the mask is open
  // for 0 to 3, leaving 2 columns x 4 rows = 8 pixels.
  draw_canvas(dst, src, 2, 2, &mask);
  EXPECT_EQ(px(dst, 1, 3)[3], 0);    // left of the picture
  EXPECT_EQ(px(dst, 3, 3)[3], 255);  // picture and mask
  EXPECT_EQ(px(dst, 4, 3)[3], 0);    // picture, mask closed
  EXPECT_EQ(alpha_sum(dst), 8);

  dst.reset(8, 8);
  draw_canvas(dst, src, -2, 6);  // partly outside: clipped, no fault
  // Only columns 0 and 1 of rows 6 and 7 fall on the canvas.
  EXPECT_EQ(alpha_sum(dst), 4);
}

TEST(Blur, RadiusAndKernel) {
  EXPECT_EQ(blur_radius(0.25), 0);
  EXPECT_EQ(blur_radius(0.3), 0);
  EXPECT_EQ(blur_radius(0.6), 1);
  EXPECT_EQ(blur_radius(2.0), 2);
  // Huge values stop at 256, and NaN gives 0, since converting NaN to an integer is undefined in
  // C++.
  EXPECT_EQ(blur_radius(1e9), 256);
  EXPECT_EQ(blur_radius(std::nan("")), 0);

  // Three passes of a width-3 box spread one pixel as (1 3 6 7 6 3 1) / 27 on each axis.
  RgbaCanvas c;
  c.reset(15, 15);
  uint8_t* p = c.row(7) + 7 * 4;
  p[0] = p[3] = 255;
  // Working buffers owned by the caller; the second blur below gets them as the first left them,
  // though its canvas and radius differ.
  std::vector<uint8_t> rows;
  std::vector<uint32_t> cols;
  box_blur3(c, 1, rows, cols);
  const int w[] = {1, 3, 6, 7, 6, 3, 1};
  for (int i = 0; i < 7; ++i) {
    for (int j = 0; j < 7; ++j) {
      // The centre expects 255 x 49 / 729, about 17.1, and a corner about 0.35, so the tolerance
      // has to allow for rounding to whole bytes.
      double want = 255.0 * w[i] * w[j] / (27.0 * 27.0);
      EXPECT_NEAR(px(c, 4 + i, 4 + j)[3], want, 1.6) << i << "," << j;
    }
  }
  // Three passes of radius 1 reach 3 pixels from column 7, so column 3 stays untouched.
  EXPECT_EQ(px(c, 3, 7)[3], 0);
  EXPECT_NEAR(alpha_sum(c), 1.0, 0.05);

  // A flat picture stays flat to the edges, whatever the radius.
  RgbaCanvas flat;
  flat.reset(5, 3);
  for (auto& b : flat.px) b = 200;
  // The window is far wider than the 5 x 3 picture; counting the outside as transparent would pull
  // the values below 200.
  box_blur3(flat, 256, rows, cols);
  for (uint8_t b : flat.px) EXPECT_EQ(b, 200);
}

TEST(PathLimits, HostilePathsStayBounded) {
  // A 100 000-point polygon (a circle) spans several rasteriser pieces and still fills right.
  VecPath circle;
  const int n = 100000;
  for (int i = 0; i < n; ++i) {
    double a = 2 * std::numbers::pi * i / n;
    if (i == 0) {
      circle.move_to(32 + 20 * std::cos(a), 32 + 20 * std::sin(a));
    } else {
      circle.line_to(32 + 20 * std::cos(a), 32 + 20 * std::sin(a));
    }
  }
  RgbaCanvas canvas;
  canvas.reset(64, 64);
  fill_path(canvas, circle, Affine{}, kRed);
  EXPECT_NEAR(alpha_sum(canvas), std::numbers::pi * 400, 8);
  // No pixel is checked after this stroke; it has only to finish.
  stroke_path(canvas, circle, Affine{}, StrokeStyle{2}, kRed);

  // Millions of points are cut at the limit; absurd coordinates are clamped.
  VecPath zigzag;
  zigzag.move_to(0, 0);
  for (int i = 0; i < 3'000'000; ++i) zigzag.line_to(i % 64, (i % 2) * 64);
  canvas.reset(64, 64);
  fill_path(canvas, zigzag, Affine{}, kRed);
  VecPath far = rect(-1e300, -1e300, 1e300, 1e300);
  fill_path(canvas, far, Affine{}, kRed);
  // The clamped rectangle must still cover the whole canvas, not collapse or vanish.
  EXPECT_EQ(px(canvas, 10, 10)[3], 255);
  VecPath nan = rect(std::nan(""), 0, 10, 10);
  fill_path(canvas, nan, Affine{}, kRed);
}

}  // namespace
}  // namespace velmora_anime::vplayer
