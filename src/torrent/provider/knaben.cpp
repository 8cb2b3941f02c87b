/*
 * Turns one query text into a JSON search sorted by seeders, and the reply into torrent rows.
 * `search_knaben` drives the steps in order: body, request, decoding, mapping. A failed request or
 * decode ends the search with that error, while a hit that can't be used is left out without
 * failing the rest.
 */
#include "torrent/provider/knaben.hpp"

#include <algorithm>

#include "rt/text.hpp"
#include "torrent/provider/language_labels.hpp"
#include "torrent/provider/magnet_links.hpp"
#include "torrent/provider/provider_http.hpp"
#include "torrent/provider/quality.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

namespace {

bool has_category(const KnabenHit& hit, uint32_t category) {
  return std::find(hit.categoryId.begin(), hit.categoryId.end(), category) != hit.categoryId.end();
}

// The title's label, corrected by the hit's categories when the title alone says "Japanese (Sub)".
std::string knaben_language(std::string_view title, const KnabenHit& hit) {
  // Only "Japanese (Sub)" is open to correction; a dub, dual-audio or raw label read from the
  // title outranks the categories.
  std::string label(audio_language_label(title));
  if (label != "Japanese (Sub)") return label;
  const std::string lower = unicode_lower(title);
  const bool english_marked = contains_any(lower, {"multi-sub", "multisub", "multi sub", "msub", "eng"});
  // Raw is tested first, so an unmarked hit in both categories is raw unless its title holds
  // "sub"; then the next test makes it "Non-English (Sub)".
  if (has_category(hit, kKnabenRawCategory) && !english_marked && !contains(lower, "sub")) return "Japanese (Raw)";
  if (has_category(hit, kKnabenNonEnglishCategory) && !english_marked) return "Non-English (Sub)";
  return label;
}

}  // namespace

std::string knaben_request_body(std::string_view query) {
  std::string body = R"({"categories":[6000000,2000000,3000000],"order_by":"seeders","order_direction":"desc","query":)";
  // The writer supplies the quotes and escapes, so a quote inside the query can't end the JSON
  // string early.
  json::write_string(body, query);
  body += R"(,"size":50})";
  return body;
}

rt::Result<KnabenResponse> decode_knaben_reply(std::string_view body) {
  auto decoded = json::parse_as<KnabenResponse>(body);
  if (!decoded) return reply_decode_error(decoded.error());
  return decoded;
}

std::vector<TorrentSource> map_knaben_hits(const std::vector<KnabenHit>& hits) {
  std::vector<TorrentSource> rows;
  for (const auto& hit : hits) {
    if (!hit.hash) continue;
    auto hash = hex40_info_hash(*hit.hash);
    if (!hash) continue;
    std::string_view title = rt::text::trim(hit.title);
    if (title.empty()) continue;

    TorrentSource row;
    row.title = std::string(title);
    std::string_view magnet = hit.magnetUrl ? rt::text::trim(*hit.magnetUrl) : std::string_view();
    // A missing link, or one without the lower-case "magnet:" prefix, is replaced by one built
    // here. That reads `hash`, so the move into `row.info_hash` must stay below.
    row.magnet = magnet.starts_with("magnet:") ? std::string(magnet) : build_magnet(*hash, title);
    // The tracker name is fixed, so the link itself decides: a details page on another site gives
    // no download link.
    if (hit.details) row.torrent_url = nyaa_torrent_url("nyaa", *hit.details);
    row.size = (hit.bytes && *hit.bytes != 0) ? format_size_bytes(*hit.bytes) : std::string("Unknown");
    if (auto q = title_resolution(title)) row.quality = std::string(*q);
    row.language = knaben_language(title, hit);
    row.pub_date = hit.date.value_or(std::string());
    row.info_hash = std::move(*hash);
    row.seeders = hit.seeders.value_or(0);
    row.leechers = hit.peers.value_or(0);
    rows.push_back(std::move(row));
  }
  return rows;
}

rt::Task<rt::Result<std::vector<TorrentSource>>> search_knaben(rt::http::Client client, std::string query) {
  // A view into `query`, which the coroutine owns by value.
  std::string_view trimmed = rt::text::trim(query);
  if (trimmed.empty()) co_return std::vector<TorrentSource>{};
  auto request = rt::http::Request::post(std::string(kKnabenEndpoint));
  request.json(knaben_request_body(trimmed));
  auto reply = co_await send_provider_request(std::move(client), std::move(request), false);
  if (!reply) co_return std::move(reply).error();
  auto decoded = decode_knaben_reply(reply->body);
  if (!decoded) co_return std::move(decoded).error();
  co_return map_knaben_hits(decoded->hits);
}

}  // namespace velmora_anime::torrent::provider
