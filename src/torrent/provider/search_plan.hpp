#pragma once
// The plan of one provider search: the titles it searches under, the Nyaa requests, the text
// lists of the other text-search providers, and which optional tasks start. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/types.hpp"
#include "torrent/provider/nyaa_query.hpp"
#include "torrent/provider/provider_tasks.hpp"

namespace velmora_anime::torrent::provider {

struct SearchTitles {
  std::vector<std::string> search_titles;  // search_titles of the show
  std::string primary;                     // first search title, sanitized
  std::optional<std::string> second;       // differs from primary (ASCII case ignored)
  std::optional<std::string> third;        // differs from both
  std::optional<std::string> short_alias;  // shortest usable alternative title
  std::string base;                        // primary without season markers; may be empty
  std::vector<uint32_t> seasons;           // seasons the show's titles name, in order
  [[nodiscard]] std::optional<uint32_t> first_season() const {
    return seasons.empty() ? std::nullopt : std::optional<uint32_t>(seasons.front());
  }
};
SearchTitles derive_search_titles(const Anime& anime);

// What the AniZip caches said when the search started.
struct AniZipView {
  bool fresh = false;                 // the id cache held a fresh reply
  std::vector<uint32_t> candidates;   // anizip_episode_candidates of the episode
};

struct SearchPlan {
  SearchTitles titles;
  std::vector<std::string> knaben, torrents_csv, apibay, subsplease;
  std::string animetosho_text;
  bool single_episode = false;
  std::optional<AltTitleInput> alt_title;  // started without a fresh AniZip reply when worth it
  std::vector<NyaaQuery> nyaa;             // one per search text and category, in start order
  std::vector<uint32_t> absolute_numbers;  // numbers searched besides the episode (fresh AniZip)
  bool anilibria = false;                  // Russian wanted
  std::optional<NyaaQuery> native;         // old or long-running show with a native title
};

SearchPlan build_search_plan(const Anime& anime, uint32_t episode, std::string_view preferred_group,
                             std::string_view preferred_language, const AniZipView& anizip);

// The Nyaa requests of the fallback pass when no row passed the strict check.
std::vector<NyaaQuery> fallback_nyaa_requests(const SearchTitles& titles, uint32_t episode);

}  // namespace velmora_anime::torrent::provider
