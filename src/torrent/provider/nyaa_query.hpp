#pragma once
// One Nyaa search request, the search text and RSS address made of it, and the extra request that
// a language preference adds to a search.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_anime::torrent::provider {

struct NyaaQuery {
  std::string query;                    // the search words, usually a title
  std::optional<std::string> group;     // written first; "Any" (any case) and "" mean none
  std::optional<std::string> term;      // extra words or an "S02E05" code; trimmed when used
  std::optional<std::string> category;  // "1_2" when absent
  std::optional<uint32_t> episode;      // written with at least two digits

  bool operator==(const NyaaQuery&) const = default;
};

NyaaQuery nyaa_query_new(std::string_view query);
NyaaQuery nyaa_query_from(std::string query);
NyaaQuery nyaa_query_with_group(NyaaQuery q, std::string group);
NyaaQuery nyaa_query_with_term(NyaaQuery q, std::string term);
NyaaQuery nyaa_query_with_category(NyaaQuery q, std::string category);

// Group (when one is wanted), query, two-digit episode and trimmed term, joined by single spaces.
std::string nyaa_search_queries(const NyaaQuery& q);

// "{base}/?page=rss&q={encoded text}&c={category}&f=0&s=seeders&o=desc".
std::string nyaa_rss_url(std::string_view base_url, const NyaaQuery& q);

// The request that looks for releases in the preferred audio language ("English (Dub)" asks for
// "Dub", a custom "Thai (custom)" for "Thai"); none for Japanese, blank or "Other / Custom".
std::optional<NyaaQuery> language_preference_terms(std::string_view search_text, uint32_t episode,
                                                   std::string_view preference);

}  // namespace velmora_anime::torrent::provider
