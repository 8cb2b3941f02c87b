#pragma once
// Rules the built-in player's renderer applies to user shaders in the mpv hook format, to the
// weights of its own upscaler and to preset shader files. Pure.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmora_anime {

using ShaderDirective = std::pair<std::string, std::string>;  // (key, value) of one "//!" line

std::vector<std::string> hook_names(const std::vector<ShaderDirective>& d);
std::vector<std::string> bind_names(const std::vector<ShaderDirective>& d);
// For n in a..b: the trimmed value of "SAVE{n}" when present and not empty.
std::vector<std::string> numbered_save_values(const std::vector<ShaderDirective>& d, uint32_t a, uint32_t b);
// The tokens of a "COMPUTE" value that are unsigned 32-bit decimals.
std::vector<uint32_t> number_tokens(std::string_view value);

// One token of a size or condition expression.
struct TextureDim {
  std::string texture;
  bool width;  // false: height
  bool operator==(const TextureDim&) const = default;
};
using ExprToken = std::variant<double, char, TextureDim>;  // number, operator code, dimension
std::optional<ExprToken> expression_token(std::string_view token);
// The valid tokens of a whole expression, invalid ones dropped.
std::vector<ExprToken> expression_tokens(std::string_view expr);

bool hooks_other_than_main(const std::vector<std::string>& hooks);
bool binds_other_than_main(const std::vector<std::string>& binds);

float half_to_float(uint16_t h);
// Each element's first two bytes as little-endian binary16.
std::vector<float> half_to_float(std::span<const uint8_t> blob, size_t stride);

// Group j covers [s + j*t, min(s + j*t + w, n)) for j < k.
std::vector<std::pair<size_t, size_t>> channel_groups(size_t s, size_t t, size_t w, size_t n, size_t k);

std::vector<std::filesystem::path> existing_shader_files(const std::filesystem::path& folder,
                                                         const std::vector<std::string>& names);
bool same_shader_key(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace velmora_anime
