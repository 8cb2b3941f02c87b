#pragma once
// A torrent's files as the episode file choice reads them, from its metainfo. Pure.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "torrent/provider/playable_file.hpp"

namespace libpeerweave {
struct InfoDict;
}

namespace velmora_anime::torrent::engine {

// Every file in metainfo order: its path inside the torrent (components joined by "/"), its index
// from 0 and its length.
std::vector<provider::TorrentFileEntry> torrent_file_entries(const libpeerweave::InfoDict& info);

// The file to select before adding `metainfo`: the episode file choice over its files; none when
// the bytes are no metainfo or no file fits.
std::optional<uint64_t> preselect_file_from_bytes(std::string_view metainfo, std::optional<uint64_t> preferred_id,
                                                  std::optional<uint32_t> episode);

}  // namespace velmora_anime::torrent::engine
