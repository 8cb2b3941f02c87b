#pragma once
// The one form in which the stream service names a source's torrent: its BitTorrent info hash as
// 40 lower-case hexadecimal digits, and the magnet link that stands for it. Pure.

#include <optional>
#include <string>
#include <string_view>

#include "records/types.hpp"

namespace velmora_anime::torrent::debrid {

// From the source's `info_hash` when it is set and not blank, else from the text after
// "urn:btih:" in its magnet (up to "&"). 40 hexadecimal digits or 32 base-32 characters (RFC 4648,
// either case) are accepted; anything else gives none.
std::optional<std::string> info_hash_hex(const TorrentSource& source);

// The source's own magnet link (trimmed) when its text begins with "magnet:", else a bare one for
// `info_hash`.
std::string magnet_from_hash(const TorrentSource& source, std::string_view info_hash);

}  // namespace velmora_anime::torrent::debrid
