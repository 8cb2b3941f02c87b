#pragma once
// Two Stremio add-on services, Torrentio and TorrentsDB, asked for the torrent streams of one
// episode by the show's Kitsu and IMDb ids (from its AniZip mapping).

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

inline constexpr std::string_view kTorrentioEndpoint = "https://torrentio.strem.fun";
inline constexpr std::string_view kTorrentsDbEndpoint = "https://torrentsdb.com";
// One path segment, sent as it stands.
inline constexpr std::string_view kTorrentioOptions =
    "providers=yts,eztv,rarbg,1337x,thepiratebay,kickasstorrents,torrentgalaxy,magnetdl,horriblesubs,nyaasi,"
    "tokyotosho,anidex,rutracker|sort=seeders";
inline constexpr std::string_view kTorrentioFallbackLabel = "Torrentio Release";
inline constexpr std::string_view kTorrentsDbFallbackLabel = "TorrentsDB Release";
// Streams of one reply that are looked at.
inline constexpr size_t kStreamLimit = 150;

struct TorrentioBehaviorHints {
  std::optional<std::string> filename;
};

struct TorrentioStream {
  std::string name;
  std::string title;  // lines: a headline, often a file name, and marker lines (👤 seeders, 💾 size)
  std::optional<std::string> infoHash;
  std::optional<uint64_t> fileIdx;
  std::vector<std::string> sources;  // "tracker:{url}" and the like
  std::optional<TorrentioBehaviorHints> behaviorHints;
};

struct TorrentioResponse {
  std::vector<TorrentioStream> streams;
};

constexpr auto reply_fields(json::Tag<TorrentioBehaviorHints>) {
  return std::tuple{json::Field{"filename", &TorrentioBehaviorHints::filename, json::Missing::default_value}};
}
constexpr auto reply_fields(json::Tag<TorrentioStream>) {
  using json::Field, json::Missing;
  return std::tuple{Field{"name", &TorrentioStream::name, Missing::default_value},
                    Field{"title", &TorrentioStream::title, Missing::default_value},
                    Field{"infoHash", &TorrentioStream::infoHash, Missing::default_value},
                    Field{"fileIdx", &TorrentioStream::fileIdx, Missing::default_value},
                    Field{"sources", &TorrentioStream::sources, Missing::default_value},
                    Field{"behaviorHints", &TorrentioStream::behaviorHints, Missing::default_value}};
}
constexpr auto reply_fields(json::Tag<TorrentioResponse>) {
  return std::tuple{json::Field{"streams", &TorrentioResponse::streams, json::Missing::default_value}};
}

// A reply decoded; an error for text that is not JSON, a key given twice or a value of a wrong type.
rt::Result<TorrentioResponse> decode_stremio_reply(std::string_view body);

// Rows of the first 150 streams in reply order; streams without a real info hash give none.
std::vector<TorrentSource> map_stremio_streams(const std::vector<TorrentioStream>& streams,
                                               std::string_view fallback_label);

// The add-on URLs of one episode; none without the id. Ids that are not what the services use
// (an IMDb id other than "tt" and digits) are not sent.
struct AddonUrls {
  std::optional<std::string> kitsu;
  std::optional<std::string> imdb;
};
AddonUrls torrentio_urls(std::optional<uint64_t> kitsu_id, const std::optional<std::string>& imdb_id,
                         uint32_t episode, uint32_t season, uint32_t season_episode);
AddonUrls torrentsdb_urls(std::optional<uint64_t> kitsu_id, const std::optional<std::string>& imdb_id,
                          uint32_t episode, uint32_t season, uint32_t season_episode);

// One GET of an add-on stream URL and its rows. Errors: transport, status 400 to 599, undecodable.
rt::Task<rt::Result<std::vector<TorrentSource>>> parse_stremio_streams(rt::http::Client client, std::string url,
                                                                      std::string fallback_label);

// One of Torrentio's two requests: its rows, or none without a URL or after any failure.
rt::Task<std::vector<TorrentSource>> torrentio_join(rt::http::Client client, std::optional<std::string> url);

// The episode's streams. Errors only when the AniZip mapping cannot be fetched; without mappings or
// ids no request is sent. Torrentio asks both forms at once (Kitsu rows first); TorrentsDB asks the
// IMDb form and the Kitsu form only when that gave no rows.
rt::Task<rt::Result<std::vector<TorrentSource>>> search_torrentio(rt::http::Client client, uint32_t anilist_id,
                                                                  uint32_t episode);
rt::Task<rt::Result<std::vector<TorrentSource>>> search_torrentsdb(rt::http::Client client, uint32_t anilist_id,
                                                                   uint32_t episode);

}  // namespace velmora_anime::torrent::provider
