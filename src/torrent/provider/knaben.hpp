#pragma once
// Knaben, a search service over many public trackers: one JSON POST per query text, its hits
// mapped to rows.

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

inline constexpr std::string_view kKnabenEndpoint = "https://api.knaben.org/v1";

// Category numbers of a hit that correct its language label.
inline constexpr uint32_t kKnabenRawCategory = 6004000;
inline constexpr uint32_t kKnabenNonEnglishCategory = 6008000;

struct KnabenHit {
  std::string title;
  std::optional<std::string> hash;
  std::optional<std::string> magnetUrl;
  std::optional<std::string> details;  // the hit's page on the site it was found on
  std::optional<uint64_t> bytes;
  std::optional<uint32_t> seeders;
  std::optional<uint32_t> peers;
  std::optional<std::string> date;
  std::vector<uint32_t> categoryId;
};

struct KnabenResponse {
  std::vector<KnabenHit> hits;
};

constexpr auto reply_fields(json::Tag<KnabenHit>) {
  using json::Field, json::Missing;
  return std::tuple{Field{"title", &KnabenHit::title, Missing::default_value},
                    Field{"hash", &KnabenHit::hash, Missing::default_value},
                    Field{"magnetUrl", &KnabenHit::magnetUrl, Missing::default_value},
                    Field{"details", &KnabenHit::details, Missing::default_value},
                    Field{"bytes", &KnabenHit::bytes, Missing::default_value},
                    Field{"seeders", &KnabenHit::seeders, Missing::default_value},
                    Field{"peers", &KnabenHit::peers, Missing::default_value},
                    Field{"date", &KnabenHit::date, Missing::default_value},
                    Field{"categoryId", &KnabenHit::categoryId, Missing::default_value}};
}
constexpr auto reply_fields(json::Tag<KnabenResponse>) {
  return std::tuple{json::Field{"hits", &KnabenResponse::hits, json::Missing::default_value}};
}

// The request body for one trimmed query: compact JSON, keys in sorted order.
std::string knaben_request_body(std::string_view query);

rt::Result<KnabenResponse> decode_knaben_reply(std::string_view body);

// Rows of the hits in order; a hit without a 40-digit hexadecimal hash or a title gives none.
std::vector<TorrentSource> map_knaben_hits(const std::vector<KnabenHit>& hits);

// One search; a blank query gives no rows and sends nothing. The HTTP status is not looked at: a
// body that does not decode is the error.
rt::Task<rt::Result<std::vector<TorrentSource>>> search_knaben(rt::http::Client client, std::string query);

}  // namespace velmora_anime::torrent::provider
