/*
 * Assembles the GLSL source of the video programs from shared pieces: planes and colour maths, HDR
 * curves, overlays, filter kernels and a main() for each program. A text starts with its VZ_
 * defines, if it has them, then the fragment interface, the helpers and the body, because GLSL
 * needs a name declared before its use. The functions without parameters build their text on the
 * first call and return a reference to that one static string, while those that take a kind or tap
 * count put fresh defines in front of a cached body. Such defines turn uniforms into constants, so
 * a fixed build has fewer uniforms to set than the general one. The texts carry no version line,
 * so a GLSL header has to go in front of them. A direct user pass is different: its template and
 * its tail are returned separately, and the pass's own hook() belongs between them.
 */
#include "vplayer/render/render_programs.hpp"

#include <fmt/format.h>

#include <cctype>

namespace velmora_anime::vplayer {

namespace {

// PQ and HLG to display light, and the tone map down to BT.709 SDR with a gamma of 2.4.
constexpr std::string_view kHdrFunctions = R"(
vec3 pq_eotf(vec3 e) {
  vec3 p = pow(max(e, 0.0), vec3(1.0 / 78.84375));
  return pow(max(p - 0.8359375, 0.0) / (18.8515625 - 18.6875 * p), vec3(1.0 / 0.1593017578125)) * 10000.0;
}
vec3 hlg_inv(vec3 e) {
  vec3 lo = e * e / 3.0;
  vec3 hi = (exp((e - 0.55991073) / 0.17883277) + 0.28466892) / 12.0;
  return mix(hi, lo, lessThan(e, vec3(0.5))) * 1000.0;
}
vec3 tonemap(vec3 nits) {
  vec3 x = nits / 203.0;
  const mat3 to709 = mat3(1.6605, -0.1246, -0.0182, -0.5876, 1.1329, -0.1006, -0.0728, -0.0083, 1.1187);
  x = max(to709 * x, 0.0);
  const float peak = 1000.0 / 203.0;
  float l = max(max(x.r, x.g), x.b);
  float lm = l * (1.0 + l / (peak * peak)) / (1.0 + l);
  x *= l > 0.0 ? lm / l : 0.0;
  return pow(clamp(x, 0.0, 1.0), vec3(1.0 / 2.4));
}
vec3 apply_hdr(vec3 rgb, int mode) {
  if (mode == 1) return tonemap(pq_eotf(clamp(rgb, 0.0, 1.0)));
  if (mode == 2) return tonemap(hlg_inv(clamp(rgb, 0.0, 1.0)) * 0.203 * 4.9);
  return rgb;
}
)";

// Subtitles (premultiplied), the progress bar along the bottom edge and 8x8 ordered dither.
constexpr std::string_view kOverlays = R"(
uniform sampler2D subs;
uniform vec4 sub_rect;
uniform vec2 sub_uv_scale;
uniform vec2 sub_uv_max;
#ifdef VZ_PLAIN
// Built for a picture without subtitles and dither: a software rasteriser would test for them and
// read the subtitles at every pixel.
const int has_subs = 0;
const int dither = 0;
#else
uniform int has_subs;
uniform int dither;
#endif
uniform vec2 prog_bar;
uniform vec4 prog_col;
float bayer(vec2 p) {
  int x = int(mod(p.x, 8.0));
  int y = int(mod(p.y, 8.0));
  int xy = x ^ y;
  int v = ((xy & 1) << 5) | ((x & 1) << 4) | ((xy & 2) << 2) | ((x & 2) << 1) | ((xy & 4) >> 1) | ((x & 4) >> 2);
  return (float(v) + 0.5) / 64.0;
}
vec3 overlays(vec3 col, vec2 uv) {
  if (has_subs == 1) {
    vec2 suv = (uv - sub_rect.xy) / sub_rect.zw;
    if (all(greaterThanEqual(suv, vec2(0.0))) && all(lessThanEqual(suv, vec2(1.0)))) {
      vec4 s = textureLod(subs, min(suv * sub_uv_scale, sub_uv_max), 0.0);
      col = s.rgb + col * (1.0 - s.a);
    }
  }
  if (prog_bar.x > 0.0 && v_uv.y <= prog_bar.y && v_uv.x <= prog_bar.x) col = mix(col, prog_col.rgb, prog_col.a);
  if (dither == 1) col = floor(col * 255.0 + bayer(gl_FragCoord.xy)) / 255.0;
  return col;
}
)";

// The planes and their colour maths, shared by the programs that read the frame itself.
constexpr std::string_view kYuvInputs = R"(
uniform sampler2D tex_y;
uniform sampler2D tex_u;
uniform sampler2D tex_v;
uniform mat3 yuv_mat;
uniform vec3 yuv_off;
uniform vec2 chroma_uv_off;
// Built for one plane kind and transfer, the two are constants: a software rasteriser runs every
// side of a branch on a uniform at every pixel, the tone map's powers among them.
#ifdef VZ_KIND
#define kind VZ_KIND
#define hdr VZ_HDR
#else
uniform int kind;
uniform int hdr;
#endif
// The planes have one level and the same filter both ways: level 0 is what an implicit level
// reads, without its derivatives.
vec2 raw_chroma(vec2 c) {
  if (kind == 1) return textureLod(tex_u, c, 0.0).rg;
  return vec2(textureLod(tex_u, c, 0.0).r, textureLod(tex_v, c, 0.0).r);
}
)";

// Turns the planes into RGB. Kind 3 has RGB in tex_y already, kind 2 has no chroma and leaves it
// at zero, and the others compare the luma with its four direct neighbours first. A range under
// 0.065 takes a single chroma read; above it five reads are averaged, each weighed by 1 / (0.012 +
// luma difference). The centre's difference is 0, hence 83.3333; a neighbour 0.1 away gets 1 /
// 0.112, about 8.9, so it counts roughly a ninth as much. The transfer curve comes after the
// matrix because it works on RGB.
constexpr std::string_view kConvertBody = R"(
void main() {
  vec3 rgb;
  if (kind == 3) {
    rgb = textureLod(tex_y, v_uv, 0.0).rgb;
  } else {
    float yc = textureLod(tex_y, v_uv, 0.0).r;
    vec2 ch = vec2(0.0);
    if (kind != 2) {
      vec2 cuv = v_uv + chroma_uv_off;
      vec2 pt = 1.0 / vec2(textureSize(tex_y, 0));
#if defined(VZ_KIND) && (defined(GL_ARB_texture_gather) || (__VERSION__ >= 400 && !defined(GL_ES)))
      // Drawn at the frame's own size, v_uv is a texel centre: the gathers at its top-left and
      // bottom-right corners hold the whole cross.
      vec4 tl = textureGather(tex_y, v_uv - 0.5 * pt);
      vec4 br = textureGather(tex_y, v_uv + 0.5 * pt);
      float yn = tl.z, yw = tl.x, ys = br.x, ye = br.z;
#else
      float yn = textureLod(tex_y, v_uv - vec2(0.0, pt.y), 0.0).r;
      float ys = textureLod(tex_y, v_uv + vec2(0.0, pt.y), 0.0).r;
      float yw = textureLod(tex_y, v_uv - vec2(pt.x, 0.0), 0.0).r;
      float ye = textureLod(tex_y, v_uv + vec2(pt.x, 0.0), 0.0).r;
#endif
      float lo = min(min(min(yc, yn), min(ys, yw)), ye);
      float hi = max(max(max(yc, yn), max(ys, yw)), ye);
      // Read once: a software rasteriser runs both sides of the branch below.
      vec2 c0 = raw_chroma(cuv);
      if (hi - lo < 0.065) {
        ch = c0;
      } else {
        // Chroma follows luma edges: neighbours across an edge count for little.
        vec2 st = 1.25 * pt;
        float w0 = 83.3333;
        float wn = 1.0 / (0.012 + abs(yn - yc));
        float ws = 1.0 / (0.012 + abs(ys - yc));
        float ww = 1.0 / (0.012 + abs(yw - yc));
        float we = 1.0 / (0.012 + abs(ye - yc));
        ch = (w0 * c0 + wn * raw_chroma(cuv - vec2(0.0, st.y)) + ws * raw_chroma(cuv + vec2(0.0, st.y)) +
              ww * raw_chroma(cuv - vec2(st.x, 0.0)) + we * raw_chroma(cuv + vec2(st.x, 0.0))) /
             (w0 + wn + ws + ww + we);
      }
    }
    rgb = yuv_mat * vec3(yc, ch) + yuv_off;
  }
  rgb = apply_hdr(rgb, hdr);
  out_color = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
)";

// Planes straight to the surface in one pass, upright, with the overlays.
constexpr std::string_view kDirectBody = R"(
void main() {
  vec2 uv = vec2(v_uv.x, 1.0 - v_uv.y);
  vec3 rgb;
#ifdef VZ_PLAIN
  // Planes of the surface's own size: one texel of each per pixel.
  ivec2 q = ivec2(uv * vec2(textureSize(tex_y, 0)));
#if VZ_KIND == 3
  rgb = texelFetch(tex_y, q, 0).rgb;
#elif VZ_PLAIN == 2
  rgb = yuv_mat * vec3(texelFetch(tex_y, q, 0).r, raw_chroma(uv + chroma_uv_off)) + yuv_off;
#else
  rgb = yuv_mat * vec3(texelFetch(tex_y, q, 0).r, texelFetch(tex_u, q, 0).r, texelFetch(tex_v, q, 0).r) + yuv_off;
#endif
#else
  if (kind == 3) {
    rgb = textureLod(tex_y, uv, 0.0).rgb;
  } else {
    vec2 ch = kind == 2 ? vec2(0.0) : raw_chroma(uv + chroma_uv_off);
    rgb = yuv_mat * vec3(textureLod(tex_y, uv, 0.0).r, ch) + yuv_off;
  }
  rgb = apply_hdr(rgb, hdr);
#endif
  out_color = vec4(overlays(clamp(rgb, 0.0, 1.0), uv), 1.0);
}
)";

// The Mitchell-Netravali kernel (B = C = 1/3). Both pieces and a select: a software rasteriser
// would run both sides of the branches anyway.
constexpr std::string_view kMitchell = R"(
float mitchell(float x) {
  const float B = 1.0 / 3.0;
  const float C = 1.0 / 3.0;
  float a = abs(x);
  float inner = ((12.0 - 9.0 * B - 6.0 * C) * a * a * a + (-18.0 + 12.0 * B + 6.0 * C) * a * a + (6.0 - 2.0 * B)) / 6.0;
  float outer = ((-B - 6.0 * C) * a * a * a + (6.0 * B + 30.0 * C) * a * a + (-12.0 * B - 48.0 * C) * a +
                 (8.0 * B + 24.0 * C)) / 6.0;
  return a < 1.0 ? inner : (a < 2.0 ? outer : 0.0);
}
)";

// Resamples along one axis with the Mitchell kernel and copies the nearest texel's position on the
// other axis. The loop visits 2 * taps + 2 texels around c, and the kernel reaches zero at 2 *
// scale texels, so taps + 1 must be at least 2 * scale or its tail is cut: a scale of 2 needs 3
// taps, which is 8 reads. Positions outside the picture repeat its border texel. Dividing by wsum
// keeps flat areas at their level, since the sampled weights need not add up to 1.
constexpr std::string_view kSepBody = R"(
uniform sampler2D src;
uniform vec2 src_size;
uniform float scale;
// Built for one direction and tap count, the loop unrolls and the taps need no test.
#ifdef VZ_TAPS
#define taps VZ_TAPS
const vec2 dir = vec2(VZ_DIR_X, 1 - VZ_DIR_X);
#else
uniform vec2 dir;
uniform int taps;
#endif
void main() {
  vec2 p = v_uv * src_size - 0.5;
  float c = dot(p, dir);
  float b = floor(c);
  vec2 base = floor(p + 0.5);
  ivec2 lim = ivec2(src_size) - 1;
  // A luma plane has one channel worth summing.
#ifdef VZ_ONE
  float acc = 0.0;
#else
  vec4 acc = vec4(0.0);
#endif
  float wsum = 0.0;
  for (int i = -taps; i <= taps + 1; ++i) {
    float pos = b + float(i);
    float w = mitchell((pos - c) / scale);
#ifndef VZ_TAPS
    if (w == 0.0) continue;
#endif
#ifdef VZ_TAPS
    ivec2 q = VZ_DIR_X == 1 ? ivec2(int(pos), int(base.y)) : ivec2(int(base.x), int(pos));
#else
    ivec2 q = dir.x > 0.5 ? ivec2(int(pos), int(base.y)) : ivec2(int(base.x), int(pos));
#endif
#ifdef VZ_ONE
    acc += w * texelFetch(src, clamp(q, ivec2(0), lim), 0).r;
#else
    acc += w * texelFetch(src, clamp(q, ivec2(0), lim), 0);
#endif
    wsum += w;
  }
  out_color = vec4(acc / wsum);
}
)";

// A downscale straight from the planes: the luma was scaled across into tex_y (output width x
// frame height) by the sep pass; here it is scaled down, joined by the chroma, and presented
// upright with the overlays. Chroma no larger than the output is read bilinearly from the planes;
// chroma that would shrink was scaled across like the luma into tex_u (two channels, output width x
// chroma height) and is scaled down here too, so that it does not alias. Neither pass works on all
// the frame's pixels, nor on three channels where one will do.
constexpr std::string_view kDownBody = R"(
uniform vec2 src_size;
uniform float scale;
#ifdef VZ_CTAPS
uniform vec2 c_size;
uniform float c_scale;
vec2 down_chroma(vec2 uv) {
  float c = (uv.y + chroma_uv_off.y) * c_size.y - 0.5;
  float b = floor(c);
  int x = int(uv.x * c_size.x);
  int lim = int(c_size.y) - 1;
  vec2 acc = vec2(0.0);
  float wsum = 0.0;
  for (int i = -VZ_CTAPS; i <= VZ_CTAPS + 1; ++i) {
    float pos = b + float(i);
    float w = mitchell((pos - c) / c_scale);
    acc += w * texelFetch(tex_u, ivec2(x, clamp(int(pos), 0, lim)), 0).rg;
    wsum += w;
  }
  return acc / wsum;
}
#else
vec2 down_chroma(vec2 uv) { return raw_chroma(uv + chroma_uv_off); }
#endif
void main() {
  vec2 uv = vec2(v_uv.x, 1.0 - v_uv.y);
  float c = uv.y * src_size.y - 0.5;
  float b = floor(c);
  int x = int(uv.x * src_size.x);
  int lim = int(src_size.y) - 1;
  float acc = 0.0, wsum = 0.0;
  for (int i = -VZ_TAPS; i <= VZ_TAPS + 1; ++i) {
    float pos = b + float(i);
    float w = mitchell((pos - c) / scale);
    acc += w * texelFetch(tex_y, ivec2(x, clamp(int(pos), 0, lim)), 0).r;
    wsum += w;
  }
  vec3 rgb = yuv_mat * vec3(acc / wsum, down_chroma(uv)) + yuv_off;
  out_color = vec4(overlays(clamp(rgb, 0.0, 1.0), uv), 1.0);
}
)";

// The chroma's half of the first pass when it would shrink: both chroma channels scaled across
// from the planes (their siting included) into an output-wide picture of the chroma's height.
constexpr std::string_view kChromaAcrossBody = R"(
uniform vec2 src_size;
uniform float scale;
void main() {
  float c = (v_uv.x + chroma_uv_off.x) * src_size.x - 0.5;
  float b = floor(c);
  int y = int(v_uv.y * src_size.y);
  int lim = int(src_size.x) - 1;
  vec2 acc = vec2(0.0);
  float wsum = 0.0;
  for (int i = -VZ_TAPS; i <= VZ_TAPS + 1; ++i) {
    float pos = b + float(i);
    float w = mitchell((pos - c) / scale);
    ivec2 q = ivec2(clamp(int(pos), 0, lim), y);
    vec2 s = kind == 1 ? texelFetch(tex_u, q, 0).rg : vec2(texelFetch(tex_u, q, 0).r, texelFetch(tex_v, q, 0).r);
    acc += w * s;
    wsum += w;
  }
  out_color = vec4(acc / wsum, 0.0, 1.0);
}
)";

// The nine values are globals, so a body must fill them all before it calls b3. Offsets are in
// texels and must stay within -1 to 1 on both axes, or the mixes extrapolate. The signs of d pick
// the quadrant: d = (0.5, -0.25) mixes yc with e and n with ne half and half, then takes a quarter
// of the upper row. This piece must come before the bodies that use it, and VZ_AA_LITE must be
// defined ahead of it to have any effect on the types.
constexpr std::string_view kNeighbourhood = R"(
// The 3 x 3 luma neighbourhood of the edge treatments and its bilinear read at a sub-texel offset.
// aa-lite keeps the values and the edge arithmetic in half precision where the driver has it,
// with the built-in functions on single precision.
#if defined(VZ_AA_LITE) && defined(VELMORA_FP16)
#define AAH float16_t
#define AAMIX(a, b, t) ((a) + ((b) - (a)) * (t))
#else
#define AAH float
#define AAMIX(a, b, t) mix(a, b, t)
#endif
AAH nw, n, ne, w, e, sw, s, se, yc;
AAH b3(vec2 d) {
  vec2 a = abs(d);
  AAH h = d.x > 0.0 ? e : w;
  AAH v = d.y > 0.0 ? s : n;
  AAH k = d.y > 0.0 ? (d.x > 0.0 ? se : sw) : (d.x > 0.0 ? ne : nw);
  return AAMIX(AAMIX(yc, h, AAH(a.x)), AAMIX(v, k, AAH(a.x)), AAH(a.y));
}
)";

// Draws a finished RGB picture with the overlays. edge_finish returns early when the centre and
// the four reads two texels away span 0.016 or less, which spares flat areas the other reads.
// Otherwise the gradient gives nv across the edge and tv along it, and seven values across set lo
// and hi. The luma's place t in that range goes through t^ex / (t^ex + (1 - t)^ex): with ex = 2, t
// = 0.75 becomes 0.5625 / 0.625 = 0.9. Keeping t off 0 and 1 and d7 above zero avoids dividing by
// zero. Darkening scales the colour, while lightening adds the same amount to each channel.
constexpr std::string_view kBlitBody = R"(
uniform sampler2D src;
uniform vec2 src_pt;
uniform int flip_y;
#ifdef VZ_NO_FINISH
const int finish = 0;
#else
uniform int finish;
#endif
const vec3 LW = vec3(0.2126, 0.7152, 0.0722);
float L(vec2 q) { return dot(textureLod(src, q, 0.0).rgb, LW); }
// Line finishing of the chain's last picture: pulls luma along the edge direction and tightens
// its profile across it, never beyond the local range.
vec3 edge_finish(vec3 col, vec2 uv) {
  vec2 pt = src_pt;
  yc = dot(col, LW);
  float f0 = L(uv - vec2(0.0, 2.0 * pt.y)), f1 = L(uv + vec2(0.0, 2.0 * pt.y));
  float f2 = L(uv - vec2(2.0 * pt.x, 0.0)), f3 = L(uv + vec2(2.0 * pt.x, 0.0));
  if (max(max(max(f0, f1), max(f2, f3)), yc) - min(min(min(f0, f1), min(f2, f3)), yc) <= 0.016) return col;
  nw = L(uv + vec2(-pt.x, -pt.y)); n = L(uv + vec2(0.0, -pt.y)); ne = L(uv + vec2(pt.x, -pt.y));
  w = L(uv + vec2(-pt.x, 0.0)); e = L(uv + vec2(pt.x, 0.0));
  sw = L(uv + vec2(-pt.x, pt.y)); s = L(uv + vec2(0.0, pt.y)); se = L(uv + vec2(pt.x, pt.y));
  float mx3 = max(max(max(max(nw, n), max(ne, w)), max(max(e, sw), max(s, se))), yc);
  float gx = ((ne + 2.0 * e + se) - (nw + 2.0 * w + sw)) * 0.125;
  float gy = ((sw + 2.0 * s + se) - (nw + 2.0 * n + ne)) * 0.125;
  vec2 nv = vec2(gx, gy) / sqrt(max(gx * gx + gy * gy, 1e-12));
  vec2 tv = vec2(-nv.y, nv.x);
  float p1 = b3(nv), m1 = b3(-nv), tp1 = b3(tv), tm1 = b3(-tv);
  float tp2 = L(uv + 2.0 * tv * pt), tm2 = L(uv - 2.0 * tv * pt);
  float p2v = L(uv + 2.0 * nv * pt), m2v = L(uv - 2.0 * nv * pt);
  float p3 = L(uv + 3.0 * nv * pt), m3 = L(uv - 3.0 * nv * pt);
  float lo = min(min(min(m3, m2v), min(m1, yc)), min(min(p1, p2v), p3));
  float hi = max(max(max(m3, m2v), max(m1, yc)), max(max(p1, p2v), p3));
  float d7 = max(hi - lo, 1e-4);
  float d3 = abs(p1 - m1);
  float coh = 1.0 - clamp((abs(tp1 - yc) + abs(tm1 - yc)) / d7 * 1.6 - 0.12, 0.0, 1.0);
  float o1 = abs(p3 - p2v), o2 = abs(m2v - m3);
  float outer = min(o1, o2) + 0.5 * max(o1, o2);
  float edge_prof = clamp((0.36 - outer / d7) * 4.2, 0.0, 1.0);
  float soft = clamp((0.88 - d3 / d7) * 2.2, 0.0, 1.0);
  float lc_eff = d7 / max(sqrt(max(hi, 0.04)), 0.35);
  float cg = clamp((lc_eff - 0.042) * 14.0, 0.0, 1.0) * clamp((d7 - 0.016) * 55.0, 0.0, 1.0) * coh;
  float y_tan = (2.0 * yc + 2.0 * (tp1 + tm1) + (tp2 + tm2)) * 0.125;
  float y_t = mix(yc, y_tan, 0.58 * cg);
  float t = clamp((y_t - lo) / d7, 1e-5, 1.0 - 1e-5);
  float ex = 1.0 + (0.22 + 1.25 * soft) * edge_prof * cg;
  float pa = pow(t, ex), pb = pow(1.0 - t, ex);
  float y = lo + pa / (pa + pb) * d7;
  float vn = max(0.0, min(p1, m1) - y_t) + 0.5 * max(0.0, min(p2v, m2v) - y_t) * clamp(1.0 - 3.0 * d3 / d7, 0.0, 1.0);
  y -= vn * 0.28 * edge_prof * cg;
  float allow = min(hi, mx3 + 0.25 * (hi - mx3));
  y = clamp(y, max(lo - 0.10 * d7 * edge_prof * cg, 0.0), min(allow, 1.0));
  float dy = y - yc;
  col = dy < 0.0 ? col * (y / max(yc, 1e-4)) : col + dy;
  return clamp(col, 0.0, 1.0);
}
void main() {
  vec2 uv = flip_y == 1 ? vec2(v_uv.x, 1.0 - v_uv.y) : v_uv;
  vec3 col = clamp(textureLod(src, uv, 0.0).rgb, 0.0, 1.0);
  if (finish == 1) col = edge_finish(col, uv);
  out_color = vec4(overlays(col, uv), 1.0);
}
)";

// Texture gathers where the context has them (GLSL 4.00, or the extension line that precedes the
// texts of the programs that use them).
constexpr std::string_view kGather = R"(
#if defined(GL_ARB_texture_gather) || (__VERSION__ >= 400 && !defined(GL_ES))
#define VZ_GATHER 1
#endif
uniform float y_off;
// The 2 x 2 block of component 0 whose top-left texel is q: q, q + (1, 0), q + (0, 1), q + (1, 1).
vec4 g4(sampler2D t, vec2 q, vec2 size) {
#ifdef VZ_GATHER
  return textureGather(t, (q + 1.0) / size).wzxy;
#else
  ivec2 lim = ivec2(size) - 1;
  ivec2 i = ivec2(q);
  return vec4(texelFetch(t, clamp(i, ivec2(0), lim), 0).r, texelFetch(t, clamp(i + ivec2(1, 0), ivec2(0), lim), 0).r,
              texelFetch(t, clamp(i + ivec2(0, 1), ivec2(0), lim), 0).r, texelFetch(t, clamp(i + 1, ivec2(0), lim), 0).r);
#endif
}
vec4 cr_weights(float t) {
  float t2 = t * t, t3 = t2 * t;
  return vec4(-0.5 * t3 + t2 - 0.5 * t, 1.5 * t3 - 2.5 * t2 + 1.0, -1.5 * t3 + 2.0 * t2 + 0.5 * t, 0.5 * t3 - 0.5 * t2);
}
// Catmull-Rom over the 4 x 4 texels around uv, kept within the four centre texels so that edges
// do not ring.
float catmull_rom(sampler2D t, vec2 uv, vec2 size) {
  vec2 pp = uv * size - 0.5;
  vec2 fl = floor(pp);
  vec2 f = pp - fl;
  vec4 a = g4(t, fl - 1.0, size), b = g4(t, fl + vec2(1.0, -1.0), size);
  vec4 d = g4(t, fl + vec2(-1.0, 1.0), size), q = g4(t, fl + 1.0, size);
  vec4 r0 = vec4(a.x, a.y, b.x, b.y), r1 = vec4(a.z, a.w, b.z, b.w);
  vec4 r2 = vec4(d.x, d.y, q.x, q.y), r3 = vec4(d.z, d.w, q.z, q.w);
  vec4 wx = cr_weights(f.x), wy = cr_weights(f.y);
  float v = wy.x * dot(r0, wx) + wy.y * dot(r1, wx) + wy.z * dot(r2, wx) + wy.w * dot(r3, wx);
  float lo = min(min(r1.y, r1.z), min(r2.y, r2.z)), hi = max(max(r1.y, r1.z), max(r2.y, r2.z));
  return clamp(v, lo, hi);
}
)";

// Luma upscaled with the anti-ringing Catmull-Rom, chroma bilinear, straight to the surface.
constexpr std::string_view kCrBody = R"(
uniform vec2 src_size;
uniform int l_raw;
void main() {
  vec2 uv = vec2(v_uv.x, 1.0 - v_uv.y);
  float cr = catmull_rom(tex_y, uv, src_size);
  // A finished luma picture (l_raw) already carries the scale and offset.
  float y = l_raw == 1 ? cr : cr * yuv_mat[0][0] + y_off;
  vec2 ch = raw_chroma(uv + chroma_uv_off);
  vec3 col = clamp(y + yuv_mat * vec3(0.0, ch) + yuv_off - y_off, 0.0, 1.0);
  out_color = vec4(overlays(col, uv), 1.0);
}
)";

// Presents a luma picture from a luma compute pass (output size, larger or smaller) with line
// finishing along edges and chroma that does not bleed across them. Tunables may be predefined.
constexpr std::string_view kAaBody = R"(
#ifndef AA_COH_K
#define AA_COH_K 2.5
#endif
#ifndef AA_NG_LO
#define AA_NG_LO 0.036
#endif
#ifndef AA_NG_K
#define AA_NG_K 22.0
#endif
#ifndef AA_TAN
#define AA_TAN 0.9
#endif
#ifndef AA_SHARP
#define AA_SHARP 0.8
#endif
#ifndef AA_INK
#define AA_INK 0.25
#endif
#ifndef AA_NSM
#define AA_NSM 1.0
#endif
#ifndef AA_INK_LO
#define AA_INK_LO 0.5
#endif
uniform sampler2D tex_y_raw;
uniform vec2 luma_size;
uniform vec2 out_size;
uniform vec2 chroma_size;
uniform int is_sr;
uniform int flip_y;
float lum(vec2 q) { return textureLod(tex_y, q, 0.0).r; }
float lum_at(ivec2 q) { return texelFetch(tex_y, clamp(q, ivec2(0), ivec2(luma_size) - 1), 0).r; }
vec2 chroma_at(ivec2 q) {
  ivec2 lim = ivec2(chroma_size) - 1;
  q = clamp(q, ivec2(0), lim);
  if (kind == 1) return texelFetch(tex_u, q, 0).rg;
  return vec2(texelFetch(tex_u, q, 0).r, texelFetch(tex_v, q, 0).r);
}
float max4(vec4 v) { return max(max(v.x, v.y), max(v.z, v.w)); }
float min4(vec4 v) { return min(min(v.x, v.y), min(v.z, v.w)); }
// Reads the neighbourhood around uv; false when aa-lite finds the pixel flat and stops there.
bool neighbourhood(vec2 uv, vec2 op) {
  if (is_sr == 0) {
#ifdef VZ_GATHER
    vec2 fl = floor(uv * luma_size);
    vec4 a = textureGatherOffset(tex_y, fl / luma_size, ivec2(0, 0)).wzxy;
    vec4 b = textureGatherOffset(tex_y, fl / luma_size, ivec2(1, 1)).wzxy;
    nw = AAH(a.x); n = AAH(a.y); w = AAH(a.z); yc = AAH(a.w);
    e = AAH(b.y); s = AAH(b.z); se = AAH(b.w);
    float hi = max(max4(a), max(b.y, max(b.z, b.w))), lo = min(min4(a), min(b.y, min(b.z, b.w)));
    if (hi - lo > 0.018) {
      ivec2 ci = ivec2(fl);
      ne = AAH(lum_at(ci + ivec2(1, -1)));
      sw = AAH(lum_at(ci + ivec2(-1, 1)));
    } else {
#ifdef VZ_AA_LITE
      return false;
#endif
      ne = yc;
      sw = yc;
    }
#else
    ivec2 ci = ivec2(uv * luma_size);
    nw = AAH(lum_at(ci + ivec2(-1, -1))); n = AAH(lum_at(ci + ivec2(0, -1))); ne = AAH(lum_at(ci + ivec2(1, -1)));
    w = AAH(lum_at(ci + ivec2(-1, 0))); yc = AAH(lum_at(ci)); e = AAH(lum_at(ci + ivec2(1, 0)));
    sw = AAH(lum_at(ci + ivec2(-1, 1))); s = AAH(lum_at(ci + ivec2(0, 1))); se = AAH(lum_at(ci + ivec2(1, 1)));
#endif
  } else if (is_sr == 1) {
    yc = AAH(lum(uv));
    n = AAH(lum(uv - vec2(0.0, op.y))); s = AAH(lum(uv + vec2(0.0, op.y)));
    w = AAH(lum(uv - vec2(op.x, 0.0))); e = AAH(lum(uv + vec2(op.x, 0.0)));
    float hi = max(max(max(float(n), float(s)), max(float(w), float(e))), float(yc));
    float lo = min(min(min(float(n), float(s)), min(float(w), float(e))), float(yc));
    if (hi - lo > 0.015) {
#ifdef VZ_GATHER
      if (all(lessThanEqual(luma_size, 2.1 * out_size))) yc = AAH(catmull_rom(tex_y, uv, luma_size));
#endif
      nw = AAH(lum(uv + vec2(-op.x, -op.y))); ne = AAH(lum(uv + vec2(op.x, -op.y)));
      sw = AAH(lum(uv + vec2(-op.x, op.y))); se = AAH(lum(uv + vec2(op.x, op.y)));
    } else {
#ifdef VZ_AA_LITE
      return false;
#endif
      nw = yc; ne = yc; sw = yc; se = yc;
    }
  } else {
#ifdef VZ_GATHER
    yc = AAH(catmull_rom(tex_y, uv, luma_size));
#else
    yc = AAH(lum(uv));
#endif
    nw = AAH(lum(uv + vec2(-op.x, -op.y))); n = AAH(lum(uv + vec2(0.0, -op.y))); ne = AAH(lum(uv + vec2(op.x, -op.y)));
    w = AAH(lum(uv + vec2(-op.x, 0.0))); e = AAH(lum(uv + vec2(op.x, 0.0)));
    sw = AAH(lum(uv + vec2(-op.x, op.y))); s = AAH(lum(uv + vec2(0.0, op.y))); se = AAH(lum(uv + vec2(op.x, op.y)));
  }
  return true;
}
void main() {
  vec2 uv = flip_y == 1 ? vec2(v_uv.x, 1.0 - v_uv.y) : v_uv;
  vec2 op = 1.0 / out_size;
  vec2 cuv = uv + chroma_uv_off;
  float y;
  vec2 ch;
  if (!neighbourhood(uv, op)) {
    y = yc;
    ch = raw_chroma(cuv);
  } else {
    float mx_a = max(max(max(max(float(nw), float(n)), max(float(ne), float(w))),
                         max(max(float(e), float(sw)), max(float(s), float(se)))), float(yc));
    float mn_a = min(min(min(min(float(nw), float(n)), min(float(ne), float(w))),
                         min(min(float(e), float(sw)), min(float(s), float(se)))), float(yc));
    float lc = mx_a - mn_a;
    float c = yc;
    y = c;
    ch = vec2(0.0);
    bool plain_chroma = true;
    if (lc > 0.018) {
      float gx = ((ne + 2.0 * e + se) - (nw + 2.0 * w + sw)) * 0.125;
      float gy = ((sw + 2.0 * s + se) - (nw + 2.0 * n + ne)) * 0.125;
      float g2 = gx * gx + gy * gy;
      vec2 nv = vec2(gx, gy) / sqrt(max(g2, 1e-12));
      vec2 tv = vec2(-nv.y, nv.x);
      AAH tp = b3(tv), tm = b3(-tv);
      vec2 dA = clamp(nv + 0.75 * tv, -1.0, 1.0), dB = clamp(nv - 0.75 * tv, -1.0, 1.0);
      AAH nsw = AAH(1.0 / (1.0 + 2.0 * AA_NSM));
      AAH np = (b3(nv) + AAH(AA_NSM) * (b3(dA) + b3(dB))) * nsw;
      AAH nm = (b3(-nv) + AAH(AA_NSM) * (b3(-dA) + b3(-dB))) * nsw;
      AAH ilc = AAH(1.0 / max(lc, 1e-3));
      float gmag = g2 / sqrt(max(g2, 1e-12));
      AAH dt = tp > tm ? tp - tm : tm - tp;
      AAH coh = AAH(1.0 - clamp(float(dt * ilc * AAH(AA_COH_K)) - 0.15, 0.0, 1.0));
      AAH edge = AAH(clamp(float((AAH(gmag) * ilc - AAH(0.10)) * AAH(3.0)), 0.0, 1.0));
      float lc_eff = lc / max(sqrt(max(mx_a, 0.04)), 0.40);
      AAH gate = AAH(clamp((lc_eff - AA_NG_LO) * AA_NG_K, 0.0, 1.0) * clamp((lc - 0.016) * 60.0, 0.0, 1.0));
      AAH y_t = AAMIX(AAH(c), AAH(0.5) * (tp + tm), AAH(AA_TAN) * coh * edge * gate);
      AAH y0 = y_t + AAH(AA_SHARP) * (y_t - AAH(0.5) * (np + nm)) * edge * gate;
      AAH lo = np < nm ? np : nm, hi = np > nm ? np : nm;
      AAH vd = (lo > y_t ? lo - y_t : AAH(0.0)) * coh;
      AAH rd = (y_t > hi ? y_t - hi : AAH(0.0)) * coh;
      float shadow = clamp((mx_a - 0.02) * 8.0, 0.0, 1.0);
      y0 -= vd * AAH(AA_INK) * gate * AAH(shadow);
      y = clamp(float(y0), max(mn_a - AA_INK_LO * float(vd) * shadow, 0.0), min(mx_a + 0.15 * float(rd), 1.0));
#ifdef VZ_GATHER
      if (lc > 0.12) {
        // Chroma from the four nearest chroma sites, each weighed by how close its luma is.
        vec2 cp = cuv * chroma_size - 0.5;
        vec2 ci = floor(cp);
        vec2 cf = cp - ci;
        ivec2 q = ivec2(ci);
        vec2 c0 = chroma_at(q), c1 = chroma_at(q + ivec2(1, 0)), c2 = chroma_at(q + ivec2(0, 1)), c3 = chroma_at(q + 1);
        vec4 u4 = vec4(c0.x, c1.x, c2.x, c3.x), v4 = vec4(c0.y, c1.y, c2.y, c3.y);
        vec2 cpt = 1.0 / chroma_size;
        vec2 base = (ci + 0.5) * cpt - chroma_uv_off;
        vec4 l4 = vec4(textureLod(tex_y_raw, base, 0.0).r, textureLod(tex_y_raw, base + vec2(cpt.x, 0.0), 0.0).r,
                       textureLod(tex_y_raw, base + vec2(0.0, cpt.y), 0.0).r, textureLod(tex_y_raw, base + cpt, 0.0).r);
        l4 = l4 * yuv_mat[0][0] + y_off;
        vec4 bw = vec4((1.0 - cf.x) * (1.0 - cf.y), cf.x * (1.0 - cf.y), (1.0 - cf.x) * cf.y, cf.x * cf.y);
        vec4 dl = y - l4;
        vec4 cw = bw / (1.0 + dl * dl * 400.0);
        ch = vec2(dot(u4, cw), dot(v4, cw)) / max(dot(cw, vec4(1.0)), 1e-6);
        plain_chroma = false;
      }
#endif
    }
    if (plain_chroma) ch = raw_chroma(cuv);
  }
  vec3 col = clamp(y + yuv_mat * vec3(0.0, ch) + yuv_off - y_off, 0.0, 1.0);
  out_color = vec4(overlays(col, uv), 1.0);
}
)";

// The frame's planes and present uniforms of a direct user pass, under "vz_" names so that they
// never meet the pass's own names, and the helpers a pass reads luma and chroma through.
constexpr std::string_view kDirectTemplate = R"(in vec2 v_uv;
out vec4 out_color;
uniform sampler2D vz_tex_y;
uniform sampler2D vz_tex_u;
uniform sampler2D vz_tex_v;
uniform int vz_kind;
uniform mat3 vz_yuv_mat;
uniform vec3 vz_yuv_off;
uniform vec2 vz_chroma_uv_off;
uniform float vz_y_off;
uniform vec2 input_size;
uniform vec2 target_size;
uniform vec2 tex_offset;
uniform int frame;
uniform float random;
uniform vec2 MAIN_size;
uniform vec2 MAIN_pt;
uniform int vz_flip_y;
#define VZ_DIRECT 1
#ifdef VZ_LUMA_OUT
#define MAIN_pos v_uv
#else
#define MAIN_pos (vz_flip_y == 1 ? vec2(v_uv.x, 1.0 - v_uv.y) : v_uv)
#endif
#define HOOKED_pos MAIN_pos
#define HOOKED_size MAIN_size
#define HOOKED_pt MAIN_pt
float vz_luma(ivec2 p) {
  return texelFetch(vz_tex_y, clamp(p, ivec2(0), ivec2(MAIN_size) - 1), 0).r * vz_yuv_mat[0][0] + vz_y_off;
}
#if defined(GL_ARB_texture_gather) || (__VERSION__ >= 400 && !defined(GL_ES))
#define VZ_HAS_GOFF 1
vec4 vz_luma4(ivec2 p) { return textureGather(vz_tex_y, vec2(p + 1) * MAIN_pt).wzxy * vz_yuv_mat[0][0] + vz_y_off; }
#define vz_luma4o(uv, o) (textureGatherOffset(vz_tex_y, uv, o).wzxy * vz_yuv_mat[0][0] + vz_y_off)
#else
vec4 vz_luma4(ivec2 p) {
  return vec4(vz_luma(p), vz_luma(p + ivec2(1, 0)), vz_luma(p + ivec2(0, 1)), vz_luma(p + ivec2(1, 1)));
}
#endif
// The chroma part of the colour at uv, to be added to a luma value.
vec3 vz_chroma(vec2 uv) {
#ifdef VZ_LUMA_OUT
  return vec3(0.0);
#else
  vec2 c = uv + vz_chroma_uv_off;
  vec2 ch = vz_kind == 1 ? texture(vz_tex_u, c).rg : vec2(texture(vz_tex_u, c).r, texture(vz_tex_v, c).r);
  return vz_yuv_mat * vec3(0.0, ch) + vz_yuv_off - vz_y_off;
#endif
}
)";

// Calls hook(), which the pass's text must define before this point. A luma pass (VZ_LUMA_OUT)
// keeps only the red channel and copies it to all four, with no overlays, since another program
// has yet to add the chroma and present it. Otherwise the result is clamped before the overlays go
// on top, and MAIN_pos gives the subtitles the same flip as the picture.
constexpr std::string_view kDirectMain = R"(
void main() {
#ifdef VZ_LUMA_OUT
  out_color = vec4(clamp(hook().r, 0.0, 1.0));
#else
  vec3 col = clamp(hook().rgb, 0.0, 1.0);
  out_color = vec4(vz_overlays(col, MAIN_pos), 1.0);
#endif
}
)";

// `text` with every whole-word occurrence of `names` given the prefix.
std::string prefix_words(std::string_view text, std::initializer_list<std::string_view> names, std::string_view prefix) {
  // The cast is needed because isalnum is undefined for negative values other than EOF, which a
  // signed char gives for bytes above 127. The underscore counts as part of a word, as it does in
  // GLSL.
  auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // A whole run of letters, digits and underscores is taken at once, so a name inside a longer
    // one is not touched: in "has_subs" the word compared is "has_subs", never "subs". Comments in
    // the shader text are treated like code, which does no harm there.
    if (ident(text[i])) {
      size_t j = i;
      while (j < text.size() && ident(text[j])) ++j;
      const std::string_view word = text.substr(i, j - i);
      // The loop does not stop at a match, so a name given twice in the list would get the prefix
      // twice. The names must be distinct.
      for (std::string_view n : names)
        if (word == n) out += prefix;
      out += word;
      i = j;
    } else {
      // Spaces, punctuation and line breaks are copied one character at a time, which keeps the
      // preprocessor lines of the text on lines of their own.
      out += text[i++];
    }
  }
  return out;
}

// Goes ahead of the other pieces of a fragment text because kOverlays and the bodies read v_uv and
// write out_color without declaring them. The name and type of v_uv must match the output of
// kVertexText, or the two shaders do not link. kDirectTemplate holds the same two declarations
// itself and must not be joined with this.
constexpr std::string_view kFragmentInterface = "in vec2 v_uv;\nout vec4 out_color;\n";

// Puts the parts together in the order given, with nothing in between. The shader pieces therefore
// begin and end with a line break of their own, without which a preprocessor line could run into
// the text of its neighbour.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s += p;
  return s;
}

}  // namespace

// Covers the target with a single triangle and needs no vertex buffer, only a draw of three
// vertices. The ids 0, 1 and 2 give p = (0, 0), (2, 0) and (0, 2), which land at (-1, -1), (3, -1)
// and (-1, 3); the part beyond the target is clipped and v_uv runs from 0 to 1 over what remains.
// v_uv.y is 0 at the bottom of a window surface, which is why the bodies that present a picture
// turn it over.
const std::string_view kVertexText = R"(out vec2 v_uv;
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  v_uv = p;
  gl_Position = vec4(2.0 * p - 1.0, 0.0, 1.0);
}
)";

// The general build: kind and hdr are uniforms and must be set before a draw. It reads the luma
// cross with separate lookups even where gathers exist, because the gather branch also asks for
// VZ_KIND.
const std::string& convert_program_text() {
  static const std::string t = join({kFragmentInterface, kYuvInputs, kHdrFunctions, kConvertBody});
  return t;
}

// The general build, with uniforms for the kind, the transfer, the subtitles and the dither.
// kHdrFunctions and kOverlays both have to stand before the body, which calls apply_hdr and then
// overlays: tone mapping must not touch the subtitles or the progress bar.
const std::string& direct_program_text() {
  static const std::string t = join({kFragmentInterface, kYuvInputs, kHdrFunctions, kOverlays, kDirectBody});
  return t;
}

// A build for one plane kind and transfer. Both defines are needed together, since kYuvInputs maps
// hdr to VZ_HDR as soon as VZ_KIND exists. With (1, 0) the chroma comes as a pair from tex_u, and
// apply_hdr(rgb, 0) hands the colour back unchanged. This build may also gather the luma cross, so
// it must be drawn at the frame's own size, where v_uv falls on texel centres.
std::string convert_program_text(int kind, int hdr) {
  return fmt::format("#define VZ_KIND {}\n#define VZ_HDR {}\n", kind, hdr) + convert_program_text();
}

// With plain at 0 this is the full program for one kind and transfer. Any other value defines
// VZ_PLAIN, which fixes has_subs and dither at 0 and leaves out apply_hdr, so hdr has no effect
// and the frame must be SDR. The progress bar is still drawn.
std::string direct_program_text(int kind, int hdr, int plain) {
  // The value of plain picks how chroma is read: 2 filters it through raw_chroma, for planes
  // smaller than the luma, and other nonzero values fetch one texel each from tex_u and tex_v, so
  // these need separate planes of full size. Kind 3 ignores the difference and fetches RGB. The
  // plain branch has no case for a frame without chroma, so kind 2 belongs to the build with plain
  // at 0.
  return fmt::format("#define VZ_KIND {}\n#define VZ_HDR {}\n{}", kind, hdr,
                     plain != 0 ? fmt::format("#define VZ_PLAIN {}\n", plain) : "") +
         direct_program_text();
}

// One axis at a fixed tap count. VZ_DIR_X of 1 makes dir (1, 0), and 0 makes it (0, 1), so exactly
// one axis is filtered; dir and taps are then no longer uniforms. With one_channel only red is
// summed and written to all four channels, which suits a luma plane but would turn a colour
// picture grey.
std::string sep_program_text(bool horizontal, int taps, bool one_channel) {
  return fmt::format("#define VZ_TAPS {}\n#define VZ_DIR_X {}\n{}", taps, horizontal ? 1 : 0,
                     one_channel ? "#define VZ_ONE 1\n" : "") +
         sep_program_text();
}

// The second pass of a downscale, drawn after the pass that narrows the luma. Kinds 2 and 3 do not
// fit: the body treats tex_y as luma and reads chroma in every build.
std::string down_program_text(int kind, int taps, int chroma_taps) {
  static const std::string body = join({kFragmentInterface, kYuvInputs, kOverlays, kMitchell, kDownBody});
  // VZ_HDR is 0 because the body never tone maps and kHdrFunctions is not joined in; the define
  // only completes the pair that kYuvInputs expects. The tap counts follow the same rule as in
  // kSepBody: taps + 1 must reach 2 * scale, here the vertical scale.
  std::string t = fmt::format("#define VZ_KIND {}\n#define VZ_HDR 0\n#define VZ_TAPS {}\n", kind, taps);
  // Without VZ_CTAPS, down_chroma is a filtered read of the original planes. With it, tex_u must
  // hold the two-channel picture made by the chroma-across program, whatever the kind. Luma taps
  // of 3 and chroma taps of 1 read 8 and 4 texels per pixel.
  if (chroma_taps > 0) t += fmt::format("#define VZ_CTAPS {}\n", chroma_taps);
  return t + body;
}

// Its red and green outputs are what down_program_text reads from tex_u when it has chroma taps,
// so the two are used as a pair. The horizontal part of chroma_uv_off is applied here and the
// vertical part there, so neither is added twice. The kind only decides whether both channels come
// from tex_u (kind 1) or from the red of tex_u and tex_v; src_size is the size of the chroma
// plane, not of the luma.
std::string chroma_across_program_text(int kind, int taps) {
  static const std::string body = join({kFragmentInterface, kYuvInputs, kMitchell, kChromaAcrossBody});
  return fmt::format("#define VZ_KIND {}\n#define VZ_HDR 0\n#define VZ_TAPS {}\n", kind, taps) + body;
}

// kGather supplies both catmull_rom and the y_off uniform that the body uses. The luma offset is
// added to y and taken off again in the sum with yuv_off, so a raw plane and a finished luma
// picture end in the same formula; l_raw has to say which one is bound, or the scale and offset
// are applied twice or not at all. The body adds luma to all three channels alike and applies no
// transfer curve.
const std::string& cr_program_text() {
  static const std::string t = join({kFragmentInterface, kYuvInputs, kOverlays, kGather, kCrBody});
  return t;
}

// kNeighbourhood and kGather come before the body, which fills the nine values, then shapes the
// luma only where they span more than 0.018. is_sr picks how they are read: 0 takes texels, 1
// steps by output pixels, and others do the same but always ask for Catmull-Rom at the centre when
// gathers exist. With gathers and a span over 0.12, chroma sites are weighed by 1 / (1 + 400 * d *
// d): a luma difference of 0.05 halves a site's weight and 0.1 cuts it to a fifth.
const std::string& aa_program_text() {
  static const std::string t = join({kFragmentInterface, kYuvInputs, kOverlays, kNeighbourhood, kGather, kAaBody});
  return t;
}

// The same text with flat pixels leaving early: a luma range of at most 0.018 (is_sr 0 with
// gathers) or 0.015 (is_sr 1) ends with the centre luma and one plain chroma read. The define must
// come first, as kNeighbourhood picks its types by it. If VELMORA_FP16 is also defined, float16_t
// must already be enabled by the lines ahead of this text.
const std::string& aa_lite_program_text() {
  static const std::string t = "#define VZ_AA_LITE 1\n" + aa_program_text();
  return t;
}

// For the texts that choose textureGather by the GL_ARB_texture_gather macro. A desktop driver
// defines that macro when it supports the extension, even where it is not switched on, so below
// GLSL 4.00 the extension line must come first or the gather calls may not compile. It also has to
// stand ahead of the first declaration, which is why it goes in front of the whole text.
std::string with_gather_extension(std::string_view vf_header, std::string_view text) {
  // A header such as "#version 300 es" is recognised by " es", and the text then comes back
  // unchanged. The search covers the whole header, so those three characters must not turn up in a
  // desktop header, not even in a comment.
  if (vf_header.find(" es") != std::string_view::npos) return std::string(text);
  return std::string(kGatherExtension) + std::string(text);
}

// Comes before the user pass, so that the pass can call vz_luma, vz_luma4 and vz_chroma. vz_luma4
// gathers at (p + 1) * MAIN_pt, the corner shared by four texels, and reorders the result so that
// both of its versions return p, right, below and diagonal. MAIN_pt must be 1 / MAIN_size for that
// to hold. vz_luma4o exists only where VZ_HAS_GOFF is defined, so a pass has to test for it.
const std::string& direct_pass_template() {
  static const std::string t(kDirectTemplate);
  return t;
}

// Follows the user pass. It is the overlay code under "vz_" names plus main(), so the overlay
// uniforms must be set as vz_subs, vz_has_subs and so on in these programs.
const std::string& direct_pass_tail() {
  // The list has to name every uniform, constant and function that kOverlays declares at the top
  // level. One left out would keep its plain name and could clash with a name in the user pass.
  // v_uv stays as it is because the template declares it under that name, and "overlays" becomes
  // the vz_overlays that kDirectMain calls.
  static const std::string t =
      prefix_words(kOverlays,
                   {"subs", "has_subs", "sub_rect", "sub_uv_scale", "sub_uv_max", "dither", "prog_bar", "prog_col",
                    "bayer", "overlays"},
                   "vz_") +
      std::string(kDirectMain);
  return t;
}

// The general build for either axis and any tap count: dir must be (1, 0) or (0, 1), and taps is a
// uniform. The loop skips texels of zero weight, so a tap count larger than the scale needs costs
// iterations but no reads. All four channels are summed.
const std::string& sep_program_text() {
  static const std::string t = join({kFragmentInterface, kMitchell, kSepBody});
  return t;
}

// Plain here only means without line finishing: finish becomes a constant 0 and is no longer a
// uniform, but subtitles, dither and the progress bar still work, because VZ_PLAIN is not defined.
// This differs from the plain of direct_program_text.
const std::string& blit_program_text(bool plain) {
  static const std::string text = join({kFragmentInterface, kOverlays, kNeighbourhood, kBlitBody});
  // Must stay below text, which it copies while both are being set up on the first call. The
  // define stands in front so that the test in kBlitBody sees it.
  static const std::string plain_text = "#define VZ_NO_FINISH 1\n" + text;
  return plain ? plain_text : text;
}

}  // namespace velmora_anime::vplayer
