/*
 * Turns downloaded image bytes into RGBA pixels that fit a given box, and updates the cache file
 * to suit. The leading bytes choose the decoder, the header gives the size, and only a size within
 * the pixel limit is decoded in full. If `fit_within` then gives a smaller size, the picture is
 * scaled down, and that smaller picture is what is cached and returned.
 */
#include "ui/cover_decode.hpp"

#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>

#include "records/atomic_file.hpp"

namespace velmora_anime {

namespace fs = std::filesystem;

namespace {

enum class Format { jpeg, png, webp, unknown };

// The length tests let short or empty input fall through to `unknown`. WebP needs 12 bytes, as its
// tag stands after "RIFF" and a four-byte length.
Format sniff(std::string_view b) {
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return Format::jpeg;
  if (b.size() >= 8 && b.substr(0, 8) == "\x89PNG\r\n\x1A\n") return Format::png;
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return Format::webp;
  return Format::unknown;
}

rt::Result<CoverImage> decode_rgba(const std::string& bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const Format format = sniff(bytes);
  if (format == Format::unknown) return rt::Error("Unsupported image format");
  int w = 0;
  int h = 0;
  if (format == Format::webp) {
    if (!WebPGetInfo(data, bytes.size(), &w, &h)) return rt::Error("Failed to decode image");
  } else {
    int comp = 0;
    // stb takes the length as an int, so longer input is refused before the cast could change it.
    if (bytes.size() > INT32_MAX || !stbi_info_from_memory(data, static_cast<int>(bytes.size()), &w, &h, &comp))
      return rt::Error("Failed to decode image");
  }
  if (w <= 0 || h <= 0) return rt::Error("Failed to decode image");
  // Multiplied in 64 bits, as the product of two large sides can overflow 32. 4096 x 4096 just
  // passes; 5000 x 4000 is 20,000,000 against 16,777,216 and is refused.
  if (uint64_t(w) * uint64_t(h) > kMaxCoverPixels) return rt::Error("Image too large");

  CoverImage image;
  image.width = static_cast<uint32_t>(w);
  image.height = static_cast<uint32_t>(h);
  const size_t size = size_t(w) * size_t(h) * 4;
  if (format == Format::webp) {
    std::unique_ptr<uint8_t, void (*)(void*)> px(WebPDecodeRGBA(data, bytes.size(), &w, &h), WebPFree);
    // The copy below reads `size` bytes, worked out from the header; if the decoder reported other
    // sides, it could run past the decoder's buffer.
    if (!px || uint32_t(w) != image.width || uint32_t(h) != image.height) return rt::Error("Failed to decode image");
    image.rgba.assign(px.get(), px.get() + size);
  } else {
    // Receives the file's own channel count; the 4 passed below makes stb deliver RGBA whatever
    // that is.
    int comp = 0;
    std::unique_ptr<stbi_uc, void (*)(void*)> px(
        stbi_load_from_memory(data, static_cast<int>(bytes.size()), &w, &h, &comp, 4), stbi_image_free);
    if (!px || uint32_t(w) != image.width || uint32_t(h) != image.height) return rt::Error("Failed to decode image");
    image.rgba.assign(px.get(), px.get() + size);
  }
  return image;
}

CoverImage scale_down(const CoverImage& src, PixelSize to) {
  CoverImage out;
  out.width = to.width;
  out.height = to.height;
  out.rgba.resize(size_t(to.width) * to.height * 4);
  // The box filter averages the source area under each new pixel (a thumbnail, not a sharpened
  // resample); linear space keeps the average of the stored values.
  stbir_resize_uint8_generic(src.rgba.data(), int(src.width), int(src.height), 0, out.rgba.data(), int(to.width),
                             int(to.height), 0, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_BOX,
                             STBIR_COLORSPACE_LINEAR, nullptr);
  return out;
}

// The JPEG writer hands over its output in pieces, which are gathered in the string behind
// `context`.
void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

}  // namespace

PixelSize fit_within(uint32_t width, uint32_t height, uint32_t max_width, uint32_t max_height) {
  if (width <= max_width && height <= max_height) return {width, height};
  // The tighter side decides: 1000 x 1500 into 300 x 400 gives min(0.3, 0.267), so 267 x 400.
  const double scale = std::min(double(max_width) / width, double(max_height) / height);
  auto side = [&](uint32_t v, uint32_t cap) {
    // 5000 x 2 into 300 x 300 makes the height 0.12, which rounds to 0 and is lifted to 1. Raising
    // the cap to 1 keeps the clamp's bounds in order for a box side of 0.
    return std::clamp<uint32_t>(static_cast<uint32_t>(std::lround(v * scale)), 1, std::max<uint32_t>(cap, 1));
  };
  return {side(width, max_width), side(height, max_height)};
}

rt::Result<CoverImage> decode_cover_image(std::string bytes, std::optional<fs::path> cache_path,
                                          uint32_t max_width, uint32_t max_height, bool keep_source) {
  auto decoded = decode_rgba(bytes);
  if (!decoded) {
    if (cache_path) {
      // With an error code a failed removal does not throw, and the caller still gets the decode
      // error.
      std::error_code ec;
      fs::remove(*cache_path, ec);
    }
    return decoded;
  }
  CoverImage image = std::move(*decoded);
  const PixelSize fit = fit_within(image.width, image.height, max_width, max_height);
  if (fit.width != image.width || fit.height != image.height) {
    image = scale_down(image, fit);
    if (cache_path) {
      std::string jpeg;
      // JPEG holds no alpha, so only the returned image keeps it. If encoding fails, nothing is
      // written.
      if (stbi_write_jpg_to_func(&append_bytes, &jpeg, int(image.width), int(image.height), 4, image.rgba.data(), 75))
        (void)write_file_atomic(*cache_path, jpeg);
    }
  } else if (keep_source && cache_path) {
    (void)write_file_atomic(*cache_path, bytes);
  }
  return image;
}

}  // namespace velmora_anime
