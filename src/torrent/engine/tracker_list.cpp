/*
 * Supplies announce URLs from two places: a set compiled in, and a downloaded list kept in a cache
 * file. A load returns a usable cached list at once whatever its age; a stale one also starts a
 * detached refresh, whose result only a later load sees. Without a usable cached list the load
 * waits for the download. Cached and downloaded text go through the same parser, and a download
 * without a usable URL is refused before it can replace the file. File work runs on the blocking
 * pool, and a save renames a finished temporary file over the old list.
 */
#include "torrent/engine/tracker_list.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>

#include "records/atomic_file.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/http_client.hpp"
#include "rt/log.hpp"
#include "rt/spawn.hpp"
#include "rt/text.hpp"
#include "rt/time.hpp"
#include "torrent/engine/stream_server.hpp"
#include "torrent/provider/text_normalize.hpp"

namespace velmora_anime::torrent::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBuiltInTrackers[] = {
    "udp://tracker.opentrackr.org:1337/announce",
    "udp://open.demonii.com:1337/announce",
    "udp://open.stealth.si:80/announce",
    "udp://tracker.torrent.eu.org:451/announce",
    "udp://exodus.desync.com:6969/announce",
    "udp://tracker.moeking.me:6969/announce",
    "udp://explodie.org:6969/announce",
    "udp://tracker.dler.org:6969/announce",
    "udp://tracker1.bt.moack.co.kr:80/announce",
    "udp://tracker.tiny-vps.com:6969/announce",
    "udp://open.tracker.cl:1337/announce",
    "udp://tracker.theoks.net:6969/announce",
    "udp://tracker-udp.gbitt.info:80/announce",
    "udp://retracker01-msk-virt.corbina.net:80/announce",
    "udp://opentracker.io:6969/announce",
    "udp://tracker.openbittorrent.com:6969/announce",
    "udp://tracker.internetwarriors.net:1337/announce",
    "udp://tracker.cyberia.is:6969/announce",
    "udp://ipv4.tracker.harry.lu:80/announce",
    "udp://p4p.arenabg.com:1337/announce",
    "udp://tracker.bittor.pw:1337/announce",
    "http://nyaa.tracker.wf:7777/announce",
    "http://tracker.opentrackr.org:1337/announce",
    "http://open.acgnxtracker.com:80/announce",
    "http://tracker.files.fm:6969/announce",
    "https://tracker.tamersunion.org:443/announce",
    "https://tracker.gbitt.info:443/announce",
};

std::atomic<uint64_t> g_tmp_counter{0};

// 0 udp, 1 http, 2 https; none for any other scheme or a line that is not a URL.
std::optional<int> scheme_rank(std::string_view line) {
  auto url = boost::urls::parse_absolute_uri(line);
  if (!url || !url->has_authority() || url->encoded_host().empty()) return std::nullopt;
  const std::string scheme = rt::text::ascii_lower(url->scheme());
  if (scheme == "udp") return 0;
  if (scheme == "http") return 1;
  if (scheme == "https") return 2;
  return std::nullopt;
}

struct CacheFile {
  std::optional<std::string> text;
  std::optional<std::chrono::system_clock::time_point> modified;
};

CacheFile read_cache(const fs::path& file) {
  CacheFile out;
  FileRead read = read_whole_file(file);
  out.text = std::move(read.bytes);
  struct stat st {};
  // When the time can't be read, `modified` stays empty and load_tracker_list treats the text as
  // stale, though still usable.
  if (out.text && ::stat(file.c_str(), &st) == 0)
    out.modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return out;
}

}  // namespace

// The set orders by text, so the HTTP entries come before the UDP ones, unlike in the result of
// parse_tracker_list.
std::set<std::string> default_trackers() {
  std::set<std::string> out;
  for (auto url : kBuiltInTrackers)
    if (scheme_rank(url)) out.emplace(url);
  return out;
}

std::vector<std::string> parse_tracker_list(std::string_view text, std::size_t limit) {
  std::vector<std::pair<int, std::string>> kept;
  while (auto line = rt::text::first_nonblank_line(text)) {
    if (auto rank = scheme_rank(*line)) kept.emplace_back(*rank, std::string(*line));
  }
  // The sort must be stable to keep file order within a scheme, and must run before the limit is
  // applied. With a limit of 2, the lines http A, udp B, udp C give B, C: the HTTP line is dropped
  // although it came first.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [rank, url] : kept) {
    if (out.size() >= limit) break;
    out.push_back(std::move(url));
  }
  return out;
}

rt::Task<rt::Result<std::string>> fetch_tracker_list(std::string url, StreamLimits::ms limit) {
  rt::http::ClientConfig config;
  config.user_agent = "velmora-anime/0.2";
  config.timeout = limit;
  auto client = rt::http::Client::create(std::move(config));
  if (!client) co_return std::move(client).error();
  auto reply = co_await client->send(rt::http::Request::get(std::move(url)));
  if (!reply) co_return std::move(reply).error();
  if (reply->status >= 400 && reply->status <= 599) co_return rt::Error(fmt::format("HTTP {}", reply->status));
  // A page that is no tracker list can arrive with a successful status. Refusing it here keeps it
  // from overwriting a good cached list.
  if (parse_tracker_list(reply->body).empty()) co_return rt::Error("the tracker list holds no announce URL");
  co_return std::move(reply->body);
}

fs::path tracker_list_tmp_path(const fs::path& folder) {
  // The process id and the counter keep simultaneous saves, in one process or several, from
  // sharing a file. It lies in the target folder so that the rename stays within one file system.
  return folder / fmt::format(".{}.{}.{}.tmp", kTrackerListFile, ::getpid(), g_tmp_counter.fetch_add(1));
}

void save_tracker_list(const fs::path& folder, std::string_view text) {
  const fs::path tmp = tracker_list_tmp_path(folder);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushing before the rename brings out a failed write, such as on a full disk, while the old
    // list is still in place.
    if (!out.flush()) {
      out.close();
      std::error_code rm;
      fs::remove(tmp, rm);
      return;
    }
  }
  std::error_code ec;
  fs::rename(tmp, folder / kTrackerListFile, ec);
  // The removal reuses `ec`, so its own outcome is dropped as well; at worst a temporary file
  // stays behind.
  if (ec) fs::remove(tmp, ec);
}

// Takes its arguments by value because it runs detached and can outlive the load that started it.
// After a failure the file keeps its old time, so the next load finds it stale and tries again.
rt::Task<void> tracker_refresh_task(fs::path folder, std::string url, StreamLimits::ms limit) {
  auto text = co_await fetch_tracker_list(std::move(url), limit);
  if (!text) {
    rt::log::debug(kLogTarget, "Tracker list refresh failed; keeping stale cache");
    co_return;
  }
  // Named, not a temporary of the co_await: g++ 12 destroys such a lambda twice.
  auto save = rt::spawn_blocking([folder, t = std::move(*text)] { save_tracker_list(folder, t); });
  co_await std::move(save);
}

// `limits` is held by reference across the awaits, so the caller must keep it alive until the task
// ends.
rt::Task<std::vector<std::string>> load_tracker_list(fs::path folder, std::string url, const StreamLimits& limits) {
  const fs::path file = folder / kTrackerListFile;
  auto reading = rt::spawn_blocking([file] { return read_cache(file); });
  CacheFile cache = co_await std::move(reading);
  if (cache.text) {
    auto list = parse_tracker_list(*cache.text);
    // A cached text without a single usable URL counts as no cache and leads to the download
    // below.
    if (!list.empty()) {
      const auto now = co_await rt::system_now();
      // A file dated ahead of the clock counts as stale, or it could stay fresh for as long as the
      // clock lags. With a maximum age of 24 hours, a file 23 hours old is fresh and one exactly
      // 24 hours old is not.
      const bool fresh =
          cache.modified && *cache.modified <= now && now - *cache.modified < limits.tracker_list_max_age;
      if (!fresh) {
        auto ex = co_await boost::asio::this_coro::executor;
        rt::spawn_detached(ex, tracker_refresh_task(folder, url, limits.tracker_list_download));
      }
      co_return list;
    }
  }
  auto text = co_await fetch_tracker_list(std::move(url), limits.tracker_list_download);
  if (!text) co_return std::vector<std::string>{};
  // The text is copied, not moved, because it is parsed again after the save. A save that fails
  // goes unnoticed, and the caller still gets the list.
  auto save = rt::spawn_blocking([folder, t = *text] { save_tracker_list(folder, t); });
  co_await std::move(save);
  co_return parse_tracker_list(*text);
}

}  // namespace velmora_anime::torrent::engine
