#pragma once
// Decoding a downloaded cover or banner image into RGBA pixels for the GUI, with the scaled-down
// copy kept in the cover cache. Blocking: run on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "rt/result.hpp"

namespace velmora_anime {

// Decoded RGBA pixels, 4 bytes per pixel, rows top to bottom.
struct CoverImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// Images above this many pixels are refused before decoding: a cover or banner is a few
// megapixels at most, and a forged header must not make the decoder allocate gigabytes.
inline constexpr uint64_t kMaxCoverPixels = uint64_t{4096} * 4096;

// Decodes `bytes` (JPEG, PNG or WebP, told apart by content). An image larger than the box is
// scaled down to fit it, aspect kept, by averaging the area each new pixel covers, and with a
// `cache_path` stored there as a JPEG of quality 75; an image that fits is stored as it came only
// when `keep_source` is set. Cache write failures are ignored. Bytes that are no image delete the
// cache file and fail ("Failed to decode image", "Unsupported image format", "Image too large").
rt::Result<CoverImage> decode_cover_image(std::string bytes, std::optional<std::filesystem::path> cache_path,
                                          uint32_t max_width, uint32_t max_height, bool keep_source);

// The size that fits `width` x `height` into the box with its aspect kept (never below 1 x 1);
// unchanged when it already fits.
struct PixelSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};
PixelSize fit_within(uint32_t width, uint32_t height, uint32_t max_width, uint32_t max_height);

}  // namespace velmora_anime
