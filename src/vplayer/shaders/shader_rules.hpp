#pragma once
// Rules the built-in player's renderer applies to user shaders in the mpv hook format, to the
// weights of its own upscaler and to preset shader files. Pure.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmora_anime::vplayer {

// One "//!" line of a block.
struct ShaderDirective {
  std::string key;  // ASCII upper case
  std::string value;
};

// The white-space separated pieces of a directive value.
std::vector<std::string_view> shader_words(std::string_view s);

std::vector<std::string> hook_names(const std::vector<ShaderDirective>& d);
std::vector<std::string> bind_names(const std::vector<ShaderDirective>& d);
// For n in a..b: the trimmed value of "SAVE{n}" when present and not empty.
std::vector<std::string> numbered_save_values(const std::vector<ShaderDirective>& d, uint32_t a, uint32_t b);
// The tokens of a "COMPUTE" value that are unsigned 32-bit decimals.
std::vector<uint32_t> number_tokens(std::string_view value);

// One token of a size or condition expression, evaluated in reverse Polish order.
struct TextureDim {
  std::string texture;
  bool width;  // false: height
  bool operator==(const TextureDim&) const = default;
};
using ExprToken = std::variant<double, char, TextureDim>;  // number, operator code, dimension
// Operator codes: + - * / % < > = ! and L (<=), G (>=), N (!=).
std::optional<ExprToken> expression_token(std::string_view token);
// The valid tokens of a whole expression, invalid ones dropped.
std::vector<ExprToken> expression_tokens(std::string_view expr);

// Whether a bound name samples the image being hooked under `hook`.
bool names_hooked_image(std::string_view name, std::string_view hook);
bool hooks_other_than_main(const std::vector<std::string>& hooks);
bool binds_other_than_main(const std::vector<std::string>& binds);

// What one bound name of a pass samples: the pass's input image, or the saved texture at `saved`
// in the pass chain's table of saved names.
struct TextureSlot {
  bool input = false;
  size_t saved = 0;
  bool operator==(const TextureSlot&) const = default;
};
// "HOOKED" and the current hook bind the input image; any other name a saved texture by name,
// appended to `saved_names` when it is not there yet.
std::vector<TextureSlot> bound_texture_slot(const std::vector<std::string>& binds, std::string_view hook,
                                            std::vector<std::string>& saved_names);

// A texture as a pass binds it.
struct PassTexture {
  uint32_t id = 0;
  int32_t width = 0, height = 0;
  bool operator==(const PassTexture&) const = default;
};
// The uniforms of one bound name: whether it resolved to a texture, that texture, and the
// locations of name + "_raw", "_size" and "_pt" (-1 when the program has none).
struct UniformBinding {
  std::string name;
  bool resolved = false;
  PassTexture texture;
  int32_t raw = -1, size = -1, pt = -1;
  bool operator==(const UniformBinding&) const = default;
};
// The program's uniform location of a name, -1 when it has none.
using UniformLocation = std::function<int32_t(const std::string&)>;
// Per bound name: the hooked image for the current hook, "HOOKED", "MAIN", "PREKERNEL",
// "POSTKERNEL" and "SCALED"; the image before scaling for "NATIVE"; else the saved texture of that
// name when there is one.
std::vector<UniformBinding> pass_uniform_bindings(const std::vector<std::string>& binds, const UniformLocation& location,
                                                  std::string_view hook, const PassTexture& hooked,
                                                  const PassTexture& native,
                                                  const std::vector<std::pair<std::string, PassTexture>>& saved);

// The upscaler's weights as shader literals, for element indexes [from, to): element i is
// weight(4c + i % 4, i / 4 + 4d, e, f); the second form weight(4c + i % 4, i - i % 4 + 2d + e, f, g).
using WeightAt = std::function<float(size_t, size_t, size_t, size_t)>;
using FloatLiteral = std::function<std::string(float)>;
std::vector<std::string> weight_literals(const WeightAt& weight, const FloatLiteral& literal, size_t c, size_t d, size_t e,
                                         size_t f, size_t from, size_t to);
std::vector<std::string> weight_literals(const WeightAt& weight, const FloatLiteral& literal, size_t c, size_t d, size_t e,
                                         size_t f, size_t g, size_t from, size_t to);

// "{prefix}_{n}" per number: layer textures take the prefix "vz{layer}" ("vz0" for the first).
std::string texture_name(std::string_view prefix, size_t n);
std::vector<std::string> texture_names(std::string_view prefix, const std::vector<size_t>& numbers);
std::vector<std::string> texture_names(std::string_view prefix, size_t from, size_t to);

// Bit-exact, NaN payloads kept.
float half_to_float(uint16_t h);
// Each element's first two bytes as little-endian binary16.
std::vector<float> half_to_float(std::span<const uint8_t> blob, size_t stride);

// Group j covers [s + j*t, min(s + j*t + w, n)) for j < k.
std::vector<std::pair<size_t, size_t>> channel_groups(size_t s, size_t t, size_t w, size_t n, size_t k);

std::vector<std::filesystem::path> existing_shader_files(const std::filesystem::path& folder,
                                                         const std::vector<std::string>& names);
bool same_shader_key(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace velmora_anime::vplayer
