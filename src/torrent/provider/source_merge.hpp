#pragma once
// Folding rows that several providers gave for the same torrent (or the same file of it) into one.

#include <string>
#include <string_view>
#include <vector>

#include "records/types.hpp"

namespace velmora_anime::torrent::provider {

// The non-empty "tr" values of a magnet link's query, form-decoded, in order.
std::vector<std::string> magnet_trackers(std::string_view magnet);

// Folds `dup` into `kept`: better swarm counts, missing date, .torrent link, file index, quality,
// a more telling language, a real size, extra trackers and the SeaDex tag. kept's info hash and
// title text (apart from the tag) never change.
void merge_source_fields(TorrentSource& kept, TorrentSource dup);

// Rows keyed by (lower-cased info hash, file index), or by magnet text without a hash. A
// whole-torrent row and a later file row of its hash become one; output keeps first-seen order.
std::vector<TorrentSource> merge_duplicate_sources(std::vector<TorrentSource> rows);

}  // namespace velmora_anime::torrent::provider
