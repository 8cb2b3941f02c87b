/*
 * Queries the AnimeTosho feed by text or by AniDB id and maps the reply to rows. Both searches
 * only build a URL and share `fetch_feed`, which sends, decodes and maps in turn and returns the
 * error of the first step that fails. Mapping itself cannot report an error: an unusable item is
 * skipped and the others still give rows.
 */
#include "torrent/provider/animetosho.hpp"

#include "rt/text.hpp"
#include "torrent/provider/language_labels.hpp"
#include "torrent/provider/magnet_links.hpp"
#include "torrent/provider/provider_http.hpp"
#include "torrent/provider/quality.hpp"
#include "torrent/provider/tracker_urls.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

namespace {

rt::Task<rt::Result<std::vector<TorrentSource>>> fetch_feed(rt::http::Client client, std::string url) {
  auto request = rt::http::Request::get(std::move(url));
  auto reply = co_await send_provider_request(std::move(client), std::move(request), true);
  if (!reply) co_return std::move(reply).error();
  auto items = decode_animetosho_reply(reply->body);
  if (!items) co_return std::move(items).error();
  co_return map_animetosho_items(*items);
}

}  // namespace

rt::Result<std::vector<AnimeToshoItem>> decode_animetosho_reply(std::string_view body) {
  auto decoded = json::parse_as<std::vector<AnimeToshoItem>>(body);
  if (!decoded) return reply_decode_error(decoded.error());
  return decoded;
}

std::vector<TorrentSource> map_animetosho_items(const std::vector<AnimeToshoItem>& items) {
  std::vector<TorrentSource> rows;
  const size_t n = std::min(items.size(), kAnimeToshoItemLimit);
  for (size_t i = 0; i < n; ++i) {
    const auto& item = items[i];
    if (!item.info_hash) continue;
    auto hash = hex40_info_hash(*item.info_hash);
    if (!hash) continue;
    // A view into the item's own title, so nothing is copied until the row is built.
    std::string_view title = rt::text::trim(item.title);
    if (title.empty()) continue;

    TorrentSource row;
    row.title = std::string(title);
    std::string_view magnet = item.magnet_uri ? rt::text::trim(*item.magnet_uri) : std::string_view();
    // The feed's magnet is kept only when it starts with lower-case "magnet:"; a missing or
    // different link is replaced by one built from the hash and title.
    row.magnet = magnet.starts_with("magnet:") ? std::string(magnet) : build_magnet(*hash, title);
    // A size of zero is treated like a missing one, so the row says "Unknown" rather than showing
    // zero bytes.
    row.size = (item.total_size && *item.total_size != 0) ? format_size_bytes(*item.total_size)
                                                          : std::string("Unknown");
    row.seeders = item.seeders.value_or(0);
    row.leechers = item.leechers.value_or(0);
    // Zero and negative times leave the date at its default, and a time that cannot be formatted
    // gives an empty string.
    if (item.timestamp && *item.timestamp > 0) row.pub_date = rfc3339_utc(*item.timestamp).value_or(std::string());
    // Moved only now, because building the magnet above still needs the hash.
    row.info_hash = std::move(*hash);
    if (auto q = title_resolution(title)) row.quality = std::string(*q);
    row.language = std::string(audio_language_label(title));
    if (item.torrent_url) {
      std::string_view url = rt::text::trim(*item.torrent_url);
      // Another scheme, or a relative path, only leaves the link unset; the row is kept.
      if (url.starts_with("https://") || url.starts_with("http://")) row.torrent_url = std::string(url);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

rt::Task<rt::Result<std::vector<TorrentSource>>> search_animetosho(rt::http::Client client, std::string text) {
  // The view points into `text`, which is taken by value and so lives in the coroutine frame.
  std::string_view trimmed = rt::text::trim(text);
  if (trimmed.empty()) co_return std::vector<TorrentSource>{};
  // Encoding keeps characters such as "&" or "#" in a title from ending the query parameter early.
  std::string url = std::string(kAnimeToshoEndpoint) + "?qx=1&q=" + percent_encode(trimmed);
  co_return co_await fetch_feed(std::move(client), std::move(url));
}

// The id is sent as it is, 0 included; unlike the text form, there is no input that skips the
// request.
rt::Task<rt::Result<std::vector<TorrentSource>>> search_animetosho_aid(rt::http::Client client, uint32_t anidb_id) {
  std::string url = std::string(kAnimeToshoEndpoint) + "?aids=" + std::to_string(anidb_id) + "&qx=1";
  co_return co_await fetch_feed(std::move(client), std::move(url));
}

}  // namespace velmora_anime::torrent::provider
