// Cover decoding of JPEG, PNG and WebP files made by ImageMagick at test time; the cached
// thumbnail is checked by ImageMagick's identify.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/files.hpp"
#include "ui/cover_decode.hpp"

namespace {

using namespace velmora_anime;
namespace fs = std::filesystem;

using test_support::read_file;
using test_support::TempDir;

// A binary PPM whose pixel (x, y) is `color(x, y)`.
template <class F>
void write_ppm(const fs::path& p, int w, int h, F color) {
  // Binary mode matters because a colour value of 10 is the same byte as a newline, and a text
  // stream may rewrite it on some platforms.
  std::ofstream out(p, std::ios::binary);
  // The raster starts right after the single newline that follows 255, so nothing may be added
  // there. A maximum of 255 means one byte per channel.
  out << "P6\n" << w << " " << h << "\n255\n";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // `color` must return something that unpacks into exactly three parts, each in 0..255, since
      // the casts below keep one byte of each. Rows run top to bottom and pixels left to right, as
      // the format demands.
      auto [r, g, b] = color(x, y);
      out.put(char(r)).put(char(g)).put(char(b));
    }
}

// ImageMagick's own convert: the file kind follows the target's extension.
void convert(const fs::path& from, const fs::path& to) {
  const std::string cmd = "/usr/bin/convert '" + from.string() + "' -quality 92 '" + to.string() + "'";
  // A fatal assertion in a helper leaves only the helper, so the calling test still runs its next
  // statement.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Returns the file as "KIND width height", for example "JPEG 133 200". If the command cannot be
// started the result stays empty, so the caller's comparison fails instead of this helper
// crashing.
std::string identify(const fs::path& p) {
  const std::string cmd = "/usr/bin/identify -format '%m %w %h' '" + p.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (pipe && std::fgets(buf, sizeof buf, pipe)) out += buf;
  if (pipe) ::pclose(pipe);
  return out;
}

std::array<int, 3> pixel(const CoverImage& img, uint32_t x, uint32_t y) {
  // Rows are stored one after another with four bytes per pixel. In a 133 wide image, pixel (10,
  // 100) starts at (100 * 133 + 10) * 4 = 53240. There is no bounds check, so callers must keep x
  // and y inside the image.
  const size_t i = (size_t(y) * img.width + x) * 4;
  return {img.rgba[i], img.rgba[i + 1], img.rgba[i + 2]};
}

bool near(std::array<int, 3> got, std::array<int, 3> want, int tolerance) {
  // Each channel is compared by itself; one channel beyond the tolerance is enough to fail.
  for (int c = 0; c < 3; ++c)
    if (std::abs(got[c] - want[c]) > tolerance) return false;
  return true;
}

TEST(CoverDecode, LargeImagesOfEveryFormatBecomeCachedThumbnails) {
  TempDir dir;
  const fs::path source = dir.path / "src.ppm";
  // The colour border at x = 200 lands near column 66 of the 133 wide thumbnail, so the samples at
  // columns 10 and 120 lie well inside one colour.
  write_ppm(source, 400, 600, [](int x, int) {
    return x < 200 ? std::array<int, 3>{220, 30, 30} : std::array<int, 3>{30, 30, 220};
  });
  for (const char* ext : {"jpg", "png", "webp"}) {
    SCOPED_TRACE(ext);
    const fs::path image = dir.path / (std::string("cover.") + ext);
    convert(source, image);
    // The test never creates the "cache" folder, so the final check also requires that decoding
    // made it.
    const fs::path cache = dir.path / "cache" / (std::string("thumb-") + ext + ".jpg");
    auto decoded = decode_cover_image(read_file(image), cache, 200, 200, false);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(decoded->width, 133u);
    EXPECT_EQ(decoded->height, 200u);
    // The exact size is asserted first because `pixel` indexes the buffer unchecked.
    ASSERT_EQ(decoded->rgba.size(), size_t(133) * 200 * 4);
    // The wide tolerance allows for lossy source formats as well as for scaling.
    EXPECT_TRUE(near(pixel(*decoded, 10, 100), {220, 30, 30}, 40));
    EXPECT_TRUE(near(pixel(*decoded, 120, 100), {30, 30, 220}, 40));
    EXPECT_EQ(decoded->rgba[3], 255);
    EXPECT_EQ(identify(cache), "JPEG 133 200");
  }
}

TEST(CoverDecode, ScalingAveragesTheCoveredArea) {
  TempDir dir;
  const fs::path source = dir.path / "stripes.ppm";
  // Even columns are black and odd ones white. Scaling 400 columns to 133 puts one or two white
  // columns among about three, so the average is near 85 or 170, well within the limits of 40 and
  // 215. Taking a single source column would give 0 or 255 and fail.
  write_ppm(source, 400, 600, [](int x, int) {
    const int v = x % 2 ? 255 : 0;
    return std::array<int, 3>{v, v, v};
  });
  const fs::path png = dir.path / "stripes.png";
  convert(source, png);
  auto decoded = decode_cover_image(read_file(png), std::nullopt, 200, 200, false);
  ASSERT_TRUE(decoded.ok());
  // Each new pixel covers three one-pixel stripes: grey, never the black or white of a single one.
  for (uint32_t x = 1; x + 1 < decoded->width; ++x) {
    // The picture is grey, so one channel stands for all three. The loop leaves out the first and
    // last columns.
    const int v = pixel(*decoded, x, 100)[0];
    EXPECT_GT(v, 40) << x;
    EXPECT_LT(v, 215) << x;
  }
}

TEST(CoverDecode, SmallImagesAreKeptAsTheyCameOnlyWhenAsked) {
  TempDir dir;
  const fs::path source = dir.path / "small.ppm";
  // The red value is the row number; 150 rows keep it at 149 or below, so it fits a byte and tells
  // which row a pixel came from.
  write_ppm(source, 150, 150, [](int, int y) { return std::array<int, 3>{y, 100, 50}; });
  const fs::path png = dir.path / "small.png";
  convert(source, png);
  const std::string bytes = read_file(png);

  const fs::path cache = dir.path / "small-cache.png";
  // With the last argument false, a picture already within 200 x 200 is decoded at its own size
  // and no cache file is written.
  auto without = decode_cover_image(bytes, cache, 200, 200, false);
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(without->width, 150u);
  EXPECT_FALSE(fs::exists(cache));

  auto kept = decode_cover_image(bytes, cache, 200, 200, true);
  ASSERT_TRUE(kept.ok());
  // With the flag true, the cache must hold the input byte for byte, not a newly encoded picture.
  EXPECT_EQ(read_file(cache), bytes);
  // No tolerance is needed: PNG is lossless and the picture was not scaled. Row 149 also proves
  // that rows are not flipped.
  EXPECT_EQ(pixel(*kept, 0, 149), (std::array<int, 3>{149, 100, 50}));
}

TEST(CoverDecode, BytesThatAreNoImageDeleteTheCacheFile) {
  TempDir dir;
  const fs::path cache = dir.path / "stale.jpg";
  // A file is planted first so that its removal can be seen.
  std::ofstream(cache) << "old";
  // Three of the inputs begin like a JPEG, PNG or WebP file, so a matching signature alone must
  // not count as success. The lengths are given because a plain literal would end at its first
  // zero byte.
  for (std::string bad : {std::string("not an image at all"), std::string("\xFF\xD8\xFF\xE0garbage", 11),
                          std::string("\x89PNG\r\n\x1A\n\0\0", 10), std::string("RIFF\0\0\0\0WEBPVP8 ", 16)}) {
    auto r = decode_cover_image(bad, cache, 200, 200, true);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(fs::exists(cache));
    // The previous round deleted the file, so it is planted again for the next input.
    std::ofstream(cache) << "old";
  }
}

TEST(CoverDecode, ForgedHugeDimensionsAreRefusedBeforeDecoding) {
  TempDir dir;
  const fs::path source = dir.path / "tiny.ppm";
  write_ppm(source, 8, 8, [](int, int) { return std::array<int, 3>{1, 2, 3}; });
  const fs::path png = dir.path / "tiny.png";
  convert(source, png);
  std::string bytes = read_file(png);
  // The IHDR width and height (big-endian, bytes 16..23) claim 12000 x 12000: 432 MB of pixels,
  // which the decoder alone would allocate.
  const char huge[4] = {0, 0, 0x2E, char(0xE0)};
  // The bytes 0x2EE0 are 12000. The header's checksum is not renewed and no longer matches, so the
  // exact message expected below shows that the size check spoke first.
  bytes.replace(16, 4, huge, 4);
  bytes.replace(20, 4, huge, 4);
  auto r = decode_cover_image(bytes, std::nullopt, 200, 200, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Image too large");
}

// The tighter side sets the scale: 400 x 600 into 200 x 200 shrinks by 3, giving 133 x 200. A
// picture that already fits is not enlarged, and a side that would round to zero, as with 5000 x
// 1, stays at 1.
TEST(CoverDecode, FitKeepsTheAspect) {
  EXPECT_EQ(fit_within(400, 600, 200, 200), (PixelSize{133, 200}));
  EXPECT_EQ(fit_within(1900, 400, 960, 960), (PixelSize{960, 202}));
  EXPECT_EQ(fit_within(150, 150, 200, 200), (PixelSize{150, 150}));
  EXPECT_EQ(fit_within(5000, 1, 100, 100), (PixelSize{100, 1}));
}

}  // namespace
