#pragma once
// Reply bodies read as text.

#include <string>
#include <string_view>

namespace velmora_anime::torrent::provider {

// `bytes` as UTF-8 with every ill-formed sequence (each maximal invalid subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace velmora_anime::torrent::provider
