// The shader files the player carries. The de-ring clamp is written from its effect; the
// convolutional packs are made here from a fixed seed with the pass structure the presets expect
// (names, outputs per layer, size and ratio guards, bias and weight lines), because trained
// weights are not part of this tree.
#include "vplayer/shaders/shader_packs.hpp"

#include "vplayer/shaders/shader_network.hpp"

#include <map>
#include <mutex>

namespace velmora_anime::vplayer {
namespace {

constexpr std::string_view kUpscaleGuard = "//!WHEN OUTPUT.w MAIN.w / 1.200 > OUTPUT.h MAIN.h / 1.200 > *\n";

// Deterministic small weights: the packs stay close to the identity.
struct Weights {
  uint64_t state;
  float next(float scale) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return (static_cast<float>((state >> 11) * 0x1.0p-53) * 2.0f - 1.0f) * scale;
  }
  // Column-major; `no_col3` leaves input 4 out (alpha), `no_row3` output 4.
  std::string mat4(float scale, bool no_col3 = false, bool no_row3 = false) {
    std::string s = "mat4(";
    for (int i = 0; i < 16; ++i) {
      const bool zero = (no_col3 && i / 4 == 3) || (no_row3 && i % 4 == 3);
      s += (i ? ", " : "") + glsl_float_literal(zero ? 0.0f : next(scale));
    }
    return s + ")";
  }
  std::string vec4(float scale) {
    const float v[4] = {next(scale), next(scale), next(scale), next(scale)};
    std::string s = glsl_vec4_literal(v);
    return s;
  }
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

std::string layer_tex(int layer, int g) {
  return "conv2d_" + std::to_string(layer) + "_tf" + (g == 0 ? std::string() : std::to_string(g));
}

// A restoration or x2 network in compute passes: 8 layers of `groups` four-channel outputs (3×3
// convolutions, layers after the first on the positive and negative parts of their input), then
// a 1×1 convolution over the last five layers back into the picture (restore) or into a picture of
// twice the size (upscale, depth to space).
std::string conv_pack(std::string_view prefix, int groups, bool upscale, uint64_t seed) {
  Weights w{seed};
  std::string o;
  auto saves = [&](int layer) {
    o += "//!SAVE " + layer_tex(layer, 0) + "\n";
    for (int g = 1; g < groups; ++g) o += "//!SAVE" + std::to_string(g + 1) + " " + layer_tex(layer, g) + "\n";
  };
  auto head = [&](const std::string& desc) {
    o += "//!DESC " + desc + "\n//!HOOK MAIN\n";
  };
  auto tail = [&](bool fetch_guard) {
    o += "//!COMPONENTS 4\n//!COMPUTE 16 16 8 8\n";
    o += "void hook() {\n";
    o += "  ivec2 p = ivec2(gl_GlobalInvocationID.xy);\n";
    o += "  ivec2 sz = imageSize(out_image);\n";
    if (fetch_guard) o += "  if (p.x >= sz.x || p.y >= sz.y) return;\n";
  };
  for (int layer = 0; layer < 8; ++layer) {
    head(std::string(prefix) + "-L" + std::to_string(layer));
    if (layer == 0) o += "//!BIND MAIN\n";
    else
      for (int g = 0; g < groups; ++g) o += "//!BIND " + layer_tex(layer - 1, g) + "\n";
    saves(layer);
    if (upscale) o += kUpscaleGuard;
    tail(true);
    for (int g = 0; g < groups; ++g) o += "  vec4 result" + std::to_string(g) + " = " + w.vec4(0.01f) + ";\n";
    for (int kx = 0; kx < 3; ++kx)
      for (int ky = 0; ky < 3; ++ky) {
        const std::string q = "clamp(p + ivec2(" + std::to_string(kx - 1) + ", " + std::to_string(ky - 1) +
                              "), ivec2(0), sz - 1)";
        if (layer == 0) {
          const std::string v = "v_" + std::to_string(kx) + std::to_string(ky);
          o += "  vec4 " + v + " = texelFetch(MAIN_raw, " + q + ", 0);\n";
          for (int g = 0; g < groups; ++g)
            o += "  result" + std::to_string(g) + " += " + w.mat4(0.05f, true) + " * " + v + ";\n";
          continue;
        }
        for (int c = 0; c < groups; ++c) {
          const std::string n = std::to_string(c) + "_" + std::to_string(kx) + std::to_string(ky);
          o += "  vec4 v" + n + " = texelFetch(" + layer_tex(layer - 1, c) + "_raw, " + q + ", 0);\n";
          o += "  vec4 vp" + n + " = max(v" + n + ", vec4(0.0));\n";
          o += "  vec4 vn" + n + " = max(-v" + n + ", vec4(0.0));\n";
          for (int g = 0; g < groups; ++g) {
            o += "  result" + std::to_string(g) + " += " + w.mat4(0.02f) + " * vp" + n + ";\n";
            o += "  result" + std::to_string(g) + " += " + w.mat4(0.02f) + " * vn" + n + ";\n";
          }
        }
      }
    for (int g = 0; g < groups; ++g) {
      const std::string img = g == 0 ? "out_image" : "out_image" + std::to_string(g);
      o += "  imageStore(" + img + ", p, result" + std::to_string(g) + ");\n";
    }
    o += "}\n\n";
  }
  // The last five layers, positive and negative parts: 10 × groups four-channel inputs.
  head(std::string(prefix) + "-Out");
  o += "//!BIND MAIN\n";
  for (int layer = 3; layer < 8; ++layer)
    for (int g = 0; g < groups; ++g) o += "//!BIND " + layer_tex(layer, g) + "\n";
  if (upscale) {
    o += "//!SAVE MAIN\n//!WIDTH MAIN.w 2 *\n//!HEIGHT MAIN.h 2 *\n";
    o += kUpscaleGuard;
  }
  tail(true);
  o += "  ivec2 s = upscale_src;\n";
  o += "  vec4 result = vec4(0.0);\n";
  for (int layer = 3; layer < 8; ++layer)
    for (int g = 0; g < groups; ++g) {
      const std::string n = std::to_string(layer) + "_" + std::to_string(g);
      o += "  vec4 v" + n + " = texelFetch(" + layer_tex(layer, g) + "_raw, s, 0);\n";
      o += "  vec4 vp" + n + " = max(v" + n + ", vec4(0.0));\n";
      o += "  vec4 vn" + n + " = max(-v" + n + ", vec4(0.0));\n";
      o += "  result += " + w.mat4(0.01f, false, !upscale) + " * vp" + n + ";\n";
      o += "  result += " + w.mat4(0.01f, false, !upscale) + " * vn" + n + ";\n";
    }
  o += "  result += vec4(" + glsl_float_literal(w.next(0.005f)) + ", " + glsl_float_literal(w.next(0.005f)) + ", " +
       glsl_float_literal(w.next(0.005f)) + ", 0.0);\n";
  o += "  vec4 c = texelFetch(MAIN_raw, s, 0);\n";
  if (upscale) {
    // Depth to space: the four components of the result are the four sub-pixels' luma offsets.
    o += "  int sub = (p.x & 1) + 2 * (p.y & 1);\n";
    o += "  float d = result[sub];\n";
    o += "  imageStore(out_image, p, vec4(clamp(c.rgb + vec3(d), 0.0, 1.0), 1.0));\n";
  } else {
    o += "  imageStore(out_image, p, vec4(clamp(c.rgb + result.rgb, 0.0, 1.0), 1.0));\n";
  }
  o += "}\n";
  const std::string src = upscale ? "p / 2" : "p";
  for (size_t at = o.find("upscale_src"); at != std::string::npos; at = o.find("upscale_src", at))
    o.replace(at, 11, src);
  return o;
}

// Three passes, one per band of the output/source ratio: same size, about twice, about three
// times; each a light edge-aware smoothing of the picture read at the pass's own size.
std::string aa_pack(std::string_view prefix, bool lite) {
  struct Band {
    const char* name;
    const char* when;
    const char* scale;
    bool compute;
  };
  const Band bands[] = {
      {"1x", "OUTPUT.w MAIN.w / 1.1 > ! OUTPUT.h MAIN.h / 1.1 > ! *", "", !lite},
      {"2xSR", "OUTPUT.w MAIN.w / 1.1 > OUTPUT.h MAIN.h / 1.1 > + OUTPUT.w MAIN.w / 1.85 > ! * OUTPUT.h MAIN.h / 1.85 > ! *",
       " 2 *", true},
      {"3xSR", "OUTPUT.w MAIN.w / 1.85 > OUTPUT.h MAIN.h / 1.85 > +", " 3 *", true},
  };
  std::string o;
  for (const Band& b : bands) {
    const bool frag_at_output = lite && !b.compute;
    o += "//!DESC " + std::string(prefix) + "-" + b.name + (b.compute ? "-CS" : "") + "\n//!HOOK MAIN\n//!BIND HOOKED\n";
    if (frag_at_output) o += "//!WIDTH OUTPUT.w\n//!HEIGHT OUTPUT.h\n";
    else o += std::string("//!WIDTH MAIN.w") + b.scale + "\n//!HEIGHT MAIN.h" + b.scale + "\n";
    o += std::string("//!WHEN ") + b.when + "\n";
    if (b.compute) {
      o += "//!COMPUTE 16 16\n"
           "void hook() {\n"
           "  ivec2 p = ivec2(gl_GlobalInvocationID.xy);\n"
           "  if (any(greaterThanEqual(p, imageSize(out_image)))) return;\n"
           "  vec2 pos = (vec2(p) + 0.5) / vec2(imageSize(out_image));\n"
           "  vec4 c = HOOKED_tex(pos);\n"
           "  vec4 n = 0.25 * (HOOKED_tex(pos + vec2(HOOKED_pt.x, 0.0)) + HOOKED_tex(pos - vec2(HOOKED_pt.x, 0.0)) +\n"
           "                   HOOKED_tex(pos + vec2(0.0, HOOKED_pt.y)) + HOOKED_tex(pos - vec2(0.0, HOOKED_pt.y)));\n"
           "  float edge = clamp(length(n.rgb - c.rgb) * 4.0, 0.0, 1.0);\n"
           "  imageStore(out_image, p, vec4(mix(c.rgb, n.rgb, 0.5 * edge), 1.0));\n"
           "}\n\n";
    } else {
      o += "vec4 hook() {\n"
           "  vec4 c = HOOKED_tex(HOOKED_pos);\n"
           "  vec4 n = 0.25 * (HOOKED_texOff(vec2(1.0, 0.0)) + HOOKED_texOff(vec2(-1.0, 0.0)) +\n"
           "                   HOOKED_texOff(vec2(0.0, 1.0)) + HOOKED_texOff(vec2(0.0, -1.0)));\n"
           "  float edge = clamp(length(n.rgb - c.rgb) * 4.0, 0.0, 1.0);\n"
           "  return vec4(mix(c.rgb, n.rgb, 0.5 * edge), 1.0);\n"
           "}\n\n";
    }
  }
  return o;
}

// Eight small fragment convolutions on one four-channel texture each, then depth to space at
// twice the size; every pass only when the output is over 1.2 times the source both ways.
std::string cnn_x2_pack() {
  Weights w{0xc22};
  std::string o;
  for (int k = 0; k < 8; ++k) {
    const std::string in = k == 0 ? "MAIN" : layer_tex(k - 1, 0);
    o += "//!DESC Anime4K-Upscale-CNN-x2-(M)-Conv-" + std::to_string(k) + "\n//!HOOK MAIN\n//!BIND " + in +
         "\n//!SAVE " + layer_tex(k, 0) + "\n//!WHEN OUTPUT.w MAIN.w / 1.200 > OUTPUT.h MAIN.h / 1.200 > *\n";
    o += "vec4 hook() {\n  vec4 result = " + w.vec4(0.01f) + ";\n";
    for (int t = 0; t < 9; ++t)
      o += "  result += " + w.mat4(0.05f) + " * " + in + "_texOff(vec2(" + std::to_string(t % 3 - 1) + ".0, " +
           std::to_string(t / 3 - 1) + ".0));\n";
    o += "  return max(result, vec4(0.0));\n}\n\n";
  }
  o += "//!DESC Anime4K-Upscale-CNN-x2-(M)-Depth-to-Space\n//!HOOK MAIN\n//!BIND MAIN\n//!BIND " + layer_tex(7, 0) +
       "\n//!SAVE MAIN\n//!WIDTH " + layer_tex(7, 0) + ".w 2 *\n//!HEIGHT " + layer_tex(7, 0) +
       ".h 2 *\n//!WHEN OUTPUT.w MAIN.w / 1.200 > OUTPUT.h MAIN.h / 1.200 > *\n"
       "vec4 hook() {\n"
       "  vec2 f = fract(" + layer_tex(7, 0) + "_pos * " + layer_tex(7, 0) + "_size);\n"
       "  ivec2 i = ivec2(f * vec2(2.0));\n"
       "  float d = " + layer_tex(7, 0) + "_tex(" + layer_tex(7, 0) + "_pos)[i.y * 2 + i.x];\n"
       "  return vec4(clamp(MAIN_tex(MAIN_pos).rgb + vec3(d), 0.0, 1.0), 1.0);\n"
       "}\n";
  return o;
}

using Maker = std::string (*)();

// Every file the program carries, by name, with the function that writes its text.
const std::map<std::string_view, Maker>& shader_makers() {
  static const std::map<std::string_view, Maker> makers = {
      {"Velmora_A4K_Mode4_AA.glsl", [] { return aa_pack("Velmora-Mode4-AA-v4", false); }},
      {"Velmora_A4K_Mode4_AA_Lite.glsl", [] { return aa_pack("Velmora-Mode4-AA-Lite", true); }},
      {"Anime4K_Clamp_Highlights.glsl", [] { return std::string(kClampHighlights); }},
      {"Anime4K_Upscale_CNN_x2_M.glsl", [] { return cnn_x2_pack(); }},
      {"Velmora_UL_Restore_CS.glsl", [] { return conv_pack("Velmora-UL-Restore-CS", 3, false, 0x11); }},
      {"Velmora_UL_Upscale_CS.glsl", [] { return conv_pack("Velmora-UL-Upscale-CS", 3, true, 0x12); }},
      {"Velmora_VL_Restore_CS.glsl", [] { return conv_pack("Velmora-VL-Restore-CS", 2, false, 0x21); }},
      {"Velmora_VL_Upscale_CS.glsl", [] { return conv_pack("Velmora-VL-Upscale-CS", 2, true, 0x22); }},
  };
  return makers;
}

}  // namespace

bool embedded_shader_carried(std::string_view name) { return shader_makers().contains(name); }

std::optional<std::string> embedded_shader_file(std::string_view name) {
  static std::mutex mu;
  static std::map<std::string, std::string, std::less<>> made;  // guarded by mu
  const auto& makers = shader_makers();
  auto maker = makers.find(name);
  if (maker == makers.end()) return std::nullopt;
  std::lock_guard lock(mu);
  auto it = made.find(name);
  if (it == made.end()) it = made.emplace(std::string(name), maker->second()).first;
  return it->second;
}

}  // namespace velmora_anime::vplayer
