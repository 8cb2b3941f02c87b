#pragma once
// The AnimeTosho JSON feed, searched by text or by AniDB id; its items mapped to rows.

#include <rt/http_client.hpp>
#include <rt/result.hpp>
#include <rt/task.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anilist/reply_codec.hpp"
#include "records/json_strict.hpp"
#include "records/types.hpp"

namespace velmora_anime::torrent::provider {

inline constexpr std::string_view kAnimeToshoEndpoint = "https://feed.animetosho.org/json";

// Items of one reply that are looked at; the rest of a longer reply is ignored.
inline constexpr size_t kAnimeToshoItemLimit = 60;

// One feed item. Strict: a value of another JSON type fails the whole reply.
struct AnimeToshoItem {
  std::string title;
  std::optional<std::string> info_hash;
  std::optional<std::string> magnet_uri;
  std::optional<std::string> torrent_url;
  std::optional<uint64_t> total_size;
  std::optional<uint32_t> seeders;
  std::optional<uint32_t> leechers;
  std::optional<int64_t> timestamp;  // Unix seconds
};

constexpr auto reply_fields(json::Tag<AnimeToshoItem>) {
  using json::Field, json::Missing;
  return std::tuple{Field{"title", &AnimeToshoItem::title, Missing::default_value},
                    Field{"info_hash", &AnimeToshoItem::info_hash, Missing::default_value},
                    Field{"magnet_uri", &AnimeToshoItem::magnet_uri, Missing::default_value},
                    Field{"torrent_url", &AnimeToshoItem::torrent_url, Missing::default_value},
                    Field{"total_size", &AnimeToshoItem::total_size, Missing::default_value},
                    Field{"seeders", &AnimeToshoItem::seeders, Missing::default_value},
                    Field{"leechers", &AnimeToshoItem::leechers, Missing::default_value},
                    Field{"timestamp", &AnimeToshoItem::timestamp, Missing::default_value}};
}

rt::Result<std::vector<AnimeToshoItem>> decode_animetosho_reply(std::string_view body);

// Rows of the first 60 items; items without a 40-digit hexadecimal hash or a title give none.
std::vector<TorrentSource> map_animetosho_items(const std::vector<AnimeToshoItem>& items);

// The two search forms; a blank text gives no rows and sends nothing. A transport failure, a status
// from 400 to 599 or an undecodable reply is an error.
rt::Task<rt::Result<std::vector<TorrentSource>>> search_animetosho(rt::http::Client client, std::string text);
rt::Task<rt::Result<std::vector<TorrentSource>>> search_animetosho_aid(rt::http::Client client, uint32_t anidb_id);

}  // namespace velmora_anime::torrent::provider
