#pragma once
// Relevance score of discovered sources, the ranking built on it, and the display rows and season
// labels of the interface that share its text rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/types.hpp"

namespace velmora_anime::torrent::provider {

// What the title part of the score compares a release with; built once per ranking.
struct ScoreContext {
  std::string joined_titles;                       // search titles joined, normalised
  std::vector<std::vector<std::string>> token_groups;  // per search title, words of >= 3 bytes
  std::vector<uint32_t> season_numbers;            // seasons the show's own titles name
  std::optional<std::string> season_year_text;     // "2023"
  std::optional<int32_t> season_year;
  std::vector<uint32_t> wanted_episodes;           // may be empty
};

// `search_titles` are the show's search titles in order (English, romaji, usable synonyms).
ScoreContext make_score_context(const Anime& anime, std::vector<uint32_t> wanted_episodes,
                                const std::vector<std::string>& search_titles);
// The same with the show's own search titles.
ScoreContext make_score_context(const Anime& anime, std::vector<uint32_t> wanted_episodes);

// The signed relevance score of one source. The three preferences must already be ASCII
// lower-cased; `ctx` absent scores without the title part. `debrid_configured` (a Debrid API key
// is set) lifts the penalty on heavy releases.
int64_t score_source_title(const TorrentSource& source, const ScoreContext* ctx,
                           std::string_view quality_pref, std::string_view group_pref,
                           std::string_view audio_pref, bool debrid_configured);

// Sorts rows by score (highest first), then seeders (highest first); ties keep their order.
// The preferences are lower-cased here.
void rank_sources(std::vector<TorrentSource>& rows, const ScoreContext* ctx,
                  std::string_view quality_pref, std::string_view group_pref,
                  std::string_view audio_pref, bool debrid_configured);

// One row of the interface's source list.
struct SourceRow {
  std::string lower_title;
  std::string language;                    // the source's label, else read from the title
  std::string seeds_text;                  // "{} seeds"
  std::optional<std::string> release_group;
  bool dual = false;
  bool is_1080 = false;
  bool is_720 = false;

  bool operator==(const SourceRow&) const = default;
};
std::vector<SourceRow> source_quality_tag(const std::vector<TorrentSource>& sources);

}  // namespace velmora_anime::torrent::provider
