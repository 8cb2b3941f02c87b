// The CUDA mode's weight repacking: the tensor-core operand order and the Winograd transform.
#include "vplayer/cuda/cuda_pack.hpp"
#include "vplayer/shaders/shader_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

namespace {
namespace vp = velmora_anime::vplayer;

std::vector<uint16_t> iota(size_t n) {
  std::vector<uint16_t> v(n);
  std::iota(v.begin(), v.end(), uint16_t{0});
  return v;
}

TEST(CudaPack, FragmentOrder) {
  const size_t outs = 32, red = 32;
  const std::vector<uint16_t> f = vp::cuda_mma_fragment_order(iota(outs * red), outs, red);
  auto at = [&](size_t o, size_t k) { return static_cast<uint16_t>(o * red + k); };
  ASSERT_EQ(f.size(), outs * red);
  std::vector<uint16_t> sorted = f;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, iota(outs * red));  // every element once
  EXPECT_EQ((std::vector<uint16_t>(f.begin(), f.begin() + 4)), (std::vector{at(0, 0), at(0, 1), at(0, 8), at(0, 9)}));
  // Lane 5 of the first half: output 1, k = 2.
  EXPECT_EQ((std::vector<uint16_t>(f.begin() + 20, f.begin() + 24)), (std::vector{at(1, 2), at(1, 3), at(1, 10), at(1, 11)}));
  EXPECT_EQ(f[128], at(8, 0));  // the second 8-output half
  EXPECT_EQ(f[256], at(16, 0));  // output chunks come before the next reduction chunk
  EXPECT_EQ(f[512], at(0, 16));
}

// The packed components give, through the F(2x2, 3x3) transforms, the same 2x2 outputs as a direct
// 3x3 correlation of a 4x4 tile; padded outputs stay zero.
TEST(CudaPack, WinogradMatchesDirectCorrelation) {
  const size_t outs = 12, padded = 16, ins = 16;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-1, 1);
  std::vector<float> w(outs * ins * 9), d(ins * 16);
  for (float& v : w) v = dist(rng);
  for (float& v : d) v = dist(rng);
  const std::vector<uint16_t> packed = vp::cuda_pack_winograd(w, outs, padded, ins);
  ASSERT_EQ(packed.size(), 16 * padded * ins);
  const std::vector<uint16_t> perm = vp::cuda_mma_fragment_order(iota(padded * ins), padded, ins);
  // U[comp][o][i] back from fragment order.
  std::vector<float> U(16 * padded * ins);
  for (size_t c = 0; c < 16; ++c)
    for (size_t j = 0; j < padded * ins; ++j) U[c * padded * ins + perm[j]] = vp::half_to_float(packed[c * padded * ins + j]);
  const double Bt[4][4] = {{1, 0, -1, 0}, {0, 1, 1, 0}, {0, -1, 1, 0}, {0, 1, 0, -1}};
  const double At[2][4] = {{1, 1, 1, 0}, {0, 1, -1, -1}};
  for (size_t o = 0; o < padded; ++o) {
    double M[4][4] = {};
    for (size_t i = 0; i < ins; ++i) {
      double V[4][4] = {};  // Bt d B
      for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b)
          for (int x = 0; x < 4; ++x)
            for (int y = 0; y < 4; ++y) V[a][b] += Bt[a][x] * d[i * 16 + x * 4 + y] * Bt[b][y];
      for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b) M[a][b] += U[size_t(a * 4 + b) * padded * ins + o * ins + i] * V[a][b];
    }
    for (int p = 0; p < 2; ++p)
      for (int q = 0; q < 2; ++q) {
        double got = 0, want = 0;
        for (int a = 0; a < 4; ++a)
          for (int b = 0; b < 4; ++b) got += At[p][a] * M[a][b] * At[q][b];
        if (o < outs)
          for (size_t i = 0; i < ins; ++i)
            for (int b = 0; b < 3; ++b)
              for (int c = 0; c < 3; ++c) want += w[(o * ins + i) * 9 + b * 3 + c] * d[i * 16 + (p + b) * 4 + q + c];
        EXPECT_NEAR(got, want, 2e-2) << o << " " << p << q;
      }
  }
}

TEST(CudaPack, HalvesAndErrorTexts) {
  const float v[12] = {0, 1, -2, 0.5f, 65504, 1e6f, -1e6f, 0x1p-24f, 3, 4, 5, 6};
  const auto h = vp::pack_half12(std::span<const float, 12>(v));
  EXPECT_EQ(h[1], 0x3C00);
  EXPECT_EQ(h[2], 0xC000);
  EXPECT_EQ(h[5], 0x7BFF);  // saturates
  EXPECT_EQ(h[6], 0xFBFF);
  EXPECT_EQ(h[7], 0x0001);
  EXPECT_EQ(vp::cuda_error_text(0, "cuStreamCreate"), "");
  EXPECT_EQ(vp::cuda_error_text(201, "cuStreamCreate"), "cuStreamCreate failed (CUDA err 201)");
}

}  // namespace
