// The processor's 10-bit to 8-bit packing: the AVX2 road gives the plain road's bytes, and the
// dither maps black, mid-grey and white to 0, 128 and 255 at every position.
#include "vplayer/decode/p010_pack.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {
namespace vp = velmora_anime::vplayer;

// The widths sit on both sides of 16 and 32 samples and of 960, so whole blocks and leftover tails
// are both exercised. The fixed seed repeats the same samples on each run.
TEST(P010Pack, Avx2GivesTheScalarBytesOnRandomRowsOfAnyWidth) {
  // Running AVX2 instructions on a processor that lacks them would kill the whole test program.
  if (!vp::cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> sample(0, 65535);
  for (int width : {1, 15, 16, 17, 31, 33, 959, 960, 1919}) {
    for (int plane : {0, 1}) {
      // A chroma row holds one U and one V for every two pixels, rounded up: width 15 gives 16
      // samples, while its luma row has 15.
      const size_t n = plane == 0 ? width : 2 * static_cast<size_t>((width + 1) / 2);
      std::vector<uint16_t> src(n);
      for (auto& v : src) v = static_cast<uint16_t>(sample(rng));
      for (int row : {0, 1}) {
        std::vector<uint8_t> a(n + 8, 0xAA), b(n + 8, 0xAA);
        vp::p010_to_nv12_row_scalar(src.data(), a.data(), n, plane, row);
        vp::p010_to_nv12_row_avx2(src.data(), b.data(), n, plane, row);
        EXPECT_EQ(a, b) << "width " << width << " plane " << plane << " row " << row;
        // The comparison above covers the guard bytes too, but would still pass if both roads
        // overran alike.
        EXPECT_EQ(b[n], 0xAA) << "wrote past the row";
      }
    }
  }
}

TEST(P010Pack, BlackGreyAndWhiteSurviveEveryDitherPosition) {
  // At 65535 an offset must saturate: 65535 + 192 wrapped to 16 bits is 191, which would turn
  // white into 0.
  for (uint16_t in : {uint16_t{0}, uint16_t{0x8000}, uint16_t{65535}}) {
    const uint8_t want = in == 0 ? 0 : in == 0x8000 ? 128 : 255;
    std::vector<uint16_t> src(40, in);
    for (int plane : {0, 1}) {
      for (int row : {0, 1}) {
        std::vector<uint8_t> dst(40);
        vp::p010_to_nv12_cpu(src.data(), src.size(), dst.data(), dst.size(), plane, row);
        for (uint8_t v : dst) ASSERT_EQ(v, want) << in << " plane " << plane << " row " << row;
      }
    }
  }
}

TEST(P010Pack, DitherFollowsRowAndColumnParity) {
  // Values just under a step of 256, so the offset decides the byte.
  const uint16_t v = 0x01C0;  // 448: +0 -> 1, +192 -> 2, +128 -> 2, +64 -> 2
  const uint16_t src[4] = {v, v, v, v};
  uint8_t dst[4];
  vp::p010_to_nv12_row_scalar(src, dst, 4, 0, 0);
  EXPECT_EQ(std::vector<uint8_t>(dst, dst + 4), (std::vector<uint8_t>{1, 2, 1, 2}));
  // 448 reaches 2 with either offset of the odd row, so it could not tell them apart; 384 + 128 =
  // 512 gives 2, but 384 + 64 = 448 gives 1.
  const uint16_t w = 0x0180;  // 384: +128 -> 2, +64 -> 1
  const uint16_t src2[4] = {w, w, w, w};
  vp::p010_to_nv12_row_scalar(src2, dst, 4, 0, 1);
  EXPECT_EQ(std::vector<uint8_t>(dst, dst + 4), (std::vector<uint8_t>{2, 1, 2, 1}));
  // Chroma: U and V of a pair share the offset.
  vp::p010_to_nv12_row_scalar(src, dst, 4, 1, 0);
  // The column parity counts pairs here, not samples: the first pair gets +0, the second +192.
  EXPECT_EQ(std::vector<uint8_t>(dst, dst + 4), (std::vector<uint8_t>{1, 1, 2, 2}));
}

TEST(P010Pack, OddFrameConvertsEveryRowWithoutReadingPastIt) {
  // 1919 x 5: chroma rows of 960 pairs, 3 chroma rows; line sizes with padding.
  const int w = 1919, h = 5, cw = 960, ch = 3;
  AVFrame in{}, out{};
  in.width = out.width = w;
  in.height = out.height = h;
  std::vector<uint16_t> y(2000 * h), uv(2 * 1000 * ch);
  std::mt19937 rng(3);
  for (auto& v : y) v = static_cast<uint16_t>(rng());
  for (auto& v : uv) v = static_cast<uint16_t>(rng());
  // The frames only borrow these vectors, which must outlive the conversion.
  in.data[0] = reinterpret_cast<uint8_t*>(y.data());
  in.data[1] = reinterpret_cast<uint8_t*>(uv.data());
  // Line sizes are in bytes, while the row pointers below step by 2000 16-bit samples.
  in.linesize[0] = 2000 * 2;
  in.linesize[1] = 2000 * 2;
  std::vector<uint8_t> oy(1920 * h, 0xEE), ouv(1920 * ch, 0xEE);
  out.data[0] = oy.data();
  out.data[1] = ouv.data();
  out.linesize[0] = out.linesize[1] = 1920;
  vp::p010_frame_to_nv12(in, out);
  for (int r = 0; r < h; ++r) {
    std::vector<uint8_t> want(w);
    vp::p010_to_nv12_row_scalar(y.data() + r * 2000, want.data(), w, 0, r);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), oy.begin() + r * 1920)) << "luma row " << r;
    // Luma leaves one padding byte per line, at column 1919; a chroma row of 960 pairs fills all
    // 1920 bytes and has none to check.
    EXPECT_EQ(oy[r * 1920 + w], 0xEE) << "luma row " << r << " overran";
  }
  for (int r = 0; r < ch; ++r) {
    std::vector<uint8_t> want(2 * cw);
    // The dither row is the chroma plane's own index, 0 to 2, not the luma row it belongs to.
    vp::p010_to_nv12_row_scalar(uv.data() + r * 2000, want.data(), 2 * cw, 1, r);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), ouv.begin() + r * 1920)) << "chroma row " << r;
  }
}

}  // namespace
