// The kernels that finish a frame, as text (no CUDA toolkit here to assemble them) and through CPU
// models of what they read and sum, against the layer maths computed plainly.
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

namespace {
namespace vp = velmora_anime::vplayer;

// Checks the tail and reconstruction kernels by text and by numbers. The text tests cut one
// kernel's body out of the PTX, from its .entry line to the first brace alone on a line, and count
// instructions in it; an unknown kernel name fails the test and counts 0. The numeric tests put
// made-up maps and pictures through a C++ model of the threads or through the PTX interpreter,
// then compare with tail_layer or reconstruct_reference, which sum in double. The tail's weights
// come from one test blob, read once as packed fragments and once as the plain network, so the
// packing is tested too.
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

// Narrows to f32 first and then to binary16. The models call it at each step where the kernel's
// value is taken to be binary16, because rounding only once at the end would give slightly
// different sums.
float cuda_kernels_out_rounded(double v) { return vp::half_to_float(vp::f32_to_half(float(v))); }

// Tail channel o of half-resolution pixel (hx, hy) plus its bias, from the layer's definition.
template <class Feat>
double tail_layer(const vp::StunetNet& net, const Feat& feat, int hx, int hy, int o) {
  // Summed in double so that its own rounding stays far below the test limits. feat is asked for
  // coordinates one pixel outside the map and has to return 0 there, which is what makes the zero
  // padding.
  double want = net.tail.biases[size_t(o)];
  for (uint32_t i = 0; i < 48; ++i)
    for (int ky = 0; ky < 3; ++ky)
      for (int kx = 0; kx < 3; ++kx)
        want += double(net.tail.w(uint32_t(o), i, uint32_t(ky), uint32_t(kx))) * feat(hx + kx - 1, hy + ky - 1, int(i));
  return want;
}

// The tail: 3 reduction steps x 4 row tiles x 2 output tiles on tensor cores per warp, the input
// tile in 16-byte pieces, the transform in binary16 pairs, and a store per half of the block into
// the surface or the buffer.
TEST(CudaPtxOut, TailText) {
  // TailRunMatchesTheTailLayer passes the same 47680 bytes to the interpreter, so the two numbers
  // have to change together.
  static_assert(vp::CudaTailLayout::end <= 47680, "within the launch's dynamic shared memory");
  for (bool surface : {false, true}) {
    const std::string k = surface ? "k_tail_out_surf" : "k_tail_out_lin";
    SCOPED_TRACE(k);
    EXPECT_TRUE(vp::cuda_kernel(k)->body_written);
    EXPECT_EQ(count_in(k, "mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32"), 24u);
    EXPECT_EQ(count_in(k, "cp.async.cg.shared.global"), 4u);
    // Three steps x 4 row tiles x 4 words of A per lane, each word made by three combinations: two
    // across columns, then one across rows.
    EXPECT_EQ(count_in(k, "fma.rn.f16x2"), 3u * 4 * 4 * 3);
    EXPECT_EQ(count_in(k, "ld.shared.b32"), 3u * 4 * 4 * 4) << "four taps per A word";
    EXPECT_EQ(count_in(k, "ld.global.v2.b32"), 6u);
    // A lane holds four results of each 16 x 8 product, so 4 row tiles x 2 output tiles leave it
    // with 32.
    EXPECT_EQ(count_in(k, "st.shared.v2.f32"), 16u) << "32 products per lane, two at a time";
    // Two halves of the block x 3 colours. One pixel of a 2 x 2 Winograd tile needs a 3 x 3 subset
    // of the 16 components.
    EXPECT_EQ(count_in(k, "ld.shared.f32"), 2u * 3 * 10) << "9 components and a bias per channel";
    EXPECT_EQ(count_in(k, "bar.sync 0;"), 5u);
    // One saturating add per colour and half block; it clamps the result to 0..1.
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
  const auto wt = vp::cuda_prepare_weights(ptx_interp::kernel_test_blob(), ul);
  const auto net = vp::stunet_decode(ptx_interp::kernel_test_blob());
  ASSERT_TRUE(wt && net);
  // The map is half the frame rounded up, 19 x 11 here, so two blocks lie side by side and the
  // second has only 3 map columns inside the image.
  const int W = 37, H = 21, P = 38, hw = (W + 1) / 2, hh = (H + 1) / 2;
  std::vector<uint16_t> map(size_t(hw) * hh * 48), src(size_t(P) * H * 4);
  // A repeatable fill, from -0.5 to 0.5 for the map and 0 to 0.999 for the source. The cast to int
  // comes before the subtraction because size_t would wrap below zero.
  for (size_t i = 0; i < map.size(); ++i) map[i] = vp::f32_to_half(float(int((i * 7919) % 2001) - 1000) / 2000.0f);
  for (size_t i = 0; i < src.size(); ++i) src[i] = vp::f32_to_half(float((i * 104729) % 1000) / 1000.0f);
  auto feat = [&](int x, int y, int ch) {
    return x < 0 || y < 0 || x >= hw || y >= hh ? 0.0f : vp::half_to_float(map[(size_t(y) * hw + x) * 48 + ch]);
  };
  // Finds weight (component, input channel k, output o) in the packed B fragments, where each lane
  // owns four halves. For k = 29 and o = 10: step 1, kk = 13, output tile 1, lane 4 * 2 + 5 / 2 =
  // 10, and half 2 + 1 = 3 of that lane's four.
  auto b_elem = [&](int comp, int k, int o) {
    const int s = k / 16, kk = k % 16, lane = 4 * (o % 8) + (kk % 8) / 2;
    const size_t half = size_t(L::fragment_offset(comp, s, o / 8, lane)) / 2 + (kk >= 8 ? 2 : 0) + kk % 2;
    return vp::half_to_float(wt->tail_weights[half]);
  };
  std::vector<int> written(size_t(W) * H, 0);
  double worst = 0;
  for (int by = 0; by < (hh + 15) / 16; ++by)
    for (int bx = 0; bx < (hw + 15) / 16; ++bx) {
      // The tile starts one pixel left of and above the block, as far as a 3 x 3 kernel on the
      // first pixel reaches. feat supplies zeros where the tile leaves the map.
      std::vector<float> tile(size_t(L::tile_side) * L::tile_side * 48);
      for (int i = 0; i < L::tile_side * L::tile_side; ++i)
        for (int ch = 0; ch < 48; ++ch)
          tile[size_t(i) * 48 + ch] = feat(16 * bx - 1 + i % L::tile_side, 16 * by - 1 + i / L::tile_side, ch);
      // Component c of output o for 2 x 2 tile m (column m % 8, row m / 8), as warp c sums it.
      std::vector<float> M(16 * 64 * 16);
      for (int c = 0; c < 16; ++c) {
        const int fy = c / 4, fx = c % 4;
        // In the Winograd input transform for 2 x 2 outputs only combination 1 adds its two taps;
        // 0, 2 and 3 subtract the second from the first.
        const float sr = fy == 1 ? 1.0f : -1.0f, sc = fx == 1 ? 1.0f : -1.0f;
        for (int m = 0; m < 64; ++m) {
          float v[48];
          for (int ch = 0; ch < 48; ++ch) {
            auto d = [&](int r, int col) { return tile[(size_t(2 * (m / 8) + r) * L::tile_side + 2 * (m % 8) + col) * 48 + ch]; };
            // Columns are combined before rows, with a rounding after each combination. The other
            // order is equal on paper but rounds differently.
            const float h1 = cuda_kernels_out_rounded(d(L::first(fy), L::first(fx)) + sc * d(L::first(fy), L::second(fx)));
            const float h2 = cuda_kernels_out_rounded(d(L::second(fy), L::first(fx)) + sc * d(L::second(fy), L::second(fx)));
            v[ch] = cuda_kernels_out_rounded(h1 + sr * h2);
          }
          for (int o = 0; o < 16; ++o) {
            // Stays in f32 with no rounding to binary16 between channels, like the f32 accumulator
            // of the tail's mma instruction.
            float acc = 0;
            for (int ch = 0; ch < 48; ++ch) acc += v[ch] * b_elem(c, ch, o);
            M[(size_t(c) * 64 + m) * 16 + o] = acc;
          }
        }
      }
      for (int r = 0; r < 2; ++r)
        for (int t = 0; t < 512; ++t) {
          // Splits a thread number into 2 x 2 tile, pixel in that tile and depth-to-space
          // position. Thread 375 in half 0 of block (0, 0) has tl = 23, p = 1, s = 3, so ox = 1,
          // oy = 0 and it finishes X = 28 + 2 + 1 = 31, Y = 8 + 0 + 1 = 9. Two halves of 512
          // threads cover the block's 32 x 32 pixels.
          const int tl = t >> 4, p = (t >> 2) & 3, s = t & 3, ox = p & 1, oy = p >> 1, m = tl + 32 * r;
          const int X = 32 * bx + 4 * (tl & 7) + 2 * ox + (s & 1), Y = 32 * by + 16 * r + 4 * (tl >> 3) + 2 * oy + (s >> 1);
          if (X >= W || Y >= H) continue;
          ++written[size_t(Y) * W + X];
          // s also picks the tail channel, so it has to agree with the pixel's place in its 2 x 2
          // group.
          ASSERT_EQ(s, (Y % 2) * 2 + X % 2);
          const float ys = oy ? -1.0f : 1.0f, xs = ox ? -1.0f : 1.0f;
          for (int colour = 0; colour < 3; ++colour) {
            const int o = 4 * colour + s;
            auto at = [&](int a, int b) { return M[(size_t(a * 4 + b) * 64 + m) * 16 + o]; };
            float rj[3];
            // The output transform, rows first. With ox = 0 it sums components 0, 1 and 2; with ox
            // = 1 it takes component 1 minus components 2 and 3. The sign and the starting index
            // have to change together.
            for (int j = 0; j < 3; ++j) rj[j] = at(oy, ox + j) + ys * (at(oy + 1, ox + j) + at(oy + 2, ox + j));
            const float main = vp::half_to_float(src[(size_t(Y) * P + X) * 4 + colour]);
            const float got = rj[0] + xs * (rj[1] + rj[2]) + wt->tail_biases[size_t(o)] + main;
            // Both sides are compared without a clamp, so differences outside 0..1 count as well.
            const double want = tail_layer(*net, feat, X / 2, Y / 2, o) + main;
            worst = std::max(worst, std::abs(want - got));
          }
        }
    }
  // Counts the entries equal to 1, so a pixel finished twice lowers the total just as a skipped
  // one does.
  EXPECT_EQ(std::count(written.begin(), written.end(), 1), W * H);
  EXPECT_LT(worst, 2e-4);
}

// The tail's text run on the CPU (tensor-core products by their fragment layout) over an odd-sized
// frame: each pixel of an active block is the tail layer, depth to space, plus the source colour,
// clamped, alpha 1; an inactive block is left alone.
TEST(CudaPtxOut, TailRunMatchesTheTailLayer) {
  const std::string ul = *vp::embedded_shader_file("Velmora_UL_Restore_CS.glsl");
  const auto wt = vp::cuda_prepare_weights(ptx_interp::kernel_test_blob(), ul);
  const auto net = vp::stunet_decode(ptx_interp::kernel_test_blob());
  ASSERT_TRUE(wt && net);
  // Gives 2 x 2 blocks of 32 x 32 pixels, the last holding only 5 x 3 pixels of the frame. The
  // pitch is one pixel wider than the frame, so confusing the two shifts the rows.
  const int W = 37, H = 35, P = 38, hw = (W + 1) / 2, hh = (H + 1) / 2, gw = 2, gh = 2;
  std::vector<uint16_t> map(size_t(hw) * hh * 48), src(size_t(P) * H * 4), out(src.size(), 0xFFFF);
  // Wider than in the model test, -2.5 to 2.5, to push some sums outside 0..1 and exercise the
  // clamp.
  for (size_t i = 0; i < map.size(); ++i) map[i] = vp::f32_to_half(float(int((i * 7919) % 2001) - 1000) / 400.0f);
  for (size_t i = 0; i < src.size(); ++i) src[i] = vp::f32_to_half(float((i * 104729) % 1000) / 1000.0f);
  const std::vector<uint8_t> act = {1, 1, 1, 0};
  ptx_interp::Kernel kernel(vp::cuda_ptx_text(), "k_tail_out_lin");
  // The kernel gets raw host addresses, so each buffer it touches is registered with its size in
  // bytes, and none of these vectors may be resized before the run.
  kernel.add_memory(map.data(), map.size() * 2);
  kernel.add_memory(src.data(), src.size() * 2);
  kernel.add_memory(out.data(), out.size() * 2);
  kernel.add_memory(wt->tail_weights.data(), wt->tail_weights.size() * 2);
  kernel.add_memory(wt->tail_biases.data(), wt->tail_biases.size() * 4);
  kernel.add_memory(act.data(), act.size());
  auto addr = [](const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); };
  // The order has to follow the kernel's parameter list. After the arguments come the block grid,
  // the 512 threads per block and the shared memory size.
  kernel.run({addr(out.data()), addr(map.data()), addr(src.data()), addr(wt->tail_weights.data()), addr(wt->tail_biases.data()),
              addr(act.data()), uint64_t(W), uint64_t(H), uint64_t(hw), uint64_t(hh), uint64_t(gw), uint64_t(P)},
             gw, gh, 512, 47680);
  auto feat = [&](int x, int y, int ch) {
    return x < 0 || y < 0 || x >= hw || y >= hh ? 0.0f : vp::half_to_float(map[(size_t(y) * hw + x) * 48 + size_t(ch)]);
  };
  double worst = 0;
  int clamped = 0;
  for (int Y = 0; Y < H; ++Y)
    for (int X = 0; X < W; ++X) {
      const uint16_t* px = &out[(size_t(Y) * P + X) * 4];
      // Blocks are numbered row by row: pixel (33, 32) is in block 1 * 2 + 1 = 3, the inactive
      // one.
      if (!act[size_t(Y / 32 * gw + X / 32)]) {
        EXPECT_EQ(px[0], 0xFFFF) << "inactive block written at " << X << "," << Y;
        continue;
      }
      // 0x3C00 is 1.0 in binary16. As out was filled with 0xFFFF, this also catches an active
      // pixel that was never written.
      EXPECT_EQ(px[3], 0x3C00);
      for (int c = 0; c < 3; ++c) {
        const double sum = tail_layer(*net, feat, X / 2, Y / 2, 4 * c + (Y % 2) * 2 + X % 2) +
                           vp::half_to_float(src[(size_t(Y) * P + X) * 4 + size_t(c)]);
        clamped += sum < 0 || sum > 1;
        worst = std::max(worst, std::abs(vp::half_to_float(px[c]) - std::clamp(sum, 0.0, 1.0)));
      }
    }
  for (int y = 0; y < H; ++y) EXPECT_EQ(out[(size_t(y) * P + W) * 4], 0xFFFF) << "the pitch's spare column";
  // Proves that the data reached the clamp at all; without it the comparison could pass with the
  // clamp untested.
  EXPECT_GT(clamped, 0);
  EXPECT_LT(worst, 4e-4) << "binary16 rounding of the result is 2.4e-4 at most";
}

// The reconstruction: five passes with four barriers, one tile copy in its loop, the 5 x 5 source
// pixels of the overshoot limit, and one store into the surface or the buffer.
TEST(CudaPtxOut, ReconstructText) {
  for (bool surface : {false, true}) {
    const std::string k = surface ? "k_reconstruct_4k_surf" : "k_reconstruct_4k_lin";
    SCOPED_TRACE(k);
    EXPECT_TRUE(vp::cuda_kernel(k)->body_written);
    EXPECT_EQ(count_in(k, "bar.sync 0;"), 4u);
    EXPECT_EQ(count_in(k, "cp.async.ca.shared.global"), 1u);
    EXPECT_EQ(count_in(k, "ld.global.v4.u16"), 25u);
    EXPECT_EQ(count_in(k, "ld.shared.v4.u16"), 16u) << "the 4 x 4 taps of a point";
    EXPECT_EQ(count_in(k, "sust.b.2d.v4.b16.trap"), surface ? 1u : 0u);
    EXPECT_EQ(count_in(k, "st.global.v4.u16"), surface ? 0u : 1u);
    EXPECT_EQ(count_in(k, "cvta.to.global.u64 %rd0,"), surface ? 0u : 1u);
  }
}

// The reconstruction, read plainly from its description for one block: points placed by their
// positions a quarter pixel either side of the centres, Catmull-Rom weights from the cubic, and
// the rest of the maths as written, in double.
struct Frame {
  int w, h, pitch;
  const std::vector<uint16_t>& px;
  double at(int x, int y, int c) const {
    // Coordinates outside the picture repeat the edge pixel. The limit is the width and not the
    // pitch, so the spare column is never read.
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    return vp::half_to_float(px[(size_t(y) * pitch + x) * 4 + size_t(c)]);
  }
};

// The Rec. 709 weights. They add up to 1, so taking the same amount from all three channels lowers
// the luma by just that amount.
double luma(const std::array<double, 3>& c) { return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]; }

// Returns the block's 256 colours row by row, four stages in one pass: resample to a half-pixel
// grid, reshape the luma of the points near edges, filter four by four points down to each pixel,
// then limit brightness by the source.
std::vector<std::array<double, 3>> reconstruct_reference(const Frame& in, const Frame& src, int bx, int by) {
  const double x0 = 16 * bx - 7 + 1.75, y0 = 16 * by - 7 + 1.75;  // position of point 0
  // Weights for the four taps around a point, t being its distance past the second tap. At t =
  // 0.25 they are about -0.070, 0.867, 0.227 and -0.023, which add up to 1.
  auto cubic = [](double t) {
    return std::array<double, 4>{(-t * t * t + 2 * t * t - t) / 2, (3 * t * t * t - 5 * t * t + 2) / 2,
                                 (-3 * t * t * t + 4 * t * t + t) / 2, (t * t * t - t * t) / 2};
  };
  auto point = [&](double px, double py) {
    const int bxp = int(std::floor(px - 0.5)), byp = int(std::floor(py - 0.5));
    const auto wx = cubic(px - 0.5 - bxp), wy = cubic(py - 0.5 - byp);
    std::array<double, 3> v{};
    for (int c = 0; c < 3; ++c) {
      double sum = 0, lo = 1e9, hi = -1e9;
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) sum += wy[size_t(j)] * wx[size_t(i)] * in.at(bxp - 1 + i, byp - 1 + j, c);
      // The negative weights can overshoot at a hard edge, so the result is held within the range
      // of the four nearest pixels.
      for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 2; ++i) {
          lo = std::min(lo, in.at(bxp + i, byp + j, c));
          hi = std::max(hi, in.at(bxp + i, byp + j, c));
        }
      v[size_t(c)] = std::clamp(sum, lo, hi);
    }
    return v;
  };
  // Points are half a pixel apart, so 54 of them span the 16 pixels of the block plus a margin for
  // the edge search.
  constexpr int N = 54;
  std::vector<double> G(N * N);
  std::vector<std::array<double, 3>> C(N * N);
  for (int j = 0; j < N; ++j)
    for (int i = 0; i < N; ++i) {
      auto v = point(x0 + 0.5 * i, y0 + 0.5 * j);
      // Luma is taken before the colour is rounded to binary16; swapping these steps would change
      // what all later decisions are based on.
      G[size_t(j * N + i)] = luma(v);
      for (double& c : v) c = cuda_kernels_out_rounded(c);
      C[size_t(j * N + i)] = v;
    }
  auto g = [&](int i, int j) { return G[size_t(j * N + i)]; };
  auto sample = [&](double x, double y) {
    // Coordinates are in grid points. The upper limit keeps i + 1 and j + 1 at 53, the last point.
    x = std::clamp(x, 0.0, 52.999);
    y = std::clamp(y, 0.0, 52.999);
    const int i = int(x), j = int(y);
    const double fx = x - i, fy = y - j;
    const double top = g(i, j) + fx * (g(i + 1, j) - g(i, j)), bottom = g(i, j + 1) + fx * (g(i + 1, j + 1) - g(i, j + 1));
    return top + fy * (bottom - top);
  };
  auto clamp01 = [](double v) { return std::clamp(v, 0.0, 1.0); };
  auto out_c = C;
  // Points 9 to 44 are enough, since the final filter reads only 10 to 43. The longest step of 9
  // points then reaches from 0 to 53 at most.
  for (int j = 9; j < 45; ++j)
    for (int i = 9; i < 45; ++i) {
      double jxx = 0, jyy = 0, jxy = 0, mx3 = -1e9;
      for (int b = j - 1; b <= j + 1; ++b)
        for (int a = i - 1; a <= i + 1; ++a) {
          const double gx = (2 * g(a + 1, b) + g(a + 1, b - 1) + g(a + 1, b + 1) - g(a - 1, b - 1) - 2 * g(a - 1, b) - g(a - 1, b + 1)) / 8;
          const double gy = (2 * g(a, b + 1) + g(a - 1, b + 1) + g(a + 1, b + 1) - g(a - 1, b - 1) - 2 * g(a, b - 1) - g(a + 1, b - 1)) / 8;
          jxx += gx * gx / 9;
          jyy += gy * gy / 9;
          jxy += gx * gy / 9;
          mx3 = std::max(mx3, g(a, b));
        }
      // The small constant keeps rad above zero on flat areas, so the direction below never has
      // length 0.
      const double diff = jxx - jyy, rad = std::sqrt(diff * diff + 4 * jxy * jxy + 1e-12);
      double nx = diff + rad, ny = 2 * jxy;
      // On an edge whose gradient is purely vertical, diff is about -rad and the first form of the
      // vector vanishes. The second form then points along y: jxx = 0, jyy = 0.01, jxy = 0 gives
      // (0, 0.02).
      if (diff + rad < 1e-6) {
        nx = 2 * jxy;
        ny = jyy - jxx + rad;
      }
      const double len = std::hypot(nx, ny);
      nx /= len;
      ny /= len;
      // n points across the edge and t along it. On a flat area coherence is about 1e-6 / 3.6e-5 =
      // 0.03, below the 0.20 needed further down.
      const double tx = -ny, ty = nx, coherence = rad / (jxx + jyy + 3.6e-5);
      const double yc = g(i, j);
      auto along = [&](double dx, double dy, double d) { return sample(i + d * dx, j + d * dy); };
      const double t1 = along(tx, ty, 1), tm1 = along(tx, ty, -1), t2 = along(tx, ty, 2), tm2 = along(tx, ty, -2);
      // In grid points, so 9 means 4.5 pixels.
      const double steps[5] = {1.5, 3, 4.5, 6.5, 9};
      double p[5], m[5], hi = yc, lo = yc;
      for (int s = 0; s < 5; ++s) {
        p[s] = along(nx, ny, steps[s]);
        m[s] = along(nx, ny, -steps[s]);
        hi = std::max({hi, p[s], m[s]});
        lo = std::min({lo, p[s], m[s]});
      }
      const double rng = std::max(hi - lo, 1e-4);
      const double ytan = (2 * yc + 2 * (t1 + tm1) + t2 + tm2) / 8;
      // High when luma barely changes along the edge. If both neighbours differ by a tenth of rng,
      // the first factor is 1 - (0.2 * 1.6 - 0.12) = 0.8.
      const double coh = (1 - clamp01((std::abs(t1 - yc) + std::abs(tm1 - yc)) / rng * 1.6 - 0.12)) * clamp01((coherence - 0.20) * 2.6);
      // Contrast gate, measured relative to brightness and also in absolute terms. At 0 it makes
      // ys equal yc and act 0, so the curve's exponent is 1 and the point keeps its luma but for
      // the tiny clamp of t.
      const double cg = clamp01((rng / std::max(std::sqrt(std::max(hi, 0.04)), 0.35) - 0.040) * 14.5) * clamp01((rng - 0.015) * 55) * coh;
      const double ys = yc + 0.62 * cg * (ytan - yc);
      // Is 1 when the outer samples on both sides are level, changing by at most 0.06 of rng, and
      // falls to 0 at 0.26.
      const double step = clamp01((0.26 - std::max({std::abs(p[3] - p[2]), std::abs(p[4] - p[3]), std::abs(m[2] - m[3]), std::abs(m[3] - m[4])}) / rng) * 5);
      // fmin is the darker of the two outer sides, so depth is large only where both sides rise
      // above the darkest sample, as around a dark line.
      const double fp = std::max(p[3], p[4]), fm = std::max(m[3], m[4]), fmin = std::min(fp, fm), depth = std::max(fmin - lo, 0.0);
      const double shoulder = clamp01(std::sqrt(std::max(fp - p[1], 0.0) * std::max(fm - m[1], 0.0)) / rng * 3.2 - 0.22);
      const double span = std::abs(p[0] - m[0]), slope = clamp01((0.58 - span / rng) * 3.2), width = clamp01((depth / rng - 0.35) * 2.5);
      const double lo7 = std::min({m[2], m[1], m[0], ys, p[0], p[1], p[2]}), hi7 = std::max({m[2], m[1], m[0], ys, p[0], p[1], p[2]});
      const double base = clamp01((fmin - lo7) / rng * 2.2 - 0.35);
      const double wide = base * std::max(shoulder, 0.85 * slope * width), act = std::max(step, wide) * cg;
      // For a dark line the upper reference moves towards the brighter surroundings, which the
      // seven inner samples may not reach. The floor on rref prevents a division by zero.
      const double hiref = hi7 + wide * (std::max(hi7, fmin) - hi7), rref = std::max(hiref - lo7, 1e-4);
      const double soft = clamp01((0.88 - span / rref) * 2.2);
      // Kept strictly between 0 and 1 so that neither power in the curve below has a base of zero.
      const double t = std::clamp((ys - lo7) / rref, 1e-5, 0.99999);
      const double tp = std::clamp(std::pow(t, 1 - 0.46 * wide * act), 1e-5, 0.99999);
      const double e = 1 + act * (0.74 + 1.55 * soft + 1.35 * wide);
      // An S-curve that steepens the edge and leaves 0.5 in place: tp = 0.7 with e = 2 gives 0.49
      // / (0.49 + 0.09) = 0.84, while e = 1 changes nothing.
      double y = lo7 + rref * std::pow(tp, e) / (std::pow(tp, e) + std::pow(1 - tp, e));
      // Darkens further only where the samples on both sides are brighter than the centre; min
      // makes one bright side insufficient.
      y -= act * (0.36 * std::max(std::min(p[0], m[0]) - ys, 0.0) + 0.42 * wide * clamp01(1 - 3.2 * span / rref) * std::max(std::min(p[1], m[1]) - ys, 0.0));
      // The lower bound goes a little under the darkest sample for dark lines, never below 0. The
      // upper one lies between the local 3 x 3 maximum and hiref, never above 1.
      y = std::min(std::max(y, std::max(lo - 0.15 * depth * act, 0.0)), std::min(mx3 + std::clamp(1.5 * wide, 0.25, 1.0) * (hiref - mx3), 1.0));
      // Darkening scales the channels and so keeps their ratios; brightening adds the same amount
      // to each. Writing to out_c leaves G unchanged, so the order of the points does not matter.
      for (double& c : out_c[size_t(j * N + i)]) c = cuda_kernels_out_rounded(clamp01(y < yc ? c * y / std::max(yc, 1e-4) : c + (y - yc)));
    }
  std::vector<std::array<double, 3>> result(256);
  const double f[4] = {0.0506, 0.4494, 0.4494, 0.0506};
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const int X = 16 * bx + x, Y = 16 * by + y;
      // Works out to 2 * x + 10. For x = 3 the points are 16 to 19, at 0.75 and 0.25 pixel on
      // either side of the pixel's centre, and the weights f add up to 1.
      const int i0 = int(std::lround((X + 0.5 - 0.75 - x0) / 0.5)), j0 = int(std::lround((Y + 0.5 - 0.75 - y0) / 0.5));
      std::array<double, 3> v{};
      for (int b = 0; b < 4; ++b)
        for (int a = 0; a < 4; ++a)
          for (int c = 0; c < 3; ++c) v[size_t(c)] += f[b] * f[a] * out_c[size_t((j0 + b) * N + i0 + a)][size_t(c)];
      for (double& c : v) c = clamp01(c);
      double ymax = 0;
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
          ymax = std::max(ymax, luma({src.at(X + dx, Y + dy, 0), src.at(X + dx, Y + dy, 1), src.at(X + dx, Y + dy, 2)}));
      // Luma above the brightest of the 5 x 5 source pixels is taken off all channels: 0.9 against
      // 0.8 removes 0.1 from each, stopping at 0.
      const double ex = std::max(luma(v) - ymax, 0.0);
      for (double& c : v) c = std::max(c - ex, 0.0);
      result[size_t(y * 16 + x)] = v;
    }
  return result;
}

// The reconstruction's text run on the CPU over an odd-sized frame with a hard diagonal edge and
// some texture: every pixel of an active block matches the reference, an inactive block is left
// alone, and a uniformly coloured frame comes out unchanged within binary16 rounding.
TEST(CudaPtxOut, ReconstructRunMatchesTheAntiAliasingMaths) {
  static_assert(vp::CudaReconstructLayout::end <= 33280, "within the launch's dynamic shared memory");
  const int W = 27, H = 21, P = 28, qw = 2, qh = 2;
  ptx_interp::Kernel kernel(vp::cuda_ptx_text(), "k_reconstruct_4k_lin");
  auto run = [&](const std::vector<uint16_t>& in, const std::vector<uint16_t>& src, const std::vector<uint8_t>& act) {
    std::vector<uint16_t> out(size_t(P) * H * 4, 0xFFFF);
    kernel.add_memory(in.data(), in.size() * 2);
    kernel.add_memory(src.data(), src.size() * 2);
    kernel.add_memory(out.data(), out.size() * 2);
    kernel.add_memory(act.data(), act.size());
    kernel.run({uint64_t(reinterpret_cast<uintptr_t>(out.data())), uint64_t(reinterpret_cast<uintptr_t>(in.data())),
                uint64_t(reinterpret_cast<uintptr_t>(src.data())), uint64_t(reinterpret_cast<uintptr_t>(act.data())),
                uint64_t(W), uint64_t(H), uint64_t(qw), uint64_t(P)},
               qw, qh, 256, 33280);
    return out;
  };
  std::vector<uint16_t> in(size_t(P) * H * 4), src(in.size());
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < P; ++x)
      for (int c = 0; c < 4; ++c) {
        const double edge = x * 0.8 + y * 0.5 > 14 ? 0.85 : 0.1;
        const double v = std::clamp((edge + 0.03 * std::sin(x * 1.7 + y * 0.9)) * (1 - 0.15 * c), 0.0, 1.0);
        in[(size_t(y) * P + x) * 4 + size_t(c)] = vp::f32_to_half(float(v));
        // Every fifth column is darker than in the input, so the two pictures the kernel reads are
        // not the same.
        src[(size_t(y) * P + x) * 4 + size_t(c)] = vp::f32_to_half(float(x % 5 == 0 ? v * 0.8 : v));
      }
  const std::vector<uint8_t> act = {1, 1, 1, 0};
  const auto out = run(in, src, act);
  const Frame fin{W, H, P, in}, fsrc{W, H, P, src};
  double worst = 0;
  for (int by = 0; by < qh; ++by)
    for (int bx = 0; bx < qw; ++bx) {
      // An empty result marks the inactive block, whose pixels are then only checked for being
      // untouched.
      const auto want = act[size_t(by * qw + bx)] ? reconstruct_reference(fin, fsrc, bx, by) : std::vector<std::array<double, 3>>{};
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
          const int X = 16 * bx + x, Y = 16 * by + y;
          if (X >= W || Y >= H) continue;
          const uint16_t* px = &out[(size_t(Y) * P + X) * 4];
          if (want.empty()) {
            EXPECT_EQ(px[0], 0xFFFF) << "inactive block written at " << X << "," << Y;
            continue;
          }
          // The input's alpha is well below 1, so this value cannot be a copy of it.
          EXPECT_EQ(px[3], 0x3C00);
          for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(vp::half_to_float(px[c]) - want[size_t(y * 16 + x)][size_t(c)]));
        }
    }
  for (int y = 0; y < H; ++y) EXPECT_EQ(out[(size_t(y) * P + W) * 4], 0xFFFF) << "the pitch's spare column";
  EXPECT_LT(worst, 4e-4) << "binary16 rounding of the result is 2.4e-4 at most";

  std::vector<uint16_t> flat(in.size());
  for (size_t i = 0; i < flat.size(); ++i) flat[i] = vp::f32_to_half(i % 4 == 0 ? 0.6f : i % 4 == 1 ? 0.35f : 0.2f);
  // All four blocks are active here. With one colour everywhere the edge gate stays shut and the
  // filter weights add up to 1, so each pixel should return the colour of the first.
  const auto same = run(flat, flat, {1, 1, 1, 1});
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(vp::half_to_float(same[(size_t(y) * P + x) * 4 + size_t(c)]), vp::half_to_float(flat[size_t(c)]), 1e-3);
}

}  // namespace
