// The shader files the player carries. The de-ring clamp is written from its effect; the
// convolutional packs are Anime4K's CNN networks written as this player's hook blocks, their
// weights from the trained table (shader_trained.hpp), or from a fixed seed when the build has no
// trained table.
#include "vplayer/shaders/shader_packs.hpp"

#include "vplayer/shaders/shader_presets.hpp"

#include "vplayer/shaders/shader_network.hpp"
#include "vplayer/shaders/shader_trained.hpp"

#include <array>
#include <iterator>

#include <map>
#include <mutex>

namespace velmora_anime::vplayer {
namespace {

constexpr std::string_view kUpscaleGuard = "//!WHEN OUTPUT.w MAIN.w / 1.200 > OUTPUT.h MAIN.h / 1.200 > *\n";

// Where a pack's numbers come from: the trained Anime4K network of the same structure when the
// build carries the package, else a fixed seed (small values, so the stand-in packs stay close to
// the identity).
class PackSource {
 public:
  PackSource(std::string_view trained, uint64_t seed) : net_(TrainedNet::find(trained)), state_(seed) {}

  // Column-major, column = input channel; `no_col3` leaves input 4 out (alpha), `no_row3` output 4.
  std::string mat4(std::string_view out, std::string_view in, int sign, int dx, int dy, float scale,
                   bool no_col3 = false, bool no_row3 = false) {
    const std::array<float, 16> m = matrix(out, in, sign, dx, dy, scale, no_col3, no_row3);
    std::string s = "mat4(";
    for (int i = 0; i < 16; ++i) s += (i ? ", " : "") + glsl_float_literal(m[size_t(i)]);
    return s + ")";
  }
  // The weights of a first layer applied to a grey picture (y, y, y, 0): its first three columns
  // summed, to be multiplied by y.
  std::string grey4(std::string_view out, std::string_view in, int dx, int dy, float scale) {
    const std::array<float, 16> m = matrix(out, in, 0, dx, dy, scale, true, false);
    float v[4];
    for (int r = 0; r < 4; ++r) v[r] = m[size_t(r)] + m[size_t(4 + r)] + m[size_t(8 + r)];
    return glsl_vec4_literal(v);
  }
  std::array<float, 4> bias4(std::string_view out, float scale, bool no_w = false) {
    if (net_ != nullptr) return net_->bias(out).value_or(std::array<float, 4>{});
    return {next(scale), next(scale), next(scale), no_w ? 0.0f : next(scale)};
  }
  std::string vec4(std::string_view out, float scale) {
    const std::array<float, 4> b = bias4(out, scale);
    const float v[4] = {b[0], b[1], b[2], b[3]};
    return glsl_vec4_literal(v);
  }

 private:
  std::array<float, 16> matrix(std::string_view out, std::string_view in, int sign, int dx, int dy, float scale,
                               bool no_col3, bool no_row3) {
    if (net_ != nullptr) return net_->mat(out, in, sign, dx, dy);
    std::array<float, 16> m{};
    for (int i = 0; i < 16; ++i) {
      const bool zero = (no_col3 && i / 4 == 3) || (no_row3 && i % 4 == 3);
      m[size_t(i)] = zero ? 0.0f : next(scale);
    }
    return m;
  }
  float next(float scale) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return (static_cast<float>((state_ >> 11) * 0x1.0p-53) * 2.0f - 1.0f) * scale;
  }
  const TrainedNet* net_;
  uint64_t state_;
};

const char* kClampHighlights =
    "// De-ring: the brightest luma around each source pixel bounds the luma after scaling, so the\n"
    "// scaler's overshoot next to hard edges is clipped back.\n"
    "//!DESC Anime4K-Clamp-Highlights-Stats-X\n"
    "//!HOOK MAIN\n"
    "//!BIND HOOKED\n"
    "//!SAVE STATSMAX\n"
    "//!COMPONENTS 1\n"
    "#define KERNEL 5\n"
    "float luma_at(vec2 pos) { return dot(HOOKED_tex(pos).rgb, vec3(0.299, 0.587, 0.114)); }\n"
    "vec4 hook() {\n"
    "  float m = luma_at(HOOKED_pos);\n"
    "  for (int i = 1; i <= KERNEL / 2; ++i) {\n"
    "    m = max(m, luma_at(HOOKED_pos + vec2(float(i), 0.0) * HOOKED_pt));\n"
    "    m = max(m, luma_at(HOOKED_pos - vec2(float(i), 0.0) * HOOKED_pt));\n"
    "  }\n"
    "  return vec4(m, 0.0, 0.0, 0.0);\n"
    "}\n"
    "\n"
    "//!DESC Anime4K-Clamp-Highlights-Stats-Y\n"
    "//!HOOK MAIN\n"
    "//!BIND HOOKED\n"
    "//!BIND STATSMAX\n"
    "//!SAVE STATSMAX\n"
    "//!COMPONENTS 1\n"
    "#define KERNEL 5\n"
    "vec4 hook() {\n"
    "  float m = STATSMAX_tex(STATSMAX_pos).x;\n"
    "  for (int i = 1; i <= KERNEL / 2; ++i) {\n"
    "    m = max(m, STATSMAX_tex(STATSMAX_pos + vec2(0.0, float(i)) * STATSMAX_pt).x);\n"
    "    m = max(m, STATSMAX_tex(STATSMAX_pos - vec2(0.0, float(i)) * STATSMAX_pt).x);\n"
    "  }\n"
    "  return vec4(m, 0.0, 0.0, 0.0);\n"
    "}\n"
    "\n"
    "//!DESC Anime4K-Clamp-Highlights\n"
    "//!HOOK PREKERNEL\n"
    "//!BIND HOOKED\n"
    "//!BIND STATSMAX\n"
    "vec4 hook() {\n"
    "  vec4 c = HOOKED_tex(HOOKED_pos);\n"
    "  float l = dot(c.rgb, vec3(0.299, 0.587, 0.114));\n"
    "  float over = max(l - STATSMAX_tex(HOOKED_pos).x, 0.0);\n"
    "  return vec4(c.rgb - over, c.a);\n"
    "}\n";

// Anime4K's texture names: "conv2d_tf", "conv2d_1_tf", … with the group's digit after the
// first group; the 1×1 layer of the upscalers writes "conv2d_last_tf".
std::string layer_tex(int layer, int g) {
  return (layer == 0 ? std::string("conv2d_tf") : "conv2d_" + std::to_string(layer) + "_tf") +
         (g == 0 ? std::string() : std::to_string(g));
}
std::string last_tex(int g) { return "conv2d_last_tf" + (g == 0 ? std::string() : std::to_string(g)); }

struct ConvNet {
  std::string_view prefix;   // pass names: prefix-L0 …
  std::string_view trained;  // the trained network of this structure
  int groups;                // four-channel textures per 3×3 layer
  int layers;                // 3×3 layers
  int last_first;            // the 1×1 layer reads the layers from this one on
  bool upscale;
  uint64_t seed;
};

// A restoration or x2 network in compute passes: 3×3 layers of `groups` four-channel outputs (the
// first on the picture, the others on the positive and negative parts of the layer before), then
// a 1×1 convolution over the positive and negative parts of the last layers: back into the picture
// (restore), or into three textures of four sub-pixels per colour that the last pass puts at twice
// the size over the bilinear picture (upscale).
std::string conv_pack(const ConvNet& n) {
  PackSource w(n.trained, n.seed);
  std::string o;
  auto saves = [&o](int count, auto name) {
    o += "//!SAVE " + name(0) + "\n";
    for (int g = 1; g < count; ++g) o += "//!SAVE" + std::to_string(g + 1) + " " + name(g) + "\n";
  };
  auto head = [&o, &n](const std::string& desc) { o += "//!DESC " + std::string(n.prefix) + "-" + desc + "\n//!HOOK MAIN\n"; };
  auto tail = [&o] {
    // One pixel per invocation: the block is the work group.
    o += "//!COMPONENTS 4\n//!COMPUTE 8 8\n";
    o += "void hook() {\n";
    o += "  ivec2 p = ivec2(gl_GlobalInvocationID.xy);\n";
    o += "  ivec2 sz = imageSize(out_image);\n";
    o += "  if (p.x >= sz.x || p.y >= sz.y) return;\n";
  };
  auto crelu = [&o](const std::string& v, const std::string& fetch) {
    o += "  vec4 " + v + " = " + fetch + ";\n";
    o += "  vec4 " + v + "p = max(" + v + ", vec4(0.0));\n";
    o += "  vec4 " + v + "n = max(-" + v + ", vec4(0.0));\n";
  };
  auto store = [&o](int count, const std::string& acc) {
    for (int g = 0; g < count; ++g) {
      const std::string img = g == 0 ? "out_image" : "out_image" + std::to_string(g);
      o += "  imageStore(" + img + ", p, " + acc + std::to_string(g) + ");\n";
    }
    o += "}\n\n";
  };
  for (int layer = 0; layer < n.layers; ++layer) {
    head("L" + std::to_string(layer));
    if (layer == 0) o += "//!BIND MAIN\n";
    else
      for (int g = 0; g < n.groups; ++g) o += "//!BIND " + layer_tex(layer - 1, g) + "\n";
    saves(n.groups, [layer](int g) { return layer_tex(layer, g); });
    if (n.upscale) o += kUpscaleGuard;
    tail();
    for (int g = 0; g < n.groups; ++g)
      o += "  vec4 result" + std::to_string(g) + " = " + w.vec4(layer_tex(layer, g), 0.01f) + ";\n";
    // Taps column by column, as the CUDA mode lifts them: x outer, y inner.
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy) {
        const std::string q = "clamp(p + ivec2(" + std::to_string(dx) + ", " + std::to_string(dy) + "), ivec2(0), sz - 1)";
        const std::string tap = std::to_string(dx + 1) + std::to_string(dy + 1);
        if (layer == 0) {
          o += "  vec4 v_" + tap + " = texelFetch(MAIN_raw, " + q + ", 0);\n";
          for (int g = 0; g < n.groups; ++g)
            o += "  result" + std::to_string(g) + " += " + w.mat4(layer_tex(0, g), "MAIN", 0, dx, dy, 0.05f, true) +
                 " * v_" + tap + ";\n";
          continue;
        }
        for (int c = 0; c < n.groups; ++c) {
          const std::string in = layer_tex(layer - 1, c);
          const std::string v = "v" + std::to_string(c) + "_" + tap;
          crelu(v, "texelFetch(" + in + "_raw, " + q + ", 0)");
          for (int g = 0; g < n.groups; ++g) {
            const std::string out = layer_tex(layer, g);
            o += "  result" + std::to_string(g) + " += " + w.mat4(out, in, 1, dx, dy, 0.02f) + " * " + v + "p;\n";
            o += "  result" + std::to_string(g) + " += " + w.mat4(out, in, -1, dx, dy, 0.02f) + " * " + v + "n;\n";
          }
        }
      }
    store(n.groups, "result");
  }
  // The 1×1 layer: per input layer the positive parts of its groups, then the negative parts.
  auto last_inputs = [&] {
    for (int layer = n.last_first; layer < n.layers; ++layer)
      for (int g = 0; g < n.groups; ++g)
        crelu("v" + std::to_string(layer) + "_" + std::to_string(g), "texelFetch(" + layer_tex(layer, g) + "_raw, p, 0)");
  };
  auto last_terms = [&](const std::string& acc, const std::string& out, bool no_row3) {
    for (int layer = n.last_first; layer < n.layers; ++layer)
      for (int sign : {1, -1})
        for (int g = 0; g < n.groups; ++g)
          o += "  " + acc + " += " + w.mat4(out, layer_tex(layer, g), sign, 0, 0, 0.01f, false, no_row3) + " * v" +
               std::to_string(layer) + "_" + std::to_string(g) + (sign > 0 ? "p" : "n") + ";\n";
  };
  auto bind_last_inputs = [&] {
    for (int layer = n.last_first; layer < n.layers; ++layer)
      for (int g = 0; g < n.groups; ++g) o += "//!BIND " + layer_tex(layer, g) + "\n";
  };
  if (!n.upscale) {
    head("Out");
    o += "//!BIND MAIN\n";
    bind_last_inputs();
    tail();
    o += "  vec4 result = vec4(0.0);\n";
    last_inputs();
    last_terms("result", "output", true);
    const std::array<float, 4> b = w.bias4("output", 0.005f, true);
    o += "  result += vec4(" + glsl_float_literal(b[0]) + ", " + glsl_float_literal(b[1]) + ", " +
         glsl_float_literal(b[2]) + ", 0.0);\n";
    o += "  vec4 c = texelFetch(MAIN_raw, p, 0);\n";
    o += "  imageStore(out_image, p, vec4(clamp(c.rgb + result.rgb, 0.0, 1.0), 1.0));\n";
    o += "}\n";
    return o;
  }
  // Upscale: the 1×1 layer into three textures (red, green, blue; four sub-pixels each) …
  head("L" + std::to_string(n.layers));
  bind_last_inputs();
  saves(3, last_tex);
  o += kUpscaleGuard;
  tail();
  for (int g = 0; g < 3; ++g) {
    o += "  vec4 result" + std::to_string(g) + " = " + w.vec4(last_tex(g), 0.005f) + ";\n";
  }
  last_inputs();
  for (int g = 0; g < 3; ++g) last_terms("result" + std::to_string(g), last_tex(g), false);
  store(3, "result");
  // … and depth to space over the bilinear picture at twice the size.
  head("Out");
  o += "//!BIND MAIN\n";
  for (int g = 0; g < 3; ++g) o += "//!BIND " + last_tex(g) + "\n";
  o += "//!SAVE MAIN\n//!WIDTH MAIN.w 2 *\n//!HEIGHT MAIN.h 2 *\n";
  o += kUpscaleGuard;
  tail();
  o += "  ivec2 s = p / 2;\n";
  o += "  int sub = (p.x & 1) + 2 * (p.y & 1);\n";
  for (int g = 0; g < 3; ++g)
    o += "  vec4 d" + std::to_string(g) + " = texelFetch(" + last_tex(g) + "_raw, s, 0);\n";
  o += "  vec3 d = vec3(d0[sub], d1[sub], d2[sub]);\n";
  o += "  vec3 c = MAIN_tex((vec2(p) + 0.5) / vec2(sz)).rgb;\n";
  o += "  imageStore(out_image, p, vec4(clamp(c + d, 0.0, 1.0), 1.0));\n";
  o += "}\n";
  return o;
}

// Anime4K's M networks (one four-channel texture per layer, 3×3 layers on the positive and
// negative parts of the layer before, a 1×1 layer over all of them) fused into one luma compute
// pass on grey pictures: a work group runs the whole network over its 16×16 tile of source pixels
// plus the seven-pixel halo in shared memory, each layer's reads clamped to the picture as
// separate passes' texture reads are, and writes every output pixel of the tile.
//   scale 1: the restore network's residual, weighed as luma, added to the luma;
//   scale 2: the x2 network's four sub-pixel offsets over the bilinear luma at twice the size;
//   scale 3: the x2 network's offsets (of a one-pixel ring around the tile too) resampled
//            bilinearly to three times the size, over the bilinear luma there.
// The input luma is held as float and the layers ping-pong between two buffers, so the largest
// (scale 3) stays inside the 32 KiB of shared memory every GL 4.3 driver has.
std::string fused_m_pass(PackSource& w, int scale) {
  constexpr int kLayers = 7;
  const int ring = scale == 3 ? 1 : 0;
  const int n = 16 + 2 * ring;          // pixels per side whose network output the tile uses
  const int side = n + 2 * kLayers;     // input luma per side
  const int per = (n * n + 255) / 256;  // of those pixels, per invocation
  const bool up = scale > 1;
  const std::string last = up ? "conv2d_last_tf" : "output";
  const std::string S = std::to_string(side), N = std::to_string(n);
  auto num = [](int v) { return std::to_string(v); };
  std::string o;
  // The chain road gives no luma helpers and cannot show a one-channel output as the picture.
  o += "#ifndef VZ_LUMA_CS\n#error Mode A+A runs on the luma path only\n#endif\n";
  o += "shared float fl[" + num(side * side) + "];\n";
  o += "shared vec4 fa[" + num((side - 2) * (side - 2)) + "];\n";
  o += "shared vec4 fb[" + num((side - 4) * (side - 4)) + "];\n";
  // Bilinear luma at source position `s` (pixel centres at integers), from the tile's luma.
  o += "float lin_luma(vec2 s, ivec2 org, ivec2 isz) {\n";
  o += "  s = clamp(s, vec2(0.0), vec2(isz - 1));\n";
  o += "  ivec2 a = ivec2(floor(s));\n";
  o += "  vec2 f = s - vec2(a);\n";
  o += "  ivec2 b = min(a + 1, isz - 1) - org;\n";
  o += "  a -= org;\n";
  o += "  return mix(mix(fl[a.y * " + S + " + a.x], fl[a.y * " + S + " + b.x], f.x),\n";
  o += "             mix(fl[b.y * " + S + " + a.x], fl[b.y * " + S + " + b.x], f.x), f.y);\n";
  o += "}\n";
  o += "void vz_luma_cs() {\n";
  o += "  ivec2 isz = ivec2(MAIN_size);\n";
  o += "  ivec2 osz = ivec2(OUT_size);\n";
  o += "  int lid = int(gl_LocalInvocationIndex);\n";
  o += "  ivec2 s0 = ivec2(gl_WorkGroupID.xy) * 16;\n";
  o += "  ivec2 org = s0 - " + num(ring + kLayers) + ";\n";
  o += "  for (int i = lid; i < " + num(side * side) + "; i += 256) fl[i] = vz_luma_y(org + ivec2(i % " + S +
       ", i / " + S + "));\n";
  o += "  barrier();\n";
  const std::array<float, 4> lb = w.bias4(last, 0.005f, !up);
  {
    const float v[4] = {lb[0], lb[1], lb[2], up ? lb[3] : 0.0f};
    for (int j = 0; j < per; ++j) o += "  vec4 acc" + num(j) + " = " + glsl_vec4_literal(v) + ";\n";
  }
  for (int layer = 0; layer < kLayers; ++layer) {
    const int in_side = side - 2 * layer, out_side = in_side - 2;
    const std::string in_buf = layer == 0 ? "fl" : layer % 2 == 1 ? "fa" : "fb";
    const std::string out_buf = layer % 2 == 0 ? "fa" : "fb";
    const std::string in_org = "(s0 - " + num(ring + kLayers - layer) + ")";
    const std::string out_org = "(s0 - " + num(ring + kLayers - layer - 1) + ")";
    const std::string out = layer_tex(layer, 0);
    o += "  for (int i = lid; i < " + num(out_side * out_side) + "; i += 256) {\n";
    o += "    ivec2 p = " + out_org + " + ivec2(i % " + num(out_side) + ", i / " + num(out_side) + ");\n";
    o += "    vec4 r = " + w.vec4(out, 0.01f) + ";\n";
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy) {
        o += "    { ivec2 q = clamp(p + ivec2(" + num(dx) + ", " + num(dy) + "), ivec2(0), isz - 1) - " + in_org + ";\n";
        if (layer == 0) {
          // The grey input (y, y, y, 0): the first three columns of the weights summed.
          o += "      r += " + w.grey4(out, "MAIN", dx, dy, 0.05f) + " * " + in_buf + "[q.y * " + num(in_side) +
               " + q.x]; }\n";
        } else {
          const std::string in = layer_tex(layer - 1, 0);
          o += "      vec4 v = " + in_buf + "[q.y * " + num(in_side) + " + q.x];\n";
          o += "      r += " + w.mat4(out, in, 1, dx, dy, 0.02f) + " * max(v, vec4(0.0));\n";
          o += "      r += " + w.mat4(out, in, -1, dx, dy, 0.02f) + " * max(-v, vec4(0.0)); }\n";
        }
      }
    o += "    " + out_buf + "[i] = r;\n  }\n";
    o += "  barrier();\n";
    for (int j = 0; j < per; ++j) {
      const std::string idx = "lid + " + num(256 * j);
      o += "  if (" + idx + " < " + num(n * n) + ") {\n";
      o += "    ivec2 q = ivec2((" + idx + ") % " + N + ", (" + idx + ") / " + N + ") + " + num(kLayers - layer - 1) + ";\n";
      o += "    vec4 v = " + out_buf + "[q.y * " + num(out_side) + " + q.x];\n";
      o += "    acc" + num(j) + " += " + w.mat4(last, out, 1, 0, 0, 0.01f, false, !up) + " * max(v, vec4(0.0));\n";
      o += "    acc" + num(j) + " += " + w.mat4(last, out, -1, 0, 0, 0.01f, false, !up) + " * max(-v, vec4(0.0));\n";
      o += "  }\n";
    }
  }
  if (scale == 1) {
    o += "  ivec2 p = s0 + ivec2(lid % 16, lid / 16);\n";
    o += "  if (p.x >= osz.x || p.y >= osz.y) return;\n";
    o += "  ivec2 q = p - org;\n";
    o += "  float y = fl[q.y * " + S + " + q.x] + dot(acc0.rgb, vec3(0.2126, 0.7152, 0.0722));\n";
    o += "  imageStore(out_luma, p, vec4(clamp(y, 0.0, 1.0)));\n";
    o += "}\n\n";
    return o;
  }
  o += "  vec2 ratio = MAIN_size / OUT_size;\n";
  if (scale == 2) {
    o += "  ivec2 c = s0 + ivec2(lid % 16, lid / 16);\n";
    o += "  for (int s = 0; s < 4; ++s) {\n";
    o += "    ivec2 p = c * 2 + ivec2(s & 1, s >> 1);\n";
    o += "    if (p.x >= osz.x || p.y >= osz.y) continue;\n";
    o += "    float m = lin_luma((vec2(p) + 0.5) * ratio - 0.5, org, isz);\n";
    o += "    imageStore(out_luma, p, vec4(clamp(m + acc0[s], 0.0, 1.0)));\n";
    o += "  }\n}\n\n";
    return o;
  }
  // The layers are done with fb: it takes the offsets of the tile and its ring.
  for (int j = 0; j < per; ++j)
    o += "  if (lid + " + num(256 * j) + " < " + num(n * n) + ") fb[lid + " + num(256 * j) + "] = acc" + num(j) + ";\n";
  o += "  barrier();\n";
  o += "  ivec2 r0 = s0 - 1;\n";
  o += "  for (int i = lid; i < 2304; i += 256) {\n";
  o += "    ivec2 p = s0 * 3 + ivec2(i % 48, i / 48);\n";
  o += "    if (p.x >= osz.x || p.y >= osz.y) continue;\n";
  o += "    vec2 x2 = clamp((vec2(p) + 0.5) * (2.0 * ratio) - 0.5, vec2(0.0), vec2(isz * 2 - 1));\n";
  o += "    ivec2 b = ivec2(floor(x2));\n";
  o += "    vec2 f = x2 - vec2(b);\n";
  o += "    float d[4];\n";
  o += "    for (int k = 0; k < 4; ++k) {\n";
  o += "      ivec2 u = min(b + ivec2(k & 1, k >> 1), isz * 2 - 1);\n";
  o += "      ivec2 q = u / 2 - r0;\n";
  o += "      d[k] = fb[q.y * " + N + " + q.x][(u.x & 1) + 2 * (u.y & 1)];\n";
  o += "    }\n";
  o += "    float off = mix(mix(d[0], d[1], f.x), mix(d[2], d[3], f.x), f.y);\n";
  o += "    float m = lin_luma((vec2(p) + 0.5) * ratio - 0.5, org, isz);\n";
  o += "    imageStore(out_luma, p, vec4(clamp(m + off, 0.0, 1.0)));\n";
  o += "  }\n}\n\n";
  return o;
}

// The Lite pack's same-size band, a fragment pass at the output size: a 5×5 linear filter fitted
// by least squares to the restoration the modes expect (tools/fit_aa_lite.py), on luma: the fitted
// RGB filter seen from grey pictures (each tap's matrix and the bias weighed as BT.709 luma), over
// the bilinear luma at the output pixel, with the chroma added back. Reading the picture through
// the luma helpers lets it run on the frame's planes directly as well as on the chain road.
std::string aa_lite_same_size_pass() {
  static constexpr float kFilter[] = {
#include "vplayer/shaders/aa_lite_weights.inc"
  };
  static_assert(std::size(kFilter) == 25 * 9 + 3);
  constexpr float kLuma[3] = {0.2126f, 0.7152f, 0.0722f};
  // A tap's matrix is column-major, column = input colour: w709ᵀ · M · (1, 1, 1).
  auto grey = [&](int t) {
    double k = 0;
    for (int in = 0; in < 3; ++in)
      for (int out = 0; out < 3; ++out) k += double(kLuma[out]) * kFilter[t * 9 + in * 3 + out];
    return float(k);
  };
  double bias = 0;
  for (int out = 0; out < 3; ++out) bias += double(kLuma[out]) * kFilter[225 + out];
  std::string o =
      "vec4 hook() {\n"
      "  vec2 s = HOOKED_pos * HOOKED_size - 0.5;\n"
      "  ivec2 b = ivec2(floor(s));\n"
      "  vec2 f = s - vec2(b);\n"
      "  // The 6×6 luma from b - 2: every texel the 25 bilinear taps touch.\n"
      "  float l[36];\n"
      "  for (int j = 0; j < 3; ++j)\n"
      "    for (int i = 0; i < 3; ++i) {\n"
      "      vec4 q = vz_luma4(b + ivec2(2 * i - 2, 2 * j - 2));\n"
      "      int a = 12 * j + 2 * i;\n"
      "      l[a] = q.x; l[a + 1] = q.y; l[a + 6] = q.z; l[a + 7] = q.w;\n"
      "    }\n"
      "  float t[25];\n"
      "  for (int y = 0; y < 5; ++y)\n"
      "    for (int x = 0; x < 5; ++x) {\n"
      "      int a = 6 * y + x;\n"
      "      t[5 * y + x] = mix(mix(l[a], l[a + 1], f.x), mix(l[a + 6], l[a + 7], f.x), f.y);\n"
      "    }\n"
      "  float r = " + glsl_float_literal(float(bias)) + ";\n";
  for (int t = 0; t < 25; ++t) o += "  r += " + glsl_float_literal(grey(t)) + " * t[" + std::to_string(t) + "];\n";
  o += "  return vec4(vec3(clamp(t[12] + r, 0.0, 1.0)) + vz_chroma(HOOKED_pos), 1.0);\n}\n\n";
  return o;
}

// Three passes, one per band of the output/source ratio: same size, about twice, about three
// times, each Anime4K's M restore or x2 network fused into one luma compute pass; the Lite pack's
// same-size band is the fitted linear filter above.
std::string aa_pack(std::string_view prefix, bool lite) {
  struct Band {
    const char* name;
    const char* when;
    const char* scale;
    int factor;
    bool compute;
  };
  const Band bands[] = {
      {"1x", "OUTPUT.w MAIN.w / 1.1 > ! OUTPUT.h MAIN.h / 1.1 > ! *", "", 1, !lite},
      {"2xSR", "OUTPUT.w MAIN.w / 1.1 > OUTPUT.h MAIN.h / 1.1 > + OUTPUT.w MAIN.w / 1.85 > ! * OUTPUT.h MAIN.h / 1.85 > ! *",
       " 2 *", 2, true},
      {"3xSR", "OUTPUT.w MAIN.w / 1.85 > OUTPUT.h MAIN.h / 1.85 > +", " 3 *", 3, true},
  };
  PackSource restore("restore_m", 0xaa1), upscale("upscale_m", 0xaa2);
  std::string o;
  for (const Band& b : bands) {
    const bool frag_at_output = lite && !b.compute;
    o += "//!DESC " + std::string(prefix) + "-" + b.name + (b.compute ? "-CS" : "") + "\n//!HOOK MAIN\n//!BIND HOOKED\n";
    if (frag_at_output) o += "//!WIDTH OUTPUT.w\n//!HEIGHT OUTPUT.h\n";
    else o += std::string("//!WIDTH MAIN.w") + b.scale + "\n//!HEIGHT MAIN.h" + b.scale + "\n";
    o += std::string("//!WHEN ") + b.when + "\n";
    if (b.compute) {
      // COMPUTE last: the half-precision rewrite starts a pass's code after it.
      o += "//!FORMAT r8\n//!COMPUTE 16 16\n";
      o += fused_m_pass(b.factor == 1 ? restore : upscale, b.factor);
    } else {
      o += aa_lite_same_size_pass();
    }
  }
  return o;
}

// Anime4K's x2 (M) network as fragment passes: seven 3×3 layers, the 1×1 layer over all of them,
// and depth to space of the four sub-pixel luma offsets over the picture at twice the size; every
// pass only when the output is over 1.2 times the source both ways.
std::string cnn_x2_pack() {
  PackSource w("upscale_m", 0xc22);
  constexpr std::string_view kGuard = "//!WHEN OUTPUT.w MAIN.w / 1.200 > OUTPUT.h MAIN.h / 1.200 > *\n";
  const std::string name = "Anime4K-Upscale-CNN-x2-(M)-";
  std::string o;
  for (int k = 0; k < 7; ++k) {
    const std::string in = k == 0 ? "MAIN" : layer_tex(k - 1, 0), out = layer_tex(k, 0);
    o += "//!DESC " + name + "Conv-" + std::to_string(k) + "\n//!HOOK MAIN\n//!BIND " + in + "\n//!SAVE " + out +
         "\n//!COMPONENTS 4\n" + std::string(kGuard);
    o += "vec4 hook() {\n  vec4 result = " + w.vec4(out, 0.01f) + ";\n";
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy) {
        const std::string tap = in + "_texOff(vec2(" + std::to_string(dx) + ".0, " + std::to_string(dy) + ".0))";
        if (k == 0) {
          o += "  result += " + w.mat4(out, in, 0, dx, dy, 0.05f, true) + " * " + tap + ";\n";
        } else {
          o += "  result += " + w.mat4(out, in, 1, dx, dy, 0.02f) + " * max(" + tap + ", vec4(0.0));\n";
          o += "  result += " + w.mat4(out, in, -1, dx, dy, 0.02f) + " * max(-" + tap + ", vec4(0.0));\n";
        }
      }
    o += "  return result;\n}\n\n";
  }
  o += "//!DESC " + name + "Conv-Last\n//!HOOK MAIN\n";
  for (int k = 0; k < 7; ++k) o += "//!BIND " + layer_tex(k, 0) + "\n";
  o += "//!SAVE " + last_tex(0) + "\n//!COMPONENTS 4\n" + std::string(kGuard);
  o += "vec4 hook() {\n  vec4 result = " + w.vec4(last_tex(0), 0.005f) + ";\n";
  for (int k = 0; k < 7; ++k) {
    const std::string v = layer_tex(k, 0) + "_tex(" + layer_tex(k, 0) + "_pos)";
    o += "  result += " + w.mat4(last_tex(0), layer_tex(k, 0), 1, 0, 0, 0.01f) + " * max(" + v + ", vec4(0.0));\n";
    o += "  result += " + w.mat4(last_tex(0), layer_tex(k, 0), -1, 0, 0, 0.01f) + " * max(-" + v + ", vec4(0.0));\n";
  }
  o += "  return result;\n}\n\n";
  const std::string l = last_tex(0);
  o += "//!DESC " + name + "Depth-to-Space\n//!HOOK MAIN\n//!BIND MAIN\n//!BIND " + l + "\n//!SAVE MAIN\n//!WIDTH " + l +
       ".w 2 *\n//!HEIGHT " + l + ".h 2 *\n" + std::string(kGuard) +
       "vec4 hook() {\n"
       "  vec2 f = fract(" + l + "_pos * " + l + "_size);\n"
       "  ivec2 i = ivec2(f * vec2(2.0));\n"
       "  float d = " + l + "_tex((vec2(0.5) - f) * " + l + "_pt + " + l + "_pos)[i.y * 2 + i.x];\n"
       "  return vec4(clamp(MAIN_tex(MAIN_pos).rgb + vec3(d), 0.0, 1.0), 1.0);\n"
       "}\n";
  return o;
}

using Maker = std::string (*)();

// Every file the program carries, by name, with the function that writes its text.
const std::map<std::string_view, Maker>& shader_makers() {
  // Never destroyed: a chain build still running on its thread at exit may read it.
  static const auto& makers = *new std::map<std::string_view, Maker>{
      {"Velmora_A4K_Mode4_AA.glsl", [] { return aa_pack("Velmora-Mode4-AA-v4", false); }},
      {"Velmora_A4K_Mode4_AA_Lite.glsl", [] { return aa_pack("Velmora-Mode4-AA-Lite", true); }},
      {"Anime4K_Clamp_Highlights.glsl", [] { return std::string(kClampHighlights); }},
      {"Anime4K_Upscale_CNN_x2_M.glsl", [] { return cnn_x2_pack(); }},
      {"Velmora_UL_Restore_CS.glsl", [] { return conv_pack({"Velmora-UL-Restore-CS", "restore_ul", 3, 8, 3, false, 0x11}); }},
      {"Velmora_UL_Upscale_CS.glsl", [] { return conv_pack({"Velmora-UL-Upscale-CS", "upscale_ul", 3, 7, 2, true, 0x12}); }},
      {"Velmora_VL_Restore_CS.glsl", [] { return conv_pack({"Velmora-VL-Restore-CS", "restore_vl", 2, 8, 1, false, 0x21}); }},
      {"Velmora_VL_Upscale_CS.glsl", [] { return conv_pack({"Velmora-VL-Upscale-CS", "upscale_vl", 2, 7, 0, true, 0x22}); }},
  };
  return makers;
}

}  // namespace

bool embedded_shader_carried(std::string_view name) { return shader_makers().contains(name); }

std::optional<std::string> embedded_shader_file(std::string_view name) {
  // Never destroyed, as the makers.
  static auto& mu = *new std::mutex;
  static auto& made = *new std::map<std::string, std::string, std::less<>>;  // guarded by mu
  const auto& makers = shader_makers();
  auto maker = makers.find(name);
  if (maker == makers.end()) return std::nullopt;
  std::lock_guard lock(mu);
  auto it = made.find(name);
  if (it == made.end()) it = made.emplace(std::string(name), maker->second()).first;
  return it->second;
}

}  // namespace velmora_anime::vplayer
