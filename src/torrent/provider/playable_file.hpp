#pragma once
// Which file of a torrent (or a Debrid listing) is played for a wanted episode: the video file that
// names the episode, else the largest sensible one. Shared by source discovery and the stream
// service. Pure.

#include <rt/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora_anime::torrent::provider {

// One file of a listing, in listing order.
struct TorrentFileEntry {
  std::string name;  // path inside the torrent; "/" or "\" may separate its parts
  uint64_t id = 0;   // index in the torrent's file list, or the Debrid service's file id
  uint64_t size = 0;
};

// Each file of a listing numbered by its position, counting from `base`; `name_and_size` gives
// a file's name and size in bytes.
template <class Files, class NameAndSize>
std::vector<TorrentFileEntry> numbered_files(const Files& files, uint64_t base, NameAndSize&& name_and_size) {
  std::vector<TorrentFileEntry> out;
  out.reserve(files.size());
  uint64_t id = base;
  for (const auto& f : files) {
    auto [name, size] = name_and_size(f);
    out.push_back({std::move(name), id++, size});
  }
  return out;
}

struct PlayableFile {
  uint64_t id = 0;
  std::string name;
  bool operator==(const PlayableFile&) const = default;
};

// The file to play. A preferred id that names a video file wins outright. Otherwise, among the
// video files: the only one, or the best by score (extras far down, a name naming the episode far
// up, then size up to 500 MiB; the later file among equals). Errors: "No playable video files found
// inside torrent", and "Episode {N} is not in this torrent" when at least two non-extra files carry
// episode numbers and none is N.
rt::Result<PlayableFile> pick_playable_file(const std::vector<TorrentFileEntry>& files,
                                            std::optional<uint64_t> preferred_id, std::optional<uint32_t> episode);

// A batch (at least two video files) from which the episode's file can be chosen.
bool batch_has_episode(uint32_t episode, const std::vector<TorrentFileEntry>& files);

}  // namespace velmora_anime::torrent::provider
