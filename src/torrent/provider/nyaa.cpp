/*
 * Fetches the Nyaa RSS feed for a query and hands its text to the parser. `fetch_nyaa_rss` builds
 * the address from the client's base URL, then checks transport, status and body in that order, so
 * each failure returns its own error.
 */
#include "torrent/provider/nyaa.hpp"

#include <utility>

#include "net/http_clients.hpp"
#include "rt/text.hpp"
#include "torrent/provider/index_fetch.hpp"
#include "torrent/provider/nyaa_rss.hpp"
#include "torrent/provider/provider_http.hpp"

namespace velmora_anime::torrent::provider {

NyaaClient::NyaaClient() : base_url(kNyaaEndpoint), http(torrent_index_client()) {}

std::string nyaa_rss_url(const NyaaClient& client, const NyaaQuery& q) { return nyaa_rss_url(client.base_url, q); }

rt::Task<rt::Result<std::vector<TorrentSource>>> fetch_nyaa_rss(NyaaClient client, NyaaQuery query) {
  std::string url = nyaa_rss_url(client, query);
  std::string context = "Failed to fetch Nyaa RSS feed";
  auto reply = co_await provider_http_get(std::move(url), std::move(context), std::move(client.http));
  if (!reply) co_return std::move(reply).error();
  // Checked before the body, so an error status is reported even when the body could not be read.
  if (reply->status >= 400 && reply->status <= 599) {
    co_return rt::Error("Nyaa RSS feed returned error status").caused_by(reply_status_error(reply->status));
  }
  if (!reply->body) {
    co_return rt::Error("Failed to read Nyaa RSS response body").caused_by(std::move(reply->body).error());
  }
  // Lossy conversion keeps one malformed byte from failing the whole feed.
  const std::string text = rt::text::utf8_lossy(*reply->body);
  co_return parse_nyaa_rss(text);
}

}  // namespace velmora_anime::torrent::provider
