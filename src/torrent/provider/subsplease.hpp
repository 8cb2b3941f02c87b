#pragma once
// The SubsPlease search API: releases of the wanted episode, one row per release and resolution.

#include <rt/http_client.hpp>
#include <rt/result.hpp>
#include <rt/task.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "anilist/reply_codec.hpp"
#include "records/json_strict.hpp"
#include "records/types.hpp"

namespace velmora_anime::torrent::provider {

inline constexpr std::string_view kSubsPleaseApiBase = "https://subsplease.org/api";

// The handle one search uses.
struct SubsPleaseClient {
  std::string base_url;
  rt::http::Client http;
};

// A client with the constant base URL and a handle to the provider HTTP client.
SubsPleaseClient subsplease_api_base();

struct SubsPleaseDownload {
  std::string res;
  std::string magnet;
};

struct SubsPleaseEntry {
  std::string episode;
  std::string release_date;
  std::vector<SubsPleaseDownload> downloads;
};

constexpr auto reply_fields(json::Tag<SubsPleaseDownload>) {
  return std::tuple{json::Field{"res", &SubsPleaseDownload::res},
                    json::Field{"magnet", &SubsPleaseDownload::magnet}};
}
constexpr auto reply_fields(json::Tag<SubsPleaseEntry>) {
  using json::Field, json::Missing;
  return std::tuple{Field{"episode", &SubsPleaseEntry::episode, Missing::default_value},
                    Field{"release_date", &SubsPleaseEntry::release_date, Missing::default_value},
                    Field{"downloads", &SubsPleaseEntry::downloads, Missing::default_value}};
}

// Rows of a decoded reply for `episode`: releases visited in byte order of their names, the
// unreadable ones skipped; a value that is not an object gives none.
std::vector<TorrentSource> map_subsplease_reply(const json::Value& reply, uint32_t episode);

// One search. The query is cleaned for search first; when nothing is left, no rows and no request.
// A transport failure, a status from 400 to 599 or a body that is not JSON is an error.
rt::Task<rt::Result<std::vector<TorrentSource>>> search_subsplease(SubsPleaseClient client, std::string query,
                                                                   uint32_t episode);

}  // namespace velmora_anime::torrent::provider
