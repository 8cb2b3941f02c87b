#pragma once
// The file listings of the three Debrid services as the episode file choice reads them, and that
// choice. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_strict.hpp"
#include "rt/result.hpp"
#include "torrent/provider/playable_file.hpp"
#include "records/types.hpp"

namespace velmora_anime::torrent::debrid {

using provider::TorrentFileEntry;

// TorBox "files": objects with an unsigned "id" and a string "name" (else "short_name").
std::vector<TorrentFileEntry> torbox_file_entries(const json::Value* files);
// Real-Debrid "files": the selected ones ("selected": 1) with "id" and "path"; the entry id is
// "id" - 1 (0 stays 0).
std::vector<TorrentFileEntry> realdebrid_selected_files(const json::Value* files);
// Real-Debrid "files" whose "path" is a video: their "id"s in decimal.
std::vector<std::string> realdebrid_video_file_ids(const json::Value* files);
// The strings of an array, in order.
std::vector<std::string> json_string_items(const json::Value* items);

// One file of an AllDebrid file tree.
struct AllDebridLeaf {
  std::string path;  // folder names and the file name joined by "/"
  std::string link;
  uint64_t size = 0;
};
// The leaves of an AllDebrid file tree ("n" name, "e" entries, "l" link, "s" size), depth first.
std::vector<AllDebridLeaf> alldebrid_leaves(const json::Value* tree);

// The file to play: when the title holds " — " followed by a file name, the first entry whose last
// path component has that name (ASCII case ignored); otherwise the episode file choice.
rt::Result<uint64_t> choose_debrid_file(const std::vector<TorrentFileEntry>& files, std::string_view title,
                                        std::optional<uint64_t> preferred_id, std::optional<uint32_t> episode);

}  // namespace velmora_anime::torrent::debrid
