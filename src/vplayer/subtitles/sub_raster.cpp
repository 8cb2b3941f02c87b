/*
 * Turns vector paths into premultiplied RGBA pixels or 8-bit coverage masks with FreeType, and
 * composites, scales and blurs such pictures in plain loops. A path is mapped through an affine
 * into 26.6 fixed-point outlines small enough for FreeType, stroked if asked, rendered into a
 * coverage buffer over its bounding box, and then blended with a paint or merged into a mask. A
 * stroke can also be handed back as a path instead of being painted. The FreeType library and the
 * coverage buffers are kept per thread, so a buffer's contents count only between its preparation
 * and its use within one call.
 */
#include "vplayer/subtitles/sub_raster.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_STROKER_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace velmora_anime::vplayer {
namespace {

// FreeType's outline points are counted in 16 bits; bigger paths are painted in pieces.
constexpr size_t kChunkPoints = 8192;
// Far beyond any picture, small enough for the rasteriser's 26.6 coordinates.
constexpr double kMaxCoord = 1 << 16;

// The painter's own FreeType library: rendering and stroking never share the face library's lock.
FT_Library paint_library() {
  struct Lib {
    FT_Library lib = nullptr;
    Lib() {
      if (FT_Init_FreeType(&lib) != 0) lib = nullptr;
    }
    ~Lib() {
      if (lib != nullptr) FT_Done_FreeType(lib);
    }
  };
  // Made on a thread's first use and released when that thread ends. It stays null if FreeType
  // fails to start, in which case the callers render and stroke nothing.
  thread_local Lib l;
  return l.lib;
}

FT_Pos to26_6(double v) {
  if (!std::isfinite(v)) v = 0;
  const double u = std::clamp(v, -kMaxCoord, kMaxCoord) * 64.0;
  return static_cast<FT_Pos>(u + (u < 0 ? -0.5 : 0.5));  // halves away from zero, without a libm call
}

// An FT_Outline over vectors we own. y is negated: FreeType's y axis points up.
struct Outline {
  std::vector<FT_Vector> points;
  std::vector<char> tags;
  std::vector<short> contours;

  void clear() {
    points.clear();
    tags.clear();
    contours.clear();
  }
  // The result borrows the vectors' storage: it is valid only while this object lives and its
  // vectors are not resized. The casts to short rely on the limits kept by the code that fills the
  // vectors.
  FT_Outline view() {
    FT_Outline o{};
    o.n_contours = static_cast<short>(contours.size());
    o.n_points = static_cast<short>(points.size());
    o.points = points.data();
    o.tags = tags.data();
    o.contours = contours.data();
    // Without the even-odd flag FreeType fills by the non-zero winding rule, so a contour cuts a
    // hole only if it runs opposite to the one around it.
    o.flags = FT_OUTLINE_NONE;
    return o;
  }
};

// The path's contours mapped through `t`, in outlines of at most kChunkPoints points each; a
// single longer contour is thinned out. Contours past kMaxPathPoints kept points are dropped.
std::vector<Outline> outlines_of(const VecPath& path, const Affine& t) {
  // Starts with one empty outline so that out.back() is valid from the first flush; it is removed
  // again at the end if nothing was kept.
  std::vector<Outline> out(1);
  std::vector<FT_Vector> pts;
  std::vector<char> tags;
  size_t used = 0;  // points kept so far, after thinning
  bool full = false;
  // Ends the contour collected in pts and tags and adds it to the current outline. Contours of
  // fewer than two points are dropped, and the buffers are left empty on each way out.
  auto flush = [&] {
    // FreeType joins the last point to the first by itself, so an on-curve end point equal to the
    // start would only add a zero-length segment.
    if (pts.size() > 1 && pts.back().x == pts.front().x && pts.back().y == pts.front().y && tags.back() == FT_CURVE_TAG_ON) {
      pts.pop_back();
      tags.pop_back();
    }
    if (pts.size() >= 2 && !full) {
      if (pts.size() > kChunkPoints) {
        // Too long for one outline: keep an evenly spaced subset of its on-curve points.
        std::vector<FT_Vector> on;
        for (size_t i = 0; i < pts.size(); ++i) {
          if (tags[i] == FT_CURVE_TAG_ON) on.push_back(pts[i]);
        }
        // Rounded up so that the subset fits: 20000 on-curve points give (20000 + 8191) / 8192 =
        // 3, which keeps 6667 of them.
        size_t stride = (on.size() + kChunkPoints - 1) / kChunkPoints;
        pts.clear();
        for (size_t i = 0; i < on.size(); i += stride) pts.push_back(on[i]);
        tags.assign(pts.size(), FT_CURVE_TAG_ON);
      }
      // A contour that would exceed the total is dropped whole, and the flag then stops the walk
      // over the remaining operations.
      if (used + pts.size() > kMaxPathPoints) {
        full = true;
        pts.clear();
        tags.clear();
        return;
      }
      used += pts.size();
      // A contour is never split between outlines: if it does not fit behind those already there,
      // it opens a new one.
      if (out.back().points.size() + pts.size() > kChunkPoints || out.back().contours.size() >= 30000) out.emplace_back();
      Outline& o = out.back();
      o.points.insert(o.points.end(), pts.begin(), pts.end());
      o.tags.insert(o.tags.end(), tags.begin(), tags.end());
      // FreeType wants the index of each contour's last point, counted within its own outline.
      o.contours.push_back(static_cast<short>(o.points.size() - 1));
    }
    pts.clear();
    tags.clear();
  };
  const auto& ops = path.ops();
  const auto& xy = path.points();
  size_t p = 0;
  auto take = [&](char tag) {
    double x = xy[p * 2], y = xy[p * 2 + 1];
    // Advanced even when the point is cut below, so that later operations still read their own
    // coordinates.
    ++p;
    if (pts.size() >= 4 * kMaxPathPoints) return;  // the rest of a huge contour is cut
    t.apply(x, y);
    pts.push_back({to26_6(x), -to26_6(y)});
    tags.push_back(tag);
  };
  for (VecPath::Op op : ops) {
    if (full) break;
    switch (op) {
      case VecPath::Op::move:
        // A move ends the contour before it as well, so a contour that was never closed is filled
        // as if it had been.
        flush();
        take(FT_CURVE_TAG_ON);
        break;
      case VecPath::Op::line:
        take(FT_CURVE_TAG_ON);
        break;
      case VecPath::Op::quad:
        take(FT_CURVE_TAG_CONIC);
        take(FT_CURVE_TAG_ON);
        break;
      case VecPath::Op::cubic:
        take(FT_CURVE_TAG_CUBIC);
        take(FT_CURVE_TAG_CUBIC);
        take(FT_CURVE_TAG_ON);
        break;
      case VecPath::Op::close:
        flush();
        break;
    }
  }
  flush();
  // A contour cannot start with a control point: a path opening with a curve starts at its
  // first on-curve point instead.
  for (Outline& o : out) {
    size_t first = 0;
    for (size_t c = 0; c < o.contours.size(); ++c) {
      size_t last = static_cast<size_t>(o.contours[c]);
      if (o.tags[first] != FT_CURVE_TAG_ON) o.tags[first] = FT_CURVE_TAG_ON;
      first = last + 1;
    }
  }
  if (out.back().points.empty()) out.pop_back();
  return out;
}

// The pixels a path can touch inside a width x height picture, as [x0, x1) x [y0, y1).
struct SubRasterBox {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// Control points count like on-curve points. A Bézier curve stays inside the hull of its control
// points, so the box can be too large but not too small.
SubRasterBox box_of(const std::vector<Outline>& outlines, int width, int height) {
  // Starts inverted, so outlines without points leave a box that counts as empty.
  SubRasterBox b{width, height, 0, 0};
  FT_Pos x0 = 0, x1 = 0, y0 = 0, y1 = 0;  // 26.6, y up
  bool any = false;
  for (const Outline& o : outlines) {
    for (const FT_Vector& v : o.points) {
      if (!any) {
        x0 = x1 = v.x;
        y0 = y1 = v.y;
        any = true;
      }
      x0 = std::min(x0, v.x);
      x1 = std::max(x1, v.x);
      y0 = std::min(y0, v.y);
      y1 = std::max(y1, v.y);
    }
  }
  if (any) {
    // Whole pixels by arithmetic shifts (floor), one more on each side.
    b.x0 = std::min<int>(b.x0, static_cast<int>(x0 >> 6) - 1);
    // Negating before and after the shift turns floor into ceiling: 100 (1.56 pixels) becomes
    // -100, shifts to -2, gives 2, and the spare pixel makes it 3.
    b.x1 = std::max<int>(b.x1, static_cast<int>(-((-x1) >> 6)) + 1);
    // The y axis flips back here: the largest upward y gives the top row and the smallest gives
    // the bottom.
    b.y0 = std::min<int>(b.y0, static_cast<int>((-y1) >> 6) - 1);
    b.y1 = std::max<int>(b.y1, static_cast<int>(-(y0 >> 6)) + 1);
  }
  b.x0 = std::max(b.x0, 0);
  b.y0 = std::max(b.y0, 0);
  b.x1 = std::min(b.x1, width);
  b.y1 = std::min(b.y1, height);
  return b;
}

// Coverage of the outlines over one box; overlapping pieces of a cut path combine by maximum.
struct Scratch {
  SubRasterBox box;
  // One byte per pixel of the box, row by row without padding; its width is always taken from the
  // box, so the two must be set together.
  std::vector<uint8_t> cov;
};

// Adds one outline to the coverage already in the scratch. The box and a buffer of matching size
// must have been set by prepare() beforehand.
void render_into(Scratch& s, Outline& o) {
  FT_Library lib = paint_library();
  if (lib == nullptr || o.points.empty()) return;
  FT_Outline view = o.view();
  FT_Raster_Params params{};
  params.source = &view;
  // Direct mode passes spans to the callback below instead of writing a bitmap, which lets several
  // outlines share one buffer.
  params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
  params.user = &s;
  // The clip box is in FreeType's upward coordinates, so picture rows y0 to y1 become -y1 to -y0.
  params.clip_box = {s.box.x0, -s.box.y1, s.box.x1, -s.box.y0};
  params.gray_spans = [](int y, int count, const FT_Span* spans, void* user) {
    auto* sc = static_cast<Scratch*>(user);
    // FreeType's row y spans y to y + 1 upwards, so its row -1 is picture row 0 and its row -3 is
    // picture row 2.
    int row = -y - 1 - sc->box.y0;
    if (row < 0 || row >= sc->box.y1 - sc->box.y0) return;
    int w = sc->box.x1 - sc->box.x0;
    uint8_t* line = sc->cov.data() + static_cast<size_t>(row) * w;
    for (int i = 0; i < count; ++i) {
      int x0 = std::max(spans[i].x - sc->box.x0, 0);
      int x1 = std::min(spans[i].x + spans[i].len - sc->box.x0, w);
      for (int x = x0; x < x1; ++x) line[x] = std::max(line[x], spans[i].coverage);
    }
  };
  FT_Outline_Render(lib, &view, &params);
}

// Sizes and zeroes the buffer for the outlines' box. On false the buffer still holds an earlier
// call's coverage, so the caller must stop without blending.
bool prepare(Scratch& s, const std::vector<Outline>& outlines, int width, int height) {
  s.box = box_of(outlines, width, height);
  if (s.box.empty()) return false;
  s.cov.assign(static_cast<size_t>(s.box.x1 - s.box.x0) * (s.box.y1 - s.box.y0), 0);
  return true;
}

// Lays the paint over the canvas, source-over, with its alpha scaled by the coverage. The paint's
// colour is straight and is premultiplied here.
void blend(RgbaCanvas& canvas, const Scratch& s, Paint paint) {
  if (paint.a == 0) return;
  const uint32_t pr = paint.r * paint.a, pg = paint.g * paint.a, pb = paint.b * paint.a;  // x 255
  const uint8_t solid[4] = {paint.r, paint.g, paint.b, 255};
  const bool opaque = paint.a == 255;
  int w = s.box.x1 - s.box.x0;
  for (int y = s.box.y0; y < s.box.y1; ++y) {
    const uint8_t* c = s.cov.data() + static_cast<size_t>(y - s.box.y0) * w;
    uint8_t* d = canvas.row(y) + static_cast<size_t>(s.box.x0) * 4;
    for (int x = 0; x < w; ++x, d += 4) {
      uint32_t k = c[x];
      if (k == 0) continue;
      if (k == 255 && opaque) {  // what the sums below give for full cover
        std::memcpy(d, solid, 4);
        continue;
      }
      // Source premultiplied and scaled by coverage, in 0..255.
      uint32_t sa = (paint.a * k + 127) / 255;
      // The premultiplied colour is rounded down before coverage is applied, so it cannot exceed
      // the alpha and the sums below stay within 255 without a clamp. White at alpha 128 and full
      // cover gives 128; over opaque white, 128 + 127 = 255.
      uint32_t sr = (pr / 255 * k + 127) / 255, sg = (pg / 255 * k + 127) / 255, sb = (pb / 255 * k + 127) / 255;
      uint32_t inv = 255 - sa;
      d[0] = static_cast<uint8_t>(sr + (d[0] * inv + 127) / 255);
      d[1] = static_cast<uint8_t>(sg + (d[1] * inv + 127) / 255);
      d[2] = static_cast<uint8_t>(sb + (d[2] * inv + 127) / 255);
      d[3] = static_cast<uint8_t>(sa + (d[3] * inv + 127) / 255);
    }
  }
}

// The stroke of the outlines as new outlines; pieces whose stroke would not fit one outline
// are stroked contour by contour, and a single contour too long even then is left out.
std::vector<Outline> stroked(std::vector<Outline>& outlines, const StrokeStyle& style) {
  std::vector<Outline> out;
  FT_Library lib = paint_library();
  FT_Stroker stroker = nullptr;
  if (lib == nullptr || !(style.width > 0) || FT_Stroker_New(lib, &stroker) != 0) return out;
  // The stroker takes a radius, hence half the width, raised to at least 1/64 so that a very thin
  // stroke does not round to nothing. The miter limit is 16.16 fixed point.
  FT_Stroker_Set(stroker, std::max<FT_Fixed>(to26_6(style.width / 2), 1),
                 style.cap == LineCap::round ? FT_STROKER_LINECAP_ROUND : FT_STROKER_LINECAP_BUTT,
                 style.join == LineJoin::round ? FT_STROKER_LINEJOIN_ROUND : FT_STROKER_LINEJOIN_MITER_FIXED,
                 static_cast<FT_Fixed>(style.miter_limit * 65536.0));
  // Returns false only if the stroke is too big for one outline, which asks the caller to go
  // contour by contour. FreeType errors return true, so that piece is skipped without a retry.
  auto stroke_one = [&](FT_Outline& src) -> bool {
    // The 0 marks the contours as closed, so both an inner and an outer border come out. Parsing
    // also rewinds the stroker, which is why one stroker can serve the pieces in turn.
    if (FT_Stroker_ParseOutline(stroker, &src, 0) != 0) return true;
    FT_UInt np = 0, nc = 0;
    if (FT_Stroker_GetCounts(stroker, &np, &nc) != 0) return true;
    if (np > kChunkPoints || nc > 30000) return false;
    Outline o;
    o.points.resize(np);
    o.tags.resize(np);
    o.contours.resize(nc);
    FT_Outline view = o.view();
    // The export appends after the counts it finds, so they start at zero while the arrays already
    // have room for the full result.
    view.n_points = 0;
    view.n_contours = 0;
    FT_Stroker_Export(stroker, &view);
    o.points.resize(static_cast<size_t>(view.n_points));
    o.tags.resize(static_cast<size_t>(view.n_points));
    o.contours.resize(static_cast<size_t>(view.n_contours));
    if (!o.points.empty()) out.push_back(std::move(o));
    return true;
  };
  for (Outline& o : outlines) {
    FT_Outline whole = o.view();
    if (stroke_one(whole)) continue;
    short first = 0;
    // Each contour is viewed in place, with its end index rebased to its own first point: with
    // ends 3 and 9, the second contour has first = 4, 6 points and end 5.
    for (short last : o.contours) {
      FT_Outline one{};
      one.n_contours = 1;
      one.n_points = static_cast<short>(last - first + 1);
      one.points = o.points.data() + first;
      one.tags = o.tags.data() + first;
      short end = static_cast<short>(last - first);
      one.contours = &end;
      stroke_one(one);
      first = static_cast<short>(last + 1);
    }
  }
  FT_Stroker_Done(stroker);
  return out;
}

// Rounds v / 255 for v in 0..255 x 255.
inline uint32_t div255(uint32_t v) { return (v + 128 + ((v + 128) >> 8)) >> 8; }

// Source-over of n premultiplied pixels. Most of a subtitle picture is empty or opaque: those
// pixels are skipped or copied.
void composite_row(const uint8_t* s, uint8_t* d, int n) {
  for (int i = 0; i < n; ++i, s += 4, d += 4) {
    const uint32_t sa = s[3];
    if (sa == 0) continue;
    if (sa == 255) {
      std::memcpy(d, s, 4);
      continue;
    }
    const uint32_t inv = 255 - sa;
    // The clamp keeps a source pixel whose colour exceeds its alpha from wrapping around to a dark
    // value.
    for (int ch = 0; ch < 4; ++ch) d[ch] = static_cast<uint8_t>(std::min<uint32_t>(s[ch] + div255(d[ch] * inv), 255));
  }
}

// One box filter pass along a line of n samples, `stride` bytes apart, for the four channels.
void box_line(const uint8_t* src, uint8_t* dst, int n, size_t stride, int r, uint32_t m) {
  for (int ch = 0; ch < 4; ++ch) {
    auto at = [&](int i) -> uint32_t { return src[static_cast<size_t>(std::clamp(i, 0, n - 1)) * stride + ch]; };
    uint32_t sum = 0;
    for (int i = -r; i <= r; ++i) sum += at(i);
    for (int i = 0; i < n; ++i) {
      // Multiplying by m, about 2^24 / (2r + 1), and shifting stands in for a rounded division.
      // With r = 1 and three samples of 90, the sum 270 gives 90 again.
      dst[static_cast<size_t>(i) * stride + ch] = static_cast<uint8_t>((sum * m + (1u << 23)) >> 24);
      sum += at(i + r + 1);
      sum -= at(i - r);
    }
  }
}

}  // namespace

// Positive angles turn counter-clockwise as seen on screen: at 90 degrees the point (1, 0) goes to
// (0, -1), which is up.
Affine Affine::rotate_degrees(double deg) {
  double r = deg * std::numbers::pi / 180.0;
  double c = std::cos(r), s = std::sin(r);
  // y points down, so a counter-clockwise turn on screen negates the usual sine.
  return {c, -s, s, c, 0, 0};
}

// The right-hand operand is applied first: (A * B) maps a point through B and then through A.
Affine Affine::operator*(const Affine& o) const {
  return {a * o.a + c * o.b, b * o.a + d * o.b, a * o.c + c * o.d, b * o.c + d * o.d, a * o.e + c * o.f + e,
          b * o.e + d * o.f + f};
}

void Affine::apply(double& x, double& y) const {
  // Both results need the old x and y, so neither is written back until both are computed.
  double nx = a * x + c * y + e;
  double ny = b * x + d * y + f;
  x = nx;
  y = ny;
}

// Operations and coordinates are stored apart: a move or line owns one point, a quad two, a cubic
// three and a close none. outlines_of() consumes them by the same counts, so a change here must be
// made there too.
void VecPath::move_to(double x, double y) {
  ops_.push_back(Op::move);
  pts_.insert(pts_.end(), {x, y});
}
void VecPath::line_to(double x, double y) {
  ops_.push_back(Op::line);
  pts_.insert(pts_.end(), {x, y});
}
void VecPath::quad_to(double cx, double cy, double x, double y) {
  ops_.push_back(Op::quad);
  pts_.insert(pts_.end(), {cx, cy, x, y});
}
void VecPath::cubic_to(double c1x, double c1y, double c2x, double c2y, double x, double y) {
  ops_.push_back(Op::cubic);
  pts_.insert(pts_.end(), {c1x, c1y, c2x, c2y, x, y});
}
void VecPath::close() { ops_.push_back(Op::close); }
void VecPath::append(const VecPath& other) {
  ops_.insert(ops_.end(), other.ops_.begin(), other.ops_.end());
  pts_.insert(pts_.end(), other.pts_.begin(), other.pts_.end());
}

// Runs clockwise on screen when x0 < x1 and y0 < y1, which matters for the winding fill when it is
// combined with other contours.
VecPath VecPath::rect(double x0, double y0, double x1, double y1) {
  VecPath p;
  p.move_to(x0, y0);
  p.line_to(x1, y0);
  p.line_to(x1, y1);
  p.line_to(x0, y1);
  p.close();
  return p;
}

// Control points are included, so the box of a curved path may be larger than its ink. A path
// without points has no bounds.
std::optional<Rect> VecPath::bounds() const {
  if (pts_.empty()) return std::nullopt;
  Rect r{pts_[0], pts_[1], pts_[0], pts_[1]};
  for (size_t i = 0; i + 1 < pts_.size(); i += 2) {
    r.x0 = std::min(r.x0, pts_[i]);
    r.x1 = std::max(r.x1, pts_[i]);
    r.y0 = std::min(r.y0, pts_[i + 1]);
    r.y1 = std::max(r.y1, pts_[i + 1]);
  }
  return r;
}

// Mapping the control points is enough, because an affine map of a Bézier curve is the curve of
// the mapped points.
VecPath VecPath::transformed(const Affine& t) const {
  VecPath out = *this;
  for (size_t i = 0; i + 1 < out.pts_.size(); i += 2) t.apply(out.pts_[i], out.pts_[i + 1]);
  return out;
}

// The colour has red in its lowest byte, and ASS alpha runs backwards: 0 is opaque and 255
// invisible. Alpha 128 at opacity 0.5 gives 127 * 0.5 = 63.5, cut to 63.
Paint ass_solid_paint(uint32_t colour, uint8_t ass_alpha, double opacity) {
  double a = (255.0 - ass_alpha) * opacity;
  // Written as a negated comparison so that NaN ends up as 0 along with negative values.
  if (!(a > 0)) a = 0;
  return {static_cast<uint8_t>(colour & 0xFF), static_cast<uint8_t>((colour >> 8) & 0xFF),
          static_cast<uint8_t>((colour >> 16) & 0xFF), static_cast<uint8_t>(std::min(a, 255.0))};
}

// Leaves every pixel transparent; negative sizes become an empty canvas.
void RgbaCanvas::reset(int w, int h) {
  width = std::max(w, 0);
  height = std::max(h, 0);
  px.assign(static_cast<size_t>(width) * height * 4, 0);
}

void CoverageMask::reset(int w, int h) {
  width = std::max(w, 0);
  height = std::max(h, 0);
  px.assign(static_cast<size_t>(width) * height, 0);
}

void fill_path(RgbaCanvas& canvas, const VecPath& path, const Affine& t, Paint paint) {
  std::vector<Outline> outlines = outlines_of(path, t);
  thread_local Scratch s;
  if (paint.a == 0 || !prepare(s, outlines, canvas.width, canvas.height)) return;
  // All pieces go into one coverage buffer before a single blend, so a translucent paint is not
  // applied twice where they overlap.
  for (Outline& o : outlines) render_into(s, o);
  blend(canvas, s, paint);
}

void stroke_path(RgbaCanvas& canvas, const VecPath& path, const Affine& t, const StrokeStyle& style, Paint paint) {
  if (paint.a == 0) return;
  // The path is mapped before it is stroked, so the style's width is in canvas pixels and is not
  // scaled by the transform.
  std::vector<Outline> source = outlines_of(path, t);
  std::vector<Outline> outlines = stroked(source, style);
  thread_local Scratch s;
  if (!prepare(s, outlines, canvas.width, canvas.height)) return;
  for (Outline& o : outlines) render_into(s, o);
  blend(canvas, s, paint);
}

// Coordinates pass through 26.6, so the result is rounded to 1/64 of a unit and clamped to the
// same range as painted paths. The callbacks undo the y negation made by outlines_of().
VecPath stroke_outline(const VecPath& path, const StrokeStyle& style) {
  VecPath out;
  std::vector<Outline> source = outlines_of(path, Affine{});
  FT_Outline_Funcs funcs{};
  funcs.move_to = [](const FT_Vector* to, void* u) {
    auto* p = static_cast<VecPath*>(u);
    // FreeType reports a new contour only through its move, so the previous one is closed here and
    // the last one after the decomposition.
    if (!p->empty()) p->close();
    p->move_to(to->x / 64.0, -to->y / 64.0);
    return 0;
  };
  funcs.line_to = [](const FT_Vector* to, void* u) {
    static_cast<VecPath*>(u)->line_to(to->x / 64.0, -to->y / 64.0);
    return 0;
  };
  funcs.conic_to = [](const FT_Vector* c, const FT_Vector* to, void* u) {
    static_cast<VecPath*>(u)->quad_to(c->x / 64.0, -c->y / 64.0, to->x / 64.0, -to->y / 64.0);
    return 0;
  };
  funcs.cubic_to = [](const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* u) {
    static_cast<VecPath*>(u)->cubic_to(c1->x / 64.0, -c1->y / 64.0, c2->x / 64.0, -c2->y / 64.0, to->x / 64.0,
                                       -to->y / 64.0);
    return 0;
  };
  for (Outline& o : stroked(source, style)) {
    FT_Outline view = o.view();
    VecPath piece;
    // Each outline is decomposed into its own path, so a failure halfway discards that piece
    // without leaving a partial contour in the result.
    if (FT_Outline_Decompose(&view, &funcs, &piece) != 0 || piece.empty()) continue;
    piece.close();
    out.append(piece);
  }
  return out;
}

// Merges by maximum and does not clear the mask, so successive calls build the union of their
// paths.
void fill_mask(CoverageMask& mask, const VecPath& path, const Affine& t) {
  std::vector<Outline> outlines = outlines_of(path, t);
  thread_local Scratch s;
  if (!prepare(s, outlines, mask.width, mask.height)) return;
  for (Outline& o : outlines) render_into(s, o);
  int w = s.box.x1 - s.box.x0;
  for (int y = s.box.y0; y < s.box.y1; ++y) {
    const uint8_t* c = s.cov.data() + static_cast<size_t>(y - s.box.y0) * w;
    uint8_t* d = mask.px.data() + static_cast<size_t>(y) * mask.width + s.box.x0;
    for (int x = 0; x < w; ++x) d[x] = std::max(d[x], c[x]);
  }
}

// Gives each row's range from its first to past its last pixel with alpha; gaps in between stay
// inside. A fully transparent row gives {width, width}, which is empty. The spans describe the
// pixels as they are now and must be rebuilt after a change.
std::vector<InkSpan> ink_spans(const RgbaCanvas& c) {
  std::vector<InkSpan> out(static_cast<size_t>(c.height));
  for (int y = 0; y < c.height; ++y) {
    const uint8_t* p = c.row(y);
    int first = 0, end = c.width;
    while (first < end && p[first * 4 + 3] == 0) ++first;
    while (end > first && p[(end - 1) * 4 + 3] == 0) --end;
    out[static_cast<size_t>(y)] = {first, end};
  }
  return out;
}

// Draws like draw_canvas() without a mask, but visits only the inked part of each row. The spans
// must come from `src`, since their ends are not checked against its width.
void draw_canvas_spans(RgbaCanvas& dst, const RgbaCanvas& src, int x, int y, const std::vector<InkSpan>& spans) {
  const int y0 = std::max(y, 0), y1 = std::min({y + src.height, dst.height, y + static_cast<int>(spans.size())});
  for (int dy = y0; dy < y1; ++dy) {
    const InkSpan& sp = spans[static_cast<size_t>(dy - y)];
    const int x0 = std::max(x + sp.first, 0), x1 = std::min(x + sp.end, dst.width);
    if (x0 >= x1) continue;
    composite_row(src.row(dy - y) + static_cast<size_t>(x0 - x) * 4, dst.row(dy) + static_cast<size_t>(x0) * 4, x1 - x0);
  }
}

void draw_canvas(RgbaCanvas& dst, const RgbaCanvas& src, int x, int y, const CoverageMask* mask) {
  int x0 = std::max(x, 0), y0 = std::max(y, 0);
  int x1 = std::min(x + src.width, dst.width), y1 = std::min(y + src.height, dst.height);
  // The mask is read at destination coordinates, so it must have the destination's size; otherwise
  // nothing is drawn.
  if (mask != nullptr && (mask->width != dst.width || mask->height != dst.height)) return;
  if (mask == nullptr) {
    for (int dy = y0; dy < y1; ++dy) {
      composite_row(src.row(dy - y) + static_cast<size_t>(x0 - x) * 4, dst.row(dy) + static_cast<size_t>(x0) * 4, x1 - x0);
    }
    return;
  }
  for (int dy = y0; dy < y1; ++dy) {
    const uint8_t* s = src.row(dy - y) + static_cast<size_t>(x0 - x) * 4;
    uint8_t* d = dst.row(dy) + static_cast<size_t>(x0) * 4;
    const uint8_t* m = mask != nullptr ? mask->px.data() + static_cast<size_t>(dy) * mask->width + x0 : nullptr;
    for (int dx = x0; dx < x1; ++dx, s += 4, d += 4) {
      uint32_t k = m != nullptr ? *m++ : 255;
      if (s[3] == 0 || k == 0) continue;  // premultiplied: no alpha, no colour
      // Alpha is scaled by the mask together with the colours, which keeps the source
      // premultiplied.
      uint32_t sr = div255(s[0] * k), sg = div255(s[1] * k), sb = div255(s[2] * k), sa = div255(s[3] * k);
      uint32_t inv = 255 - sa;
      d[0] = static_cast<uint8_t>(std::min<uint32_t>(sr + div255(d[0] * inv), 255));
      d[1] = static_cast<uint8_t>(std::min<uint32_t>(sg + div255(d[1] * inv), 255));
      d[2] = static_cast<uint8_t>(std::min<uint32_t>(sb + div255(d[2] * inv), 255));
      d[3] = static_cast<uint8_t>(std::min<uint32_t>(sa + div255(d[3] * inv), 255));
    }
  }
}

// Draws a w x h premultiplied RGBA image with bilinear filtering. The position is in source units
// and is multiplied by the scales, so x = 10 at sx = 2 starts at pixel 20.
void draw_image_scaled(RgbaCanvas& dst, const uint8_t* src, uint32_t w, uint32_t h, double x, double y, double sx,
                       double sy) {
  if (w == 0 || h == 0 || !(sx > 0) || !(sy > 0)) return;
  const int x0 = std::max(static_cast<int>(std::floor(x * sx)), 0);
  const int y0 = std::max(static_cast<int>(std::floor(y * sy)), 0);
  // Limited to the canvas while still a double, so a huge extent cannot overflow the cast to int.
  const int x1 = static_cast<int>(std::min(std::ceil((x + w) * sx), static_cast<double>(dst.width)));
  const int y1 = static_cast<int>(std::min(std::ceil((y + h) * sy), static_cast<double>(dst.height)));
  auto sample = [&](int sxp, int syp, int ch) -> double {
    // Texels outside the image count as transparent, which gives the scaled picture soft edges.
    if (sxp < 0 || syp < 0 || sxp >= static_cast<int>(w) || syp >= static_cast<int>(h)) return 0;
    return src[(static_cast<size_t>(syp) * w + sxp) * 4 + ch];
  };
  for (int dy = y0; dy < y1; ++dy) {
    // Maps the pixel's centre back to the source, shifted by half so that texel centres fall on
    // whole numbers. At scale 2 and y = 0, row 0 gives -0.25: a quarter transparent and three
    // quarters source row 0.
    const double v = (dy + 0.5) / sy - y - 0.5;
    const int vy = static_cast<int>(std::floor(v));
    const double fy = v - vy;
    uint8_t* d = dst.row(dy) + static_cast<size_t>(x0) * 4;
    for (int dx = x0; dx < x1; ++dx, d += 4) {
      const double u = (dx + 0.5) / sx - x - 0.5;
      const int ux = static_cast<int>(std::floor(u));
      const double fx = u - ux;
      double px[4];
      for (int ch = 0; ch < 4; ++ch) {
        double top = sample(ux, vy, ch) * (1 - fx) + sample(ux + 1, vy, ch) * fx;
        double bottom = sample(ux, vy + 1, ch) * (1 - fx) + sample(ux + 1, vy + 1, ch) * fx;
        px[ch] = top * (1 - fy) + bottom * fy;
      }
      if (px[3] <= 0) continue;
      const double inv = 1 - px[3] / 255.0;
      for (int ch = 0; ch < 4; ++ch) d[ch] = static_cast<uint8_t>(std::clamp(std::lround(px[ch] + d[ch] * inv), 0L, 255L));
    }
  }
}

// Three box passes of width 2r + 1 have a total variance of r(r + 1); setting that equal to sigma
// squared and solving for r gives this formula. Sigma 2 gives 1.56, rounded to 2. NaN and sigmas
// up to 0.3 mean no blur.
int blur_radius(double sigma) {
  if (!(sigma > 0.3)) return 0;
  double r = std::round(0.5 * (std::sqrt(4 * sigma * sigma + 1) - 1));
  return static_cast<int>(std::clamp(r, 1.0, 256.0));
}

// Approximates a Gaussian by three rounds of a horizontal and a vertical box filter. Pixels past
// the border repeat the edge, so ink touching it does not fade out there.
void box_blur3(RgbaCanvas& canvas, int radius, std::vector<uint8_t>& row_buffer, std::vector<uint32_t>& column_sums) {
  int w = canvas.width, h = canvas.height;
  if (radius <= 0 || w == 0 || h == 0) return;
  int r = std::min(radius, 256);
  // The cap of 256 on the radius keeps sum * m plus the rounding term below 2^32: even with all
  // samples at 255 it reaches at most about 4.287e9.
  uint32_t m = ((1u << 24) + static_cast<uint32_t>(r)) / static_cast<uint32_t>(2 * r + 1);
  // The horizontal pass writes here and the vertical pass reads from here back into the canvas, so
  // neither reads its own output and each round ends with the result in the canvas.
  row_buffer.resize(canvas.px.size());
  size_t row_bytes = static_cast<size_t>(w) * 4;
  column_sums.assign(row_bytes, 0);
  for (int pass = 0; pass < 3; ++pass) {
    for (int y = 0; y < h; ++y) {
      box_line(canvas.row(y), row_buffer.data() + y * row_bytes, w, 4, r, m);
    }
    // Vertical: one running sum per byte of a row, walking down the rows.
    const uint8_t* src = row_buffer.data();
    auto at = [&](int yy, size_t i) -> uint32_t { return src[static_cast<size_t>(std::clamp(yy, 0, h - 1)) * row_bytes + i]; };
    // Sets up the window around row 0, where the rows above the picture repeat the first one.
    for (size_t i = 0; i < row_bytes; ++i) {
      uint32_t sum = 0;
      for (int k = -r; k <= r; ++k) sum += at(k, i);
      column_sums[i] = sum;
    }
    for (int y = 0; y < h; ++y) {
      uint8_t* out = canvas.row(y);
      // Going along the row with one sum per byte reads memory in order instead of jumping a whole
      // row for each sample.
      for (size_t i = 0; i < row_bytes; ++i) {
        out[i] = static_cast<uint8_t>((column_sums[i] * m + (1u << 23)) >> 24);
        // After a row is written, the window moves down: row y + r + 1 enters and row y - r
        // leaves.
        column_sums[i] += at(y + r + 1, i);
        column_sums[i] -= at(y - r, i);
      }
    }
  }
}

}  // namespace velmora_anime::vplayer
