#pragma once
// The AniZip mappings reply: other catalogues' ids of a show and its episode list. Read field by
// field: some fields leniently (a wrong value only leaves that field out), some strictly (a wrong
// value spoils the enclosing record).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/result.hpp"

namespace velmora_anime::torrent::provider {

struct AniZipMappings {
  std::optional<uint64_t> kitsu_id;     // anything but an integer or null spoils the record
  std::optional<std::string> imdb_id;   // anything but a string or null spoils the record
  std::optional<uint32_t> mal_id;       // lenient
  std::optional<uint32_t> anidb_id;     // lenient

  bool operator==(const AniZipMappings&) const = default;
};

struct AniZipEpisode {
  std::optional<uint32_t> seasonNumber;           // lenient
  std::optional<uint32_t> episodeNumber;          // lenient
  std::optional<uint32_t> absoluteEpisodeNumber;  // lenient
  std::map<std::string, std::string> title;       // language code -> title; empty unless all strings
  std::optional<std::string> airdate;             // strict: a non-string drops the episode
  std::optional<std::string> airDate;             // strict

  bool operator==(const AniZipEpisode&) const = default;
};

// Episode key ("1", "S1", ...) and entry, in reply order.
using AniZipEpisodes = std::vector<std::pair<std::string, AniZipEpisode>>;

struct AniZipResponse {
  std::optional<AniZipMappings> mappings;  // absent when missing, null or malformed
  std::optional<uint32_t> episodeCount;    // lenient
  AniZipEpisodes episodes;                 // entries that do not read are left out
};

// Fails when the body is not JSON or its top-level value is not an object.
rt::Result<AniZipResponse> decode_anizip_response(std::string_view body);

// An episode key as a number: digits with one optional leading "+", at most u32.
std::optional<uint32_t> anizip_episode_key(std::string_view key);

}  // namespace velmora_anime::torrent::provider
