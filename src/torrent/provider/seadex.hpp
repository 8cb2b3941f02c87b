#pragma once
// SeaDex, an index of recommended releases per AniList entry: its listed torrents become rows
// pointed at the wanted episode's file, tagged "[SeaDex Best]" or "[SeaDex]". Replies are cached
// per show, so repeated discoveries of one show send no request.

#include <rt/clock.hpp>
#include <rt/http_client.hpp>
#include <rt/result.hpp>
#include <rt/rw_lock.hpp>
#include <rt/task.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "anilist/reply_codec.hpp"
#include "records/json_strict.hpp"
#include "records/types.hpp"

namespace velmora_anime::torrent::provider {

inline constexpr std::string_view kSeaDexEndpoint = "https://releases.moe/api/collections/entries/records";

struct SeaDexFile {
  uint64_t length = 0;
  std::string name;
  bool operator==(const SeaDexFile&) const = default;
};

struct SeaDexTorrent {
  std::string infoHash;
  std::string releaseGroup;
  bool dualAudio = false;
  bool isBest = false;
  std::string tracker;
  std::string url;
  std::vector<SeaDexFile> files;
  bool operator==(const SeaDexTorrent&) const = default;
};

struct SeaDexExpand {
  std::vector<SeaDexTorrent> trs;
};

struct SeaDexEntry {
  std::optional<SeaDexExpand> expand;
};

struct SeaDexPage {
  std::vector<SeaDexEntry> items;
};

constexpr auto reply_fields(json::Tag<SeaDexFile>) {
  using json::Field, json::Missing;
  return std::tuple{Field{"length", &SeaDexFile::length, Missing::default_value},
                    Field{"name", &SeaDexFile::name, Missing::default_value}};
}
constexpr auto reply_fields(json::Tag<SeaDexTorrent>) {
  using json::Field, json::Missing;
  return std::tuple{Field{"infoHash", &SeaDexTorrent::infoHash, Missing::default_value},
                    Field{"releaseGroup", &SeaDexTorrent::releaseGroup, Missing::default_value},
                    Field{"dualAudio", &SeaDexTorrent::dualAudio, Missing::default_value},
                    Field{"isBest", &SeaDexTorrent::isBest, Missing::default_value},
                    Field{"tracker", &SeaDexTorrent::tracker, Missing::default_value},
                    Field{"url", &SeaDexTorrent::url, Missing::default_value},
                    Field{"files", &SeaDexTorrent::files, Missing::default_value}};
}
constexpr auto reply_fields(json::Tag<SeaDexExpand>) {
  return std::tuple{json::Field{"trs", &SeaDexExpand::trs, json::Missing::default_value}};
}
constexpr auto reply_fields(json::Tag<SeaDexEntry>) {
  return std::tuple{json::Field{"expand", &SeaDexEntry::expand, json::Missing::default_value}};
}
constexpr auto reply_fields(json::Tag<SeaDexPage>) {
  return std::tuple{json::Field{"items", &SeaDexPage::items, json::Missing::default_value}};
}

// The torrents of one reply, flattened in reply order (entries without `expand` add none).
rt::Result<std::vector<SeaDexTorrent>> decode_seadex_reply(std::string_view body);

// The process-wide reply cache: AniList id -> listed torrents, each answering lookups for its
// lifetime; at most 128 ids.
struct SeaDexCache {
  struct Entry {
    std::vector<SeaDexTorrent> torrents;
    rt::Instant fetched;
    rt::Duration ttl;
  };
  rt::AsyncRwLock lock;
  std::unordered_map<uint32_t, Entry> entries;  // guarded by lock
};
SeaDexCache& seadex_cache();

// Stores a reply under `id` (the caller holds the write lock): at 128 ids or more, expired entries
// go first, then, if still full, the one fetched longest ago.
void seadex_cache_insert(SeaDexCache& cache, uint32_t id, std::vector<SeaDexTorrent> torrents, rt::Instant now,
                         rt::Duration ttl);

// One GET of `url`, decoded and flattened. Errors: transport, status 400 to 599, undecodable body.
rt::Task<rt::Result<std::vector<SeaDexTorrent>>> fetch_seadex_json(rt::http::Client client, std::string url);

// The rows of the listed torrents for an episode known under `episode_numbers` (the episode, then
// its absolute number). Torrents without a real info hash, or without a file for any of the
// numbers, give none. Pure.
std::vector<TorrentSource> seadex_rows(const std::vector<SeaDexTorrent>& torrents,
                                       const std::vector<uint32_t>& episode_numbers);

// The SeaDex rows of an episode. The reply comes from the cache while it answers; otherwise one
// request bounded to 3.5 s: an error is returned and nothing cached; a time-out is remembered as
// no torrents for 45 s; a reply for 300 s (90 s when it lists none). Never logs.
rt::Task<rt::Result<std::vector<TorrentSource>>> search_seadex(rt::http::Client client, uint32_t anilist_id,
                                                               uint32_t episode, SeaDexCache& cache = seadex_cache());

}  // namespace velmora_anime::torrent::provider
