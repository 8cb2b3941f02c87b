/*
 * Converts between premultiplied linear float pixels and the bytes of an sRGB image, and builds
 * PNG files from the former. png_encode turns pixels into scanlines, cuts those into stored
 * blocks, and has put_chunk frame the result with lengths and checksums. linear_from_srgb8 goes
 * the opposite way for captured framebuffer bytes, and png_write_file puts the encoded image on
 * disk. No state is shared: the results depend on the arguments alone.
 */
#include "player_view/png_writer.hpp"

#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string_view>

namespace velmora_anime::vplayer {
namespace {

// A stored deflate block holds its length in 16 bits, so longer data has to be split.
constexpr size_t kMaxStoredBlock = 65535;

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put_chunk(std::vector<uint8_t>& out, std::string_view type, const std::vector<uint8_t>& data) {
  put_be32(out, static_cast<uint32_t>(data.size()));
  // The CRC covers type and data but not the length. The start is kept as an index because the
  // inserts may reallocate the buffer and leave a pointer dangling.
  const size_t type_at = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, out.data() + type_at, static_cast<uInt>(out.size() - type_at));
  put_be32(out, static_cast<uint32_t>(crc));
}

uint8_t clamp_byte(double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); }

}  // namespace

uint8_t srgb_encode(float x) {
  if (!(x > 0.0f)) return 0;  // NaN too
  // The sRGB curve with the factor 255 multiplied in: 12.92 * 255 = 3294.6, 1.055 * 255 = 269.025
  // and 0.055 * 255 = 14.025. For example, 0.5 gives 187.5 and rounds to 188.
  if (x <= 0.0031308f) return clamp_byte(std::round(3294.6 * x));
  if (x <= 1.0f) return clamp_byte(std::round(269.025 * std::pow(static_cast<double>(x), 1.0 / 2.4) - 14.025));
  return 255;
}

float srgb_decode(uint8_t encoded) {
  double c = encoded / 255.0;
  return static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
}

LinearImage linear_from_srgb8(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
  LinearImage img;
  img.width = width;
  img.height = height;
  img.rgba.resize(rgba.size());
  // A trailing partial pixel is skipped and stays zero from the resize.
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    float a = rgba[i + 3] / 255.0f;
    for (size_t c = 0; c < 3; ++c) img.rgba[i + c] = srgb_decode(rgba[i + c]) * a;
    img.rgba[i + 3] = a;
  }
  return img;
}

std::vector<uint8_t> png_encode(const LinearImage& image) {
  const size_t row_bytes = 1 + static_cast<size_t>(image.width) * 4;
  std::vector<uint8_t> raw;
  raw.reserve(row_bytes * image.height);
  for (uint32_t y = 0; y < image.height; ++y) {
    raw.push_back(0);  // filter: none
    for (uint32_t x = 0; x < image.width; ++x) {
      const size_t i = (static_cast<size_t>(y) * image.width + x) * 4;
      // Samples beyond the end of a short buffer read as zero, giving transparent black.
      float a = i + 3 < image.rgba.size() ? image.rgba[i + 3] : 0.0f;
      for (size_t c = 0; c < 3; ++c) {
        float v = i + c < image.rgba.size() ? image.rgba[i + c] : 0.0f;
        // Dividing by alpha undoes the premultiplication: 0.25 at alpha 0.5 is encoded as 0.5.
        // Zero alpha skips the division.
        raw.push_back(srgb_encode(a != 0.0f ? v / a : v));
      }
      raw.push_back(clamp_byte(std::round(255.0 * std::fabs(static_cast<double>(a)))));
    }
  }

  std::vector<uint8_t> z = {0x78, 0x01};
  size_t at = 0;
  // The body runs at least once, so empty input still gets the final block that deflate requires.
  do {
    const size_t n = std::min(kMaxStoredBlock, raw.size() - at);
    const bool last = at + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<uint8_t>(n));
    z.push_back(static_cast<uint8_t>(n >> 8));
    // The length is followed by its one's complement, both low byte first, unlike PNG's own
    // big-endian fields.
    z.push_back(static_cast<uint8_t>(~n));
    z.push_back(static_cast<uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<ptrdiff_t>(at), raw.begin() + static_cast<ptrdiff_t>(at + n));
    at += n;
  } while (at < raw.size());
  uLong adler = adler32(0L, Z_NULL, 0);
  adler = adler32(adler, raw.data(), static_cast<uInt>(raw.size()));
  put_be32(z, static_cast<uint32_t>(adler));

  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> ihdr;
  put_be32(ihdr, image.width);
  put_be32(ihdr, image.height);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, deflate, no filter set, no interlace
  put_chunk(out, "IHDR", ihdr);
  put_chunk(out, "IDAT", z);
  put_chunk(out, "IEND", {});
  return out;
}

rt::Status png_write_file(const std::filesystem::path& path, const LinearImage& image) {
  std::vector<uint8_t> bytes = png_encode(image);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return rt::fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a late write error shows in the check after it.
  f.close();
  if (!f) return rt::fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  return {};
}

}  // namespace velmora_anime::vplayer
