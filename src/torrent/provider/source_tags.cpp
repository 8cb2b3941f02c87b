/*
 * Tells direct rows from torrents by testing the magnet field for a web link.
 */
#include "torrent/provider/source_tags.hpp"

#include "text/display_text.hpp"

namespace velmora_anime::torrent::provider {

bool is_direct_row(const TorrentSource& source) { return is_web_link(source.magnet); }

}  // namespace velmora_anime::torrent::provider
