#pragma once
// Text searches of two public torrent indexes, torrents-csv and apibay: one GET per search text,
// the reply's items mapped to rows.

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

inline constexpr std::string_view kTorrentsCsvEndpoint = "https://torrents-csv.com/service/search";
inline constexpr std::string_view kApibayEndpoint = "https://apibay.org/q.php";

// One torrent of a torrents-csv reply. Every field is strict: a value of another type fails the
// whole reply.
struct TorrentsCsvItem {
  std::string infohash;
  std::string name;
  std::optional<uint64_t> size_bytes;
  std::optional<uint32_t> seeders;
  std::optional<uint32_t> leechers;
  std::optional<int64_t> created_unix;
};

struct TorrentsCsvResponse {
  std::vector<TorrentsCsvItem> torrents;
};

// One torrent of an apibay reply. The numbers are lenient: only a whole JSON number in range gives
// a value; anything else (a text of digits included) leaves the field absent.
struct PirateBayItem {
  std::string name;
  std::string info_hash;
  std::optional<uint32_t> seeders;
  std::optional<uint32_t> leechers;
  std::optional<uint64_t> size;
  std::optional<int64_t> added;
};

constexpr auto reply_fields(json::Tag<TorrentsCsvItem>) {
  using json::Field, json::Missing;
  return std::tuple{Field{"infohash", &TorrentsCsvItem::infohash, Missing::default_value},
                    Field{"name", &TorrentsCsvItem::name, Missing::default_value},
                    Field{"size_bytes", &TorrentsCsvItem::size_bytes, Missing::default_value},
                    Field{"seeders", &TorrentsCsvItem::seeders, Missing::default_value},
                    Field{"leechers", &TorrentsCsvItem::leechers, Missing::default_value},
                    Field{"created_unix", &TorrentsCsvItem::created_unix, Missing::default_value}};
}
constexpr auto reply_fields(json::Tag<TorrentsCsvResponse>) {
  return std::tuple{json::Field{"torrents", &TorrentsCsvResponse::torrents, json::Missing::default_value}};
}

// The reply bodies decoded; an error for text that is not JSON, a key given twice, or a shape or
// type the rules above refuse.
rt::Result<TorrentsCsvResponse> decode_torrents_csv_reply(std::string_view body);
rt::Result<std::vector<PirateBayItem>> decode_apibay_reply(std::string_view body);

// Rows of the items in reply order; items without a 40-digit hexadecimal hash or a name give none
// (apibay also drops its all-zero hash and its "No results returned" placeholder).
std::vector<TorrentSource> map_torrents_csv_items(const std::vector<TorrentsCsvItem>& items);
std::vector<TorrentSource> map_apibay_items(const std::vector<PirateBayItem>& items);

// One search each; a blank text gives no rows and sends nothing. A transport failure, a status from
// 400 to 599 or an undecodable reply is an error.
rt::Task<rt::Result<std::vector<TorrentSource>>> search_torrents_csv(rt::http::Client client, std::string text);
rt::Task<rt::Result<std::vector<TorrentSource>>> search_apibay(rt::http::Client client, std::string text);

}  // namespace velmora_anime::torrent::provider
