/*
 * Turns metainfo into the numbered path-and-length entries that the episode file choice reads, and
 * can run that choice on raw .torrent bytes, so that a file is picked before the torrent is added.
 */
#include "torrent/engine/torrent_file_list.hpp"

#include "libpeerweave-core/metainfo.hpp"
#include "rt/text.hpp"

namespace velmora_anime::torrent::engine {

std::vector<provider::TorrentFileEntry> torrent_file_entries(const libpeerweave::InfoDict& info) {
  return provider::numbered_files(info.files, 0, [](const auto& f) {
    std::string name;
    for (const auto& part : f.path) {
      // The separator goes in only once something is written: "Season 1" and "05.mkv" give "Season
      // 1/05.mkv", with no leading slash.
      if (!name.empty()) name.push_back('/');
      rt::text::append_utf8_lossy(name, part);
    }
    return std::pair{std::move(name), uint64_t{f.length}};
  });
}

std::optional<uint64_t> preselect_file_from_bytes(std::string_view metainfo, std::optional<uint64_t> preferred_id,
                                                  std::optional<uint32_t> episode) {
  auto parsed = libpeerweave::parse_torrent_file(libpeerweave::as_bytes(metainfo));
  if (!parsed) return std::nullopt;
  auto pick = provider::pick_playable_file(torrent_file_entries(parsed->info), preferred_id, episode);
  if (!pick) return std::nullopt;
  return pick->id;
}

}  // namespace velmora_anime::torrent::engine
