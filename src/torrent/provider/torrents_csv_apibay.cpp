/*
 * Turns a search text into torrent rows from two JSON indexes. Both searches trim and
 * percent-encode the text, fetch one body through fetch_index_body, decode it and map its items to
 * rows; the first step that fails ends the search with its error. torrents-csv goes through the
 * typed strict parser, while apibay's JSON tree is walked by hand so that an unusable number costs
 * one field and not the reply. Both mappers end in index_row, which relies on them for a checked
 * hash and a trimmed, non-empty name.
 */
#include "torrent/provider/torrents_csv_apibay.hpp"

#include "rt/text.hpp"
#include "torrent/provider/language_labels.hpp"
#include "torrent/provider/magnet_links.hpp"
#include "torrent/provider/provider_http.hpp"
#include "torrent/provider/quality.hpp"
#include "torrent/provider/tracker_urls.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

namespace {

// Gives a value only for a JSON integer that T can hold. Texts, fractions and null fall through to
// the last return and read as absent.
template <class T>
std::optional<T> lenient_number(const json::Value& v) {
  if (v.kind == json::Value::Kind::unsigned_int) {
    // The limit is compared before the cast: for uint32_t, 4294967296 becomes absent, where a bare
    // cast would wrap it to 0.
    if (v.unsigned_int <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v.unsigned_int);
    return std::nullopt;
  }
  // For an unsigned T this branch is not compiled, so a negative seeders count is absent too.
  if constexpr (std::is_signed_v<T>) {
    if (v.kind == json::Value::Kind::negative_int) return static_cast<T>(v.negative_int);
  }
  return std::nullopt;
}

// Refuses an item that is not an object or whose name or info_hash is not a string. A missing key
// leaves its field at the default and unknown keys are skipped, so an item without a hash still
// decodes and is dropped later by map_apibay_items.
rt::Result<PirateBayItem> read_apibay_item(const json::Value& v) {
  if (v.kind != json::Value::Kind::object) return rt::Error("invalid type: expected an apibay item");
  PirateBayItem item;
  for (const auto& [key, value] : v.object) {
    if (key == "name" || key == "info_hash") {
      if (value.kind != json::Value::Kind::string) return rt::Error("invalid type in `" + key + "`");
      (key == "name" ? item.name : item.info_hash) = value.string;
    } else if (key == "seeders") {
      item.seeders = lenient_number<uint32_t>(value);
    } else if (key == "leechers") {
      item.leechers = lenient_number<uint32_t>(value);
    } else if (key == "size") {
      item.size = lenient_number<uint64_t>(value);
    } else if (key == "added") {
      item.added = lenient_number<int64_t>(value);
    }
  }
  return item;
}

// The row of one index item that passed its hash and name checks.
TorrentSource index_row(const std::string& hash, std::string_view name, std::optional<uint64_t> size,
                        std::optional<uint32_t> seeders, std::optional<uint32_t> leechers,
                        std::optional<int64_t> time) {
  TorrentSource row;
  row.title = std::string(name);
  row.magnet = build_magnet(hash, name);
  // A size of 0 is treated like a missing one; both show as "Unknown".
  row.size = (size && *size != 0) ? format_size_bytes(*size) : std::string("Unknown");
  // Absent counts become 0, so a row no longer tells "not reported" from "none".
  row.seeders = seeders.value_or(0);
  row.leechers = leechers.value_or(0);
  // A time of 0 or below leaves pub_date unset, so the epoch is not shown as a publication date; a
  // time that rfc3339_utc cannot format gives an empty text.
  if (time && *time > 0) row.pub_date = rfc3339_utc(*time).value_or(std::string());
  row.info_hash = hash;
  if (auto q = title_resolution(name)) row.quality = std::string(*q);
  if (auto l = audio_language_label(name); !l.empty()) row.language = std::string(l);
  return row;
}

// Client and URL are taken by value so that the coroutine's frame owns them while the request is
// suspended.
rt::Task<rt::Result<std::string>> fetch_index_body(rt::http::Client client, std::string url) {
  auto request = rt::http::Request::get(std::move(url));
  auto reply = co_await send_provider_request(std::move(client), std::move(request), true);
  if (!reply) co_return std::move(reply).error();
  co_return std::move(reply->body);
}

}  // namespace

rt::Result<TorrentsCsvResponse> decode_torrents_csv_reply(std::string_view body) {
  auto decoded = json::parse_as<TorrentsCsvResponse>(body, {.reject_duplicate_keys = true});
  if (!decoded) return reply_decode_error(decoded.error());
  return decoded;
}

rt::Result<std::vector<PirateBayItem>> decode_apibay_reply(std::string_view body) {
  auto tree = json::parse(body, {.reject_duplicate_keys = true});
  if (!tree) return reply_decode_error(tree.error());
  if (tree->kind != json::Value::Kind::array) return reply_decode_error(rt::Error("expected a list of items"));
  std::vector<PirateBayItem> items;
  items.reserve(tree->array.size());
  // One refused item fails the whole reply; no partial list is returned.
  for (const auto& v : tree->array) {
    auto item = read_apibay_item(v);
    if (!item) return reply_decode_error(item.error());
    items.push_back(std::move(item).value());
  }
  return items;
}

std::vector<TorrentSource> map_torrents_csv_items(const std::vector<TorrentsCsvItem>& items) {
  std::vector<TorrentSource> rows;
  for (const auto& item : items) {
    auto hash = hex40_info_hash(item.infohash);
    if (!hash) continue;
    // A view into item.name, valid because the list outlives the loop; index_row copies it into
    // the title.
    std::string_view name = rt::text::trim(item.name);
    if (name.empty()) continue;
    rows.push_back(index_row(*hash, name, item.size_bytes, item.seeders, item.leechers, item.created_unix));
  }
  return rows;
}

std::vector<TorrentSource> map_apibay_items(const std::vector<PirateBayItem>& items) {
  std::vector<TorrentSource> rows;
  for (const auto& item : items) {
    auto hash = hex40_info_hash(item.info_hash);
    // Forty zeros are valid hexadecimal digits, so this hash needs a test of its own.
    if (!hash || *hash == std::string(40, '0')) continue;
    std::string_view name = rt::text::trim(item.name);
    // apibay answers a search without hits with one placeholder item.
    if (name.empty() || rt::text::ascii_iequals(name, "No results returned")) continue;
    rows.push_back(index_row(*hash, name, item.size, item.seeders, item.leechers, item.added));
  }
  return rows;
}

rt::Task<rt::Result<std::vector<TorrentSource>>> search_torrents_csv(rt::http::Client client, std::string text) {
  // The view points into the coroutine's own copy of the text, so that parameter must stay
  // untouched until the URL is built.
  std::string_view trimmed = rt::text::trim(text);
  if (trimmed.empty()) co_return std::vector<TorrentSource>{};
  // The text " one piece " gives "?q=one%20piece&size=35".
  std::string url = std::string(kTorrentsCsvEndpoint) + "?q=" + percent_encode(trimmed) + "&size=35";
  auto body = co_await fetch_index_body(std::move(client), std::move(url));
  if (!body) co_return std::move(body).error();
  auto reply = decode_torrents_csv_reply(*body);
  if (!reply) co_return std::move(reply).error();
  co_return map_torrents_csv_items(reply->torrents);
}

rt::Task<rt::Result<std::vector<TorrentSource>>> search_apibay(rt::http::Client client, std::string text) {
  std::string_view trimmed = rt::text::trim(text);
  if (trimmed.empty()) co_return std::vector<TorrentSource>{};
  std::string url = std::string(kApibayEndpoint) + "?q=" + percent_encode(trimmed) + "&cat=200";
  auto body = co_await fetch_index_body(std::move(client), std::move(url));
  if (!body) co_return std::move(body).error();
  auto items = decode_apibay_reply(*body);
  if (!items) co_return std::move(items).error();
  co_return map_apibay_items(*items);
}

}  // namespace velmora_anime::torrent::provider
