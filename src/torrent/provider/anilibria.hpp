#pragma once
// AniLibria, a service of Russian-dubbed anime: the show is found by title, its release fetched, and
// the wanted episode becomes direct HLS rows, one per resolution.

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

inline constexpr std::string_view kAnilibriaEndpoint = "https://anilibria.top";

// The API handle, built per search.
struct AnilibriaApi {
  std::string base;  // the endpoint followed by "/api/v1", no trailing slash
  rt::http::Client client;
};

// A handle with the constant base and a handle to the provider HTTP client.
AnilibriaApi anilibria_api_base();

struct AnilibriaName {
  std::optional<std::string> main;
  std::optional<std::string> english;
  std::optional<std::string> alternative;
};

struct AnilibriaSearchItem {
  uint64_t id = 0;
  std::optional<std::string> alias;
  AnilibriaName name;
};

struct AnilibriaEpisode {
  double ordinal = 0;
  std::optional<std::string> name;
  std::optional<std::string> hls_480;
  std::optional<std::string> hls_720;
  std::optional<std::string> hls_1080;
};

struct AnilibriaReleaseDetail {
  uint64_t id = 0;
  AnilibriaName name;
  std::vector<AnilibriaEpisode> episodes;
};

constexpr auto reply_fields(json::Tag<AnilibriaName>) {
  using json::Field, json::Missing;
  return std::tuple{Field{"main", &AnilibriaName::main, Missing::default_value},
                    Field{"english", &AnilibriaName::english, Missing::default_value},
                    Field{"alternative", &AnilibriaName::alternative, Missing::default_value}};
}
constexpr auto reply_fields(json::Tag<AnilibriaSearchItem>) {
  using json::Field, json::Missing;
  return std::tuple{Field{"id", &AnilibriaSearchItem::id}, Field{"alias", &AnilibriaSearchItem::alias, Missing::default_value},
                    Field{"name", &AnilibriaSearchItem::name}};
}
constexpr auto reply_fields(json::Tag<AnilibriaEpisode>) {
  using json::Field, json::Missing;
  return std::tuple{Field{"ordinal", &AnilibriaEpisode::ordinal},
                    Field{"name", &AnilibriaEpisode::name, Missing::default_value},
                    Field{"hls_480", &AnilibriaEpisode::hls_480, Missing::default_value},
                    Field{"hls_720", &AnilibriaEpisode::hls_720, Missing::default_value},
                    Field{"hls_1080", &AnilibriaEpisode::hls_1080, Missing::default_value}};
}
constexpr auto reply_fields(json::Tag<AnilibriaReleaseDetail>) {
  using json::Field, json::Missing;
  return std::tuple{Field{"id", &AnilibriaReleaseDetail::id}, Field{"name", &AnilibriaReleaseDetail::name},
                    Field{"episodes", &AnilibriaReleaseDetail::episodes, Missing::default_value}};
}

rt::Result<std::vector<AnilibriaSearchItem>> decode_anilibria_search(std::string_view body);
rt::Result<AnilibriaReleaseDetail> decode_anilibria_release(std::string_view body);

// How well a search hit's names (alias, main, English, alternative) match the wanted titles,
// which are already in comparison form (`normalize_spaces_lower`) and not empty: the best pair
// scores 1000 (equal), 600 (one contains the other, at least 5 bytes) or 100 per shared word when
// enough words are shared. None below 100.
std::optional<uint32_t> release_title_score(const std::vector<std::string>& wanted,
                                            const AnilibriaSearchItem& hit);

// The hit whose names match `titles` best (the later one among equals); none when nothing scores.
std::optional<AnilibriaSearchItem> pick_anilibria_release(const std::vector<AnilibriaSearchItem>& items,
                                                          const std::vector<std::string>& titles);

// The direct HLS rows of `episode` (1080p, 720p, 480p as available). Pure.
std::vector<TorrentSource> anilibria_hls_sources(const AnilibriaReleaseDetail& release, uint32_t episode);

// Searches the first two titles, each as given and cleaned for search, one request after the other,
// until a release yields rows for the episode. Never fails: errors move on to the next query.
rt::Task<std::vector<TorrentSource>> search_anilibria(AnilibriaApi api, std::vector<std::string> titles,
                                                      uint32_t episode);

}  // namespace velmora_anime::torrent::provider
