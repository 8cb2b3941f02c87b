/*
 * Turns a blob of half-float network weights into compute shader text, in two forms. stunet_decode
 * checks the blob and cuts it into head, middle layers and tail, and both generators emit passes
 * in that order because each pass binds textures saved by earlier ones. stunet_gen_max writes the
 * weights into the text as literals; stunet_gen_max_lite puts them in a byte buffer, one region
 * per pass, and uses Winograd convolution after the head. There the order in which entries are
 * pushed must match the index arithmetic in the emitted text, so the two change together.
 */
#include "vplayer/shaders/shader_network.hpp"

#include "vplayer/shaders/shader_rules.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace velmora_anime::vplayer {

// Does not return: abort ends the process after the message, so a caller needs no fallback value.
// The casts are there because uint64_t need not be the type that %llu expects.
void stunet_weight_out_of_range(uint64_t index, uint64_t size) {
  std::fprintf(stderr, "stunet weight index %llu outside the layer's %llu weights\n", static_cast<unsigned long long>(index),
               static_cast<unsigned long long>(size));
  std::abort();
}

// Converts to binary16, rounding ties to even. 1.0f has exponent field 127, which becomes 127 -
// 112 = 15 and gives 0x3c00. Finite values too large for the format stop at the largest finite
// half, 65504, while infinity stays infinity.
uint16_t f32_to_half(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  const auto sign = static_cast<uint16_t>((x >> 16) & 0x8000);
  const uint32_t a = x & 0x7fffffffu;
  if (a >= 0x7f800000u) {
    if (a == 0x7f800000u) return sign | 0x7c00;
    // The payload loses its low 13 bits. If nothing is left, 1 is put in, because a zero mantissa
    // would turn the NaN into infinity.
    const uint32_t mant = (a & 0x7fffffu) >> 13;
    return static_cast<uint16_t>(sign | 0x7c00 | (mant ? mant : 1));
  }
  if (a >= 0x477ff000u) return sign | 0x7bff;  // 65520 and up would round to infinity
  if (a < 0x33000000u) return sign;            // below 2^-25
  if (a < 0x38800000u) {
    // Subnormal half: the value in units of 2^-24 (an exact scaling), rounded to nearest even.
    const float units = std::bit_cast<float>(a) * 16777216.0f;
    // A result of 1024 is 0x400, the pattern of the smallest normal half, so rounding up across
    // that border needs no case of its own. nearbyint follows the current rounding mode, and ties
    // go to even only in the default one.
    return static_cast<uint16_t>(sign | static_cast<uint16_t>(std::nearbyint(units)));
  }
  const uint32_t exp = (a >> 23) - 112;
  const uint32_t mant = a & 0x7fffffu;
  uint32_t h = (exp << 10) | (mant >> 13);
  const uint32_t rest = mant & 0x1fffu;
  // The 13 dropped bits are compared with half a step, 0x1000. A carry out of the mantissa
  // correctly raises the exponent, and the cut at 0x477ff000 above keeps it from reaching
  // infinity.
  if (rest > 0x1000u || (rest == 0x1000u && (h & 1))) ++h;
  return static_cast<uint16_t>(sign | h);
}

// Keeps five significant digits and trims them to a short literal that GLSL still reads as a
// float: 0.5f prints as 5.0000e-01 and becomes 5e-1, while 1.0f becomes 1.0. Negative zero loses
// its sign.
std::string glsl_float_literal(float v) {
  if (v == 0.0f) return "0.0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4e", static_cast<double>(v));
  std::string_view s(buf);
  std::string mant(s.substr(0, s.find('e')));
  int exp = 0;
  if (size_t e = s.find('e'); e != std::string_view::npos) {
    std::string_view es = s.substr(e + 1);
    // from_chars accepts no leading plus, so without this step 1.2500e+01 would leave exp at 0 and
    // come out as 1.25.
    if (!es.empty() && es.front() == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp);
  }
  if (mant.find('.') != std::string::npos) {
    while (mant.back() == '0') mant.pop_back();
    if (mant.back() == '.') mant.pop_back();
  }
  if (exp != 0) return mant + "e" + std::to_string(exp);
  return mant.find('.') != std::string::npos ? mant : mant + ".0";
}

std::string glsl_vec4_literal(const float (&v)[4]) {
  return "vec4(" + glsl_float_literal(v[0]) + "," + glsl_float_literal(v[1]) + "," + glsl_float_literal(v[2]) + "," +
         glsl_float_literal(v[3]) + ")";
}

// Packs four decimal strings as halves, the first of each pair in the low 16 bits, the layout
// unpackHalf2x16 reads. "1", "0", "0", "1" give H4(15360u,1006632960u). An empty part, trailing
// characters or a number outside float's range fail the whole literal.
std::optional<std::string> glsl_h4_literal(std::span<const std::string_view, 4> parts) {
  uint16_t h[4];
  for (int i = 0; i < 4; ++i) {
    std::string_view p = parts[static_cast<size_t>(i)];
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    float f = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), f);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
    h[i] = f32_to_half(f);
  }
  const uint32_t lo = h[0] | (static_cast<uint32_t>(h[1]) << 16);
  const uint32_t hi = h[2] | (static_cast<uint32_t>(h[3]) << 16);
  return "H4(" + std::to_string(lo) + "u," + std::to_string(hi) + "u)";
}

// Byte count for c channels and l middle layers, two bytes a value. Head weights, biases and
// slopes take 110c values, each middle layer 9c*c + 2c, and the tail 108c + 12; the 32 is the
// 8-byte header plus the tail's 12 biases. With c = 4 and l = 1 that is 2080 bytes.
uint64_t stunet_blob_size(uint32_t c, uint32_t l) {
  return 2ull * c * (static_cast<uint64_t>(l) * (9ull * c + 2) + 218) + 32;
}

std::optional<std::pair<uint32_t, uint32_t>> stunet_parse_weights(std::span<const uint8_t> blob) {
  if (blob.size() < 8 || std::memcmp(blob.data(), "VZS1", 4) != 0) return std::nullopt;
  const uint32_t c = blob[4] | (blob[5] << 8);
  const uint32_t l = blob[6] | (blob[7] << 8);
  // Channels travel four to a texture, so their count must be a multiple of four. The exact size
  // match is what lets stunet_decode cut spans without checking bounds again; zero middle layers
  // are accepted.
  if (c == 0 || c % 4 != 0 || blob.size() != stunet_blob_size(c, l)) return std::nullopt;
  return std::pair{c, l};
}

std::optional<StunetNet> stunet_decode(std::span<const uint8_t> blob) {
  auto shape = stunet_parse_weights(blob);
  if (!shape) return std::nullopt;
  StunetNet net;
  net.channels = shape->first;
  net.layers = shape->second;
  net.values = half_to_float(blob.subspan(8), 2);
  const uint32_t c = net.channels;
  std::span<const float> rest(net.values);
  // Hands out the next k values and moves on, so the calls must follow the blob's order; inside
  // braces they are evaluated left to right. The spans point into net.values, whose buffer must
  // stay alive and unresized while they are used.
  auto take = [&rest](size_t k) {
    auto s = rest.first(k);
    rest = rest.subspan(k);
    return s;
  };
  net.head = {take(c * 12 * 9), take(c), c, 12};
  net.head_slopes = take(c);
  for (uint32_t k = 0; k < net.layers; ++k) {
    net.middle.push_back({take(static_cast<size_t>(c) * c * 9), take(c), c, c});
    net.middle_slopes.push_back(take(c));
  }
  net.tail = {take(12 * c * 9), take(12), 12, c};
  return net;
}

// The trained blob (tools/train_vzs1.py), embedded at build time from vzs1_weights.bin.
extern const unsigned char k_vzs1_blob[];
extern const std::size_t k_vzs1_blob_size;

std::span<const uint8_t> embedded_weights_blob() { return {k_vzs1_blob, k_vzs1_blob_size}; }

namespace {

// Collects shader text and decimal integers. A float streamed here would convert to long and lose
// its fraction, so weights go through the literal functions first.
struct Out {
  std::string s;
  Out& operator<<(std::string_view v) {
    s += v;
    return *this;
  }
  Out& operator<<(long v) {
    s += std::to_string(v);
    return *this;
  }
};

// The head passes' start: a 36x36 tile of the picture (its 16x16 outputs at half size, with a
// two-pixel border) read once into shared memory.
constexpr std::string_view kHeadTile =
    "shared vec3 s_m[36][36];\n"
    "void hook() {\n"
    "  ivec2 base = ivec2(gl_WorkGroupID.xy) * 16;\n"
    "  int lx = int(gl_LocalInvocationID.x), ly = int(gl_LocalInvocationID.y);\n"
    "  ivec2 fb = base * 2 - 2;\n"
    "  ivec2 msz = textureSize(MAIN_raw, 0);\n"
    "  for (int i = ly * 16 + lx; i < 1296; i += 256) {\n"
    "    ivec2 q = fb + ivec2(i % 36, i / 36);\n"
    "    bool in_img = all(greaterThanEqual(q, ivec2(0))) && all(lessThan(q, msz));\n"
    "    s_m[i / 36][i % 36] = in_img ? texelFetch(MAIN_raw, q, 0).rgb : vec3(0.0);\n"
    "  }\n"
    "  barrier();\n";

// Layer textures: "vz{layer}_{group}".
std::string layer_prefix(int layer) { return "vz" + std::to_string(layer); }
std::string tex(int layer, uint32_t group) { return texture_name(layer_prefix(layer), group); }

std::string comma_joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// The returned function refers to the layer and does not copy it, so it must not outlive l. Its
// arguments are output channel, input channel, kernel row and kernel column.
WeightAt conv_weight(const ConvLayer& l) {
  return [&l](size_t o, size_t i, size_t ky, size_t kx) {
    return l.w(static_cast<uint32_t>(o), static_cast<uint32_t>(i), static_cast<uint32_t>(ky), static_cast<uint32_t>(kx));
  };
}

// Group g covers channels 4g to 4g + 3, so group 2 reads values 8 to 11.
std::string vec4_of(std::span<const float> v, uint32_t group) {
  const float f[4] = {v[group * 4], v[group * 4 + 1], v[group * 4 + 2], v[group * 4 + 3]};
  return glsl_vec4_literal(f);
}

// Writes the directive block that opens a pass. SAVE lines count from one and leave out the first
// number, while out_image names count from zero, so SAVE2 belongs to out_image1. The tail hands in
// no saves and gets no SAVE line.
void header(Out& o, std::string_view prefix, std::string_view name, const std::vector<std::string>& binds,
            const std::vector<std::string>& saves, std::string_view w, std::string_view h, std::string_view compute) {
  o << "//!DESC " << prefix << "-" << name << "\n//!HOOK MAIN\n";
  for (const auto& b : binds) o << "//!BIND " << b << "\n";
  for (size_t i = 0; i < saves.size(); ++i) {
    if (i == 0) o << "//!SAVE " << saves[i] << "\n";
    else o << "//!SAVE" << static_cast<long>(i + 1) << " " << saves[i] << "\n";
  }
  o << "//!WIDTH " << w << "\n//!HEIGHT " << h << "\n//!COMPONENTS 4\n//!COMPUTE " << compute << "\n";
}

std::string out_image(size_t k) { return k == 0 ? "out_image" : "out_image" + std::to_string(k); }

// Writes one head pass for output groups g0 to g0 + n - 1. The head works at half size on 12
// channels, three colours times the four pixels of a 2x2 block, so its 3x3 kernel spans 6x6
// picture pixels.
void gen_head(Out& o, std::string_view prefix, const StunetNet& net, uint32_t g0, uint32_t n) {
  const std::vector<std::string> saves = texture_names("vz0", g0, g0 + n);
  header(o, prefix, "S0-" + std::to_string(g0), {"MAIN"}, saves, "MAIN.w 2 /", "MAIN.h 2 /", "16 16 16 16");
  // The tile has 36 * 36 = 1296 texels and the workgroup 256 invocations, each loading every 256th
  // texel from its own index. Texels outside the picture read as zero, and the closing barrier
  // lets each invocation use what the others loaded.
  o << kHeadTile;
  for (uint32_t k = 0; k < n; ++k) o << "  vec4 r0_" << static_cast<long>(k) << " = " << vec4_of(net.head.biases, g0 + k) << ";\n";
  o << "  vec3 a;\n";
  for (uint32_t kr = 0; kr < 6; ++kr)
    for (uint32_t nc = 0; nc < 6; ++nc) {
      o << "  a = s_m[2 * ly + " << static_cast<long>(kr) << "][2 * lx + " << static_cast<long>(nc) << "];\n";
      for (uint32_t k = 0; k < n; ++k) {
        // The offset in the 6x6 window splits into a kernel cell (half of it) and a pixel of the
        // 2x2 block (the remainder): kr = 5, nc = 2 is kernel row 2, column 1, block row 1, column
        // 0. The 12 literals form three columns, one per colour.
        const auto lits = weight_literals(conv_weight(net.head), glsl_float_literal, g0 + k, kr % 2, nc % 2, kr / 2,
                                          nc / 2, 0, 12);
        o << "  r0_" << static_cast<long>(k) << " += mat3x4(" << comma_joined(lits) << ") * a;\n";
      }
    }
  o << "  ivec2 op = base + ivec2(lx, ly);\n"
       "  if (any(greaterThanEqual(op, imageSize(out_image)))) return;\n";
  for (uint32_t k = 0; k < n; ++k) {
    const std::string r = "r0_" + std::to_string(k);
    // Activation with a learned slope per channel for negative values: slope 0.25 turns -2 into
    // -0.5, and positive values pass unchanged.
    o << "  imageStore(" << out_image(k) << ", op, max(" << r << ", 0.0) + " << vec4_of(net.head_slopes, g0 + k)
      << " * min(" << r << ", 0.0));\n";
  }
  o << "}\n\n";
}

// A middle layer (`layer` ≥ 1) or, with layer = L + 1, the tail.
void gen_conv(Out& o, std::string_view prefix, const StunetNet& net, uint32_t layer, uint32_t g0, uint32_t n) {
  // Layer numbers count the head as 0, so middle layer k lives at net.middle[k - 1] and reads the
  // textures of layer k - 1. The last middle layer also binds the head outputs of its own groups,
  // which it adds to its result.
  const uint32_t groups = net.channels / 4;
  const bool tail = layer == net.layers + 1;
  const bool last_middle = !tail && layer == net.layers;
  const ConvLayer& conv = tail ? net.tail : net.middle[layer - 1];
  const int in_layer = static_cast<int>(layer) - 1;
  std::vector<std::string> binds, saves;
  if (tail) binds.push_back("MAIN");
  std::ranges::move(texture_names(layer_prefix(in_layer), 0, groups), std::back_inserter(binds));
  if (last_middle) std::ranges::move(texture_names("vz0", g0, g0 + n), std::back_inserter(binds));
  if (!tail) saves = texture_names(layer_prefix(static_cast<int>(layer)), g0, g0 + n);
  const std::string first = tex(in_layer, 0);
  if (tail)
    header(o, prefix, "Out", binds, saves, "MAIN.w", "MAIN.h", "32 32 16 16");
  else
    header(o, prefix, "S" + std::to_string(layer) + "-" + std::to_string(g0), binds, saves, first + ".w", first + ".h",
           "16 16 16 16");
  // Input groups are loaded in batches of at most four, which bounds the shared memory; ten groups
  // take batches of 4, 4 and 2. Packing each vec4 as two uints halves its size to 8 bytes.
  const uint32_t t = std::min(groups, 4u);
  o << "vec4 vz_up(uvec2 u) { return vec4(unpackHalf2x16(u.x), unpackHalf2x16(u.y)); }\n"
    << "shared uvec2 s_t[" << static_cast<long>(t) << "][18][18];\n"
    << "void hook() {\n"
       "  ivec2 base = ivec2(gl_WorkGroupID.xy) * 16;\n"
       "  int lx = int(gl_LocalInvocationID.x), ly = int(gl_LocalInvocationID.y);\n"
       "  ivec2 op = base + ivec2(lx, ly);\n"
    << "  ivec2 isz = textureSize(" << first << "_raw, 0);\n";
  for (uint32_t k = 0; k < n; ++k) o << "  vec4 r_" << static_cast<long>(k) << " = " << vec4_of(conv.biases, g0 + k) << ";\n";
  o << "  vec4 a;\n";
  for (uint32_t c0 = 0; c0 < groups; c0 += t) {
    const uint32_t cn = std::min(t, groups - c0);
    // The next batch overwrites s_t, so all invocations must have finished reading the previous
    // one first.
    if (c0 > 0) o << "  barrier();\n";
    // 18 * 18 = 324 texels cover the 16x16 block with a border of one for the 3x3 kernel. The
    // first 68 invocations load two texels, the others one.
    o << "  for (int i = ly * 16 + lx; i < 324; i += 256) {\n"
         "    ivec2 q = base + ivec2(i % 18 - 1, i / 18 - 1);\n"
         "    bool in_img = all(greaterThanEqual(q, ivec2(0))) && all(lessThan(q, isz));\n";
    for (uint32_t j = 0; j < cn; ++j)
      o << "    { vec4 v = in_img ? texelFetch(" << tex(in_layer, c0 + j) << "_raw, q, 0) : vec4(0.0); s_t["
        << static_cast<long>(j) << "][i / 18][i % 18] = uvec2(packHalf2x16(v.xy), packHalf2x16(v.zw)); }\n";
    o << "  }\n  barrier();\n";
    for (uint32_t j = 0; j < cn; ++j)
      for (uint32_t ky = 0; ky < 3; ++ky)
        for (uint32_t kx = 0; kx < 3; ++kx) {
          o << "  a = vz_up(s_t[" << static_cast<long>(j) << "][ly + " << static_cast<long>(ky) << "][lx + "
            << static_cast<long>(kx) << "]);\n";
          for (uint32_t k = 0; k < n; ++k) {
            const auto lits = weight_literals(conv_weight(conv), glsl_float_literal, g0 + k, c0 + j, ky, kx, 0, 16);
            o << "  r_" << static_cast<long>(k) << " += mat4(" << comma_joined(lits) << ") * a;\n";
          }
        }
  }
  if (!tail) {
    o << "  if (any(greaterThanEqual(op, isz))) return;\n";
    for (uint32_t k = 0; k < n; ++k) {
      const std::string r = "r_" + std::to_string(k);
      o << "  " << r << " = max(" << r << ", 0.0) + " << vec4_of(net.middle_slopes[layer - 1], g0 + k) << " * min(" << r
        << ", 0.0);\n";
      // The head output is added after the activation, so the slopes do not scale it.
      if (last_middle) o << "  " << r << " += texelFetch(" << tex(0, g0 + k) << "_raw, op, 0);\n";
      o << "  imageStore(" << out_image(k) << ", op, " << r << ");\n";
    }
  } else {
    // The 12 tail channels are a correction for a 2x2 block of picture pixels: r_0, r_1 and r_2
    // hold red, green and blue, and component s picks the pixel. s = 2 is the left pixel of the
    // lower row. Each pixel is tested alone, since a picture with an odd size cuts through a
    // block.
    o << "  ivec2 msz = textureSize(MAIN_raw, 0);\n"
         "  for (int s = 0; s < 4; ++s) {\n"
         "    ivec2 p = op * 2 + ivec2(s & 1, s >> 1);\n"
         "    if (any(greaterThanEqual(p, msz))) continue;\n"
         "    vec3 c = texelFetch(MAIN_raw, p, 0).rgb + vec3(r_0[s], r_1[s], r_2[s]);\n"
         "    imageStore(out_image, p, vec4(clamp(c, 0.0, 1.0), 1.0));\n"
         "  }\n";
  }
  o << "}\n\n";
}

}  // namespace

std::optional<std::string> stunet_gen_max(std::string_view prefix, std::span<const uint8_t> blob) {
  auto net = stunet_decode(blob);
  if (!net) return std::nullopt;
  const uint32_t groups = net->channels / 4;
  Out o;
  o.s.reserve(net->values.size() * 16 + 65536);
  // The range count is rounded up, so 8 groups take (8 + 2) / 3 = 3 passes. The same split serves
  // the head and each middle layer; the tail has exactly three output groups and fits one pass.
  const auto threes = channel_groups(0, 3, 3, groups, (groups + 2) / 3);
  for (auto [a, b] : threes) gen_head(o, prefix, *net, uint32_t(a), uint32_t(b - a));
  for (uint32_t k = 1; k <= net->layers; ++k)
    for (auto [a, b] : threes) gen_conv(o, prefix, *net, k, uint32_t(a), uint32_t(b - a));
  gen_conv(o, prefix, *net, net->layers + 1, 0, 3);
  return std::move(o.s);
}


namespace {

// H4 is 8 bytes in both branches, four halves with the low channel first, so one weight buffer
// serves either. With VELMORA_FP16 the sums are kept in half floats as well; otherwise values are
// packed for storage and unpacked to full floats for arithmetic.
constexpr std::string_view kLiteMacros =
    "#ifdef VELMORA_FP16\n"
    "#define H4 f16vec4\n"
    "#define ST_H(v) f16vec4(v)\n"
    "#define LD_H(v) vec4(v)\n"
    "#define ACC f16vec4\n"
    "#define S_ACC(i) s_buf[i]\n"
    "#define ST_ACC(v) (v)\n"
    "#define W_ACC(i) u_w[i]\n"
    "#else\n"
    "#define H4 uvec2\n"
    "#define ST_H(v) uvec2(packHalf2x16((v).xy), packHalf2x16((v).zw))\n"
    "#define LD_H(u) vec4(unpackHalf2x16((u).x), unpackHalf2x16((u).y))\n"
    "#define ACC vec4\n"
    "#define S_ACC(i) LD_H(s_buf[i])\n"
    "#define ST_ACC(v) ST_H(v)\n"
    "#define W_ACC(i) LD_H(u_w[i])\n"
    "#endif\n";

// The compact generator reuses two sets of middle-layer textures in turn.
std::string lite_prefix(uint32_t layer) { return layer == 0 ? "vz0" : layer % 2 == 1 ? "vzB" : "vzA"; }
// Odd layers write vzB and even ones vzA, so a layer does not overwrite the set it reads: layer 3
// reads vzA and writes vzB. Layer 0 keeps its own set because the last middle layer reads it
// again.
std::string lite_tex(uint32_t layer, uint32_t group) { return texture_name(lite_prefix(layer), group); }

// Appends H4 entries (binary16, low channel first) to a pass region.
struct Region {
  // The buffer is held by reference and the start as an offset, because push_back may move the
  // storage. Each h4 call adds 8 bytes.
  std::vector<uint8_t>& buf;
  size_t start;
  void h4(float a, float b, float c, float d) {
    for (float v : {a, b, c, d}) {
      const uint16_t h = f32_to_half(v);
      buf.push_back(static_cast<uint8_t>(h));
      buf.push_back(static_cast<uint8_t>(h >> 8));
    }
  }
  void h4(std::span<const float> v, uint32_t group) { h4(v[group * 4], v[group * 4 + 1], v[group * 4 + 2], v[group * 4 + 3]); }
};

// Zero bytes pad the buffer so that a region starts at a multiple of 256: a size of 300 becomes
// 512, and 256 stays as it is.
Region begin_region(std::vector<uint8_t>& buf) {
  buf.resize((buf.size() + 255) / 256 * 256, 0);
  return Region{buf, buf.size()};
}

// U = G·w·G^T of one 3×3 kernel, row-major 4×4, computed in double.
std::array<float, 16> winograd_u(const ConvLayer& l, uint32_t o, uint32_t i) {
  static constexpr double G[4][3] = {{1, 0, 0}, {0.5, 0.5, 0.5}, {0.5, -0.5, 0.5}, {0, 0, 1}};
  double gw[4][3] = {};
  for (int a = 0; a < 4; ++a)
    for (int kx = 0; kx < 3; ++kx)
      for (int ky = 0; ky < 3; ++ky) gw[a][kx] += G[a][ky] * l.w(o, i, static_cast<uint32_t>(ky), static_cast<uint32_t>(kx));
  std::array<float, 16> u{};
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b) {
      double v = 0;
      for (int kx = 0; kx < 3; ++kx) v += gw[a][kx] * G[b][kx];
      u[static_cast<size_t>(a * 4 + b)] = static_cast<float>(v);
    }
  return u;
}

void lite_header(Out& o, std::string_view prefix, const std::string& name, const std::vector<std::string>& binds,
                 const std::vector<std::string>& saves, std::string_view w, std::string_view h, std::string_view compute,
                 std::string_view block) {
  header(o, prefix, name, binds, saves, w, h, compute);
  // The macros come before the block because its element type H4 is one of them.
  o << kLiteMacros << "layout(std430, binding = 0) readonly buffer " << block << " { H4 u_w[]; };\n";
}

void lite_head(Out& o, StunetLiteShader& r, std::string_view prefix, const StunetNet& net, uint32_t g0, uint32_t n) {
  const std::vector<std::string> saves = texture_names("vz0", g0, g0 + n);
  // The region holds n biases, n slopes, then for each of the 36 window offsets three entries per
  // output group, one per colour. The shader finds them at 2n + (rr * 6 + fx) * 3n + 3k + u; with
  // n = 6, offset rr = 1, fx = 2 starts at entry 156.
  Region reg = begin_region(r.weights);
  for (uint32_t k = 0; k < n; ++k) reg.h4(net.head.biases, g0 + k);
  for (uint32_t k = 0; k < n; ++k) reg.h4(net.head_slopes, g0 + k);
  for (uint32_t rr = 0; rr < 6; ++rr)
    for (uint32_t fx = 0; fx < 6; ++fx)
      for (uint32_t k = 0; k < n; ++k)
        for (uint32_t u = 0; u < 3; ++u) {
          // Input channels are ordered by colour, then block row, then block column: green (u = 1)
          // at rr = 3, fx = 2 is channel 4 + 2 + 0 = 6.
          const uint32_t in = u * 4 + (rr % 2) * 2 + fx % 2, oc = (g0 + k) * 4;
          auto w = [&](uint32_t j) { return net.head.w(oc + j, in, rr / 2, fx / 2); };
          reg.h4(w(0), w(1), w(2), w(3));
        }
  // One entry per pass, pushed in the order in which the passes are written. The size is taken
  // before the next region adds its padding.
  r.pass_buffers.push_back({{reg.start, 0, r.weights.size() - reg.start}});
  lite_header(o, prefix, "S0-" + std::to_string(g0), {"MAIN"}, saves, "MAIN.w 2 /", "MAIN.h 2 /", "16 16 16 16", "VzH");
  const long nn = static_cast<long>(n);
  o << kHeadTile;
  for (uint32_t k = 0; k < n; ++k) o << "  vec4 r" << static_cast<long>(k) << " = LD_H(u_w[" << static_cast<long>(k) << "]);\n";
  o << "  for (int rr = 0; rr < 6; ++rr) {\n"
       "    for (int fx = 0; fx < 6; ++fx) {\n"
       "      vec3 a = s_m[2 * ly + rr][2 * lx + fx];\n"
    << "      int wb = " << 2 * nn << " + (rr * 6 + fx) * " << 3 * nn << ";\n";
  for (uint32_t k = 0; k < n; ++k) {
    const long b = 3 * static_cast<long>(k);
    o << "      r" << static_cast<long>(k) << " += LD_H(u_w[wb + " << b << "]) * a.r + LD_H(u_w[wb + " << b + 1
      << "]) * a.g + LD_H(u_w[wb + " << b + 2 << "]) * a.b;\n";
  }
  o << "    }\n  }\n"
       "  ivec2 op = base + ivec2(lx, ly);\n"
       "  if (any(greaterThanEqual(op, imageSize(out_image)))) return;\n";
  for (uint32_t k = 0; k < n; ++k) {
    const std::string rk = "r" + std::to_string(k);
    o << "  imageStore(" << out_image(k) << ", op, max(" << rk << ", 0.0) + LD_H(u_w[" << nn + static_cast<long>(k)
      << "]) * min(" << rk << ", 0.0));\n";
  }
  o << "}\n\n";
}

// A Winograd middle layer (layer ≥ 1) or, with layer = L + 1, the tail.
void lite_conv(Out& o, StunetLiteShader& r, std::string_view prefix, const StunetNet& net, uint32_t layer, uint32_t g0,
               uint32_t n) {
  const uint32_t groups = net.channels / 4;
  const bool tail = layer == net.layers + 1;
  const bool last_middle = !tail && layer == net.layers;
  const ConvLayer& conv = tail ? net.tail : net.middle[layer - 1];
  const uint32_t in_layer = layer - 1;
  const long nn = static_cast<long>(n);
  // The region: biases, slopes (not for the tail), one zero, then the transformed weights.
  Region reg = begin_region(r.weights);
  for (uint32_t k = 0; k < n; ++k) reg.h4(conv.biases, g0 + k);
  if (!tail)
    for (uint32_t k = 0; k < n; ++k) reg.h4(net.middle_slopes[layer - 1], g0 + k);
  // This entry becomes z_h in the shader, the value for texels outside the input and the start of
  // the sums. It sits at index 2n, or 3 in the tail, which has no slopes.
  reg.h4(0, 0, 0, 0);
  for (uint32_t g = 0; g < groups; ++g) {
    std::vector<std::array<float, 16>> us;  // [k][c][j] flattened below
    // The entries run by input group, Winograd component, output group and input channel, and each
    // holds the weights to four output channels. For a middle pass with n = 6, input group 1,
    // component 5, k = 2 and c = 3 lie at 13 + 21 * 24 + 11 = 528.
    for (uint32_t k = 0; k < n; ++k)
      for (uint32_t c = 0; c < 4; ++c)
        for (uint32_t j = 0; j < 4; ++j) us.push_back(winograd_u(conv, (g0 + k) * 4 + j, g * 4 + c));
    for (uint32_t comp = 0; comp < 16; ++comp)
      for (uint32_t k = 0; k < n; ++k)
        for (uint32_t c = 0; c < 4; ++c) {
          auto u = [&](uint32_t j) { return us[(k * 4 + c) * 4 + j][comp]; };
          reg.h4(u(0), u(1), u(2), u(3));
        }
  }
  r.pass_buffers.push_back({{reg.start, 0, r.weights.size() - reg.start}});

  std::vector<std::string> binds, saves;
  if (tail) binds.push_back("MAIN");
  std::ranges::move(texture_names(lite_prefix(in_layer), 0, groups), std::back_inserter(binds));
  if (last_middle) std::ranges::move(texture_names("vz0", g0, g0 + n), std::back_inserter(binds));
  if (!tail) saves = texture_names(lite_prefix(layer), g0, g0 + n);
  const std::string first = lite_tex(in_layer, 0);
  if (tail)
    lite_header(o, prefix, "Out", binds, saves, "MAIN.w", "MAIN.h", "32 32 32 16", "VzW");
  else
    lite_header(o, prefix, "S" + std::to_string(layer) + "-" + std::to_string(g0), binds, saves, first + ".w",
                first + ".h", "16 16 32 16", "VzW");
  const uint32_t t = std::min(groups, 4u);
  const long zero = tail ? 3 : 2 * nn;
  const long wbase = zero + 1;
  // The tail accumulates in float; the middle layers in ACC.
  const std::string acc = tail ? "vec4" : "ACC";
  const std::string ld = tail ? "LD_H(s_buf[" : "S_ACC(";
  const std::string ld_end = tail ? "])" : ")";
  const std::string w_at = tail ? "LD_H(u_w[" : "W_ACC(";
  const std::string w_end = tail ? "])" : ")";
  // s_buf serves twice: first for up to four 324-texel input tiles, later for 16 components of 64
  // blocks, which is 1024 entries. It has to fit the larger use, so 1296 with four groups and 1024
  // with three.
  o << "shared H4 s_buf[" << static_cast<long>(std::max(1024u, t * 324)) << "];\n"
    << "#ifdef VELMORA_NV_SG32\nshared H4 s_w[16][" << 4 * nn << "];\n#endif\n"
    << "void hook() {\n"
       "  ivec2 base = ivec2(gl_WorkGroupID.xy) * 16;\n"
       "  int lx = int(gl_LocalInvocationID.x), ly = int(gl_LocalInvocationID.y);\n"
       "  int tid = ly * 32 + lx;\n"
       "  int fy = ly >> 2, fx = ly & 3;\n"
    << "  ivec2 isz = textureSize(" << first << "_raw, 0);\n"
    << "  H4 z_h = u_w[" << zero << "];\n"
    // Input transform B^T·d·B: per component the two tile rows/columns and the sign of the second.
    << "  int cA = fx == 0 ? 0 : (fx == 2 ? 2 : 1), cB = fx == 0 ? 2 : (fx == 2 ? 1 : (fx == 1 ? 2 : 3));\n"
       "  int rA = fy == 0 ? 0 : (fy == 2 ? 2 : 1), rB = fy == 0 ? 2 : (fy == 2 ? 1 : (fy == 1 ? 2 : 3));\n"
       "  float sx = fx == 1 ? 1.0 : -1.0, sy = fy == 1 ? 1.0 : -1.0;\n"
       "  int col = (lx & 7) * 2, row = (lx >> 3) * 2;\n"
       "  int iAA = (row + rA) * 18 + col + cA, iAB = (row + rA) * 18 + col + cB;\n"
       "  int iBA = (row + rB) * 18 + col + cA, iBB = (row + rB) * 18 + col + cB;\n";
  for (uint32_t k = 0; k < n; ++k) {
    const long kk = static_cast<long>(k);
    o << "  " << acc << " m0_" << kk << " = " << (tail ? "LD_H(z_h)" : "ACC(LD_H(z_h))") << ", m1_" << kk << " = m0_" << kk
      << ";\n";
  }
  for (uint32_t c0 = 0; c0 < groups; c0 += t) {
    const uint32_t cn = std::min(t, groups - c0);
    if (c0 > 0) o << "  barrier();\n";
    // The workgroup has 32 * 16 = 512 invocations, so the first 324 load one texel each.
    o << "  if (tid < 324) {\n"
         "    ivec2 q = base + ivec2(tid % 18 - 1, tid / 18 - 1);\n"
         "    bool in_img = all(greaterThanEqual(q, ivec2(0))) && all(lessThan(q, isz));\n";
    for (uint32_t j = 0; j < cn; ++j)
      o << "    s_buf[" << static_cast<long>(324 * j) << " + tid] = in_img ? ST_H(texelFetch(" << lite_tex(in_layer, c0 + j)
        << "_raw, q, 0)) : z_h;\n";
    // Row ly of the workgroup computes Winograd component ly, and lx picks a 2x2 output block. v0
    // covers the upper 32 blocks and v1 the lower 32, eight texel rows further down, hence 144 = 8
    // * 18. Along one axis the components are d0 - d2, d1 + d2, d2 - d1 and d1 - d3; the output
    // step relies on the sign of the last.
    o << "  }\n  barrier();\n"
      << "  for (int j = 0; j < " << static_cast<long>(cn) << "; ++j) {\n"
      << "    int o0 = 324 * j, o1 = 324 * j + 144;\n"
      << "    " << acc << " v0 = (" << ld << "o0 + iAA" << ld_end << " + " << acc << "(sx) * " << ld << "o0 + iAB" << ld_end
      << ") + " << acc << "(sy) * (" << ld << "o0 + iBA" << ld_end << " + " << acc << "(sx) * " << ld << "o0 + iBB"
      << ld_end << ");\n"
      << "    " << acc << " v1 = (" << ld << "o1 + iAA" << ld_end << " + " << acc << "(sx) * " << ld << "o1 + iAB" << ld_end
      << ") + " << acc << "(sy) * (" << ld << "o1 + iBA" << ld_end << " + " << acc << "(sx) * " << ld << "o1 + iBB"
      << ld_end << ");\n"
      << "    int wb = " << wbase << " + ((" << static_cast<long>(c0) << " + j) * 16 + ly) * " << 4 * nn << ";\n";
    if (!tail) {
      // The 32 invocations of a row need the same 4n weights, so here each weight is read once and
      // shared through s_w. This relies on a row being one subgroup, as only subgroupBarrier
      // orders the access, and on 4n being at most 32.
      o << "#ifdef VELMORA_NV_SG32\n"
        << "    if (lx < " << 4 * nn << ") s_w[ly][lx] = u_w[wb + lx];\n"
        << "    subgroupBarrier();\n";
      for (uint32_t k = 0; k < n; ++k)
        for (uint32_t c = 0; c < 4; ++c) {
          const long kk = static_cast<long>(k), idx = 4 * kk + static_cast<long>(c);
          const std::string comp(1, "xyzw"[c]);
          o << "    m0_" << kk << " += s_w[ly][" << idx << "] * v0." << comp << "; m1_" << kk << " += s_w[ly][" << idx
            << "] * v1." << comp << ";\n";
        }
      // Holds the row together before the next j overwrites s_w.
      o << "    subgroupBarrier();\n#else\n";
    }
    for (uint32_t k = 0; k < n; ++k)
      for (uint32_t c = 0; c < 4; ++c) {
        const long kk = static_cast<long>(k), idx = 4 * kk + static_cast<long>(c);
        const std::string comp(1, "xyzw"[c]);
        o << "    { " << acc << " w = " << w_at << "wb + " << idx << w_end << "; m0_" << kk << " += w * v0." << comp
          << "; m1_" << kk << " += w * v1." << comp << "; }\n";
      }
    if (!tail) o << "#endif\n";
    o << "  }\n";
  }
  // Output transform A^T·M·A per output group; invocations below 256 own one pixel each.
  o << "  int blk = tid >> 2, oy = (tid >> 1) & 1, ox = tid & 1;\n"
       "  ivec2 op = base + ivec2((blk & 7) * 2 + ox, (blk >> 3) * 2 + oy);\n"
       "  int fy0 = oy * 4, fy1 = (oy + 1) * 4, fy2 = (oy + 2) * 4;\n"
       "  float ys = oy == 0 ? 1.0 : -1.0, xs = ox == 0 ? 1.0 : -1.0;\n";
  // The first barrier ends all reads of the old s_buf contents, the second makes the stored sums
  // visible. Along one axis the two outputs are m0 + m1 + m2 and m1 - m2 - m3. Invocation 13 has
  // blk = 3, ox = 1, oy = 0 and so produces pixel (7, 0) of the block. The bias is added here,
  // after the transform, once per pixel.
  for (uint32_t k = 0; k < n; ++k) {
    const long kk = static_cast<long>(k);
    const std::string st = tail ? "ST_H(" : "ST_ACC(";
    o << "  barrier();\n"
      << "  s_buf[ly * 64 + lx] = " << st << "m0_" << kk << ");\n"
      << "  s_buf[ly * 64 + lx + 32] = " << st << "m1_" << kk << ");\n"
      << "  barrier();\n"
      << "  vec4 y" << kk << " = vec4(0.0);\n"
      << "  if (tid < 256) {\n"
      << "    vec4 rj[3];\n"
      << "    for (int j = 0; j < 3; ++j)\n"
      << "      rj[j] = LD_H(s_buf[(fy0 + ox + j) * 64 + blk]) + ys * (LD_H(s_buf[(fy1 + ox + j) * 64 + blk]) + "
         "LD_H(s_buf[(fy2 + ox + j) * 64 + blk]));\n"
      << "    y" << kk << " = rj[0] + xs * (rj[1] + rj[2]) + LD_H(u_w[" << kk << "]);\n";
    if (!tail) {
      o << "    y" << kk << " = max(y" << kk << ", 0.0) + LD_H(u_w[" << nn + kk << "]) * min(y" << kk << ", 0.0);\n";
      if (last_middle) o << "    if (all(lessThan(op, isz))) y" << kk << " += texelFetch(" << lite_tex(0, g0 + k) << "_raw, op, 0);\n";
      // The bounds test guards the store and does not return early, because the next output group
      // has barriers that the whole workgroup must reach.
      o << "    if (all(lessThan(op, isz))) imageStore(" << out_image(k) << ", op, y" << kk << ");\n";
    }
    o << "  }\n";
  }
  if (tail) {
    o << "  if (tid < 256) {\n"
         "    ivec2 msz = textureSize(MAIN_raw, 0);\n"
         "    for (int s = 0; s < 4; ++s) {\n"
         "      ivec2 p = op * 2 + ivec2(s & 1, s >> 1);\n"
         "      if (any(greaterThanEqual(p, msz))) continue;\n"
         "      vec3 c = texelFetch(MAIN_raw, p, 0).rgb + vec3(y0[s], y1[s], y2[s]);\n"
         "      imageStore(out_image, p, vec4(clamp(c, 0.0, 1.0), 1.0));\n"
         "    }\n"
         "  }\n";
  }
  o << "}\n\n";
}

}  // namespace

std::optional<StunetLiteShader> stunet_gen_max_lite(std::string_view prefix, std::span<const uint8_t> blob) {
  auto net = stunet_decode(blob);
  if (!net) return std::nullopt;
  const uint32_t groups = net->channels / 4;
  StunetLiteShader r;
  r.weights.reserve(768 * 1024);
  Out o;
  o.s.reserve(64 * 1024);
  for (auto [a, b] : channel_groups(0, 6, 6, groups, (groups + 5) / 6))
    lite_head(o, r, prefix, *net, uint32_t(a), uint32_t(b - a));
  for (uint32_t k = 1; k <= net->layers; ++k) {
    // The last middle layer binds a head texture for each output group on top of its inputs, and
    // runs with four groups a pass instead of six. Either size keeps 4n within the 32 columns that
    // lite_conv loads weights with.
    const uint32_t chunk = k == net->layers ? 4 : 6;
    for (auto [a, b] : channel_groups(0, chunk, chunk, groups, (groups + chunk - 1) / chunk))
      lite_conv(o, r, prefix, *net, k, uint32_t(a), uint32_t(b - a));
  }
  lite_conv(o, r, prefix, *net, net->layers + 1, 0, 3);
  r.text = std::move(o.s);
  return r;
}

}  // namespace velmora_anime::vplayer
