// The YUV matrix for the common source kinds, the output scaler's choices (the processor's share
// included), and the sizes the paint gives the subtitle texture and the progress bar.
#include "vplayer/render/render_frame.hpp"
#include "vplayer/render/render_maths.hpp"

#include <gtest/gtest.h>

namespace {
namespace vp = velmora_anime::vplayer;

// Checks the renderer's colour and size arithmetic on plain values, with no GL context. Most tests
// walk a table of cases whose sizes sit on either side of a limit, so that a moved limit shows up
// as a failing row. The YUV tests build their input with this helper, which describes a 4:2:0
// frame and leaves the other fields at their defaults for a test to change.
vp::FrameInfo frame(int w, int h, int space, bool full, uint8_t bytes = 1, uint8_t depth = 8, uint8_t shift = 0) {
  vp::FrameInfo f;
  f.width = w;
  f.height = h;
  f.colorspace = space;
  f.full_range = full;
  f.layout.bytes_per_sample = bytes;
  f.layout.depth = depth;
  f.layout.shift = shift;
  f.layout.log2_chroma_w = 1;
  f.layout.log2_chroma_h = 1;
  return f;
}

TEST(YuvMatrix, ScalesAndOffsetsFollowRangeAndSampleContainer) {
  // The BT.709 luma weights, with green as the remainder, 0.7152. They give the expected chroma
  // factors below, such as 2 * (1 - 0.2126) = 1.5748 for red from Cr.
  constexpr double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
  struct Case {
    const char* name;
    vp::FrameInfo f;
    double sy, sc, chroma_off, luma_off;
  } cases[] = {
      {"8-bit limited", frame(1920, 1080, 1, false), 255.0 / 219, 255.0 / 224, -128.0 / 224, -16.0 / 219},
      {"8-bit full", frame(1920, 1080, 1, true), 1.0, 1.0, -128.0 / 255, 0.0},
      {"10-bit in 16-bit samples, shift 6, limited", frame(1920, 1080, 1, false, 2, 10, 6),
       65535.0 / 64 / (219 * 4), 65535.0 / 64 / (224 * 4), -128.0 / 224, -16.0 / 219},
      {"10-bit in 16-bit samples, shift 6, full", frame(1920, 1080, 1, true, 2, 10, 6), 65535.0 / 64 / 1023,
       65535.0 / 64 / 1023, -512.0 / 1023, 0.0},
  };
  // Limited 8-bit luma spans 219 steps, hence 255 / 219. A 10-bit code shifted up by 6 is read as
  // code * 64 / 65535, so the factor 65535 / 64 brings the code back before it is divided by its
  // range, 219 * 4 = 876.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vp::YuvMatrix m = vp::yuv_matrix(c.f, 960, 540);
    // The matrix is stored by columns of red, green and blue: 0 to 2 weigh luma, 3 to 5 the first
    // chroma sample and 6 to 8 the second.
    for (int row = 0; row < 3; ++row) EXPECT_NEAR(m.mat[row], c.sy, 1e-5);
    EXPECT_FLOAT_EQ(m.mat[3], 0.0f);
    EXPECT_NEAR(m.mat[5], c.sc * 2 * (1 - kb), 1e-5);                 // B from Cb
    EXPECT_NEAR(m.mat[6], c.sc * 2 * (1 - kr), 1e-5);                 // R from Cr
    EXPECT_NEAR(m.mat[4], c.sc * -2 * kb * (1 - kb) / kg, 1e-5);      // G from Cb
    // The chroma offset is already in units of the chroma range, so it takes the plain factor
    // without c.sc. For 8-bit limited red that is 1.5748 * -128 / 224 - 16 / 219, about -0.973.
    EXPECT_NEAR(m.off[0], 2 * (1 - kr) * c.chroma_off + c.luma_off, 1e-5);
    EXPECT_NEAR(m.off[2], 2 * (1 - kb) * c.chroma_off + c.luma_off, 1e-5);
  }
}

TEST(YuvMatrix, UntaggedSourcesPickTheStandardBySize) {
  struct Case {
    int w, h;
    double kr;
  } cases[] = {{1280, 720, 0.2126}, {720, 576, 0.299}, {720, 577, 0.2126}, {1279, 576, 0.299}};
  // Full range keeps the chroma scale at 1, so this entry shows the chosen weight directly: 1.5748
  // for 0.2126 and 1.402 for 0.299. At a width of 720, 576 lines still take 0.299 and 577 take
  // 0.2126.
  for (const Case& c : cases) {
    const vp::YuvMatrix m = vp::yuv_matrix(frame(c.w, c.h, 2, true), 1, 1);
    EXPECT_NEAR(m.mat[6], 2 * (1 - c.kr), 1e-6) << c.w << "x" << c.h;
  }
  EXPECT_NEAR(vp::yuv_matrix(frame(640, 480, 9, true), 1, 1).mat[6], 2 * (1 - 0.2627), 1e-6) << "BT.2020 tag wins";
}

TEST(YuvMatrix, SwappedChromaExchangesColumnsAndGreyHasNone) {
  vp::FrameInfo f = frame(1920, 1080, 1, false);
  const vp::YuvMatrix plain = vp::yuv_matrix(f, 960, 540);
  f.layout.chroma_swapped = 1;
  const vp::YuvMatrix swapped = vp::yuv_matrix(f, 960, 540);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(swapped.mat[3 + i], plain.mat[6 + i]);
    EXPECT_EQ(swapped.mat[6 + i], plain.mat[3 + i]);
  }
  // Both chroma samples have the same neutral value, so exchanging them leaves the offsets alone.
  EXPECT_EQ(swapped.off, plain.off);

  // The swap flag is still set here, yet a grey frame must drop both chroma columns, which leaves
  // only the luma offset of -16 / 219.
  f.layout.kind = vp::PlaneLayout::grey;
  const vp::YuvMatrix grey = vp::yuv_matrix(f, 960, 540);
  for (int i = 3; i < 9; ++i) EXPECT_EQ(grey.mat[i], 0.0f);
  for (float o : grey.off) EXPECT_NEAR(o, -16.0 / 219, 1e-6);
}

TEST(YuvMatrix, ChromaSiteOffsetByLocation) {
  struct Case {
    int loc;
    uint8_t log2_w, log2_h;
    float x, y;
  } cases[] = {
      {3, 1, 1, 0.25f / 960, 0.25f / 540},  // top-left
      {2, 1, 1, 0, 0},                      // centre
      {0, 1, 1, 0.25f / 960, 0},            // unspecified: left
      {5, 1, 1, 0.25f / 960, -0.25f / 540}, // bottom-left
      {3, 0, 0, 0, 0},                      // 4:4:4 has no offset
      {4, 1, 0, 0, 0},                      // top, but chroma is not halved vertically
  };
  // The chroma plane is 960x540. With co-sited chroma, the first luma sample's centre lies a
  // quarter of a chroma texel from the edge while the texel's own centre lies at a half, so the
  // lookup moves by 0.25 / 960. An axis that is not halved needs no shift.
  for (const Case& c : cases) {
    vp::FrameInfo f = frame(1920, 1080, 1, false);
    f.chroma_location = c.loc;
    f.layout.log2_chroma_w = c.log2_w;
    f.layout.log2_chroma_h = c.log2_h;
    const vp::YuvMatrix m = vp::yuv_matrix(f, 960, 540);
    EXPECT_FLOAT_EQ(m.chroma_off[0], c.x) << "location " << c.loc;
    EXPECT_FLOAT_EQ(m.chroma_off[1], c.y) << "location " << c.loc;
  }
}

TEST(OutputScaler, ChoiceBySizes) {
  struct Case {
    int w, h, tw, th;
    vp::ScalerKind want;
  } cases[] = {
      {1920, 1080, 1921, 1079, vp::ScalerKind::none},  {1920, 1080, 1920, 1082, vp::ScalerKind::mitchell},
      {800, 600, 640, 480, vp::ScalerKind::bilinear},  {800, 600, 600, 450, vp::ScalerKind::bilinear},
      {800, 600, 590, 443, vp::ScalerKind::mitchell},  {640, 360, 641, 480, vp::ScalerKind::mitchell},
      {1280, 720, 1280, 1440, vp::ScalerKind::mitchell}, {0, 0, 320, 240, vp::ScalerKind::bilinear},
  };
  // One pixel of difference each way needs no scaler, but two lines more do. Shrinking to 0.75 of
  // the size (600x450) stays bilinear, while 590x443, about 0.74, goes to Mitchell. An empty
  // source falls back to bilinear.
  for (const Case& c : cases)
    EXPECT_EQ(vp::scaler_choice(c.w, c.h, c.tw, c.th), c.want) << c.w << "x" << c.h << " -> " << c.tw << "x" << c.th;
}

// Which GL renderers count as software, where downscales go through the processor instead.
TEST(OutputScaler, SoftwareRasterizersByRendererName) {
  // The AMD name mentions LLVM and is still hardware, so that word alone must not decide.
  struct Case {
    const char* renderer;
    bool software;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Mesa DRI Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
      {"virgl", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(vp::software_rasterizer(c.renderer), c.software) << c.renderer;
}

// Only frames larger both ways than the surface, through the Mitchell scaler, are scaled on the
// processor.
TEST(OutputScaler, ProcessorDownscaleBySizes) {
  struct Case {
    int w, h, tw, th;
    bool wanted;
  } cases[] = {
      {1920, 1080, 940, 528, true},  {1280, 720, 940, 528, true},   {1920, 1080, 1919, 1079, false},
      {1920, 1080, 2560, 1440, false}, {1920, 1080, 1920, 800, false}, {800, 600, 600, 450, false},
      {800, 600, 590, 443, true},   {1920, 1080, 0, 0, false},
  };
  // These rows follow the scaler choice above: 1919x1079 is within a pixel and 600x450 is
  // bilinear, so neither goes to the processor. 1920x800 shrinks in height only, and an empty
  // target is refused.
  for (const Case& c : cases)
    EXPECT_EQ(vp::cpu_scale_wanted(c.w, c.h, c.tw, c.th), c.wanted) << c.w << "x" << c.h << " -> " << c.tw << "x"
                                                                     << c.th;
}

TEST(OutputScaler, PassScaleAndTaps) {
  struct Case {
    int in, out;
    float scale;
    int taps;
  } cases[] = {{3840, 1920, 2, 3}, {1280, 1920, 1, 1}, {1920, 1920, 1, 1}, {3840, 192, 20, 8}, {1920, 1280, 1.5f, 2}};
  // The scale is input over output but not below 1, so enlarging 1280 to 1920 gives 1. Taps grow
  // with it, 2 at 1.5 and 3 at 2, yet a scale of 20 gets just 8.
  for (const Case& c : cases) {
    const vp::SepParams p = vp::sep_params(c.in, c.out);
    EXPECT_FLOAT_EQ(p.scale, c.scale) << c.in << " -> " << c.out;
    EXPECT_EQ(p.taps, c.taps) << c.in << " -> " << c.out;
  }
}

TEST(PaintOverlays, SubtitleTextureIsReusedUpToFourTimesTheImage) {
  using Size = std::optional<std::array<int32_t, 2>>;
  // An empty `have` means there is no texture yet; an empty `want` means the present one stays.
  struct Case {
    const char* name;
    Size have;
    int32_t w, h, ref_w, ref_h;
    Size want;
  } cases[] = {
      {"first image: rounded up to 64", std::nullopt, 100, 50, 1920, 1080, std::array<int32_t, 2>{128, 64}},
      {"far too large a texture is replaced", std::array<int32_t, 2>{1920, 1080}, 100, 50, 1920, 1080,
       std::array<int32_t, 2>{128, 64}},
      {"a close fit is kept", std::array<int32_t, 2>{640, 128}, 600, 120, 1920, 1080, std::nullopt},
      {"too small a texture is replaced", std::array<int32_t, 2>{640, 128}, 700, 120, 1920, 1080,
       std::array<int32_t, 2>{704, 128}},
      {"never beyond the picture it was laid out for", std::nullopt, 70, 30, 100, 40, std::array<int32_t, 2>{100, 40}},
      {"an image wider than its picture keeps its own size", std::nullopt, 130, 10, 100, 40,
       std::array<int32_t, 2>{130, 40}},
  };
  // Sizes round up to multiples of 64 and are then limited to the reference picture, or to the
  // image where that is larger. For 130x10 in a 100x40 picture, 192x64 becomes 130x40.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vp::subtitle_texture_size(c.have, c.w, c.h, c.ref_w, c.ref_h), c.want);
  }
}

TEST(PaintOverlays, ProgressBarIsAStripOfAtMostATenth) {
  const vp::ProgressBarRequest bar{0.25f, 200, {1, 0, 0, 1}};
  const vp::BarValues tall = vp::progress_bar_values(bar, 1080);
  EXPECT_FLOAT_EQ(tall.fraction, 0.25f);
  EXPECT_FLOAT_EQ(tall.thickness, 0.1f) << "200 of 1080 pixels is capped";
  // Thickness is a share of the height: 54 / 1080 = 0.05, below the cap.
  EXPECT_FLOAT_EQ(vp::progress_bar_values(vp::ProgressBarRequest{0.5f, 54, {}}, 1080).thickness, 0.05f);
  EXPECT_EQ(vp::progress_bar_values(vp::ProgressBarRequest{0, 20, {1, 1, 1, 1}}, 1080).thickness, 0.0f)
      << "an empty bar is no bar";
  EXPECT_EQ(vp::progress_bar_values(std::nullopt, 1080).fraction, 0.0f);
}

}  // namespace
