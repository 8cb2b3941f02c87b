/*
 * Asks two add-on services for an episode's streams and maps their replies to source rows. Each
 * search first trades the AniList id for Kitsu and IMDb ids and a season numbering, then builds a
 * URL for each usable id and sends it through one shared request, decode and map path. A failed id
 * lookup fails the search, while a failed stream request only counts as no rows. One search merges
 * the rows of both URLs; the other turns to the Kitsu URL only when the IMDb one gave nothing.
 */
#include "torrent/provider/addon_streams.hpp"

#include <rt/select.hpp>

#include "rt/text.hpp"
#include "torrent/provider/addon_stream_fields.hpp"
#include "torrent/provider/anizip.hpp"
#include "torrent/provider/language_labels.hpp"
#include "torrent/provider/magnet_links.hpp"
#include "torrent/provider/provider_http.hpp"
#include "torrent/provider/quality.hpp"
#include "torrent/provider/text_normalize.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

namespace {

// The views point into the title's own bytes, so the title must outlive them.
std::vector<std::string_view> title_lines(std::string_view title) {
  std::vector<std::string_view> lines;
  while (auto line = rt::text::first_nonblank_line(title)) lines.push_back(*line);
  return lines;
}

// The marker lines begin with 👤, 💾 or 📅 (four UTF-8 bytes each).
bool is_marker_line(std::string_view line) {
  const std::string_view head = line.substr(0, 4);
  return head == "\U0001F464" || head == "\U0001F4BE" || head == "\U0001F4C5";
}

std::string_view last_path_component(std::string_view path) {
  // Splits at either kind of slash: "Batch/Show - 05.mkv" gives "Show - 05.mkv", and a name
  // without one is returned whole.
  const size_t at = path.find_last_of("/\\");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

// An IMDb title id: "tt" and digits. Anything else would change the path of the request.
bool is_imdb_title_id(std::string_view id) { return id.size() > 2 && id.starts_with("tt") && all_ascii_digits(id.substr(2)); }

// Errors end here as an empty list, so that one failing address can't discard the rows of the
// other. A missing URL costs no request.
rt::Task<std::vector<TorrentSource>> rows_or_none(rt::http::Client client, std::optional<std::string> url,
                                                  std::string fallback_label) {
  if (!url) co_return std::vector<TorrentSource>{};
  auto rows = co_await parse_stremio_streams(std::move(client), std::move(*url), std::move(fallback_label));
  if (!rows) co_return std::vector<TorrentSource>{};
  co_return std::move(rows).value();
}

// Two numberings side by side: `kitsu` is used with the episode number as the caller gave it,
// `imdb` with `season` and `season_episode`.
struct AddonIds {
  std::optional<uint64_t> kitsu;
  std::optional<std::string> imdb;
  uint32_t season = 1;
  uint32_t season_episode = 0;
};

// The show's ids and the episode's season numbering; none when AniZip knows no mappings.
rt::Task<rt::Result<std::optional<AddonIds>>> addon_ids(rt::http::Client client, uint32_t anilist_id, uint32_t episode) {
  auto mappings = co_await fetch_anizip_mappings(std::move(client), anilist_id);
  // An error means that the lookup failed, an empty optional that it worked but found nothing. The
  // searches pass the first on and answer the second with an empty list.
  if (!mappings) co_return std::move(mappings).error();
  if (!*mappings) co_return std::optional<AddonIds>{};
  AddonIds ids;
  ids.kitsu = (*mappings)->kitsu_id;
  ids.imdb = (*mappings)->imdb_id;
  auto [season, season_episode] = co_await anizip_season_episode(anilist_id, episode);
  ids.season = season;
  ids.season_episode = season_episode;
  co_return std::optional<AddonIds>(std::move(ids));
}

}  // namespace

rt::Result<TorrentioResponse> decode_stremio_reply(std::string_view body) {
  // A repeated key fails the whole reply, so neither of its values is silently preferred.
  auto decoded = json::parse_as<TorrentioResponse>(body, {.reject_duplicate_keys = true});
  if (!decoded) return reply_decode_error(decoded.error());
  return decoded;
}

std::vector<TorrentSource> map_stremio_streams(const std::vector<TorrentioStream>& streams,
                                               std::string_view fallback_label) {
  std::vector<TorrentSource> rows;
  // The limit counts streams as received, so those skipped below for a missing or invalid hash use
  // up places too.
  const size_t n = std::min(streams.size(), kStreamLimit);
  for (size_t i = 0; i < n; ++i) {
    const auto& s = streams[i];
    if (!s.infoHash) continue;
    const std::string hash = rt::text::ascii_lower(*s.infoHash);
    // A hash that is not one would add parameters to the magnet link and name nothing.
    if (hash.empty() || !is_valid_info_hash(hash)) continue;

    const auto lines = title_lines(s.title);
    const std::string_view headline = lines.empty() ? fallback_label : lines[0];
    std::optional<std::string_view> file_line;
    // The second line names the file unless it already holds the markers; then the add-on's
    // filename hint stands in, if it isn't blank. The title lines "Show Batch", "Season 1/Show -
    // 05.mkv" and "👤 12 💾 1.4 GB ⚙ X" give the label "Show Batch — Show - 05.mkv", 12 seeders and
    // the size "1.4 GB".
    if (lines.size() >= 2 && !is_marker_line(lines[1])) {
      file_line = lines[1];
    } else if (s.behaviorHints && s.behaviorHints->filename) {
      std::string_view hint = rt::text::trim(*s.behaviorHints->filename);
      if (!hint.empty()) file_line = hint;
    }
    std::string label(headline);
    // The whole file line is compared, before its folders are cut off, so a file named exactly
    // like the headline isn't repeated in the label.
    if (file_line && *file_line != headline) {
      label += " \u2014 ";
      label += last_path_component(*file_line);
    }
    // Resolution and language may stand in the stream's name or in its title, so both are searched
    // as one text.
    const std::string classify = s.name + " " + s.title;

    TorrentSource row;
    row.title = label;
    row.magnet = magnet_with_trackers(build_magnet(hash, label), s.sources);
    row.size = stremio_size_text(s.title);
    row.seeders = stremio_seeders(s.title);
    row.leechers = 0;
    row.info_hash = hash;
    if (auto q = title_resolution(classify)) row.quality = std::string(*q);
    row.language = std::string(audio_language_label(classify));
    row.file_idx = s.fileIdx;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Kitsu id 123, IMDb id "tt1234567", episode 14, season 2 and season episode 2 give paths ending
// in "/stream/anime/kitsu:123:14.json" and "/stream/series/tt1234567:2:2.json". An id that is
// absent or malformed leaves its URL unset, which later counts as no rows.
AddonUrls torrentio_urls(std::optional<uint64_t> kitsu_id, const std::optional<std::string>& imdb_id,
                         uint32_t episode, uint32_t season, uint32_t season_episode) {
  AddonUrls urls;
  const std::string base = std::string(kTorrentioEndpoint) + "/" + std::string(kTorrentioOptions);
  if (kitsu_id)
    urls.kitsu = base + "/stream/anime/kitsu:" + std::to_string(*kitsu_id) + ":" + std::to_string(episode) + ".json";
  if (imdb_id && is_imdb_title_id(*imdb_id))
    urls.imdb = base + "/stream/series/" + *imdb_id + ":" + std::to_string(season) + ":" +
                std::to_string(season_episode) + ".json";
  return urls;
}

// Differs from torrentio_urls in that no options segment follows the endpoint and the Kitsu path
// says "series", not "anime".
AddonUrls torrentsdb_urls(std::optional<uint64_t> kitsu_id, const std::optional<std::string>& imdb_id,
                          uint32_t episode, uint32_t season, uint32_t season_episode) {
  AddonUrls urls;
  const std::string base(kTorrentsDbEndpoint);
  if (imdb_id && is_imdb_title_id(*imdb_id))
    urls.imdb = base + "/stream/series/" + *imdb_id + ":" + std::to_string(season) + ":" +
                std::to_string(season_episode) + ".json";
  if (kitsu_id)
    urls.kitsu = base + "/stream/series/kitsu:" + std::to_string(*kitsu_id) + ":" + std::to_string(episode) + ".json";
  return urls;
}

rt::Task<rt::Result<std::vector<TorrentSource>>> parse_stremio_streams(rt::http::Client client, std::string url,
                                                                      std::string fallback_label) {
  auto request = rt::http::Request::get(std::move(url));
  auto reply = co_await send_provider_request(std::move(client), std::move(request), true);
  if (!reply) co_return std::move(reply).error();
  auto decoded = decode_stremio_reply(reply->body);
  if (!decoded) co_return std::move(decoded).error();
  co_return map_stremio_streams(decoded->streams, fallback_label);
}

rt::Task<std::vector<TorrentSource>> torrentio_join(rt::http::Client client, std::optional<std::string> url) {
  co_return co_await rows_or_none(std::move(client), std::move(url), std::string(kTorrentioFallbackLabel));
}

rt::Task<rt::Result<std::vector<TorrentSource>>> search_torrentio(rt::http::Client client, uint32_t anilist_id,
                                                                  uint32_t episode) {
  auto ids = co_await addon_ids(client, anilist_id, episode);
  if (!ids) co_return std::move(ids).error();
  if (!*ids) co_return std::vector<TorrentSource>{};
  // Refers into `ids`, which the coroutine's frame keeps alive across the awaits below.
  const AddonIds& id = **ids;
  AddonUrls urls = torrentio_urls(id.kitsu, id.imdb, episode, id.season, id.season_episode);
  auto kitsu = torrentio_join(client, std::move(urls.kitsu));
  auto imdb = torrentio_join(client, std::move(urls.imdb));
  auto [kitsu_rows, imdb_rows] = co_await rt::join_all(std::move(kitsu), std::move(imdb));
  // Kitsu rows stay in front, and nothing is merged here: a torrent found through both ids appears
  // twice.
  for (auto& r : imdb_rows) kitsu_rows.push_back(std::move(r));
  co_return std::move(kitsu_rows);
}

rt::Task<rt::Result<std::vector<TorrentSource>>> search_torrentsdb(rt::http::Client client, uint32_t anilist_id,
                                                                   uint32_t episode) {
  auto ids = co_await addon_ids(client, anilist_id, episode);
  if (!ids) co_return std::move(ids).error();
  if (!*ids) co_return std::vector<TorrentSource>{};
  const AddonIds& id = **ids;
  AddonUrls urls = torrentsdb_urls(id.kitsu, id.imdb, episode, id.season, id.season_episode);
  const std::string label(kTorrentsDbFallbackLabel);
  auto rows = co_await rows_or_none(client, std::move(urls.imdb), label);
  // A failed IMDb request looks the same as an empty one here, so it falls back to the Kitsu URL
  // too. When both fail, the search still succeeds with no rows.
  if (!rows.empty()) co_return std::move(rows);
  co_return co_await rows_or_none(client, std::move(urls.kitsu), label);
}

}  // namespace velmora_anime::torrent::provider
