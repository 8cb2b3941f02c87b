#pragma once
// The folders the stream service keeps on disk: the stream cache (the engine's downloads, capped at
// 10 GiB when it is the default folder), the engine metadata folder ".meta" with one ".torrent" and
// one ".peers" file per info hash (at most 400 files), and the blocking jobs that read and tidy
// them. Everything here blocks: run it on the run time's blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "torrent/stream_limits.hpp"

namespace velmora_anime::torrent::engine {

inline constexpr uint64_t kStreamCacheCap = 10 * kGiB;
inline constexpr std::size_t kMetaFolderCap = 400;

// "streams" in the per-user cache folder (the default stream cache folder), and ".meta" inside it,
// also when the user chose a download folder.
std::filesystem::path default_stream_cache_dir();
std::filesystem::path meta_dir();

struct CacheSize {
  uint64_t bytes = 0;     // allocated on disk (sparse files count what they occupy)
  uint64_t modified = 0;  // newest last-write time inside, 100-ns units since 1601
};
// Links are not followed: a link counts its own allocation.
CacheSize cache_size_on_disk(const std::filesystem::path& path);

// Removes the oldest entries of `folder` until what is left fits `cap`; names beginning with "."
// and "trackers_all.txt" are neither counted nor removed. When anything was removed, the engine's
// ".bitv" folder goes too. Returns the bytes freed; a file system error only frees less.
uint64_t prune_stream_cache(const std::filesystem::path& folder, uint64_t cap);

// Keeps the newest 400 files of `folder` (by last-write time).
void trim_meta_folder(const std::filesystem::path& folder);

// The cached ".torrent" of `info_hash`, when it parses and has that info hash; a file that does not
// is removed. `folder` defaults to meta_dir().
std::optional<std::string> cached_torrent_load(std::string_view info_hash,
                                               const std::optional<std::filesystem::path>& folder = std::nullopt);

// Blocking bodies the stream service hands to the pool.
// The stream cache prune of an engine start, with the 10 GiB cap.
uint64_t stream_cache_prune_job(std::filesystem::path folder);
struct CachedTorrent {
  std::vector<boost::asio::ip::tcp::endpoint> peers;
  std::optional<std::string> metainfo;
};
// The known peers and the cached ".torrent" of a hash, each possibly empty.
CachedTorrent cached_torrent_lookup_job(std::string info_hash);

}  // namespace velmora_anime::torrent::engine

namespace velmora_anime::torrent::engine {

// Writes "{hash}.torrent" into the metadata folder unless the hash is not 40 characters, the bytes
// are empty or the file exists; trims the folder after a new file. Failures are silent.
void cached_torrent_store(std::string_view info_hash, std::string bytes);

}  // namespace velmora_anime::torrent::engine
