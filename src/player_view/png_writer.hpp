#pragma once
// Screenshots as PNG files: premultiplied linear RGBA in, straight 8-bit sRGB RGBA out, written
// as one uncompressed (stored) zlib stream. No compression keeps the writer small and exact.

#include <cstdint>
#include <filesystem>
#include <vector>

#include <rt/result.hpp>

namespace velmora_anime::vplayer {

// Linear-light colour premultiplied by alpha, four floats per pixel, rows top-down.
struct LinearImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<float> rgba;
};

// One linear channel value in 0..1 to 8-bit sRGB (below 0 → 0, above 1 → 255).
uint8_t srgb_encode(float linear);
// The inverse, for images read back from an sRGB framebuffer.
float srgb_decode(uint8_t encoded);

// An 8-bit sRGB RGBA image (as a window shows it) as premultiplied linear light.
LinearImage linear_from_srgb8(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba);

// The whole PNG file of `image`.
std::vector<uint8_t> png_encode(const LinearImage& image);

// Writes the file at once; the error names the path and the system's reason.
rt::Status png_write_file(const std::filesystem::path& path, const LinearImage& image);

}  // namespace velmora_anime::vplayer
