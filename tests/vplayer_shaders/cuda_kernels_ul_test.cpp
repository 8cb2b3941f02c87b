// The UL restore layers' kernels against the restore shader's own layers, evaluated from its text:
// a CPU model of their reads and binary16 sums (tile, Winograd transform of the CReLU parts, B
// fragments, products, output transform), and their PTX itself run on the CPU (there is no CUDA
// toolkit or GPU here to assemble and run it).
#include "cuda_ptx_interp.hpp"
#include "vplayer/cuda/cuda_kernels.hpp"
#include "vplayer/cuda/cuda_mode.hpp"
#include "vplayer/shaders/shader_network.hpp"
#include "vplayer/shaders/shader_presets.hpp"
#include "vplayer/shaders/shader_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <regex>
#include <stdexcept>

namespace {
namespace vp = velmora_anime::vplayer;
using UlLayout = vp::CudaUlLayout;
using ptx_interp::count;
using ptx_interp::kernel_text;

// Two activity entries, the tile in 8-byte copies (the image's alpha left out), 2 halves x 4 row
// tiles x 2 channel tiles x the reduction steps on tensor cores, the CReLU parts only past the
// first layer, and four pixel stores per half.
TEST(CudaPtxUl, LayerKernelsText) {
  static_assert(UlLayout::end == 47456, "the launch's dynamic shared memory");
  struct Case {
    std::string_view kernel;
    size_t copies, mma, relu;
    bool zero_alpha;
  };
  for (const Case& c : {Case{"k_ul_l0", 2, 16, 0, true}, Case{"k_ul_mid", 4, 32, 256, false}}) {
    SCOPED_TRACE(std::string(c.kernel));
    const std::string body = kernel_text(c.kernel);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(count(body, "ld.global.u8"), 2u);
    EXPECT_EQ(count(body, "cp.async.ca.shared.global"), c.copies);
    EXPECT_EQ(count(body, ", 8, %r22;"), c.zero_alpha ? c.copies : 0u);
    EXPECT_EQ(count(body, "mma.sync.aligned.m16n8k16.row.col.f16.f16.f16.f16"), c.mma);
    EXPECT_EQ(count(body, "max.f16x2"), c.relu);
    EXPECT_EQ(count(body, "neg.f16x2"), c.relu / 2);
    EXPECT_EQ(count(body, "st.global.b32"), 8u);
  }
}

// One UL block of the restore shader evaluated as written: its biases, the fetches (coordinates
// clamped), the CReLU parts and every mat4 product, in double precision.
class ShaderLayer {
 public:
  explicit ShaderLayer(const std::string& block) {
    const std::regex bind(R"(//!BIND (\w+))"), bias(R"(vec4 result(\d) = vec4\(([^)]*)\);)"),
        fetch(R"(vec4 (\w+) = texelFetch\((\w+)_raw, clamp\(p \+ ivec2\((-?\d+), (-?\d+)\))"),
        part(R"(vec4 (\w+) = max\((-?)(\w+), vec4\(0\.0\)\);)"), acc(R"(result(\d) \+= mat4\(([^)]*)\) \* (\w+);)");
    std::map<std::string, int> textures;
    for (std::sregex_iterator it(block.begin(), block.end(), bind), end; it != end; ++it)
      textures.emplace((*it)[1], int(textures.size()));
    for (std::sregex_iterator it(block.begin(), block.end(), bias), end; it != end; ++it) {
      const auto v = numbers((*it)[2]);
      for (int r = 0; r < 4; ++r) biases_[size_t(4 * std::stoi((*it)[1]) + r)] = v.at(size_t(r));
    }
    const std::regex any(R"(vec4 \w+ = (texelFetch|max)[^\n]*|result\d \+= mat4[^\n]*)");
    for (std::sregex_iterator it(block.begin(), block.end(), any), end; it != end; ++it) {
      const std::string line = (*it)[0];
      std::smatch m;
      if (std::regex_search(line, m, fetch)) steps_.push_back({Step::fetch, m[1], textures.at(m[2]), std::stoi(m[3]), std::stoi(m[4])});
      else if (std::regex_search(line, m, part)) steps_.push_back({Step::part, m[1], m[2] == "-" ? -1 : 1, 0, 0, m[3]});
      else if (std::regex_search(line, m, acc)) steps_.push_back({Step::acc, m[3], std::stoi(m[1]), 0, 0, {}, numbers(m[2])});
    }
  }
  size_t products() const {
    return size_t(std::count_if(steps_.begin(), steps_.end(), [](const Step& s) { return s.kind == Step::acc; }));
  }
  // texel(texture, x, y) gives four channels of an input texture at a pixel inside the image.
  template <class Texel>
  std::array<double, 12> at(int x, int y, int w, int h, Texel texel) const {
    std::array<double, 12> r = biases_;
    std::map<std::string, std::array<double, 4>> vars;
    for (const Step& s : steps_) {
      if (s.kind == Step::fetch) vars[s.name] = texel(s.a, std::clamp(x + s.dx, 0, w - 1), std::clamp(y + s.dy, 0, h - 1));
      else if (s.kind == Step::part)
        for (int c = 0; c < 4; ++c) vars[s.name][size_t(c)] = std::max(s.a * vars.at(s.from)[size_t(c)], 0.0);
      else
        for (int row = 0; row < 4; ++row)
          for (int col = 0; col < 4; ++col) r[size_t(4 * s.a + row)] += s.lit[size_t(4 * col + row)] * vars.at(s.name)[size_t(col)];
    }
    return r;
  }

 private:
  struct Step {
    enum Kind { fetch, part, acc } kind;
    std::string name;
    int a = 0, dx = 0, dy = 0;  // texture / sign / output group
    std::string from;
    std::vector<double> lit;
  };
  static std::vector<double> numbers(const std::string& list) {
    std::vector<double> out;
    for (size_t at = 0; at < list.size();) {
      out.push_back(std::stod(list.substr(at)));
      const size_t comma = list.find(',', at);
      at = comma == std::string::npos ? list.size() : comma + 1;
    }
    return out;
  }
  std::array<double, 12> biases_{};
  std::vector<Step> steps_;
};

float cuda_kernels_ul_rounded(float v) { return vp::half_to_float(vp::f32_to_half(v)); }

// What one launch of k_ul_l0 (layer 0, the RGBA image at `pitch`) or k_ul_mid (a 12-channel map)
// writes, following the kernel's reads and binary16 operations.
std::vector<float> model_launch(bool first_layer, const std::vector<uint16_t>& in, int W, int H, int pitch,
                                const uint16_t* weights, const uint16_t* biases) {
  const int channels = first_layer ? 4 : 12, reduction = first_layer ? 16 : 32;
  // Winograd taps of B^T's rows d0 - d2, d1 + d2, d2 - d1, d1 - d3: first, second, sign of second.
  const int first[4] = {0, 1, 2, 1}, second[4] = {2, 2, 1, 3};
  std::vector<float> out(size_t(W) * H * 12, NAN);
  for (int by = 0; by < (H + 15) / 16; ++by)
    for (int bx = 0; bx < (W + 31) / 32; ++bx) {
      std::vector<float> tile(size_t(UlLayout::tile_pixels) * 12, 0.0f);
      for (int i = 0; i < UlLayout::tile_pixels; ++i) {
        const int x = std::clamp(32 * bx - 1 + i % UlLayout::tile_w, 0, W - 1), y = std::clamp(16 * by - 1 + i / UlLayout::tile_w, 0, H - 1);
        for (int c = 0; c < (first_layer ? 3 : 12); ++c)  // the image's alpha is not copied
          tile[size_t(i) * 12 + size_t(c)] = vp::half_to_float(in[(size_t(y) * pitch + x) * size_t(channels) + size_t(c)]);
      }
      auto b_elem = [&](int comp, int k, int n) {
        const int s = k / 16, kk = k % 16, lane = 4 * (n % 8) + (kk % 8) / 2;
        return vp::half_to_float(weights[size_t(UlLayout::fragment_offset(comp, s, n / 8, lane, reduction)) / 2 + (kk >= 8 ? 2 : 0) + kk % 2]);
      };
      for (int h = 0; h < 2; ++h) {
        std::vector<float> m(16 * 64 * 16);
        for (int comp = 0; comp < 16; ++comp) {
          const int fy = comp / 4, fx = comp % 4;
          const float sy = fy == 1 ? 1.0f : -1.0f, sx = fx == 1 ? 1.0f : -1.0f;
          for (int t = 0; t < 64; ++t) {
            const int row0 = 2 * (t / 16) + 8 * h, col0 = 2 * (t % 16);
            std::vector<float> a(size_t(reduction), 0.0f);
            for (int k = 0; k < reduction; ++k) {
              const int c = k % 16, part = k / 16;
              if (c >= channels) continue;
              auto d = [&](int r, int col) {
                const float v = tile[size_t((row0 + r) * UlLayout::tile_w + col0 + col) * 12 + size_t(c)];
                return first_layer ? v : std::max(part == 0 ? v : -v, 0.0f);
              };
              const float ta = cuda_kernels_ul_rounded(d(first[fy], first[fx]) + sx * d(first[fy], second[fx]));
              const float tb = cuda_kernels_ul_rounded(d(second[fy], first[fx]) + sx * d(second[fy], second[fx]));
              a[size_t(k)] = cuda_kernels_ul_rounded(ta + sy * tb);
            }
            for (int n = 0; n < 16; ++n) {
              float acc = 0;
              for (int s = 0; s < reduction / 16; ++s) {
                float sum = acc;
                for (int k = 16 * s; k < 16 * s + 16; ++k) sum += a[size_t(k)] * b_elem(comp, k, n);
                acc = cuda_kernels_ul_rounded(sum);
              }
              m[size_t((comp * 64 + t) * 16 + n)] = acc;
            }
          }
        }
        for (int t = 0; t < 64; ++t)
          for (int ch = 0; ch < 12; ++ch) {
            auto M = [&](int i, int j) { return m[size_t(((4 * i + j) * 64 + t) * 16 + ch)]; };
            float r[4][2];
            for (int i = 0; i < 4; ++i) {
              r[i][0] = cuda_kernels_ul_rounded(cuda_kernels_ul_rounded(M(i, 0) + M(i, 1)) + M(i, 2));
              r[i][1] = cuda_kernels_ul_rounded(cuda_kernels_ul_rounded(M(i, 1) - M(i, 2)) - M(i, 3));
            }
            const float bias = vp::half_to_float(biases[ch]);
            for (int oy = 0; oy < 2; ++oy)
              for (int ox = 0; ox < 2; ++ox) {
                const float v = oy == 0 ? cuda_kernels_ul_rounded(cuda_kernels_ul_rounded(r[0][ox] + r[1][ox]) + r[2][ox])
                                        : cuda_kernels_ul_rounded(cuda_kernels_ul_rounded(r[1][ox] - r[2][ox]) - r[3][ox]);
                const int x = 32 * bx + 2 * (t % 16) + ox, y = 16 * by + 8 * h + 2 * (t / 16) + oy;
                if (x < W && y < H) out[(size_t(y) * W + x) * 12 + size_t(ch)] = cuda_kernels_ul_rounded(v + bias);
              }
          }
      }
    }
  return out;
}

// One layer's data on a frame whose blocks run past the right and bottom edges: the input (the
// RGBA image at an even pitch for layer 0, else a 12-channel map of both signs), the layer's packed
// weights and biases, and what the restore shader computes at every pixel.
struct UlLayerCase {
  static constexpr int W = 37, H = 21, P = 38;
  int layer = 0;
  bool first = true;
  int channels = 4, pitch = P;
  std::vector<uint16_t> in;
  const uint16_t *weights = nullptr, *biases = nullptr;
  std::vector<std::array<double, 12>> want;

  explicit UlLayerCase(int l) : layer(l), first(l == 0), channels(first ? 4 : 12), pitch(first ? P : W) {
    static const std::string ul = *vp::embedded_shader_file("Velmora_UL_Restore_CS.glsl");
    static const auto wt = vp::cuda_prepare_weights(vp::embedded_weights_blob(), ul);
    if (!wt) throw std::runtime_error("no UL weights");
    std::vector<std::string> blocks;
    for (size_t at = ul.find("//!DESC "); at != std::string::npos;) {
      const size_t next = ul.find("//!DESC ", at + 1);
      blocks.push_back(ul.substr(at, next == std::string::npos ? std::string::npos : next - at));
      at = next;
    }
    const ShaderLayer shader(blocks.at(size_t(layer)));
    if (shader.products() != (first ? 27u : 162u)) throw std::runtime_error("unexpected UL block");
    in.resize(size_t(pitch) * H * size_t(channels));
    for (size_t i = 0; i < in.size(); ++i) {
      const float u = float((i * 7919) % 1000) / 1000.0f;
      in[i] = vp::f32_to_half(first ? (i % 4 == 3 ? 1.0f : u) : 2.0f * u - 1.0f);
    }
    weights = wt->ul_weights.data() + (first ? 0 : 16 * 16 * 16 + size_t(layer - 1) * 16 * 16 * 32);
    biases = wt->ul_biases.data() + 12 * layer;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        want.push_back(shader.at(x, y, W, H, [&](int tex, int px, int py) {
          std::array<double, 4> v{};
          for (int c = 0; c < 4; ++c)
            v[size_t(c)] = vp::half_to_float(in[(size_t(py) * pitch + px) * size_t(channels) + size_t(4 * tex + c)]);
          return v;
        }));
  }

  // The largest difference from the shader over the pixels `got` holds, with the shader's largest
  // magnitude; pixels where `expect_written` is false must still hold the blank (NaN).
  template <class Written>
  std::pair<double, double> compare(const std::vector<float>& got, Written expect_written) const {
    double worst = 0, range = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        for (size_t c = 0; c < 12; ++c) {
          const float g = got[(size_t(y) * W + x) * 12 + c];
          if (!expect_written(x, y)) {
            EXPECT_TRUE(std::isnan(g)) << x << "," << y << " written by an inactive block";
            continue;
          }
          if (std::isnan(g)) {
            ADD_FAILURE() << x << "," << y << " channel " << c << " not written, or NaN";
            return {INFINITY, range};
          }
          const double w = want[size_t(y * W + x)][c];
          worst = std::max(worst, std::abs(double(g) - w));
          range = std::max(range, std::abs(w));
        }
    return {worst, range};
  }
};

// Layer 0 on the image and a later layer on a map, through the CPU model of the kernels' reads:
// every pixel written, within binary16 rounding of the shader.
TEST(CudaPtxUl, LayerSumsMatchTheRestoreShader) {
  for (int layer : {0, 3}) {
    SCOPED_TRACE(layer);
    const UlLayerCase t(layer);
    const auto got = model_launch(t.first, t.in, t.W, t.H, t.pitch, t.weights, t.biases);
    const auto [worst, range] = t.compare(got, [](int, int) { return true; });
    EXPECT_GT(range, 0.05);
    EXPECT_LT(worst, 0.01 * range) << "range " << range;
  }
}

// The kernels' PTX text itself, run block by block through the interpreter on the same layers. The
// block over tiles 2 and 3 of the first row is inactive (tile 3 lies outside the 16-pixel grid)
// and writes nothing; the block over tiles 0 and 1 of the second row runs on tile 1 alone.
TEST(CudaPtxUl, KernelTextComputesTheRestoreShaderLayers) {
  for (int layer : {0, 3}) {
    SCOPED_TRACE(layer);
    const UlLayerCase t(layer);
    ptx_interp::Kernel kernel(vp::cuda_ptx_text(), t.first ? "k_ul_l0" : "k_ul_mid");
    const uint32_t qw = (t.W + 15) / 16, qh = (t.H + 15) / 16, gw = ((t.W + 1) / 2 + 15) / 16;
    std::vector<uint8_t> act(size_t(qw) * qh, 1);
    act[2] = 0;
    act[qw] = 0;
    std::vector<uint16_t> out(size_t(t.W) * t.H * 12, 0xFFFF);
    const size_t weight_halves = size_t(16) * 16 * (t.first ? 16 : 32);
    kernel.add_memory(out.data(), out.size() * 2);
    kernel.add_memory(t.in.data(), t.in.size() * 2);
    kernel.add_memory(t.weights, weight_halves * 2);
    kernel.add_memory(t.biases, 24);
    kernel.add_memory(act.data(), act.size());
    auto addr = [](const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); };
    ASSERT_NO_THROW(kernel.run({addr(out.data()), addr(t.in.data()), addr(t.weights), addr(t.biases), addr(act.data()),
                                uint64_t(t.W), uint64_t(t.H), qw, uint64_t(t.pitch)},
                               gw, qh, 512, 47456));
    std::vector<float> got(out.size());
    for (size_t i = 0; i < got.size(); ++i) got[i] = vp::half_to_float(out[i]);
    const auto [worst, range] = t.compare(got, [](int x, int y) { return !(x >= 32 && y < 16); });
    EXPECT_GT(range, 0.05);
    EXPECT_LT(worst, 0.01 * range) << "range " << range;
  }
}

}  // namespace
