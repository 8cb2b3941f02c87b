#include "torrent/engine/torrent_file_list.hpp"

#include "libpeerweave-core/metainfo.hpp"

namespace velmora_anime::torrent::engine {

std::vector<provider::TorrentFileEntry> torrent_file_entries(const libpeerweave::InfoDict& info) {
  std::vector<provider::TorrentFileEntry> out;
  out.reserve(info.files.size());
  for (size_t i = 0; i < info.files.size(); ++i) {
    const auto& f = info.files[i];
    std::string name;
    for (const auto& part : f.path) {
      if (!name.empty()) name.push_back('/');
      name += part;
    }
    out.push_back({std::move(name), i, f.length});
  }
  return out;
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
