#pragma once
// The keep-or-drop test of one release row against the wanted show, season and episode, and the
// list passes built on it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/types.hpp"

namespace velmora_anime::torrent::provider {

// What a release title must match to belong to the wanted show; built per search by
// build_release_filter.
struct ReleaseFilter {
  std::vector<std::string> phrase_keys;               // " normalised title "
  std::vector<std::string> compact_keys;              // normalised, spaces removed, > 7 bytes
  std::vector<std::vector<std::string>> word_keys;    // significant words per spelling
  std::string titles_text;                            // all titles, normalised, joined
  std::vector<std::string> excluded_terms;            // fan-edit terms the titles lack
  std::vector<std::string> extra_words;               // extras markers kept for this show
  std::vector<uint32_t> episodes;                     // wanted numbers, requested first
  std::vector<uint32_t> seasons;                      // no duplicates
  std::vector<std::string> distinct_words;            // words longer titles add to the base title
  std::optional<int32_t> season_year;
  std::optional<uint32_t> part_season;
  uint32_t part_number = 0;                           // read only with part_season
  bool episodic = true;
  bool long_running = false;
  bool airing = false;
};

// True keeps the row. `strict` clear is the relaxed retry that also keeps rows naming no episode.
bool classify_release(const ReleaseFilter& filter, const TorrentSource& row, bool strict);

// A season learned during the search (ignored below 2 and while the show airs).
void add_found_season(ReleaseFilter& filter, uint32_t season);

// File and direct rows always; other rows when their lower-cased title names a wanted episode.
bool release_names_episode(const ReleaseFilter& filter, const TorrentSource& row);

// List passes; each keeps row order.
std::pair<std::vector<TorrentSource>, std::vector<TorrentSource>> split_by_strict_class(
    std::vector<TorrentSource> rows, const ReleaseFilter& filter);
std::vector<TorrentSource> strict_sources(const std::vector<TorrentSource>& rows,
                                          const ReleaseFilter& filter);
std::vector<TorrentSource> retain_strict_class(std::vector<TorrentSource> rows,
                                               const ReleaseFilter& filter);
std::vector<TorrentSource> retain_lenient_class(std::vector<TorrentSource> rows,
                                                const ReleaseFilter& filter);

}  // namespace velmora_anime::torrent::provider
