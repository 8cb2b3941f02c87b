/*
 * Reads, writes and clears two JSON files in the cache folder. The functions without a folder
 * argument look up the cache folder and hand over to their "_in" counterparts, which do the file
 * work in whatever folder they are given. Loads read the whole file and then parse it, and saves
 * build the full text before giving it to the atomic writer with the caller's ticket.
 */
#include "anilist/home_cache.hpp"

#include <string>
#include <system_error>

#include "records/json_strict.hpp"
#include "records/paths.hpp"

namespace velmora_anime::anilist {

namespace fs = std::filesystem;

std::optional<CachedHomeFeeds> load_home_feed_cache() {
  auto dir = cache_dir();
  if (!dir) return std::nullopt;
  return load_home_feed_cache_in(*dir);
}

std::optional<CachedHomeFeeds> load_home_feed_cache_in(const fs::path& dir) {
  FileRead file = read_whole_file(dir / kHomeFeedFile);
  if (!file.bytes) return std::nullopt;
  auto feeds = json::parse_as<CachedHomeFeeds>(*file.bytes);
  if (!feeds) return std::nullopt;
  // The parsed value sits inside the result object, so it has to be moved out explicitly to avoid
  // copying three lists.
  return std::move(*feeds);
}

void save_home_feed_cache(const std::vector<Anime>& trending, const std::vector<Anime>& seasonal,
                          const std::vector<Anime>& airing, SaveTicket ticket) {
  if (auto dir = cache_dir()) save_home_feed_cache_in(*dir, trending, seasonal, airing, ticket);
}

void save_home_feed_cache_in(const fs::path& dir, const std::vector<Anime>& trending,
                             const std::vector<Anime>& seasonal, const std::vector<Anime>& airing,
                             SaveTicket ticket) {
  std::string text;
  write_home_feeds_compact(text, trending, seasonal, airing);
  (void)write_file_atomic(dir / kHomeFeedFile, text, ticket);
}

void save_early_releases(std::vector<PersistedEarlyRelease> releases, SaveTicket ticket) {
  if (auto dir = cache_dir()) save_early_releases_in(*dir, releases, ticket);
}

void save_early_releases_in(const fs::path& dir, const std::vector<PersistedEarlyRelease>& releases,
                            SaveTicket ticket) {
  std::error_code ec;
  // A folder that already exists is not an error here, so only a real failure gives up the save.
  fs::create_directories(dir, ec);
  if (ec) return;
  (void)write_file_atomic(dir / kEarlyReleasesFile, json::to_compact(releases), ticket);
}

std::vector<PersistedEarlyRelease> load_early_releases_in(const fs::path& dir) {
  FileRead file = read_whole_file(dir / kEarlyReleasesFile);
  if (!file.bytes) return {};
  auto list = json::parse_as<std::vector<PersistedEarlyRelease>>(*file.bytes);
  if (!list) return {};
  return std::move(*list);
}

void clear_cache_files(const std::optional<fs::path>& cover_dir, const std::optional<fs::path>& cache) {
  // Each call overwrites this code and none is checked, so a failed step does not stop the later
  // ones.
  std::error_code ec;
  if (cover_dir) {
    fs::remove_all(*cover_dir, ec);
    fs::create_directories(*cover_dir, ec);
  }
  if (cache) {
    // Only the two named files go; anything else in the cache folder stays.
    fs::remove(*cache / kHomeFeedFile, ec);
    fs::remove(*cache / kEarlyReleasesFile, ec);
  }
}

}  // namespace velmora_anime::anilist
