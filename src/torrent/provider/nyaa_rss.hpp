#pragma once
// Reading a Nyaa RSS reply: its items, in document order, as source rows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/types.hpp"
#include "rt/result.hpp"

namespace velmora_anime::torrent::provider {

// The item being read, filled piece by piece from its elements.
struct NyaaRssItem {
  std::string title;                     // "title"
  std::string link;                      // "link"
  std::string pub_date;                  // "pubDate"
  std::string size;                      // "nyaa:size"
  std::string category_id;               // "nyaa:categoryId", each piece trimmed
  std::optional<std::string> info_hash;  // "nyaa:infoHash", last non-blank piece
  uint32_t seeders = 0;                  // "nyaa:seeders", last piece that reads as a count
  uint32_t leechers = 0;                 // "nyaa:leechers"
};

// Adds one text piece of `element` to the item (pieces of other elements are ignored).
void nyaa_rss_field_text(NyaaRssItem& item, std::string_view element, std::string_view piece);

// The row of a finished item; none without a title, or without a magnet link and a valid info hash
// (a page or .torrent link alone must not pass for a direct video link).
std::optional<TorrentSource> nyaa_item_row(const NyaaRssItem& item);

// Rows of every complete item, or "XML parse error: {}" with the reader's message (no rows then).
// A document cut off after whole items gives those items.
rt::Result<std::vector<TorrentSource>> parse_nyaa_rss(std::string_view text);

}  // namespace velmora_anime::torrent::provider
