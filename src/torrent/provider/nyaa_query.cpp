/*
 * Builds the search text and the feed address for one Nyaa search. The builder functions take a
 * request by value and hand it back changed, so their calls can be nested, and the address
 * function joins the finished request into one text before percent-encoding it. A language
 * preference goes through the same builders: a fixed table of languages is tried first, and a name
 * the table does not hold becomes the search term itself.
 */
#include "torrent/provider/nyaa_query.hpp"

#include <fmt/format.h>

#include <fmt/ranges.h>

#include <utility>
#include <vector>

#include "rt/text.hpp"
#include "torrent/provider/tracker_urls.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

NyaaQuery nyaa_query_new(std::string_view query) { return nyaa_query_from(std::string(query)); }

NyaaQuery nyaa_query_from(std::string query) {
  NyaaQuery q;
  q.query = std::move(query);
  return q;
}

NyaaQuery nyaa_query_with_group(NyaaQuery q, std::string group) {
  q.group = std::move(group);
  return q;
}

NyaaQuery nyaa_query_with_term(NyaaQuery q, std::string term) {
  q.term = std::move(term);
  return q;
}

NyaaQuery nyaa_query_with_category(NyaaQuery q, std::string category) {
  q.category = std::move(category);
  return q;
}

std::string nyaa_search_queries(const NyaaQuery& q) {
  // Parts are collected first, so an absent group, episode or term leaves no stray space. Group
  // "Grp", query "Title", episode 5 and term " 1080p " give "Grp Title 05 1080p"; episode 112
  // keeps its three digits.
  std::vector<std::string> parts;
  if (q.group && !q.group->empty() && !rt::text::ascii_iequals(*q.group, "any")) parts.push_back(*q.group);
  parts.push_back(q.query);  // always, even empty
  if (q.episode) parts.push_back(fmt::format("{:02}", *q.episode));
  if (q.term) {
    auto term = rt::text::trim(*q.term);
    if (!term.empty()) parts.emplace_back(term);
  }
  return fmt::format("{}", fmt::join(parts, " "));
}

std::string nyaa_rss_url(std::string_view base_url, const NyaaQuery& q) {
  return fmt::format("{}/?page=rss&q={}&c={}&f=0&s=seeders&o=desc", base_url,
                     percent_encode(nyaa_search_queries(q)), q.category ? *q.category : "1_2");
}

std::optional<NyaaQuery> language_preference_terms(std::string_view search_text, uint32_t episode,
                                                   std::string_view preference) {
  const std::string p = unicode_lower(rt::text::trim(preference));
  if (p.empty()) return std::nullopt;
  auto request = [&](std::string term, std::string category, bool with_episode) {
    NyaaQuery q = nyaa_query_with_category(nyaa_query_with_term(nyaa_query_new(search_text), std::move(term)),
                                           std::move(category));
    if (with_episode) q.episode = episode;
    return std::optional<NyaaQuery>(std::move(q));
  };
  struct Rule {
    std::vector<std::string_view> markers;
    std::string_view term;
    std::string_view category;
    bool episode;
  };
  // Tested before the table, so a text such as "Japanese (English subs)" adds no request instead
  // of matching "english".
  if (contains(p, "japanese")) return std::nullopt;
  static const Rule kRules[] = {
      {{"english"}, "Dub", "1_2", false},
      {{"dual"}, "Dual Audio", "1_2", false},
      {{"spanish", "espa", "latino"}, "Latino", "1_0", true},
      {{"french", "fran"}, "VF", "1_0", false},
      {{"german", "deutsch"}, "GerDub", "1_0", false},
      {{"portuguese", "brasil"}, "Dublado", "1_0", false},
      {{"italian"}, "ITA", "1_0", false},
      {{"russian"}, "RUS", "1_0", false},
      {{"hindi"}, "Hindi", "1_0", false},
      {{"korean"}, "Korean", "1_0", false},
      {{"chinese", "mandarin"}, "Chinese", "1_0", false},
  };
  // The first matching row wins, so the table's order decides when a text names two languages:
  // "French or German" gives "VF".
  for (const auto& rule : kRules) {
    bool hit = false;
    for (auto m : rule.markers) hit = hit || contains(p, m);
    if (hit) return request(std::string(rule.term), std::string(rule.category), rule.episode);
  }
  // A custom language: its name, without a "(...)" remark.
  std::string_view custom = preference.substr(0, preference.find('('));
  // Cut from the original text, not the lower-cased copy, so the name keeps its letter case.
  // "(custom)" alone leaves nothing and adds no request.
  custom = rt::text::trim(custom);
  if (custom.empty() || rt::text::ascii_iequals(custom, "other / custom")) return std::nullopt;
  return request(std::string(custom), "1_0", false);
}

}  // namespace velmora_anime::torrent::provider
