#pragma once
// The subtitle painter's 2D primitives: vector paths, anti-aliased non-zero fills and strokes on
// premultiplied RGBA pixels (FreeType's rasteriser and stroker do the geometry), coverage masks,
// source-over drawing of one picture onto another, and the three-pass box blur.

#include <cstdint>
#include <optional>
#include <vector>

namespace velmora_anime::vplayer {

// x' = a x + c y + e, y' = b x + d y + f.
struct Affine {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

  static Affine translate(double x, double y) { return {1, 0, 0, 1, x, y}; }
  static Affine scale(double x, double y) { return {x, 0, 0, y, 0, 0}; }
  // Counter-clockwise on a y-down screen for positive angles.
  static Affine rotate_degrees(double deg);
  // this × other: `other` applies first.
  Affine operator*(const Affine& o) const;
  void apply(double& x, double& y) const;
};

struct Rect {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

class VecPath {
 public:
  enum class Op : uint8_t { move, line, quad, cubic, close };

  void move_to(double x, double y);
  void line_to(double x, double y);
  void quad_to(double cx, double cy, double x, double y);
  void cubic_to(double c1x, double c1y, double c2x, double c2y, double x, double y);
  void close();
  void append(const VecPath& other);  // other's contours after this path's
  // A closed rectangle from (x0, y0) to (x1, y1).
  static VecPath rect(double x0, double y0, double x1, double y1);

  bool empty() const { return ops_.empty(); }
  size_t point_count() const { return pts_.size() / 2; }
  // Over every point, control points included; none for an empty path.
  std::optional<Rect> bounds() const;
  VecPath transformed(const Affine& t) const;
  const std::vector<Op>& ops() const { return ops_; }
  const std::vector<double>& points() const { return pts_; }

 private:
  std::vector<Op> ops_;
  std::vector<double> pts_;  // x, y pairs in op order
};

// A straight (not premultiplied) colour with its alpha.
struct Paint {
  uint8_t r = 0, g = 0, b = 0, a = 0;
};

// From a 24-bit colour (red in the lowest byte), an ASS alpha (0 opaque, 255 invisible) and the
// event's opacity: alpha = (255 - ass alpha) x opacity, clamped and truncated.
Paint ass_solid_paint(uint32_t colour, uint8_t ass_alpha, double opacity);

// Premultiplied RGBA pixels, row-major.
struct RgbaCanvas {
  int width = 0, height = 0;
  std::vector<uint8_t> px;

  void reset(int w, int h);  // all transparent; the buffer's capacity is kept
  uint8_t* row(int y) { return px.data() + static_cast<size_t>(y) * width * 4; }
  const uint8_t* row(int y) const { return px.data() + static_cast<size_t>(y) * width * 4; }
};

struct CoverageMask {
  int width = 0, height = 0;
  std::vector<uint8_t> px;

  void reset(int w, int h);
};

enum class LineCap : uint8_t { butt, round };
enum class LineJoin : uint8_t { miter, round };

struct StrokeStyle {
  double width = 1;  // in output pixels
  double miter_limit = 4;
  LineCap cap = LineCap::round;
  LineJoin join = LineJoin::round;
};

// Fills `path` mapped through `t`, non-zero winding, anti-aliased, source-over.
void fill_path(RgbaCanvas& canvas, const VecPath& path, const Affine& t, Paint paint);
// Strokes `path` mapped through `t`; the width is in output pixels.
void stroke_path(RgbaCanvas& canvas, const VecPath& path, const Affine& t, const StrokeStyle& style, Paint paint);
// The area `style` strokes around `path`, as a path in the path's own units (the width is in
// those units too): filling it paints the stroke. A stroke made once can be drawn through any
// transform that keeps proportions.
VecPath stroke_outline(const VecPath& path, const StrokeStyle& style);
// Fills `path` into the mask: each pixel keeps the larger of its value and the path's coverage.
void fill_mask(CoverageMask& mask, const VecPath& path, const Affine& t);

// Draws `src` onto `dst` with its top-left corner at (x, y), source-over, scaled per pixel by
// the mask (in `dst`'s coordinates) when one is given.
void draw_canvas(RgbaCanvas& dst, const RgbaCanvas& src, int x, int y, const CoverageMask* mask = nullptr);

// The columns [first, end) of a row that hold every pixel with alpha; first == end for none.
struct InkSpan {
  int32_t first = 0, end = 0;
};
std::vector<InkSpan> ink_spans(const RgbaCanvas& canvas);
// draw_canvas without a mask, over the given span of each row of `src` only.
void draw_canvas_spans(RgbaCanvas& dst, const RgbaCanvas& src, int x, int y, const std::vector<InkSpan>& spans);

// Draws a premultiplied RGBA image of w x h pixels translated to (x, y) and then scaled by
// (sx, sy), bilinear, source-over; transparent beyond its edges.
void draw_image_scaled(RgbaCanvas& dst, const uint8_t* src, uint32_t w, uint32_t h, double x, double y, double sx,
                       double sy);

// The blur radius for a gaussian of deviation `sigma`: 0 (no blur) for sigma <= 0.3, else
// round(0.5 (sqrt(4 sigma^2 + 1) - 1)) within 1..256.
int blur_radius(double sigma);
// Three horizontal-then-vertical box filters of width 2r + 1 over all four channels, edges
// repeated. The buffers are the caller's, kept between calls.
void box_blur3(RgbaCanvas& canvas, int radius, std::vector<uint8_t>& row_buffer, std::vector<uint32_t>& column_sums);

// A path is painted with at most this many points (long contours thinned, later ones dropped):
// a hostile drawing stays bounded.
inline constexpr size_t kMaxPathPoints = 1u << 16;

}  // namespace velmora_anime::vplayer
