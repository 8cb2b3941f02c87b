#pragma once
// The shader files the program carries: the presets' packs and the generated network passes.

#include <optional>
#include <string>
#include <string_view>

namespace velmora_anime::vplayer {

// The text of a file the program carries, by exact name (written once, then kept).
std::optional<std::string> embedded_shader_file(std::string_view name);
// Whether the program carries the file, without writing its text.
bool embedded_shader_carried(std::string_view name);

}  // namespace velmora_anime::vplayer
