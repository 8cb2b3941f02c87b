#pragma once
// The Internet Archive as a provider of direct video files: an advanced search for the show's
// items, then one metadata lookup per item, each usable item giving one direct-download row.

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

inline constexpr std::string_view kInternetArchiveEndpoint = "https://archive.org";

// Items of a search that are looked up (the request asks for five).
inline constexpr size_t kArchiveLookups = 4;
// Smaller video files are trailers or samples.
inline constexpr uint64_t kArchiveMinFileBytes = 10485760;

struct ArchiveDoc {
  std::string identifier;
  json::Value title;  // a string or a list of strings as the service sends it; null when missing
};

struct ArchiveFile {
  std::string name;
  std::optional<std::string> size;    // bytes as decimal text
  std::optional<std::string> height;  // pixels as decimal text
};

struct ArchiveMetadataInfo {
  std::optional<std::string> publicdate;
  std::optional<std::string> addeddate;
};

struct ArchiveMetadataResponse {
  std::vector<ArchiveFile> files;
  std::optional<ArchiveMetadataInfo> metadata;
};

constexpr auto reply_fields(json::Tag<ArchiveFile>) {
  using json::Field, json::Missing;
  return std::tuple{Field{"name", &ArchiveFile::name, Missing::default_value},
                    Field{"size", &ArchiveFile::size, Missing::default_value},
                    Field{"height", &ArchiveFile::height, Missing::default_value}};
}
constexpr auto reply_fields(json::Tag<ArchiveMetadataInfo>) {
  using json::Field, json::Missing;
  return std::tuple{Field{"publicdate", &ArchiveMetadataInfo::publicdate, Missing::default_value},
                    Field{"addeddate", &ArchiveMetadataInfo::addeddate, Missing::default_value}};
}
constexpr auto reply_fields(json::Tag<ArchiveMetadataResponse>) {
  using json::Field, json::Missing;
  return std::tuple{Field{"files", &ArchiveMetadataResponse::files, Missing::default_value},
                    Field{"metadata", &ArchiveMetadataResponse::metadata, Missing::default_value}};
}

// The docs of an advanced-search reply; an error when a doc has no text `identifier`, or a present
// field has another JSON type.
rt::Result<std::vector<ArchiveDoc>> decode_archive_search(std::string_view body);
rt::Result<ArchiveMetadataResponse> decode_archive_metadata(std::string_view body);

// The item's row for the wanted episode: its largest video file of at least 10 MiB whose name
// names one of `candidate_episodes` (any name when `single_episode`). None when no file qualifies.
// Pure.
std::optional<TorrentSource> archive_item_row(const ArchiveDoc& doc, const ArchiveMetadataResponse& metadata,
                                              const std::vector<uint32_t>& candidate_episodes, uint32_t episode,
                                              bool single_episode);

// Looks one item up (its metadata request) and builds its row. Never fails: every error gives none.
rt::Task<std::optional<TorrentSource>> internet_archive_direct_source(rt::http::Client client, ArchiveDoc doc,
                                                                      std::vector<uint32_t> candidate_episodes,
                                                                      uint32_t episode, bool single_episode);

// Searches by title (cleaned for search; under 3 bytes: no rows, no request) and looks the first
// four items up side by side; rows come in the order the lookups finish. Errors: transport, a
// status from 400 to 599 or an undecodable search reply. Dropping the call cancels the lookups.
rt::Task<rt::Result<std::vector<TorrentSource>>> search_internet_archive(rt::http::Client client, std::string title,
                                                                         std::vector<uint32_t> candidate_episodes,
                                                                         uint32_t episode, bool single_episode);

}  // namespace velmora_anime::torrent::provider
