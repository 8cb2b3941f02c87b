#pragma once
// The shared records: catalogue entries, discovered sources and the user's data. Plain value types
// (a copy is a deep copy) that pass between threads by value. Their JSON form is mechanical: one
// object per record, keys equal to the field names, in declared order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/config.hpp"
#include "records/json_strict.hpp"

namespace velmora_anime {

// Titles of a show in three scripts; any of them may be absent.
struct AnimeTitle {
  std::optional<std::string> romaji;
  std::optional<std::string> english;
  std::optional<std::string> native;

  bool operator==(const AnimeTitle&) const = default;
};

// One airing of an episode, as AniList reports it.
struct AiringSchedule {
  uint32_t episode = 0;
  int64_t airing_at = 0;          // Unix seconds
  int64_t time_until_airing = 0;  // seconds from the reply to the airing

  bool operator==(const AiringSchedule&) const = default;
};

// One show; `id` (AniList) identifies it in every list, map and file.
struct Anime {
  uint32_t id = 0;
  std::optional<uint32_t> id_mal;
  AnimeTitle title;
  std::optional<std::string> cover_image;
  std::optional<std::string> banner_image;
  std::optional<std::string> description;  // as AniList sends it, HTML included
  std::optional<uint32_t> episodes;        // total count, absent while unknown
  std::optional<std::string> status;       // "RELEASING", "NOT_YET_RELEASED", ...
  std::optional<uint32_t> average_score;
  std::vector<std::string> genres;
  std::optional<AiringSchedule> next_airing;
  std::vector<std::string> synonyms;
  std::optional<std::string> season;  // "WINTER", ...
  std::optional<int32_t> season_year;
  std::optional<std::string> format;  // "TV", "MOVIE", ...

  bool operator==(const Anime&) const = default;
};

// One playable source of one episode. A direct (file or HLS) source holds its http(s) address in
// `magnet`.
struct TorrentSource {
  std::string title;
  std::string magnet;
  std::string size;  // display text, "Unknown" when not given
  uint32_t seeders = 0;
  uint32_t leechers = 0;
  std::string pub_date;  // the source's own form or RFC 3339; empty when not given
  std::optional<std::string> info_hash;
  std::optional<std::string> quality;   // "1080p", ...
  std::optional<std::string> language;  // "English (Dub)", ...
  std::optional<uint64_t> file_idx;     // file inside a multi-file torrent
  std::optional<std::string> torrent_url;

  bool operator==(const TorrentSource&) const = default;
};

// One entry of the watch history, one per show and episode.
struct WatchProgress {
  uint32_t anime_id = 0;
  uint32_t episode = 0;
  double position_secs = 0.0;  // finite
  double duration_secs = 0.0;  // finite
  bool completed = false;
  int64_t updated_at = 0;  // Unix seconds
  std::optional<Anime> anime;
  std::optional<TorrentSource> source;

  bool operator==(const WatchProgress&) const = default;
};

// One episode file kept in the offline folder.
struct OfflineEpisode {
  uint32_t anime_id = 0;
  std::string anime_title;
  uint32_t episode = 0;
  std::string file_path;
  uint64_t size_bytes = 0;
  int64_t saved_at = 0;  // Unix seconds
  std::optional<Anime> anime;

  bool operator==(const OfflineEpisode&) const = default;
};

// The document of one backup.
struct AppBackup {
  std::string version;      // version of the program that wrote it; never interpreted
  std::string exported_at;  // RFC 3339, local time with offset
  AppConfig config;
  std::vector<WatchProgress> watch_history;
  std::vector<Anime> watchlist;

  bool operator==(const AppBackup&) const = default;
};

// The three home feeds of the last refresh.
struct CachedHomeFeeds {
  std::vector<Anime> trending;
  std::vector<Anime> seasonal;
  std::vector<Anime> airing;

  bool operator==(const CachedHomeFeeds&) const = default;
};

// A show with an episode at the sources before AniList counts it as aired.
struct PersistedEarlyRelease {
  Anime anime;
  uint32_t max_episode = 0;   // 0 when none is known
  int64_t dropped_at = 0;     // Unix seconds
  int64_t checked_unix = 0;   // Unix seconds

  bool operator==(const PersistedEarlyRelease&) const = default;
};

// JSON field lists. Missing keys: `reject` fails the record, `absent` leaves the optional absent,
// `default_value` also lets the array form end before the field.
constexpr auto json_fields(json::Tag<AnimeTitle>) {
  return std::tuple{json::Field{"romaji", &AnimeTitle::romaji, json::Missing::absent},
                    json::Field{"english", &AnimeTitle::english, json::Missing::absent},
                    json::Field{"native", &AnimeTitle::native, json::Missing::absent}};
}

constexpr auto json_fields(json::Tag<AiringSchedule>) {
  return std::tuple{json::Field{"episode", &AiringSchedule::episode},
                    json::Field{"airing_at", &AiringSchedule::airing_at},
                    json::Field{"time_until_airing", &AiringSchedule::time_until_airing}};
}

constexpr auto json_fields(json::Tag<Anime>) {
  return std::tuple{json::Field{"id", &Anime::id},
                    json::Field{"id_mal", &Anime::id_mal, json::Missing::absent},
                    json::Field{"title", &Anime::title},
                    json::Field{"cover_image", &Anime::cover_image, json::Missing::absent},
                    json::Field{"banner_image", &Anime::banner_image, json::Missing::absent},
                    json::Field{"description", &Anime::description, json::Missing::absent},
                    json::Field{"episodes", &Anime::episodes, json::Missing::absent},
                    json::Field{"status", &Anime::status, json::Missing::absent},
                    json::Field{"average_score", &Anime::average_score, json::Missing::absent},
                    json::Field{"genres", &Anime::genres},
                    json::Field{"next_airing", &Anime::next_airing, json::Missing::absent},
                    json::Field{"synonyms", &Anime::synonyms, json::Missing::default_value},
                    json::Field{"season", &Anime::season, json::Missing::default_value},
                    json::Field{"season_year", &Anime::season_year, json::Missing::default_value},
                    json::Field{"format", &Anime::format, json::Missing::default_value}};
}

constexpr auto json_fields(json::Tag<TorrentSource>) {
  return std::tuple{json::Field{"title", &TorrentSource::title},
                    json::Field{"magnet", &TorrentSource::magnet},
                    json::Field{"size", &TorrentSource::size},
                    json::Field{"seeders", &TorrentSource::seeders},
                    json::Field{"leechers", &TorrentSource::leechers},
                    json::Field{"pub_date", &TorrentSource::pub_date},
                    json::Field{"info_hash", &TorrentSource::info_hash, json::Missing::absent},
                    json::Field{"quality", &TorrentSource::quality, json::Missing::absent},
                    json::Field{"language", &TorrentSource::language, json::Missing::default_value},
                    json::Field{"file_idx", &TorrentSource::file_idx, json::Missing::default_value},
                    json::Field{"torrent_url", &TorrentSource::torrent_url, json::Missing::default_value}};
}

constexpr auto json_fields(json::Tag<WatchProgress>) {
  return std::tuple{json::Field{"anime_id", &WatchProgress::anime_id},
                    json::Field{"episode", &WatchProgress::episode},
                    json::Field{"position_secs", &WatchProgress::position_secs},
                    json::Field{"duration_secs", &WatchProgress::duration_secs},
                    json::Field{"completed", &WatchProgress::completed},
                    json::Field{"updated_at", &WatchProgress::updated_at},
                    json::Field{"anime", &WatchProgress::anime, json::Missing::default_value},
                    json::Field{"source", &WatchProgress::source, json::Missing::default_value}};
}

constexpr auto json_fields(json::Tag<OfflineEpisode>) {
  return std::tuple{json::Field{"anime_id", &OfflineEpisode::anime_id},
                    json::Field{"anime_title", &OfflineEpisode::anime_title},
                    json::Field{"episode", &OfflineEpisode::episode},
                    json::Field{"file_path", &OfflineEpisode::file_path},
                    json::Field{"size_bytes", &OfflineEpisode::size_bytes},
                    json::Field{"saved_at", &OfflineEpisode::saved_at},
                    json::Field{"anime", &OfflineEpisode::anime, json::Missing::default_value}};
}

constexpr auto json_fields(json::Tag<AppBackup>) {
  return std::tuple{json::Field{"version", &AppBackup::version},
                    json::Field{"exported_at", &AppBackup::exported_at},
                    json::Field{"config", &AppBackup::config},
                    json::Field{"watch_history", &AppBackup::watch_history},
                    json::Field{"watchlist", &AppBackup::watchlist}};
}

constexpr auto json_fields(json::Tag<CachedHomeFeeds>) {
  return std::tuple{json::Field{"trending", &CachedHomeFeeds::trending},
                    json::Field{"seasonal", &CachedHomeFeeds::seasonal},
                    json::Field{"airing", &CachedHomeFeeds::airing}};
}

constexpr auto json_fields(json::Tag<PersistedEarlyRelease>) {
  return std::tuple{json::Field{"anime", &PersistedEarlyRelease::anime},
                    json::Field{"max_episode", &PersistedEarlyRelease::max_episode},
                    json::Field{"dropped_at", &PersistedEarlyRelease::dropped_at},
                    json::Field{"checked_unix", &PersistedEarlyRelease::checked_unix}};
}

// Appends the compact "anilist_home.json" text of the three feed lists as the caller holds them,
// without copying them into a CachedHomeFeeds first. Same text as the record's own writer.
void write_home_feeds_compact(std::string& out, const std::vector<Anime>& trending,
                              const std::vector<Anime>& seasonal, const std::vector<Anime>& airing);

}  // namespace velmora_anime
