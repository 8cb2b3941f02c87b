/*
 * Sorts setting text into mode codes by ordered prefix and substring tests on its trimmed,
 * lowercased form, and picks the shader from that code. The order of the tests matters, because
 * mode 1's broad words also occur in the labels of the other modes. The label lookup is stricter:
 * it matches exact codes and keeps case.
 */
#include "player/anime4k_modes.hpp"

#include "rt/text.hpp"

namespace velmora_anime::player {
namespace {

using rt::text::trim;

constexpr std::string_view kShaderAA = "~~/shaders/Velmora_A4K_Mode4_AA.glsl";
constexpr std::string_view kShaderAALite = "~~/shaders/Velmora_A4K_Mode4_AA_Lite.glsl";

bool has(std::string_view t, std::string_view part) { return t.find(part) != std::string_view::npos; }

}  // namespace

std::optional<std::string> parse_anime4k_mode(std::string_view text) {
  const std::string t = rt::text::unicode_lower(trim(text));
  if (t.empty() || t.starts_with("off")) return "off";
  // Must precede mode 1, whose "a+a" also occurs in "Mode A+A Lite (Ctrl+4)".
  if (t == "4" || has(t, "ctrl+4") || has(t, "a+a lite")) return "4";
  // "mode max lite" is caught here, before the "mode max" prefix of mode 2.
  if (t == "3" || has(t, "ctrl+3") || has(t, "max lite")) return "3";
  if (t == "2" || has(t, "ctrl+2") || t.starts_with("mode max")) return "2";
  // A lone "5" to "9" counts as mode 1, while "10" matches nothing.
  const bool spare_digit = t.size() == 1 && t[0] >= '5' && t[0] <= '9';
  if (t == "1" || has(t, "ctrl+1") || has(t, "a+a") || has(t, "ultra") || t.starts_with("auto") ||
      t.starts_with("test") || has(t, "ctrl+") || has(t, "clarity") || has(t, "sharp") || has(t, "max") ||
      has(t, "mode ") || spare_digit) {
    return "1";
  }
  return std::nullopt;
}

std::string anime4k_mode_shader_list(std::string_view text) {
  const std::string t = rt::text::unicode_lower(trim(text));
  if (t.empty() || t.starts_with("off")) return {};
  // Modes 1 to 3 share one file; text without a mode compares unequal to "4" and gets it too.
  return std::string(parse_anime4k_mode(text) == "4" ? kShaderAALite : kShaderAA);
}

std::string anime4k_mode_labels(std::string_view text) {
  const std::string_view t = trim(text);
  if (t == "1" || t == "auto" || t == "test") return "Mode A+A (Ctrl+1)";
  if (t == "2") return "Mode Max (Ctrl+2)";
  if (t == "3") return "Mode Max Lite (Ctrl+3)";
  if (t == "4") return "Mode A+A Lite (Ctrl+4)";
  if (t.empty() || t == "off") return "Off (Disabled)";
  return std::string(t);
}

}  // namespace velmora_anime::player
