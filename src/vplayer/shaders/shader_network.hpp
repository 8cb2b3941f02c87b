#pragma once
// The restoration network's weights blob ("VZS1"), its decoding, the binary16 conversions and
// the GLSL literal helpers, and the generator of its hook-block passes.
//
// Blob layout (little-endian, no padding): "VZS1", channels C (u16, non-zero multiple of 4),
// middle layers L (u16), then 218·C + L·(9·C² + 2·C) + 12 binary16 values: head weights
// C×12×3×3, head biases C, head slopes C; per middle layer weights C×C×3×3, biases C, slopes C;
// tail weights 12×C×3×3, tail biases 12. Weights are [out][in][row][column].

#include "vplayer/shaders/shader_parser.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_anime::vplayer {

// IEEE binary16 from binary32 (the other way is half_to_float). Rounds to nearest even; magnitudes
// that would round past 65504 saturate to ±65504 rather than becoming infinite (weights never mean
// infinity).
uint16_t f32_to_half(float f);

// Five significant digits: "0.0", "1.0", "1.5", "-5e-1", "2.5e2", "1.2346e-2".
std::string glsl_float_literal(float v);
// "vec4(a,b,c,d)" with glsl_float_literal components.
std::string glsl_vec4_literal(const float (&v)[4]);
// "H4(xu,yu)": four component texts packed as binary16 pairs (low half first); none when a
// component is not a float.
std::optional<std::string> glsl_h4_literal(std::span<const std::string_view, 4> parts);

// (channels, layers) when the blob is well formed and exactly the size they imply.
std::optional<std::pair<uint32_t, uint32_t>> stunet_parse_weights(std::span<const uint8_t> blob);
// 2·C·(L·(9·C + 2) + 218) + 32.
uint64_t stunet_blob_size(uint32_t channels, uint32_t layers);

// An index past a layer's weights: a fault of the calling code, never of the blob (which is
// checked when decoded). Ends the process with the index and the size.
[[noreturn]] void stunet_weight_out_of_range(uint64_t index, uint64_t size);

struct ConvLayer {
  std::span<const float> weights, biases;
  uint32_t out = 0, in = 0;
  // The weight of 3 x 3 kernel (o, i) at row ky, column kx: output channel by output channel,
  // input channel by input channel, row by row.
  float w(uint32_t o, uint32_t i, uint32_t ky, uint32_t kx) const {
    const uint64_t k = ((uint64_t{o} * in + i) * 3 + ky) * 3 + kx;
    if (k >= weights.size()) stunet_weight_out_of_range(k, weights.size());
    return weights[k];
  }
};

// The blob decoded to floats once; the layers are views into `values`.
struct StunetNet {
  uint32_t channels = 0, layers = 0;
  std::vector<float> values;
  ConvLayer head;
  std::span<const float> head_slopes;
  std::vector<ConvLayer> middle;
  std::vector<std::span<const float>> middle_slopes;
  ConvLayer tail;
};
std::optional<StunetNet> stunet_decode(std::span<const uint8_t> blob);

// The embedded blob (C = 48, L = 8).
std::span<const uint8_t> embedded_weights_blob();

// Pass text with every weight as a literal; none when the blob is rejected.
std::optional<std::string> stunet_gen_max(std::string_view prefix, std::span<const uint8_t> blob);

// The compact form: weights as binary16 in a storage buffer (one 256-byte aligned region per
// pass), Winograd F(2×2, 3×3) middle layers, optional 16-bit arithmetic and 32-wide subgroups.
struct StunetLiteShader {
  std::string text;
  std::vector<uint8_t> weights;
  std::vector<std::vector<ShaderBufferRange>> pass_buffers;  // one range per pass, binding 0
};
std::optional<StunetLiteShader> stunet_gen_max_lite(std::string_view prefix, std::span<const uint8_t> blob);

}  // namespace velmora_anime::vplayer
