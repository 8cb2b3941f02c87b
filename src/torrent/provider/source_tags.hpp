#pragma once
// Tags that providers write at the start of row titles, and the direct-row test.

#include <string_view>

#include "records/types.hpp"

namespace velmora_anime::torrent::provider {

// Begins (followed by one space) the title of every Internet Archive row. Rows that carry it are
// direct links that still have to prove which show and episode they are.
inline constexpr std::string_view kArchiveDirectTag = "[Internet Archive]";
inline constexpr std::string_view kSeaDexBestTag = "[SeaDex Best]";
inline constexpr std::string_view kSeaDexTag = "[SeaDex]";
// Any SeaDex tag, as titles are tested for it.
inline constexpr std::string_view kSeaDexPrefix = "[SeaDex";

// The row's magnet holds an http(s) address instead of a magnet link.
bool is_direct_row(const TorrentSource& source);

// The row's title starts with the Internet Archive tag.
inline bool has_archive_tag(std::string_view title) { return title.starts_with(kArchiveDirectTag); }

}  // namespace velmora_anime::torrent::provider
