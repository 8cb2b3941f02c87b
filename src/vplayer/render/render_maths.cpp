/*
 * Works out the numbers behind colour conversion, output scaling and program caching, without GL
 * calls or shared state. yuv_matrix builds on matrix_colorspace to turn a frame's tags into one
 * matrix and offset. For scaling, scaler_choice picks the method from the two sizes, while
 * sep_params and mitchell_weight describe the filter.
 */
#include "vplayer/render/render_maths.hpp"

#include "platform/siphash.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmora_anime::vplayer {

YuvMatrix yuv_matrix(const FrameInfo& f, int32_t chroma_width, int32_t chroma_height) {
  const PlaneLayout& l = f.layout;
  // Turns a normalised sample back into its code value. A 16-bit texture reads as value / 65535,
  // and `shift` removes the empty low bits: 10 bits with shift 6 give 65535 / 64, about 1023.98.
  const double d = l.bytes_per_sample == 2 ? 65535.0 / std::ldexp(1.0, l.shift % 32) : 255.0;
  const int n = l.depth < 9 ? 8 : l.depth;
  const double top = std::ldexp(1.0, n) - 1;
  double sy, sc, fo, e;
  if (f.full_range) {
    sy = d / top;
    sc = sy;
    fo = -std::ldexp(1.0, n - 1) / top;
    e = 0;
  } else {
    // Limited range at 8 bits puts black at 16 and white at 235: 235 / 219 - 16 / 219 = 1. Higher
    // depths scale all levels alike, so `fo` and `e` need no depth.
    const double steps = std::ldexp(1.0, n - 8);
    sy = d / (219 * steps);
    sc = d / (224 * steps);
    fo = -128.0 / 224.0;
    e = -16.0 / 219.0;
  }
  double kr = 0.2126, kb = 0.0722;
  switch (matrix_colorspace(f)) {
    case 4: kr = 0.3; kb = 0.11; break;
    case 5:
    case 6: kr = 0.299; kb = 0.114; break;
    case 7: kr = 0.212; kb = 0.087; break;
    case 9:
    case 10: kr = 0.2627; kb = 0.0593; break;
    default: break;
  }
  // The three weights sum to 1, so equal R, G and B give that same luma and neutral chroma adds
  // nothing.
  const double kg = 1 - kr - kb;
  const double r_cr = 2 * (1 - kr), b_cb = 2 * (1 - kb);
  const double g_cb = -2 * kb * (1 - kb) / kg, g_cr = -2 * kr * (1 - kr) / kg;

  YuvMatrix m;
  auto col = [&](int c, double r, double g, double b) {
    m.mat[c * 3 + 0] = float(r);
    m.mat[c * 3 + 1] = float(g);
    m.mat[c * 3 + 2] = float(b);
  };
  col(0, sy, sy, sy);
  if (l.kind == PlaneLayout::grey) {
    m.off = {float(e), float(e), float(e)};
  } else {
    // With swapped chroma the second sample is V, so the two columns trade places; the offsets
    // don't change.
    const int cb = l.chroma_swapped == 1 ? 2 : 1, cr = l.chroma_swapped == 1 ? 1 : 2;
    col(cb, 0, sc * g_cb, sc * b_cb);
    col(cr, sc * r_cr, sc * g_cr, 0);
    // Folds the chroma midpoint, multiplied through its columns, and the black level into one
    // addition.
    m.off = {float(r_cr * fo + e), float((g_cr + g_cb) * fo + e), float(b_cb * fo + e)};
  }
  const double cw = std::max(chroma_width, 1), ch = std::max(chroma_height, 1);
  const int loc = f.chroma_location;
  // Half a luma pixel is a quarter of a chroma texel when the width is halved: 0.25 / 960 for
  // chroma 960 wide. An axis without subsampling keeps 0.
  if (l.log2_chroma_w > 0 && (loc == 0 || loc == 1 || loc == 3 || loc == 5)) m.chroma_off[0] = float(0.25 / cw);
  if (l.log2_chroma_h > 0) {
    if (loc == 3 || loc == 4) m.chroma_off[1] = float(0.25 / ch);
    if (loc == 5 || loc == 6) m.chroma_off[1] = float(-0.25 / ch);
  }
  return m;
}

int32_t matrix_colorspace(const FrameInfo& f) {
  switch (f.colorspace) {
    case 1:
    case 4:
    case 5:
    case 6:
    case 7:
    case 9:
    case 10: return f.colorspace;
    // Either limit is enough: 1280x720 gives 1, 720x576 gives 5.
    default: return f.width >= 1280 || f.height >= 577 ? 1 : 5;
  }
}

int32_t hdr_mode(const FrameInfo& f) {
  if (f.transfer == kTransferPq) return 1;
  if (f.transfer == kTransferHlg) return 2;
  return 0;
}

const char* scaler_name(ScalerKind k) {
  switch (k) {
    case ScalerKind::none: return "none";
    case ScalerKind::bilinear: return "bilinear";
    case ScalerKind::mitchell: return "mitchell";
  }
  return "none";
}

ScalerKind scaler_choice(int32_t w, int32_t h, int32_t tw, int32_t th) {
  if (std::abs(tw - w) <= 1 && std::abs(th - h) <= 1) return ScalerKind::none;
  // Small outputs close to the source size look fine with the present's linear filtering.
  if (tw <= 640 && float(tw) / float(std::max(w, 1)) >= 0.75f && float(th) / float(std::max(h, 1)) >= 0.75f)
    return ScalerKind::bilinear;
  return ScalerKind::mitchell;
}

SepParams sep_params(int32_t in, int32_t out) {
  SepParams p;
  p.scale = std::max(1.0f, float(in) / float(std::max(out, 1)));
  // Halving the size gives scale 2 and 4 - 1 = 3 taps; enlarging keeps scale 1 and 1 tap. The cap
  // of 8 takes effect above scale 4.
  p.taps = std::clamp(int32_t(std::ceil(2.0f * p.scale)) - 1, 1, 8);
  return p;
}

double mitchell_weight(double x) {
  constexpr double b = 1.0 / 3, c = 1.0 / 3;
  const double a = std::abs(x);
  if (a < 1) return ((12 - 9 * b - 6 * c) * a * a * a + (-18 + 12 * b + 6 * c) * a * a + (6 - 2 * b)) / 6;
  if (a < 2)
    return ((-b - 6 * c) * a * a * a + (6 * b + 30 * c) * a * a + (-12 * b - 48 * c) * a + (8 * b + 24 * c)) / 6;
  return 0;
}

uint64_t program_cache_key(bool compute, std::string_view text) {
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() + 2);
  // The kind byte gives the same text different keys as a compute and as another program.
  bytes.push_back(compute ? 1 : 0);
  bytes.insert(bytes.end(), text.begin(), text.end());
  bytes.push_back(0xFF);
  return siphash13(bytes);
}

}  // namespace velmora_anime::vplayer
