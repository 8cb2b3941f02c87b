#pragma once
// The Nyaa RSS search: one request through the pinned torrent-index client (the provider client as
// fallback), its RSS reply read into rows.

#include <string>
#include <string_view>
#include <vector>

#include "records/types.hpp"
#include "rt/http_client.hpp"
#include "rt/result.hpp"
#include "rt/task.hpp"
#include "torrent/provider/nyaa_query.hpp"

namespace velmora_anime::torrent::provider {

// The Nyaa endpoint: scheme and host, nothing after them.
inline constexpr std::string_view kNyaaEndpoint = "https://nyaa.si";

// What one search runs with; a new one per search.
struct NyaaClient {
  std::string base_url;  // scheme and host
  rt::http::Client http;  // first choice of the fetch

  NyaaClient();  // the Nyaa endpoint and the torrent-index client
  NyaaClient(std::string base, rt::http::Client client) : base_url(std::move(base)), http(std::move(client)) {}
};

std::string nyaa_rss_url(const NyaaClient& client, const NyaaQuery& q);

// The rows of one search, possibly none. Errors: "Failed to fetch Nyaa RSS feed" (with the
// client's error), "Nyaa RSS feed returned error status", "Failed to read Nyaa RSS response body",
// "XML parse error: {}". No limit of its own beyond the clients'; the caller bounds it.
rt::Task<rt::Result<std::vector<TorrentSource>>> fetch_nyaa_rss(NyaaClient client, NyaaQuery query);

}  // namespace velmora_anime::torrent::provider
