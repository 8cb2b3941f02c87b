/*
 * Turns the text of hook-format shader directives into typed values, works out which texture each
 * bound name of a pass reads, and decodes, prints and names the pieces of generated passes.
 * Compute sizes and expressions are cut by shader_words and then classified word by word, and a
 * malformed word is dropped without a report. Bound names go through bound_texture_slot or
 * pass_uniform_bindings. Nothing is remembered between calls; the one argument modified is the
 * saved_names table of bound_texture_slot, whose indexes keep their meaning only while the same
 * table is passed on.
 */
#include "vplayer/shaders/shader_rules.hpp"

#include <rt/text.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

namespace velmora_anime::vplayer {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string shader_rules_trim(std::string_view s) { return std::string(rt::text::trim(s)); }

// Values come back in directive order and trimmed; a repeated key gives one entry each time, and
// an empty value stays as an empty string. The key is compared exactly, which relies on the keys
// being upper case already.
std::vector<std::string> values_of(const std::vector<ShaderDirective>& d, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : d) {
    if (k == key) out.push_back(shader_rules_trim(v));
  }
  return out;
}

// A decimal floating-point number; from_chars alone refuses the leading "+" such a number may carry.
std::optional<double> decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // A second sign is refused, or "+-5" would read as -5. A lone "+" is left empty and gives no
    // number, so expression_token can still take it as the operator.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole token has to be consumed: "2x" stops at the x and is refused, as is a number out of
  // range for a double.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<std::string_view> shader_words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> hook_names(const std::vector<ShaderDirective>& d) { return values_of(d, "HOOK"); }
std::vector<std::string> bind_names(const std::vector<ShaderDirective>& d) { return values_of(d, "BIND"); }

std::vector<std::string> numbered_save_values(const std::vector<ShaderDirective>& d, uint32_t a, uint32_t b) {
  std::vector<std::string> out;
  // The test n >= a and the break at UINT32_MAX keep the unsigned counter from wrapping to 0 and
  // looping without end when b is the largest value. With a above b the result is empty.
  for (uint32_t n = a; n <= b && n >= a; ++n) {
    auto v = values_of(d, "SAVE" + std::to_string(n));
    // When a number occurs twice its first value alone counts; if that one is empty the number is
    // skipped, whatever the later one holds.
    if (!v.empty() && !v.front().empty()) out.push_back(v.front());
    if (n == UINT32_MAX) break;
  }
  return out;
}

std::vector<uint32_t> number_tokens(std::string_view value) {
  std::vector<uint32_t> out;
  for (std::string_view w : shader_words(value)) {
    if (!w.empty() && w.front() == '+') w.remove_prefix(1);
    // Digits only, so "-3", "1.5" and "++8" are skipped while "+8" gives 8. "4294967296" passes
    // here but overflows in from_chars and is dropped below.
    if (w.empty() || !std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
    if (ec == std::errc() && p == w.data() + w.size()) out.push_back(v);
  }
  return out;
}

std::optional<ExprToken> expression_token(std::string_view tok) {
  if (tok.empty()) return std::nullopt;
  // Numbers are tried before operators so that "-5" is one value; a bare "-" is no number and
  // falls through to the operator test.
  if (auto num = decimal(tok)) return *num;
  if (tok.size() == 1 && std::strchr("+-*/<>=!%", tok[0]) != nullptr) return tok[0];
  if (tok == "<=") return 'L';
  if (tok == ">=") return 'G';
  if (tok == "!=") return 'N';
  if (tok == "==") return '=';
  // At the last dot: a saved texture's name may hold dots of its own.
  size_t dot = tok.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view name = tok.substr(0, dot);
    std::string_view suffix = tok.substr(dot + 1);
    // For "A.B.w" the name is "A.B" and the suffix "w", which gives the width of texture "A.B".
    if (suffix == "width" || suffix == "w") return TextureDim{std::string(name), true};
    if (suffix == "height" || suffix == "h") return TextureDim{std::string(name), false};
  }
  return std::nullopt;
}

std::vector<ExprToken> expression_tokens(std::string_view expr) {
  std::vector<ExprToken> out;
  for (std::string_view w : shader_words(expr)) {
    if (auto t = expression_token(w)) out.push_back(std::move(*t));
  }
  return out;
}

bool names_hooked_image(std::string_view name, std::string_view hook) {
  return name == hook || name == "HOOKED" || name == "MAIN" || name == "PREKERNEL" || name == "POSTKERNEL" ||
         name == "SCALED";
}

bool hooks_other_than_main(const std::vector<std::string>& hooks) {
  return std::any_of(hooks.begin(), hooks.end(), [](const std::string& h) { return h != "MAIN"; });
}

bool binds_other_than_main(const std::vector<std::string>& binds) {
  return std::any_of(binds.begin(), binds.end(), [](const std::string& b) { return b != "MAIN" && b != "HOOKED"; });
}

float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  const uint32_t exp = (h >> 10) & 0x1f;
  const uint32_t mant = h & 0x3ff;
  if (exp == 0) {
    // Subnormal: mantissa × 2^-24, exact in binary32.
    const float v = std::ldexp(static_cast<float>(mant), -24);
    // Negating the float, zero included, keeps the sign of zero: 0x8000 gives -0.0.
    return sign ? -v : v;
  }
  if (exp == 31) return std::bit_cast<float>(sign | 0x7f800000u | (mant << 13));
  // The exponent bias moves from 15 to 127, hence 112: 0x3C00 has exponent 15 and mantissa 0,
  // which becomes exponent 127, the value 1.0.
  return std::bit_cast<float>(sign | ((exp + 112) << 23) | (mant << 13));
}

std::vector<float> half_to_float(std::span<const uint8_t> blob, size_t stride) {
  std::vector<float> out;
  // A stride of 0 would never advance the loop, and a stride of 1 would overlap the two-byte
  // values.
  if (stride < 2) return out;
  // A trailing element counts as long as its first two bytes are present: 6 bytes at stride 4 give
  // two values, from offsets 0 and 4.
  for (size_t i = 0; i + 2 <= blob.size(); i += stride) {
    out.push_back(half_to_float(static_cast<uint16_t>(blob[i] | (blob[i + 1] << 8))));
  }
  return out;
}

// With s 0, t 4, w 4, n 10 and k 3 the groups are (0, 4), (4, 8) and (8, 10). Only the end is
// limited to n, so k has to be small enough that each start stays below n.
std::vector<std::pair<size_t, size_t>> channel_groups(size_t s, size_t t, size_t w, size_t n, size_t k) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t j = 0; j < k; ++j) {
    size_t a = s + j * t;
    out.emplace_back(a, std::min(a + w, n));
  }
  return out;
}

std::vector<std::filesystem::path> existing_shader_files(const std::filesystem::path& folder,
                                                         const std::vector<std::string>& names) {
  std::vector<std::filesystem::path> out;
  for (const auto& n : names) {
    std::error_code ec;
    auto p = folder / n;
    // The error_code overload does not throw on a file system error, so a path that cannot be
    // checked counts as absent. The order of the names is kept.
    if (std::filesystem::exists(p, ec)) out.push_back(p);
  }
  return out;
}

bool same_shader_key(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Sizes are compared first because this form of std::equal reads as many elements from b as a
  // has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Stricter than names_hooked_image: "MAIN" bound under another hook is a saved name here. With
// saved_names {"A"}, the binds "HOOKED", "B", "A" give the input, slot 1 and slot 0, and leave
// {"A", "B"}.
std::vector<TextureSlot> bound_texture_slot(const std::vector<std::string>& binds, std::string_view hook,
                                            std::vector<std::string>& saved_names) {
  std::vector<TextureSlot> out;
  for (const auto& name : binds) {
    if (name == "HOOKED" || name == hook) {
      out.push_back({true, 0});
      continue;
    }
    auto it = std::find(saved_names.begin(), saved_names.end(), name);
    // The iterator is taken anew from insert, since growing the vector may invalidate the old one.
    // Appending at the end leaves the indexes already handed out unchanged.
    if (it == saved_names.end()) it = saved_names.insert(saved_names.end(), name);
    out.push_back({false, static_cast<size_t>(it - saved_names.begin())});
  }
  return out;
}

std::vector<UniformBinding> pass_uniform_bindings(const std::vector<std::string>& binds, const UniformLocation& location,
                                                  std::string_view hook, const PassTexture& hooked,
                                                  const PassTexture& native,
                                                  const std::vector<std::pair<std::string, PassTexture>>& saved) {
  std::vector<UniformBinding> out;
  for (const auto& name : binds) {
    UniformBinding b;
    b.name = name;
    // This test precedes both "NATIVE" and the saved textures, so a saved texture under one of the
    // hooked image's names is not reached.
    if (names_hooked_image(name, hook)) {
      b.resolved = true;
      b.texture = hooked;
    } else if (name == "NATIVE") {
      b.resolved = true;
      b.texture = native;
    } else {
      auto it = std::find_if(saved.begin(), saved.end(), [&](const auto& s) { return s.first == name; });
      if (it != saved.end()) {
        b.resolved = true;
        b.texture = it->second;
      }
    }
    // Locations are looked up for an unresolved name as well; its entry stays in the result with
    // resolved false and texture id 0, so entries match binds one to one.
    b.raw = location(name + "_raw");
    b.size = location(name + "_size");
    b.pt = location(name + "_pt");
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<std::string> weight_literals(const WeightAt& weight, const FloatLiteral& literal, size_t c, size_t d, size_t e,
                                         size_t f, size_t from, size_t to) {
  std::vector<std::string> out;
  // With c 1 and d 1, element 6 is weight(4 + 2, 1 + 4, e, f), that is weight(6, 5, e, f): the
  // first index cycles through four values, the second steps once per four elements.
  for (size_t i = from; i < to; ++i) out.push_back(literal(weight(4 * c + i % 4, i / 4 + 4 * d, e, f)));
  return out;
}

std::vector<std::string> weight_literals(const WeightAt& weight, const FloatLiteral& literal, size_t c, size_t d, size_t e,
                                         size_t f, size_t g, size_t from, size_t to) {
  std::vector<std::string> out;
  // Here the second index moves by four per group of four elements: with c, d and e all 1, element
  // 6 is weight(6, 4 + 2 + 1, f, g), that is weight(6, 7, f, g). One extra size_t argument is all
  // that tells the two overloads apart.
  for (size_t i = from; i < to; ++i) out.push_back(literal(weight(4 * c + i % 4, i - i % 4 + 2 * d + e, f, g)));
  return out;
}

std::string texture_name(std::string_view prefix, size_t n) { return fmt::format("{}_{}", prefix, n); }

std::vector<std::string> texture_names(std::string_view prefix, const std::vector<size_t>& numbers) {
  std::vector<std::string> out;
  out.reserve(numbers.size());
  for (size_t n : numbers) out.push_back(texture_name(prefix, n));
  return out;
}

std::vector<std::string> texture_names(std::string_view prefix, size_t from, size_t to) {
  std::vector<std::string> out;
  for (size_t n = from; n < to; ++n) out.push_back(texture_name(prefix, n));
  return out;
}

}  // namespace velmora_anime::vplayer
