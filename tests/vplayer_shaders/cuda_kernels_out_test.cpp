// The kernels that finish a frame, as text (no CUDA toolkit here to assemble them) and through CPU
// models of what they read and sum, against the layer maths computed plainly.
#include "vplayer/cuda_kernels.hpp"
#include "vplayer/cuda_mode.hpp"
#include "vplayer/shader_network.hpp"
#include "vplayer/shader_presets.hpp"
#include "vplayer/shader_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {
namespace vp = velmora_anime::vplayer;

size_t count_in(std::string_view kernel, const std::string& what) {
  static const std::string ptx = vp::cuda_ptx_text();
  const size_t at = ptx.find(".entry " + std::string(kernel) + "(");
  EXPECT_NE(at, std::string::npos) << kernel;
  if (at == std::string::npos) return 0;
  const std::string body = ptx.substr(at, ptx.find("\n}\n", at) - at);
  size_t n = 0;
  for (size_t p = body.find(what); p != std::string::npos; p = body.find(what, p + 1)) ++n;
  return n;
}

float rounded(double v) { return vp::half_to_float(vp::f32_to_half(float(v))); }

// The tail: 3 reduction steps x 4 row tiles x 2 output tiles on tensor cores per warp, the input
// tile in 16-byte pieces, the transform in binary16 pairs, and a store per half of the block into
// the surface or the buffer.
TEST(CudaPtxOut, TailText) {
  static_assert(vp::CudaTailLayout::end <= 47680, "within the launch's dynamic shared memory");
  for (bool surface : {false, true}) {
    const std::string k = surface ? "k_tail_out_surf" : "k_tail_out_lin";
    SCOPED_TRACE(k);
    EXPECT_TRUE(vp::cuda_kernel(k)->body_written);
    EXPECT_EQ(count_in(k, "mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32"), 24u);
    EXPECT_EQ(count_in(k, "cp.async.cg.shared.global"), 4u);
    EXPECT_EQ(count_in(k, "fma.rn.f16x2"), 3u * 4 * 4 * 3);
    EXPECT_EQ(count_in(k, "ld.shared.b32"), 3u * 4 * 4 * 4) << "four taps per A word";
    EXPECT_EQ(count_in(k, "ld.global.v2.b32"), 6u);
    EXPECT_EQ(count_in(k, "st.shared.v2.f32"), 16u) << "32 products per lane, two at a time";
    EXPECT_EQ(count_in(k, "ld.shared.f32"), 2u * 3 * 10) << "9 components and a bias per channel";
    EXPECT_EQ(count_in(k, "bar.sync 0;"), 5u);
    EXPECT_EQ(count_in(k, "add.sat.f32"), 6u);
    EXPECT_EQ(count_in(k, "sust.b.2d.v4.b16.trap"), surface ? 2u : 0u);
    EXPECT_EQ(count_in(k, "st.global.v4.u16"), surface ? 0u : 2u);
    EXPECT_EQ(count_in(k, "cvta.to.global.u64 %rd0,"), surface ? 0u : 1u) << "a surface is no address";
  }
}

// The tail's sums on an odd-sized frame: the shared tile, the transformed inputs each warp builds
// (binary16 rounding at each step), the B fragments, the exchange of components and the thread
// that finishes each pixel, against the tail layer computed directly from its definition (zero
// padding, 3 x 3 convolution, depth to space, the source added, clamped). Every pixel of the image
// is finished exactly once.
TEST(CudaPtxOut, TailKernelSumsMatchTheTailLayer) {
  using L = vp::CudaTailLayout;
  const std::string ul = *vp::embedded_shader_file("Velmora_UL_Restore_CS.glsl");
  const auto wt = vp::cuda_prepare_weights(vp::embedded_weights_blob(), ul);
  const auto net = vp::stunet_decode(vp::embedded_weights_blob());
  ASSERT_TRUE(wt && net);
  const int W = 37, H = 21, P = 38, hw = (W + 1) / 2, hh = (H + 1) / 2;
  std::vector<uint16_t> map(size_t(hw) * hh * 48), src(size_t(P) * H * 4);
  for (size_t i = 0; i < map.size(); ++i) map[i] = vp::f32_to_half(float(int((i * 7919) % 2001) - 1000) / 2000.0f);
  for (size_t i = 0; i < src.size(); ++i) src[i] = vp::f32_to_half(float((i * 104729) % 1000) / 1000.0f);
  auto feat = [&](int x, int y, int ch) {
    return x < 0 || y < 0 || x >= hw || y >= hh ? 0.0f : vp::half_to_float(map[(size_t(y) * hw + x) * 48 + ch]);
  };
  auto b_elem = [&](int comp, int k, int o) {
    const int s = k / 16, kk = k % 16, lane = 4 * (o % 8) + (kk % 8) / 2;
    const size_t half = size_t(L::fragment_offset(comp, s, o / 8, lane)) / 2 + (kk >= 8 ? 2 : 0) + kk % 2;
    return vp::half_to_float(wt->tail_weights[half]);
  };
  std::vector<int> written(size_t(W) * H, 0);
  double worst = 0;
  for (int by = 0; by < (hh + 15) / 16; ++by)
    for (int bx = 0; bx < (hw + 15) / 16; ++bx) {
      std::vector<float> tile(size_t(L::tile_side) * L::tile_side * 48);
      for (int i = 0; i < L::tile_side * L::tile_side; ++i)
        for (int ch = 0; ch < 48; ++ch)
          tile[size_t(i) * 48 + ch] = feat(16 * bx - 1 + i % L::tile_side, 16 * by - 1 + i / L::tile_side, ch);
      // Component c of output o for 2 x 2 tile m (column m % 8, row m / 8), as warp c sums it.
      std::vector<float> M(16 * 64 * 16);
      for (int c = 0; c < 16; ++c) {
        const int fy = c / 4, fx = c % 4;
        const float sr = fy == 1 ? 1.0f : -1.0f, sc = fx == 1 ? 1.0f : -1.0f;
        for (int m = 0; m < 64; ++m) {
          float v[48];
          for (int ch = 0; ch < 48; ++ch) {
            auto d = [&](int r, int col) { return tile[(size_t(2 * (m / 8) + r) * L::tile_side + 2 * (m % 8) + col) * 48 + ch]; };
            const float h1 = rounded(d(L::first(fy), L::first(fx)) + sc * d(L::first(fy), L::second(fx)));
            const float h2 = rounded(d(L::second(fy), L::first(fx)) + sc * d(L::second(fy), L::second(fx)));
            v[ch] = rounded(h1 + sr * h2);
          }
          for (int o = 0; o < 16; ++o) {
            float acc = 0;
            for (int ch = 0; ch < 48; ++ch) acc += v[ch] * b_elem(c, ch, o);
            M[(size_t(c) * 64 + m) * 16 + o] = acc;
          }
        }
      }
      for (int r = 0; r < 2; ++r)
        for (int t = 0; t < 512; ++t) {
          const int tl = t >> 4, p = (t >> 2) & 3, s = t & 3, ox = p & 1, oy = p >> 1, m = tl + 32 * r;
          const int X = 32 * bx + 4 * (tl & 7) + 2 * ox + (s & 1), Y = 32 * by + 16 * r + 4 * (tl >> 3) + 2 * oy + (s >> 1);
          if (X >= W || Y >= H) continue;
          ++written[size_t(Y) * W + X];
          ASSERT_EQ(s, (Y % 2) * 2 + X % 2);
          const float ys = oy ? -1.0f : 1.0f, xs = ox ? -1.0f : 1.0f;
          for (int colour = 0; colour < 3; ++colour) {
            const int o = 4 * colour + s;
            auto at = [&](int a, int b) { return M[(size_t(a * 4 + b) * 64 + m) * 16 + o]; };
            float rj[3];
            for (int j = 0; j < 3; ++j) rj[j] = at(oy, ox + j) + ys * (at(oy + 1, ox + j) + at(oy + 2, ox + j));
            const float main = vp::half_to_float(src[(size_t(Y) * P + X) * 4 + colour]);
            const float got = rj[0] + xs * (rj[1] + rj[2]) + wt->tail_biases[size_t(o)] + main;
            double want = net->tail.biases[size_t(o)] + main;
            for (uint32_t i = 0; i < 48; ++i)
              for (int ky = 0; ky < 3; ++ky)
                for (int kx = 0; kx < 3; ++kx)
                  want += double(net->tail.w(uint32_t(o), i, uint32_t(ky), uint32_t(kx))) * feat(X / 2 + kx - 1, Y / 2 + ky - 1, int(i));
            worst = std::max(worst, std::abs(want - got));
          }
        }
    }
  EXPECT_EQ(std::count(written.begin(), written.end(), 1), W * H);
  EXPECT_LT(worst, 2e-4);
}

}  // namespace
