// The Winograd middle-layer kernels against a direct 3 x 3 convolution of the layer: their PTX as
// text, a CPU model of what they read and sum (the shared tile, the swizzled transformed inputs
// taken by ldmatrix lanes, the packed B fragments, binary16 products, the f32 output transform),
// and the text itself run on the CPU (no CUDA toolkit or GPU here to assemble and run it).
#include "cuda_ptx_interp.hpp"
#include "vplayer/cuda/cuda_kernels.hpp"
#include "vplayer/cuda/cuda_mode.hpp"
#include "vplayer/shaders/shader_network.hpp"
#include "vplayer/shaders/shader_presets.hpp"
#include "vplayer/shaders/shader_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

namespace {
namespace vp = velmora_anime::vplayer;
using MidLayout = vp::CudaMidLayout;
using ptx_interp::count;
using ptx_interp::kernel_text;

// Sixteen components x three reduction steps x two channel tiles on tensor cores, one A load per
// component and step; the tile in 16-byte asynchronous copies (four rounds) plus one for biases
// and slopes; a barrier after the loads, one per round and one between rounds; 2 channel tiles x
// 8 pixels stored, the skip variant reading the head's pair for each.
TEST(CudaMidKernels, Text) {
  static_assert(MidLayout::end <= 47872, "within the launch's dynamic shared memory");
  static_assert(MidLayout::tile_bytes + 384 == MidLayout::transformed && MidLayout::end == 43776);
  for (const bool skip : {false, true}) {
    const std::string_view name = skip ? "k_mid_l1_skip" : "k_mid_l1";
    SCOPED_TRACE(std::string(name));
    ASSERT_TRUE(vp::cuda_kernel(name) && vp::cuda_kernel(name)->body_written);
    const std::string body = kernel_text(name);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(count(body, "mma.sync.aligned.m16n8k16.row.col.f16.f16.f16.f16"), 96u);
    EXPECT_EQ(count(body, "ldmatrix.sync.aligned.m8n8.x4.shared.b16"), 48u);
    EXPECT_EQ(count(body, "ld.global.v2.b32"), 96u);
    EXPECT_EQ(count(body, "cp.async.cg.shared.global"), 5u);
    EXPECT_EQ(count(body, "bar.sync 0;"), 16u);
    EXPECT_EQ(count(body, "st.shared.b32"), 48u) << "six transformed words a thread in each of 8 rounds";
    EXPECT_EQ(count(body, "st.global.b32"), 16u);
    EXPECT_EQ(count(body, "ld.global.b32"), skip ? 16u : 0u);
    EXPECT_EQ(count(body, "p_head"), skip ? 2u : 0u);
    EXPECT_EQ(count(body, "cvt.rn.f16.f32"), 32u);
    // The last weight word a lane reads: component 15, step 2, channel tile 1 (plus 512 np + 8 lane).
    EXPECT_EQ(count(body, "[%rd23+" + std::to_string(MidLayout::b_offset(15, 2, 1, 0)) + "]"), 1u);
  }
}


float cuda_kernels_mid_rounded(float v) { return vp::half_to_float(vp::f32_to_half(v)); }

// One middle layer on a small odd-sized half-resolution map (blocks run past the right and bottom
// edges): the input and head maps, the layer's packed weights, biases and slopes, and the layer
// computed from its definition (zero padding, 3 x 3 convolution, bias, PReLU, the head added
// with `skip`).
struct MidLayerCase {
  static constexpr int hw = 19, hh = 17, gw = (hw + 15) / 16, gh = (hh + 15) / 16;
  size_t layer;
  bool skip;
  std::vector<float> in, head;
  std::vector<uint16_t> weights;
  std::vector<float> biases, slopes, want;

  MidLayerCase(size_t layer_, bool skip_) : layer(layer_), skip(skip_) {
    const std::string ul = *vp::embedded_shader_file("Velmora_UL_Restore_CS.glsl");
    const auto wt = vp::cuda_prepare_weights(ptx_interp::kernel_test_blob(), ul);
    const auto net = vp::stunet_decode(ptx_interp::kernel_test_blob());
    if (!wt || !net) throw std::runtime_error("weights");
    const size_t wn = 16 * 48 * 48;
    weights.assign(wt->middle_weights.begin() + ptrdiff_t(layer * wn), wt->middle_weights.begin() + ptrdiff_t((layer + 1) * wn));
    biases.assign(wt->middle_biases.begin() + ptrdiff_t(layer * 48), wt->middle_biases.begin() + ptrdiff_t(layer * 48 + 48));
    slopes.assign(wt->middle_slopes.begin() + ptrdiff_t(layer * 48), wt->middle_slopes.begin() + ptrdiff_t(layer * 48 + 48));
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-0.5f, 1.0f);
    in.resize(size_t(hw) * hh * 48);
    head.resize(in.size());
    for (float& v : in) v = cuda_kernels_mid_rounded(dist(rng));
    for (float& v : head) v = cuda_kernels_mid_rounded(dist(rng));
    const vp::ConvLayer& l = net->middle[layer];
    want.resize(in.size());
    for (int y = 0; y < hh; ++y)
      for (int x = 0; x < hw; ++x)
        for (int ch = 0; ch < 48; ++ch) {
          double v = l.biases[size_t(ch)];
          for (int i = 0; i < 48; ++i)
            for (int ky = 0; ky < 3; ++ky)
              for (int kx = 0; kx < 3; ++kx)
                v += double(l.w(uint32_t(ch), uint32_t(i), uint32_t(ky), uint32_t(kx))) * at(in, x + kx - 1, y + ky - 1, i);
          v = std::max(v, 0.0) + net->middle_slopes[layer][size_t(ch)] * std::min(v, 0.0);
          if (skip) v += at(head, x, y, ch);
          want[(size_t(y) * hw + x) * 48 + size_t(ch)] = float(v);
        }
  }

  static float at(const std::vector<float>& m, int x, int y, int c) {
    return x < 0 || y < 0 || x >= hw || y >= hh ? 0.0f : m[(size_t(y) * hw + x) * 48 + size_t(c)];
  }

  // Every value of `got` within binary16 rounding of the layer.
  void expect_matches(const std::vector<float>& got) const {
    double worst = 0, largest = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      worst = std::max(worst, double(std::abs(got[i] - want[i])));  // NaN (never written) fails below
      if (std::isnan(got[i])) worst = INFINITY;
      largest = std::max(largest, double(std::abs(want[i])));
    }
    EXPECT_GT(largest, 0.25);
    EXPECT_LT(worst, 0.005 * largest) << "largest " << largest;
  }
};

// The layer block by block the way the kernels work, in a CPU model of their reads.
std::vector<float> model(const MidLayerCase& t) {
  std::vector<float> got(t.want.size(), NAN);
  for (int by = 0; by < t.gh; ++by)
    for (int bx = 0; bx < t.gw; ++bx) {
      // Shared memory in halves: the input tile, then the two component matrices.
      std::vector<float> smem(MidLayout::end / 2, 0.0f);
      for (int p = 0; p < MidLayout::tile_side * MidLayout::tile_side; ++p)
        for (int c = 0; c < 48; ++c)
          smem[size_t(p * MidLayout::pixel_bytes / 2 + c)] = t.at(t.in, 16 * bx - 1 + p % MidLayout::tile_side, 16 * by - 1 + p / MidLayout::tile_side, c);
      std::vector<float> sums(64 * 48 * 4, 0.0f);  // [tile][channel][oy ox]
      for (int comp = 0; comp < 16; ++comp) {
        const int fy = comp >> 2, fx = comp & 3, slot = comp & 1;
        const int matrix = (MidLayout::transformed + slot * MidLayout::component_bytes) / 2;
        // B^T d B in binary16 pairs: two column combinations, then the row combination.
        for (int tile = 0; tile < 64; ++tile)
          for (int word = 0; word < 24; ++word)
            for (int half = 0; half < 2; ++half) {
              auto d = [&](int r, int c) {
                const int p = (2 * (tile >> 3) + r) * MidLayout::tile_side + 2 * (tile & 7) + c;
                return smem[size_t(p * MidLayout::pixel_bytes / 2 + 2 * word + half)];
              };
              auto row = [&](int r) { return cuda_kernels_mid_rounded(d(r, MidLayout::first(fx)) + float(MidLayout::sign(fx)) * d(r, MidLayout::second(fx))); };
              smem[size_t(matrix + MidLayout::v_offset(tile, word) / 2 + half)] =
                  cuda_kernels_mid_rounded(row(MidLayout::first(fy)) + float(MidLayout::sign(fy)) * row(MidLayout::second(fy)));
            }
        // Warp (mt, np): A rows through the ldmatrix lanes, B from the packed words, binary16
        // products per step; then A^T M A into the sums.
        for (int mt = 0; mt < 4; ++mt)
          for (int np = 0; np < 3; ++np)
            for (int nt = 0; nt < 2; ++nt) {
              float M[16][8] = {};
              for (int ks = 0; ks < 3; ++ks) {
                float A[16][16], B[16][8];
                for (int lane = 0; lane < 32; ++lane) {
                  const int g = lane / 4, tg = lane % 4;
                  for (int q = 0; q < 4; ++q) {
                    const int addr = matrix + MidLayout::a_row_offset(mt, ks, 8 * q + lane / 4) / 2 + 2 * tg;
                    for (int j = 0; j < 2; ++j) A[g + 8 * (q & 1)][2 * tg + 8 * (q >> 1) + j] = smem[size_t(addr + j)];
                  }
                  const uint16_t* b = t.weights.data() + MidLayout::b_offset(comp, ks, 2 * np + nt, lane) / 2;
                  B[2 * tg][g] = vp::half_to_float(b[0]);
                  B[2 * tg + 1][g] = vp::half_to_float(b[1]);
                  B[2 * tg + 8][g] = vp::half_to_float(b[2]);
                  B[2 * tg + 9][g] = vp::half_to_float(b[3]);
                }
                for (int r = 0; r < 16; ++r)
                  for (int n = 0; n < 8; ++n) {
                    float s = M[r][n];
                    for (int k = 0; k < 16; ++k) s += A[r][k] * B[k][n];
                    M[r][n] = cuda_kernels_mid_rounded(s);
                  }
              }
              for (int r = 0; r < 16; ++r)
                for (int n = 0; n < 8; ++n)
                  for (int o = 0; o < 4; ++o)
                    sums[(size_t(16 * mt + r) * 48 + size_t(16 * np + 8 * nt + n)) * 4 + size_t(o)] +=
                        float(MidLayout::at(o >> 1, fy) * MidLayout::at(o & 1, fx)) * M[r][n];
            }
      }
      for (int tile = 0; tile < 64; ++tile)
        for (int o = 0; o < 4; ++o) {
          const int x = 16 * bx + 2 * (tile & 7) + (o & 1), y = 16 * by + 2 * (tile >> 3) + (o >> 1);
          if (x >= t.hw || y >= t.hh) continue;
          for (int ch = 0; ch < 48; ++ch) {
            float v = sums[(size_t(tile) * 48 + size_t(ch)) * 4 + size_t(o)] + t.biases[size_t(ch)];
            v = cuda_kernels_mid_rounded(std::max(v, 0.0f) + t.slopes[size_t(ch)] * std::min(v, 0.0f));
            if (t.skip) v = cuda_kernels_mid_rounded(v + t.at(t.head, x, y, ch));
            got[(size_t(y) * t.hw + size_t(x)) * 48 + size_t(ch)] = v;
          }
        }
    }
  return got;
}

TEST(CudaMidKernels, ModelSumsMatchTheMiddleLayer) {
  for (const auto& [layer, skip] : {std::pair{size_t(2), false}, std::pair{size_t(7), true}}) {
    SCOPED_TRACE(layer);
    const MidLayerCase t(layer, skip);
    t.expect_matches(model(t));
  }
}

// The kernels' PTX text itself, run block by block on the CPU on the same layers; the last block
// is inactive and must leave its pixels alone.
TEST(CudaMidKernels, KernelTextComputesTheMiddleLayer) {
  for (const auto& [layer, skip] : {std::pair{size_t(2), false}, std::pair{size_t(7), true}}) {
    SCOPED_TRACE(layer);
    const MidLayerCase t(layer, skip);
    auto halves = [](const std::vector<float>& m) {
      std::vector<uint16_t> h(m.size());
      for (size_t i = 0; i < m.size(); ++i) h[i] = vp::f32_to_half(m[i]);
      return h;
    };
    const std::vector<uint16_t> in = halves(t.in), head = halves(t.head);
    std::vector<uint16_t> out(in.size(), 0xFFFF);
    std::vector<uint8_t> active(size_t(t.gw) * t.gh, 1);
    active.back() = 0;
    ptx_interp::Kernel kernel(vp::cuda_ptx_text(), skip ? "k_mid_l1_skip" : "k_mid_l1");
    kernel.add_memory(in.data(), in.size() * 2);
    kernel.add_memory(head.data(), head.size() * 2);
    kernel.add_memory(out.data(), out.size() * 2);
    kernel.add_memory(t.weights.data(), t.weights.size() * 2);
    kernel.add_memory(t.biases.data(), 192);
    kernel.add_memory(t.slopes.data(), 192);
    kernel.add_memory(active.data(), active.size());
    auto addr = [](const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); };
    std::vector<uint64_t> args = {addr(out.data()),      addr(in.data()),     addr(t.weights.data()),
                                  addr(t.biases.data()), addr(t.slopes.data()), addr(active.data()),
                                  uint64_t(t.hw),        uint64_t(t.hh),      uint64_t(t.gw)};
    if (skip) args.push_back(addr(head.data()));
    ASSERT_NO_THROW(kernel.run(args, t.gw, t.gh, 512, 47872));
    std::vector<float> got(out.size());
    for (size_t i = 0; i < got.size(); ++i) got[i] = vp::half_to_float(out[i]);
    // The inactive block's pixels stay blank; the comparison skips them.
    for (int y = 16 * (t.gh - 1); y < t.hh; ++y)
      for (int x = 16 * (t.gw - 1); x < t.hw; ++x)
        for (int ch = 0; ch < 48; ++ch) {
          const size_t i = (size_t(y) * t.hw + size_t(x)) * 48 + size_t(ch);
          EXPECT_EQ(out[i], 0xFFFF) << "inactive block written at " << x << "," << y;
          got[i] = t.want[i];
        }
    t.expect_matches(got);
  }
}

}  // namespace
