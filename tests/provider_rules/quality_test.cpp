/*
 * Checks how picture height, byte size and release date are read from loose text, and how a byte
 * count is written as text. The tables pair inputs with exact results, where 0 or nullopt means
 * that nothing usable was found. A seeded random test then feeds written sizes back to the reader
 * and allows for the rounding of the printed digits.
 */
#include <gtest/gtest.h>

#include <random>

#include "torrent/provider/quality.hpp"

using namespace velmora_anime::torrent::provider;

TEST(Quality, ResolutionAndHeight) {
  struct Case {
    std::optional<std::string_view> quality;
    std::string_view title;
    uint16_t height;
  };
  // A blank label counts as absent, so the title is read. With "1080p 4K" the higher value wins.
  // FHD and 4K must stand as words, which is why FHDR and 4Kids give 0.
  const Case cases[] = {
      {"BD", "Show 1080p", 0},  // a present label is never overridden by the title
      {"  ", "Show 1080p", 1080},
      {std::nullopt, "Show 1080p 4K", 2160},
      {std::nullopt, "Show [FHD]", 1080},
      {std::nullopt, "Show FHDR", 0},
      {std::nullopt, "Show UHD HDR", 2160},
      {std::nullopt, "Show 3840×2160", 2160},
      {std::nullopt, "Show (CR 1920x1080 AVC)", 1080},
      {std::nullopt, "Show 848x480", 480},
      {std::nullopt, "Show x1080px", 1080},  // substring tests count inside words
      {std::nullopt, "Show 4Kids", 0},
      {"4K", "", 2160},
      {"fhd", "", 1080},
      {"720P", "Show 1080p", 720},
      {"hd", "Show 1080p", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(quality_height(c.quality, c.title), c.height) << c.title;
  EXPECT_EQ(title_resolution("Show 576p"), "576p");
  EXPECT_EQ(title_resolution("Show 960x540"), "540p");
  EXPECT_EQ(title_resolution("Show 640x360"), "360p");
  EXPECT_EQ(title_resolution("Show"), std::nullopt);
}

TEST(Quality, SizeTexts) {
  // MB is decimal and MiB binary. 1.4 gib is 1503238553.6 bytes and the fraction is cut, not
  // rounded. A value too large for 64 bits is held at the maximum, and a number glued to its unit
  // is refused.
  const std::pair<std::string_view, std::optional<uint64_t>> cases[] = {
      {"1,234.5 MiB", 1294467072ull},
      {"700 MB", 700000000ull},
      {"1.4 gib", 1503238553ull},
      {"-1 GiB", std::nullopt},
      {"1.4 GB/s", std::nullopt},
      {"1.4GiB", std::nullopt},
      {"  2 TiB extra words", 2199023255552ull},
      {"12 bytes", 12ull},
      {"0 KB", 0ull},
      {"nan GiB", std::nullopt},
      {"inf GiB", std::nullopt},
      {"1e30 TB", UINT64_MAX},
      {"1.5\xC2\xA0KiB", 1536ull},  // no-break space separates too
      {"Unknown", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(parse_size_bytes(text), bytes) << text;
  // The unit is chosen before rounding: one byte below 1 GiB is still printed in MiB, and its
  // 1023.999 rounds up to 1024.0.
  EXPECT_EQ(format_size_bytes(1073741823ull), "1024.0 MiB");
  EXPECT_EQ(format_size_bytes(1073741824ull), "1.00 GiB");
  EXPECT_EQ(format_size_bytes(0), "0.0 MiB");
}

TEST(Quality, FormattedSizesReadBack) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // The shift runs from 8 to 47 bits, so the values spread over many magnitudes and reach both
    // units.
    uint64_t bytes = rng() >> (rng() % 40 + 8);
    auto back = parse_size_bytes(format_size_bytes(bytes));
    ASSERT_TRUE(back) << bytes;
    // Half of the last printed digit is the largest rounding error: 0.05 MiB with one decimal,
    // 0.005 GiB with two. The extra byte below covers the cut fraction.
    double unit = bytes < 1073741824ull ? 1048576.0 * 0.05 : 1073741824.0 * 0.005;
    EXPECT_LE(std::abs(static_cast<double>(*back) - static_cast<double>(bytes)), unit + 1) << bytes;
  }
}

TEST(Quality, ReleaseDates) {
  constexpr int64_t kMay1 = 1714521600;  // 2024-05-01T00:00:00Z
  // 45000 is 12:30 in seconds. An offset of +02:00 is subtracted and EST adds five hours. A good
  // date with unreadable text after it falls back to midnight, and in "2024-05-0é" the tenth byte
  // lies inside a two-byte letter, so there is no full date.
  const std::pair<std::string_view, std::optional<int64_t>> cases[] = {
      {"2024-05-01 12:30:00", kMay1 + 45000},
      {"2024-05-01T12:30:00Z", kMay1 + 45000},
      {"2024-05-01t12:30:00.123456z", kMay1 + 45000},
      // More fraction digits than an int64_t holds.
      {"2024-05-01T12:30:00.60000000000000000000000000000000000000000000000000000000000000Z",
       kMay1 + 45000},
      {"2024-05-01 12:30:00+02:00", kMay1 + 45000 - 7200},
      {"2024-05-01T12:30:00-05:30", kMay1 + 45000 + 19800},
      {"Wed, 01 May 2024 12:30:00 -0000", kMay1 + 45000},
      {"Wed, 01 May 2024 12:30:00 +0200", kMay1 + 45000 - 7200},
      {"1 May 2024 12:30 GMT", kMay1 + 45000},
      {"Wed, 01 May 2024 12:30:00 EST", kMay1 + 45000 + 18000},
      {"2024-05-01", kMay1},
      {"  2024-05-01  ", kMay1},
      {"2024-05-01Tgarbage", kMay1},
      {"2024-05", std::nullopt},
      {"2024-02-30", std::nullopt},
      {"2024-05-0é", std::nullopt},
      {"2024-05-01é", kMay1},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& [text, when] : cases) EXPECT_EQ(parse_release_date(text), when) << text;
}
