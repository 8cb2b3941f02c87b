#pragma once
// The home feeds and the early releases kept on disk in the cache folder between runs, so the
// Home page shows shows at once on start-up. Both files are compact one-line JSON written through
// the atomic writer. Nothing here reports an error: a missing folder, a bad file or a failed
// write leaves things as they were, and start-up carries on with empty feeds.

#include <filesystem>
#include <optional>
#include <vector>

#include "records/atomic_file.hpp"
#include "records/types.hpp"

namespace velmora_anime::anilist {

inline constexpr const char* kHomeFeedFile = "anilist_home.json";
inline constexpr const char* kEarlyReleasesFile = "early_releases.json";

// The feeds of the last refresh; none when the file is missing, unreadable or not a complete
// record. Blocking, on the calling thread.
std::optional<CachedHomeFeeds> load_home_feed_cache();
std::optional<CachedHomeFeeds> load_home_feed_cache_in(const std::filesystem::path& cache_dir);

// Blocking file work: run on the blocking pool. `ticket` orders overlapping saves by when their
// lists were taken, so an older list never replaces a newer one.
void save_home_feed_cache(const std::vector<Anime>& trending, const std::vector<Anime>& seasonal,
                          const std::vector<Anime>& airing, SaveTicket ticket = take_save_ticket());
void save_home_feed_cache_in(const std::filesystem::path& cache_dir, const std::vector<Anime>& trending,
                             const std::vector<Anime>& seasonal, const std::vector<Anime>& airing,
                             SaveTicket ticket = take_save_ticket());

// The whole early-release list, in its order.
void save_early_releases(std::vector<PersistedEarlyRelease> releases, SaveTicket ticket = take_save_ticket());
void save_early_releases_in(const std::filesystem::path& cache_dir, const std::vector<PersistedEarlyRelease>& releases,
                            SaveTicket ticket = take_save_ticket());

// Reads the early-release file (one bad element drops the whole list); empty when there is none.
std::vector<PersistedEarlyRelease> load_early_releases_in(const std::filesystem::path& cache_dir);

// Empties the cover folder (deleted and made again) and deletes both files from the cache folder.
// Errors are ignored; the offline folder is never touched.
void clear_cache_files(const std::optional<std::filesystem::path>& cover_dir,
                       const std::optional<std::filesystem::path>& cache_dir);

}  // namespace velmora_anime::anilist
