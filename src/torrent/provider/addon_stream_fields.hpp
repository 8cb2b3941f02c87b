#pragma once
// Row fields of add-on streams (Torrentio, TorrentsDB): the size and peer count hidden in the
// multi-line display title, and a magnet link that names the stream's trackers.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora_anime::torrent::provider {

// The text after the first 💾 up to ⚙ or the line end, trimmed; "Unknown" when absent or empty.
std::string stremio_size_text(std::string_view display_title);
// The number after the first 👤; 1 when there is none or it does not fit in u32.
uint32_t stremio_seeders(std::string_view display_title);

// `base_magnet` (the magnet link of the stream's info hash and name) with "&tr=" parameters for
// the "tracker:" entries of `sources`: preferred hosts first, at most 48, each written once.
std::string magnet_with_trackers(std::string base_magnet, std::span<const std::string> sources);

}  // namespace velmora_anime::torrent::provider
