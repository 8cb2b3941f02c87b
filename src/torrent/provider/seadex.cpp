/*
 * Looks up the SeaDex listing of one show and turns its torrents into source rows. search_seadex
 * asks the shared cache under the read lock, fetches and decodes a reply when no live entry
 * answers, and stores the result under the write lock. The cache holds torrents per show id, not
 * finished rows, so one entry serves every episode and seadex_rows picks files afresh on each
 * call. No lock is held during the request, so two simultaneous misses may both fetch, and the
 * later insert replaces the earlier one.
 */
#include "torrent/provider/seadex.hpp"

#include <rt/time.hpp>

#include "rt/text.hpp"
#include "torrent/provider/anizip.hpp"
#include "torrent/provider/language_labels.hpp"
#include "torrent/provider/magnet_links.hpp"
#include "torrent/provider/playable_file.hpp"
#include "torrent/provider/provider_http.hpp"
#include "torrent/provider/quality.hpp"
#include "torrent/provider/source_tags.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

namespace {

using namespace std::chrono_literals;

constexpr size_t kSeaDexCacheIds = 128;
constexpr rt::Duration kFetchLimit = 3500ms;
constexpr rt::Duration kListedTtl = 300s;
constexpr rt::Duration kEmptyTtl = 90s;
constexpr rt::Duration kTimedOutTtl = 45s;

// Each entry carries its own lifetime; one whose age equals it is already stale.
bool answers(const SeaDexCache::Entry& e, rt::Instant now) { return now - e.fetched < e.ttl; }

}  // namespace

SeaDexCache& seadex_cache() {
  static SeaDexCache* cache = new SeaDexCache();  // outlives every task that may still use it
  return *cache;
}

rt::Result<std::vector<SeaDexTorrent>> decode_seadex_reply(std::string_view body) {
  auto page = json::parse_as<SeaDexPage>(body);
  if (!page) return reply_decode_error(page.error());
  std::vector<SeaDexTorrent> torrents;
  for (auto& item : page->items) {
    // Items without expanded data are skipped, so a well-formed page can decode to an empty list,
    // which is a success and not an error.
    if (!item.expand) continue;
    for (auto& t : item.expand->trs) torrents.push_back(std::move(t));
  }
  return torrents;
}

// Takes no lock itself; search_seadex holds the write lock around the call. In a full map the
// stale entries go first, and only if that frees nothing is the one fetched longest ago dropped,
// taking 128 entries to 127 before the insert.
void seadex_cache_insert(SeaDexCache& cache, uint32_t id, std::vector<SeaDexTorrent> torrents, rt::Instant now,
                         rt::Duration ttl) {
  auto& map = cache.entries;
  if (map.size() >= kSeaDexCacheIds) {
    std::erase_if(map, [now](const auto& kv) { return !answers(kv.second, now); });
    if (map.size() >= kSeaDexCacheIds) {
      auto oldest = map.begin();
      for (auto it = map.begin(); it != map.end(); ++it)
        if (it->second.fetched < oldest->second.fetched) oldest = it;
      map.erase(oldest);
    }
  }
  map.insert_or_assign(id, SeaDexCache::Entry{std::move(torrents), now, ttl});
}

rt::Task<rt::Result<std::vector<SeaDexTorrent>>> fetch_seadex_json(rt::http::Client client, std::string url) {
  auto request = rt::http::Request::get(std::move(url));
  auto reply = co_await send_provider_request(std::move(client), std::move(request), true);
  if (!reply) co_return std::move(reply).error();
  co_return decode_seadex_reply(reply->body);
}

std::vector<TorrentSource> seadex_rows(const std::vector<SeaDexTorrent>& torrents,
                                       const std::vector<uint32_t>& episode_numbers) {
  std::vector<TorrentSource> rows;
  for (const auto& t : torrents) {
    const std::string_view hash = rt::text::trim(t.infoHash);
    // Withheld hashes read "redacted"; anything that is not a real hash never reaches a magnet.
    if (contains(hash, "redacted") || !is_valid_info_hash(hash)) continue;

    std::optional<uint64_t> file_idx;
    std::string name;
    uint64_t bytes = 0;
    if (!t.files.empty()) {
      const auto list =
          numbered_files(t.files, 0, [](const auto& f) { return std::pair{f.name, uint64_t{f.length}}; });
      std::optional<PlayableFile> chosen;
      // The first number that yields a file wins, so the order of episode_numbers is a preference.
      for (uint32_t n : episode_numbers) {
        auto pick = pick_playable_file(list, std::nullopt, n);
        if (pick) {
          chosen = std::move(pick).value();
          break;
        }
      }
      // A torrent that lists files but none for the episode is dropped. One without a file list is
      // kept under its release group, with no file index.
      if (!chosen) continue;
      file_idx = chosen->id;
      name = chosen->name;
      // The id is used as an index into t.files, so the numbering above has to stay in step with
      // that vector.
      bytes = t.files[chosen->id].length;
    } else {
      name = t.releaseGroup;
    }

    const std::string_view group = rt::text::trim(t.releaseGroup);
    TorrentSource row;
    row.title = std::string(t.isBest ? kSeaDexBestTag : kSeaDexTag) + " " +
                (group.empty() ? std::string() : "[" + std::string(group) + "] ") + name;
    // Resolution, and language when there is no dual audio, are read from the finished title, so
    // it must be built first.
    if (auto q = title_resolution(row.title)) row.quality = std::string(*q);
    row.language = t.dualAudio ? std::string("Dual Audio") : std::string(audio_language_label(row.title));
    row.size = bytes != 0 ? format_size_bytes(bytes) : std::string("SeaDex");
    row.magnet = build_magnet(hash, name);
    row.info_hash = rt::text::ascii_lower(hash);
    row.torrent_url = nyaa_torrent_url(t.tracker, t.url);
    row.file_idx = file_idx;
    rows.push_back(std::move(row));
  }
  return rows;
}

rt::Task<rt::Result<std::vector<TorrentSource>>> search_seadex(rt::http::Client client, uint32_t anilist_id,
                                                               uint32_t episode, SeaDexCache& cache) {
  // Unset means no live cache entry. A set but empty list is a remembered answer and causes no new
  // request.
  std::optional<std::vector<SeaDexTorrent>> torrents;
  {
    const rt::Instant now = co_await rt::now();
    auto guard = co_await cache.lock.read();
    auto it = cache.entries.find(anilist_id);
    // Copied, because the entry may be replaced once the read lock is released.
    if (it != cache.entries.end() && answers(it->second, now)) torrents = it->second.torrents;
  }
  if (!torrents) {
    std::string url = std::string(kSeaDexEndpoint) + "?filter=alID%3D" + std::to_string(anilist_id) + "&expand=trs";
    auto fetch = fetch_seadex_json(std::move(client), std::move(url));
    auto fetched = co_await rt::timeout(kFetchLimit, std::move(fetch));
    rt::Duration ttl = kTimedOutTtl;
    if (!fetched) {
      // A timeout is stored as an empty listing for 45 seconds, so searches in that span do not
      // each wait up to 3.5 seconds again.
      torrents.emplace();
    } else if (!*fetched) {
      // Other failures leave the cache untouched, so the next search tries again.
      co_return std::move(*fetched).error();
    } else {
      torrents = std::move(**fetched);
      ttl = torrents->empty() ? kEmptyTtl : kListedTtl;
    }
    auto guard = co_await cache.lock.write();
    // The clock is read again after the request and the wait for the lock, so neither shortens the
    // entry's lifetime.
    const rt::Instant now = co_await rt::now();
    seadex_cache_insert(cache, anilist_id, *torrents, now, ttl);
  }
  auto numbers = co_await anizip_episode_candidates(anilist_id, episode);
  co_return seadex_rows(*torrents, numbers);
}

}  // namespace velmora_anime::torrent::provider
