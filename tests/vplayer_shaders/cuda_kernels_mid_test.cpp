// The Winograd middle-layer kernels: their PTX as text (no CUDA toolkit here to assemble it), and a
// CPU model of what they read and sum (the shared tile, the swizzled transformed inputs taken by
// ldmatrix lanes, the packed B fragments, binary16 products, the f32 output transform) against a
// direct 3 x 3 convolution of the layer.
#include "vplayer/cuda_kernels.hpp"
#include "vplayer/cuda_mode.hpp"
#include "vplayer/shader_network.hpp"
#include "vplayer/shader_presets.hpp"
#include "vplayer/shader_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace {
namespace vp = velmora_anime::vplayer;
using L = vp::CudaMidLayout;

std::string kernel_text(std::string_view name) {
  const std::string ptx = vp::cuda_ptx_text();
  const size_t at = ptx.find(".entry " + std::string(name) + "(");
  if (at == std::string::npos) return {};
  return ptx.substr(at, ptx.find("\n}\n", at) - at);
}

size_t count(const std::string& body, std::string_view what) {
  size_t n = 0;
  for (size_t p = body.find(what); p != std::string::npos; p = body.find(what, p + 1)) ++n;
  return n;
}

// Sixteen components x three reduction steps x two channel tiles on tensor cores, one A load per
// component and step; the tile in 16-byte asynchronous copies (four rounds) plus one for biases
// and slopes; a barrier after the loads, one per round and one between rounds; 2 channel tiles x
// 8 pixels stored, the skip variant reading the head's pair for each.
TEST(CudaMidKernels, Text) {
  static_assert(L::end <= 47872, "within the launch's dynamic shared memory");
  static_assert(L::tile_bytes + 384 == L::transformed && L::end == 43776);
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
    EXPECT_EQ(count(body, "[%rd23+" + std::to_string(L::b_offset(15, 2, 1, 0)) + "]"), 1u);
  }
}

float rounded(float v) { return vp::half_to_float(vp::f32_to_half(v)); }

// One middle layer on a small odd-sized half-resolution map, block by block the way the kernel
// works, against the layer from its definition.
TEST(CudaMidKernels, SumsMatchTheMiddleLayer) {
  const std::string ul = *vp::embedded_shader_file("Velmora_UL_Restore_CS.glsl");
  const auto wt = vp::cuda_prepare_weights(vp::embedded_weights_blob(), ul);
  const auto net = vp::stunet_decode(vp::embedded_weights_blob());
  ASSERT_TRUE(wt && net);
  const int hw = 19, hh = 17, gw = (hw + 15) / 16, gh = (hh + 15) / 16;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-0.5f, 1.0f);
  std::vector<float> in(size_t(hw) * hh * 48), head(in.size());
  for (float& v : in) v = rounded(dist(rng));
  for (float& v : head) v = rounded(dist(rng));
  auto at = [&](const std::vector<float>& m, int x, int y, int c) {
    return x < 0 || y < 0 || x >= hw || y >= hh ? 0.0f : m[(size_t(y) * hw + x) * 48 + c];
  };

  struct Case {
    size_t layer;
    bool skip;
  };
  for (const Case cs : {Case{2, false}, Case{7, true}}) {
    SCOPED_TRACE(cs.layer);
    const uint16_t* weights = wt->middle_weights.data() + cs.layer * 16 * 48 * 48;
    const float* biases = wt->middle_biases.data() + cs.layer * 48;
    const float* slopes = wt->middle_slopes.data() + cs.layer * 48;
    const vp::ConvLayer& layer = net->middle[cs.layer];
    double worst = 0, largest = 0;
    for (int by = 0; by < gh; ++by)
      for (int bx = 0; bx < gw; ++bx) {
        // Shared memory in halves: the input tile, then the two component matrices.
        std::vector<float> smem(L::end / 2, 0.0f);
        for (int p = 0; p < L::tile_side * L::tile_side; ++p)
          for (int c = 0; c < 48; ++c)
            smem[size_t(p * L::pixel_bytes / 2 + c)] =
                at(in, 16 * bx - 1 + p % L::tile_side, 16 * by - 1 + p / L::tile_side, c);
        std::vector<float> sums(64 * 48 * 4, 0.0f);  // [tile][channel][oy ox]
        for (int comp = 0; comp < 16; ++comp) {
          const int fy = comp >> 2, fx = comp & 3, slot = comp & 1;
          const int matrix = (L::transformed + slot * L::component_bytes) / 2;
          // B^T d B in binary16 pairs: two column combinations, then the row combination.
          for (int tile = 0; tile < 64; ++tile)
            for (int word = 0; word < 24; ++word)
              for (int half = 0; half < 2; ++half) {
                auto d = [&](int r, int c) {
                  const int p = (2 * (tile >> 3) + r) * L::tile_side + 2 * (tile & 7) + c;
                  return smem[size_t(p * L::pixel_bytes / 2 + 2 * word + half)];
                };
                auto row = [&](int r) { return rounded(d(r, L::first(fx)) + float(L::sign(fx)) * d(r, L::second(fx))); };
                smem[size_t(matrix + L::v_offset(tile, word) / 2 + half)] =
                    rounded(row(L::first(fy)) + float(L::sign(fy)) * row(L::second(fy)));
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
                    const int g = lane / 4, t = lane % 4;
                    for (int q = 0; q < 4; ++q) {
                      const int src = 8 * q + lane / 4;
                      const int addr = matrix + L::a_row_offset(mt, ks, src) / 2 + 2 * t;
                      for (int j = 0; j < 2; ++j) A[g + 8 * (q & 1)][2 * t + 8 * (q >> 1) + j] = smem[size_t(addr + j)];
                    }
                    const uint16_t* b = weights + L::b_offset(comp, ks, 2 * np + nt, lane) / 2;
                    B[2 * t][g] = vp::half_to_float(b[0]);
                    B[2 * t + 1][g] = vp::half_to_float(b[1]);
                    B[2 * t + 8][g] = vp::half_to_float(b[2]);
                    B[2 * t + 9][g] = vp::half_to_float(b[3]);
                  }
                  for (int r = 0; r < 16; ++r)
                    for (int n = 0; n < 8; ++n) {
                      float s = M[r][n];
                      for (int k = 0; k < 16; ++k) s += A[r][k] * B[k][n];
                      M[r][n] = rounded(s);
                    }
                }
                for (int r = 0; r < 16; ++r)
                  for (int n = 0; n < 8; ++n)
                    for (int o = 0; o < 4; ++o)
                      sums[(size_t(16 * mt + r) * 48 + size_t(16 * np + 8 * nt + n)) * 4 + size_t(o)] +=
                          float(L::at(o >> 1, fy) * L::at(o & 1, fx)) * M[r][n];
              }
        }
        for (int tile = 0; tile < 64; ++tile)
          for (int o = 0; o < 4; ++o) {
            const int x = 16 * bx + 2 * (tile & 7) + (o & 1), y = 16 * by + 2 * (tile >> 3) + (o >> 1);
            if (x >= hw || y >= hh) continue;
            for (int ch = 0; ch < 48; ++ch) {
              float v = sums[(size_t(tile) * 48 + size_t(ch)) * 4 + size_t(o)] + biases[ch];
              v = rounded(std::max(v, 0.0f) + slopes[ch] * std::min(v, 0.0f));
              if (cs.skip) v = rounded(v + at(head, x, y, ch));
              double want = layer.biases[size_t(ch)];
              for (int i = 0; i < 48; ++i)
                for (int ky = 0; ky < 3; ++ky)
                  for (int kx = 0; kx < 3; ++kx)
                    want += double(layer.w(uint32_t(ch), uint32_t(i), uint32_t(ky), uint32_t(kx))) *
                            at(in, x + kx - 1, y + ky - 1, i);
              want = std::max(want, 0.0) + net->middle_slopes[cs.layer][size_t(ch)] * std::min(want, 0.0);
              if (cs.skip) want += at(head, x, y, ch);
              worst = std::max(worst, std::abs(want - v));
              largest = std::max(largest, std::abs(want));
            }
          }
      }
    EXPECT_GT(largest, 0.25);
    EXPECT_LT(worst, 0.005 * largest) << "largest " << largest;
  }
}

}  // namespace
