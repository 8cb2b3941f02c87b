#pragma once
// The default trackers every stream torrent announces to: a built-in set plus a public list of
// announce URLs, downloaded, cached for a day as "trackers_all.txt" in the stream cache folder and
// refreshed in the background once stale. No failure here fails anything: it only leaves fewer
// trackers.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.hpp"
#include "rt/task.hpp"
#include "torrent/stream_limits.hpp"

namespace velmora_anime::torrent::engine {

inline constexpr std::string_view kPublicTrackerListUrl =
    "https://raw.githubusercontent.com/ngosang/trackerslist/master/trackers_all.txt";
inline constexpr std::size_t kTrackerListLimit = 65;
inline constexpr std::string_view kTrackerListFile = "trackers_all.txt";

// The 27 built-in announce URLs (21 UDP, 4 HTTP, 2 HTTPS).
std::set<std::string> default_trackers();

// The text's announce URLs: one per line, trimmed, schemes "udp", "http" and "https" only, UDP
// first, then HTTP, then HTTPS (file order within each), at most `limit`.
std::vector<std::string> parse_tracker_list(std::string_view text, std::size_t limit = kTrackerListLimit);

// Downloads the list within `limit` (the whole exchange); a status of 400 or more, or a text without
// a single usable URL, is an error. Returns the text as received.
rt::Task<rt::Result<std::string>> fetch_tracker_list(std::string url, StreamLimits::ms limit);

// Replaces "trackers_all.txt" in `folder` through a temporary file; failures are silent. Blocking.
void save_tracker_list(const std::filesystem::path& folder, std::string_view text);
// ".trackers_all.txt.{pid}.{n}.tmp" in `folder`, n counting up per process.
std::filesystem::path tracker_list_tmp_path(const std::filesystem::path& folder);

// Downloads and stores the list once (DEBUG "Tracker list refresh failed; keeping stale cache").
rt::Task<void> tracker_refresh_task(std::filesystem::path folder, std::string url, StreamLimits::ms limit);

// The list for an engine start in `folder`: a fresh cached copy as it is; a stale one as it is,
// with a background refresh started; otherwise a download now (stored when it works).
rt::Task<std::vector<std::string>> load_tracker_list(std::filesystem::path folder, std::string url,
                                                     const StreamLimits& limits);

}  // namespace velmora_anime::torrent::engine
