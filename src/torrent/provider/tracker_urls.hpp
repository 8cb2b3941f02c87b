#pragma once
// Percent-encoding of texts placed in provider URLs and magnet links, and the tracker lists of
// provider replies.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_anime::torrent::provider {

// Every byte other than ASCII letters, digits, "-", ".", "_" and "~" as "%" and two upper-case
// hexadecimal digits.
std::string percent_encode(std::string_view text);
// A file path inside an Internet Archive item: each "/"-separated segment encoded on its own.
std::string archive_path_encode(std::string_view path);

// Entries of a reply's sources list of at least 8 bytes that begin with "tracker:", prefix removed.
std::vector<std::string> tracker_urls_from_sources(std::span<const std::string> sources);

// Stable-sort "less": a is preferred (Russian tracker site, the Nyaa tracker, opentrackr) and b not.
bool tracker_preferred_host_less(std::string_view a, std::string_view b);

}  // namespace velmora_anime::torrent::provider
