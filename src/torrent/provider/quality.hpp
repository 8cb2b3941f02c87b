#pragma once
// Resolution, size and date texts of provider replies turned into comparable values. Every function
// is pure and gives the empty result for text it cannot read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_anime::torrent::provider {

// "2160p", "1440p", "1080p", "720p", "576p", "540p", "480p" or "360p" read from a release title.
std::optional<std::string_view> title_resolution(std::string_view title);

// Height in pixels (0 when unknown). A present, non-blank quality label alone decides.
uint16_t quality_height(std::optional<std::string_view> quality, std::string_view title);
inline uint16_t quality_height(const std::optional<std::string>& quality, std::string_view title) {
  return quality ? quality_height(std::optional<std::string_view>(*quality), title)
                 : quality_height(std::optional<std::string_view>(), title);
}

// "1,234.5 MiB" and the like: a number, white space, a decimal or binary unit.
std::optional<uint64_t> parse_size_bytes(std::string_view text);
// "512.0 MiB" below 1 GiB, "1.50 GiB" from there on.
std::string format_size_bytes(uint64_t bytes);

// RFC 2822, RFC 3339, "%Y-%m-%d %H:%M:%S" (UTC) or a leading "%Y-%m-%d"; Unix seconds.
std::optional<int64_t> parse_release_date(std::string_view text);

}  // namespace velmora_anime::torrent::provider
