#pragma once
// The trained Anime4K convolution weights the shader packs are written from, as the build's
// converter (tools/a4k_convert.py) read them out of the anime4k-webgpu package. A build without
// the package has none, and the packs fall back to seeded stand-ins of the same structure.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

namespace velmora_anime::vplayer {

// One mat4 (column-major, column = input channel) applied to an input texture at a tap; `sign`
// 0 reads the texture as it is, 1 its positive part, -1 its negative part.
struct TrainedTerm {
  const char* input;
  int8_t sign, dx, dy;
  uint32_t at;  // offset of the 16 values
};
// One pass: the texture it writes, its bias (4 values) and its terms.
struct TrainedPassRow {
  const char* output;
  uint32_t bias_at, first_term, terms;
};
struct TrainedNetRows {
  const char* name;  // "restore_ul", "restore_vl", "restore_m", "upscale_ul", "upscale_vl", "upscale_m"
  const TrainedPassRow* passes;
  uint32_t pass_count;
  const TrainedTerm* terms;
  const float* values;
};

// Empty when the build had no package.
std::span<const TrainedNetRows> anime4k_trained_rows();
// The package's licence; empty when the build had no package.
const char* anime4k_licence_text();

// A network's weights by (output texture, input texture, sign, dx, dy).
class TrainedNet {
 public:
  static const TrainedNet* find(std::string_view name);
  // Zeros for a term the network does not have.
  std::array<float, 16> mat(std::string_view output, std::string_view input, int sign, int dx, int dy) const;
  std::optional<std::array<float, 4>> bias(std::string_view output) const;

 private:
  std::map<std::tuple<std::string, std::string, int, int, int>, const float*, std::less<>> terms_;
  std::map<std::string, const float*, std::less<>> biases_;
};

}  // namespace velmora_anime::vplayer
