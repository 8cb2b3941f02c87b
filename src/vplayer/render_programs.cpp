/*
 * Assembles the GLSL fragment texts from shared blocks. The convert text turns planes into an RGB
 * texture, the sep text scales such a texture along one axis, and the blit text presents it with
 * the overlays; the direct text does conversion and presentation in a single pass. Blocks use
 * names declared by the blocks before them, so the order in each join matters. The uniform names
 * are the contract with the code that sets them, and a rename must be made on both sides.
 */
#include "vplayer/render_programs.hpp"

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
uniform int has_subs;
uniform vec4 sub_rect;
uniform vec2 sub_uv_scale;
uniform vec2 sub_uv_max;
uniform int dither;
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
      vec4 s = texture(subs, min(suv * sub_uv_scale, sub_uv_max));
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
uniform int kind;
uniform mat3 yuv_mat;
uniform vec3 yuv_off;
uniform vec2 chroma_uv_off;
uniform int hdr;
vec2 raw_chroma(vec2 c) {
  if (kind == 1) return texture(tex_u, c).rg;
  return vec2(texture(tex_u, c).r, texture(tex_v, c).r);
}
)";

// Kind 3 is read as RGB from tex_y, kind 2 has luma only, kind 1 keeps both chroma channels in
// tex_u, and other kinds split them over tex_u and tex_v. Where the luma cross spans less than
// 0.065, about 17 steps of 255, one chroma sample is enough. Otherwise five are averaged with
// weights 1 / (0.012 + luma difference): the centre gets 83.3, a neighbour 0.1 away 8.9 and one
// 0.5 away 2.0, so colour hardly bleeds over an edge. Dividing by the weight sum keeps flat chroma
// unchanged.
constexpr std::string_view kConvertBody = R"(
void main() {
  vec3 rgb;
  if (kind == 3) {
    rgb = texture(tex_y, v_uv).rgb;
  } else {
    float yc = texture(tex_y, v_uv).r;
    vec2 ch = vec2(0.0);
    if (kind != 2) {
      vec2 cuv = v_uv + chroma_uv_off;
      vec2 pt = 1.0 / vec2(textureSize(tex_y, 0));
      float yn = texture(tex_y, v_uv - vec2(0.0, pt.y)).r;
      float ys = texture(tex_y, v_uv + vec2(0.0, pt.y)).r;
      float yw = texture(tex_y, v_uv - vec2(pt.x, 0.0)).r;
      float ye = texture(tex_y, v_uv + vec2(pt.x, 0.0)).r;
      float lo = min(min(min(yc, yn), min(ys, yw)), ye);
      float hi = max(max(max(yc, yn), max(ys, yw)), ye);
      if (hi - lo < 0.065) {
        ch = raw_chroma(cuv);
      } else {
        // Chroma follows luma edges: neighbours across an edge count for little.
        vec2 st = 1.25 * pt;
        float w0 = 83.3333;
        float wn = 1.0 / (0.012 + abs(yn - yc));
        float ws = 1.0 / (0.012 + abs(ys - yc));
        float ww = 1.0 / (0.012 + abs(yw - yc));
        float we = 1.0 / (0.012 + abs(ye - yc));
        ch = (w0 * raw_chroma(cuv) + wn * raw_chroma(cuv - vec2(0.0, st.y)) + ws * raw_chroma(cuv + vec2(0.0, st.y)) +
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
  if (kind == 3) {
    rgb = texture(tex_y, uv).rgb;
  } else {
    vec2 ch = kind == 2 ? vec2(0.0) : raw_chroma(uv + chroma_uv_off);
    rgb = yuv_mat * vec3(texture(tex_y, uv).r, ch) + yuv_off;
  }
  rgb = apply_hdr(rgb, hdr);
  out_color = vec4(overlays(clamp(rgb, 0.0, 1.0), uv), 1.0);
}
)";

// Positions are in source texels with centres at whole numbers; `dir` must be (1,0) or (0,1). The
// kernel ends at distance 2 * scale, and `taps` must reach that far: scale 1 needs taps 1 (texels
// b-1 to b+2), scale 2 needs taps 3. Dividing by `wsum` evens out weights that do not add up to
// one. texelFetch ignores the wrap mode and is undefined outside the texture, hence the clamp to
// `lim`. On a texel centre at scale 1 the weights are 0.056, 0.889, 0.056, so even an unscaled
// axis is softened slightly. Farther weights can be negative, -0.035 at 1.5, so results can
// overshoot.
constexpr std::string_view kSepBody = R"(
uniform sampler2D src;
uniform vec2 src_size;
uniform vec2 dir;
uniform float scale;
uniform int taps;
float mitchell(float x) {
  const float B = 1.0 / 3.0;
  const float C = 1.0 / 3.0;
  float a = abs(x);
  if (a < 1.0)
    return ((12.0 - 9.0 * B - 6.0 * C) * a * a * a + (-18.0 + 12.0 * B + 6.0 * C) * a * a + (6.0 - 2.0 * B)) / 6.0;
  if (a < 2.0)
    return ((-B - 6.0 * C) * a * a * a + (6.0 * B + 30.0 * C) * a * a + (-12.0 * B - 48.0 * C) * a +
            (8.0 * B + 24.0 * C)) / 6.0;
  return 0.0;
}
void main() {
  vec2 p = v_uv * src_size - 0.5;
  float c = dot(p, dir);
  float b = floor(c);
  vec2 base = floor(p + 0.5);
  ivec2 lim = ivec2(src_size) - 1;
  vec4 acc = vec4(0.0);
  float wsum = 0.0;
  for (int i = -taps; i <= taps + 1; ++i) {
    float pos = b + float(i);
    float w = mitchell((pos - c) / scale);
    if (w == 0.0) continue;
    ivec2 q = dir.x > 0.5 ? ivec2(int(pos), int(base.y)) : ivec2(int(base.x), int(pos));
    acc += w * texelFetch(src, clamp(q, ivec2(0), lim), 0);
    wsum += w;
  }
  out_color = acc / wsum;
}
)";

// edge_finish returns early where luma spans at most 0.016, about 4 steps of 255. The globals nw
// to se and yc must be filled before b3, which interpolates between them for offsets up to one
// texel. Luma is smoothed along the edge, placed as t between lo and hi, and steepened by t^ex /
// (t^ex + (1-t)^ex): with ex 2, 0.25 becomes 0.1 and 0.5 stays. With `cg` or `edge_prof` at 0, ex
// is 1 and nothing is steepened. The last clamp never exceeds hi but allows a tenth of the range
// below lo. Darkening scales the channels, which keeps their ratios; brightening adds equally.
constexpr std::string_view kBlitBody = R"(
uniform sampler2D src;
uniform int finish;
uniform vec2 src_pt;
uniform int flip_y;
const vec3 LW = vec3(0.2126, 0.7152, 0.0722);
float L(vec2 q) { return dot(textureLod(src, q, 0.0).rgb, LW); }
float nw, n, ne, w, e, sw, s, se, yc;
float b3(vec2 d) {
  vec2 a = abs(d);
  float h = d.x > 0.0 ? e : w;
  float v = d.y > 0.0 ? s : n;
  float k = d.y > 0.0 ? (d.x > 0.0 ? se : sw) : (d.x > 0.0 ? ne : nw);
  return mix(mix(yc, h, a.x), mix(v, k, a.x), a.y);
}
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
  vec3 col = clamp(texture(src, uv).rgb, 0.0, 1.0);
  if (finish == 1) col = edge_finish(col, uv);
  out_color = vec4(overlays(col, uv), 1.0);
}
)";

// Leads every fragment text, since kOverlays and the bodies use v_uv or out_color. It has no
// #version line; that must come first in the final source, from the preamble.
constexpr std::string_view kFragmentInterface = "in vec2 v_uv;\nout vec4 out_color;\n";

std::string join(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s += p;
  return s;
}

}  // namespace

// Vertices 0, 1 and 2 give p = (0,0), (2,0), (0,2) and so the clip positions (-1,-1), (3,-1),
// (-1,3). The parts beyond the viewport are clipped, which leaves v_uv at 0..1 on screen. No
// attributes are read, so a draw needs just three vertices and a bound vertex array.
const std::string_view kVertexText = R"(out vec2 v_uv;
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  v_uv = p;
  gl_Position = vec4(2.0 * p - 1.0, 0.0, 1.0);
}
)";

// Built on the first call and kept, so the reference stays valid for later callers. No overlays
// here: they would be scaled along with the picture. The tone map sends neutral 1000 nits exactly
// to 1.0: l = 1000 / 203 = 4.926, and l * (1 + 1 / l) / (1 + l) = 1; anything brighter is clamped.
const std::string& convert_program_text() {
  static const std::string t = join({kFragmentInterface, kYuvInputs, kHdrFunctions, kConvertBody});
  return t;
}

// The body flips `uv` itself, so sub_rect is measured from the top of the picture, while the
// progress bar tests the unflipped v_uv and stays at the bottom edge. Chroma is a single sample
// here, without the luma guidance of the convert.
const std::string& direct_program_text() {
  static const std::string t = join({kFragmentInterface, kYuvInputs, kHdrFunctions, kOverlays, kDirectBody});
  return t;
}

// Takes neither planes nor overlays, so the same text serves both directions and any RGB picture.
const std::string& sep_program_text() {
  static const std::string t = join({kFragmentInterface, kSepBody});
  return t;
}

// The dither in kOverlays adds a threshold between 1/128 and 127/128 before rounding down to 8
// bits. A level of 100.25 becomes 101 on 16 of each 64 pixels and 100 on the rest, so the average
// survives, while whole levels pass unchanged.
const std::string& blit_program_text() {
  static const std::string t = join({kFragmentInterface, kOverlays, kBlitBody});
  return t;
}

}  // namespace velmora_anime::vplayer
