#pragma once
// Anime4K upscaling modes: the setting text (a label, a mode code or an older word) as one of the
// mode codes "1", "2", "3", "4" and "off"; the shader files mpv loads for it; the label shown.

#include <optional>
#include <string>
#include <string_view>

namespace velmora_anime::player {

// The mode code of a setting text; none for a text of no mode ("medium").
std::optional<std::string> parse_anime4k_mode(std::string_view text);
// mpv's "glsl-shaders" list for the text: empty when the mode is off; unknown texts get mode 1's.
std::string anime4k_mode_shader_list(std::string_view text);
// The label of a mode code ("2" -> "Mode Max (Ctrl+2)"); any other text comes back trimmed.
std::string anime4k_mode_labels(std::string_view text);

}  // namespace velmora_anime::player
