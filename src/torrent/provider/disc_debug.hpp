#pragma once
// Discovery's diagnostic lines on standard error, written only while VELMORA_DISC_DEBUG is set.

#include <string_view>

namespace velmora_anime::torrent::provider {

[[nodiscard]] bool disc_debug_enabled();
// Writes `line` and a line break to standard error in one call, when enabled.
void disc_debug_line(std::string_view line);

}  // namespace velmora_anime::torrent::provider
