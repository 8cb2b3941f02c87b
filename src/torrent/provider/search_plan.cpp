/*
 * Turns a show and an episode number into the search texts and Nyaa requests of one provider
 * search, without sending anything itself. The titles are derived first, since the text lists and
 * requests are built from them. The ordinary requests sit in numbered slots, and an AniZip view
 * adds either requests under other episode numbers or an alternate-title task. The fan-out then
 * merges both sets and drops repeats, so the order in which requests are offered decides which
 * copy survives. The fallback requests are built separately from the same derived titles.
 */
#include "torrent/provider/search_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "rt/text.hpp"
#include "text/display_text.hpp"
#include "torrent/provider/release_title.hpp"
#include "torrent/provider/text_normalize.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

namespace {

// Pads to at least two digits and never cuts: 5 gives "05", 112 gives "112".
std::string search_plan_two_digits(uint32_t n) { return fmt::format("{:02}", n); }
std::string episode_form(std::string_view title, uint32_t ep) { return fmt::format("{} {}", title, search_plan_two_digits(ep)); }
std::string season_form(std::string_view title, uint32_t s) { return fmt::format("{} S{}", title, search_plan_two_digits(s)); }
std::string season_episode_form(std::string_view title, uint32_t s, uint32_t ep) {
  return fmt::format("{} S{}E{}", title, search_plan_two_digits(s), search_plan_two_digits(ep));
}
// The season stays unpadded while the episode is padded: "Foo", 2 and 5 give "Foo S2 05", where
// season_episode_form gives "Foo S02E05".
std::string season_space_episode_form(std::string_view title, uint32_t s, uint32_t ep) {
  return fmt::format("{} S{} {}", title, s, search_plan_two_digits(ep));
}
// Unpadded counterpart of season_form: "Foo S2" rather than "Foo S02".
std::string short_season_form(std::string_view title, uint32_t s) { return fmt::format("{} S{}", title, s); }
std::string episode_term(uint32_t s, uint32_t ep) { return fmt::format("S{}E{}", search_plan_two_digits(s), search_plan_two_digits(ep)); }

bool in_list_ci(const std::vector<std::string>& list, std::string_view text) {
  return std::any_of(list.begin(), list.end(), [&](const auto& t) { return rt::text::ascii_iequals(t, text); });
}

// The year is added only when it is known and the show is finished or older than 2015. A 2024 show
// still airing keeps its plain title, and a 2010 show gets "Foo 2010" whatever its status.
std::string year_qualified(const Anime& anime, const std::string& title) {
  if (!anime.season_year) return title;
  const bool finished = anime.status && *anime.status == "FINISHED";
  if (finished || *anime.season_year < 2015) return fmt::format("{} {}", title, *anime.season_year);
  return title;
}

// Stops at the end of the list, so a count reaching past it yields fewer words instead of reading
// out of bounds.
std::string join_words(const std::vector<std::string_view>& words, size_t from, size_t count) {
  std::string out;
  for (size_t i = from; i < from + count && i < words.size(); ++i) {
    if (!out.empty()) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

NyaaQuery with_episode(NyaaQuery q, uint32_t episode) {
  q.episode = episode;
  return q;
}

// The ordinary Nyaa requests R0..R10, by number; absent where the show gives no text for one.
using OrdinaryRequests = std::array<std::optional<NyaaQuery>, 11>;

// Whether the preferences and the show switch optional tasks on.
void decide_optional_tasks(SearchPlan& plan, const Anime& anime, std::string_view preferred_language) {
  // Lower-casing first lets "Russian" match in any case and anywhere inside the preference text.
  plan.anilibria = contains(rt::text::ascii_lower(preferred_language), "russian");
  plan.single_episode = (anime.episodes && *anime.episodes == 1) ||
                        (anime.format && rt::text::ascii_iequals(*anime.format, "MOVIE"));
}

// R0..R10: the titles with the episode, the season forms, a language hint and word-cut titles.
OrdinaryRequests ordinary_nyaa_requests(const Anime& anime, const SearchTitles& t, uint32_t episode,
                                        std::string_view preferred_group, std::string_view preferred_language) {
  OrdinaryRequests r;
  const auto first_season = t.first_season();
  // An empty preference and "any", in any letter case, both mean that no group is wanted.
  const bool group_wanted = !preferred_group.empty() && !rt::text::ascii_iequals(preferred_group, "any");
  r[0] = with_episode(nyaa_query_new(t.primary), episode);
  // Only R0 carries the group; the other requests stay open to every group, so a group with no
  // release of this show does not empty the whole search.
  if (group_wanted) r[0] = nyaa_query_with_group(std::move(*r[0]), std::string(preferred_group));
  if (t.second) r[1] = with_episode(nyaa_query_new(*t.second), episode);
  // Prefers the title furthest from the primary one, so that R2 covers a name the episode requests
  // R0 and R1 do not use when a third title exists.
  const std::string& season_title = t.third ? *t.third : t.second ? *t.second : t.primary;
  r[2] = nyaa_query_new(year_qualified(anime, season_title));
  // When the season title fell back to the primary one, R2 already holds this text, so R3 stays
  // absent.
  if (!rt::text::ascii_iequals(season_title, t.primary)) r[3] = nyaa_query_new(year_qualified(anime, t.primary));
  r[4] = language_preference_terms(t.primary, episode, preferred_language);
  if (t.short_alias) {
    r[5] = with_episode(nyaa_query_new(*t.short_alias), episode);
    r[6] = nyaa_query_new(*t.short_alias);
  }
  // Titles that name no season count as season 1 here, so episode 5 gives "S01E05".
  const std::string word_term = episode_term(first_season.value_or(1), episode);
  if (t.second) {
    auto words = split_unicode_whitespace(*t.second);
    // Takes the first four words, and only from six words up, so that at least two words are
    // really cut.
    if (words.size() >= 6) r[7] = nyaa_query_with_term(nyaa_query_new(join_words(words, 0, 4)), word_term);
  }
  {
    auto words = split_unicode_whitespace(t.primary);
    // Takes the last four words. The minimum of five also keeps the unsigned subtraction from
    // wrapping: five words start at index 1.
    if (words.size() >= 5)
      r[8] = nyaa_query_with_term(nyaa_query_new(join_words(words, words.size() - 4, 4)), word_term);
  }
  // Season 1 needs no season form, and an empty base would leave a request made of the season
  // marker alone.
  if (first_season && *first_season >= 2 && !t.base.empty()) {
    r[9] = with_episode(nyaa_query_new(short_season_form(t.base, *first_season)), episode);
    r[10] = nyaa_query_with_term(nyaa_query_new(t.base), episode_term(*first_season, episode));
  }
  return r;
}

// Knaben: the titles with and without the episode, then each later season's forms.
std::vector<std::string> knaben_texts(const Anime& anime, const SearchTitles& t, uint32_t episode) {
  std::vector<std::string> out;
  push_unique_ignore_case(out, episode_form(t.primary, episode));
  push_unique_ignore_case(out, year_qualified(anime, t.primary));
  if (t.second) {
    push_unique_ignore_case(out, *t.second);
    push_unique_ignore_case(out, episode_form(*t.second, episode));
  }
  for (uint32_t s : t.seasons) {
    // Season 1 is skipped, as is every season when stripping left no base. For base "Foo", season
    // 2 and episode 5 the three texts are "Foo S02", "Foo S02E05" and "Foo S2 05".
    if (s < 2 || t.base.empty()) continue;
    push_unique_ignore_case(out, season_form(t.base, s));
    push_unique_ignore_case(out, season_episode_form(t.base, s, episode));
    push_unique_ignore_case(out, season_space_episode_form(t.base, s, episode));
  }
  return out;
}

// Torrents-CSV: the second title, the primary with the episode and the season forms; at least two texts.
std::vector<std::string> torrents_csv_texts(const SearchTitles& t, uint32_t episode) {
  std::vector<std::string> out;
  if (t.second) push_unique_ignore_case(out, *t.second);
  push_unique_ignore_case(out, episode_form(t.primary, episode));
  for (uint32_t s : t.seasons) {
    if (s < 2 || t.base.empty()) continue;
    push_unique_ignore_case(out, season_form(t.base, s));
    push_unique_ignore_case(out, season_episode_form(t.base, s, episode));
  }
  // With no second title and no later season the list holds just "Foo 05", so the bare "Foo" joins
  // it as a broader text.
  if (out.size() < 2 && !(out.size() == 1 && rt::text::ascii_iequals(out[0], t.primary))) out.push_back(t.primary);
  return out;
}

// The Pirate Bay: the title without its season markers, and the second title.
std::vector<std::string> apibay_texts(const SearchTitles& t) {
  // Falls back to the primary title when removing the season markers left nothing.
  std::vector<std::string> out{t.base.empty() ? t.primary : t.base};
  if (t.second && !in_list_ci(out, *t.second)) out.push_back(*t.second);
  return out;
}

// SubsPlease: the primary title, the other titles shortest first, then the short season form.
std::vector<std::string> subsplease_texts(const SearchTitles& t) {
  std::vector<std::string> others;
  // Starts at 1 because the primary title comes from entry 0 and is put in front separately below.
  for (size_t i = 1; i < t.search_titles.size(); ++i) {
    std::string s = sanitize_search_title(t.search_titles[i]);
    if (s.empty() || rt::text::ascii_iequals(s, t.primary) || in_list_ci(others, s)) continue;
    others.push_back(std::move(s));
  }
  // Lengths are in bytes, so a non-ASCII title ranks as longer than its character count suggests.
  // The stable sort keeps titles of equal length in the show's own order.
  std::stable_sort(others.begin(), others.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  std::vector<std::string> out{t.primary};
  for (auto& s : others) out.push_back(std::move(s));
  const auto first_season = t.first_season();
  if (first_season && *first_season >= 2 && !t.base.empty()) {
    std::string s = short_season_form(t.base, *first_season);
    if (!in_list_ci(out, s)) out.push_back(std::move(s));
  }
  return out;
}

// With a fresh AniZip reply, the requests under the episode's other numbers (noted in the plan);
// without one, the alternate-title task when the show is worth it.
std::vector<NyaaQuery> plan_anizip_branch(SearchPlan& plan, const Anime& anime, uint32_t episode,
                                          const AniZipView& anizip) {
  // Refers into the plan being filled. The writes below touch other fields of the plan, so the
  // reference stays valid.
  const SearchTitles& t = plan.titles;
  const auto first_season = t.first_season();
  std::vector<NyaaQuery> absolute;
  if (!anizip.fresh) {
    // Worth it means an unknown or large episode count, a later season, an older show or a high
    // episode number. A 12-episode first season from 2020 at episode 5 meets none of these and
    // gets no task.
    const bool worth = !anime.episodes || *anime.episodes > 26 || (first_season && *first_season >= 2) ||
                       (anime.season_year && *anime.season_year < 2015) || episode >= 25;
    if (worth) plan.alt_title = AltTitleInput{t.base, t.primary, t.seasons, t.short_alias, t.second, anime.id, episode};
    return absolute;
  }
  const auto stripped = year_stripped_title(t.primary);
  for (uint32_t n : anizip.candidates) {
    // The ordinary requests already cover the episode's own number. With candidates 5 and 29 for
    // episode 5, only 29 is searched here.
    if (n == episode) continue;
    auto add = [&](const std::string& query) {
      // Names the category "1_0" explicitly, which keeps these requests distinct from ordinary
      // ones of the same text in the fan-out key.
      absolute.push_back(with_episode(nyaa_query_with_category(nyaa_query_new(query), "1_0"), n));
    };
    add(t.primary);
    if (t.short_alias) add(*t.short_alias);
    if (t.second) add(*t.second);
    if (stripped) add(*stripped);
    plan.absolute_numbers.push_back(n);
  }
  return absolute;
}

// One request per search text and category: the absolute-number ones first, then R4, R0, R9, R10,
// R5, R1, R7, R8, R2, R3, R6.
std::vector<NyaaQuery> nyaa_fan_out(const std::vector<NyaaQuery>& absolute, const OrdinaryRequests& r) {
  std::vector<NyaaQuery> out;
  std::set<std::string> seen;
  auto consider = [&](const std::optional<NyaaQuery>& q) {
    if (!q) return;
    // The key is the lower-cased search text plus the category, with "1_2" standing in when none
    // is set. Requests differing only in letter case collapse into the first one offered, while
    // the same text under "1_0" and "1_2" remains two requests.
    std::string key = rt::text::ascii_lower(nyaa_search_queries(*q)) + ":" + (q->category ? *q->category : "1_2");
    if (seen.insert(std::move(key)).second) out.push_back(*q);
  };
  for (const auto& q : absolute) consider(q);
  for (int i : {4, 0, 9, 10, 5, 1, 7, 8, 2, 3, 6}) consider(r[static_cast<size_t>(i)]);
  return out;
}

// The native title, for an old or long-running show whose native title has at least two characters.
std::optional<NyaaQuery> native_title_request(const Anime& anime, uint32_t episode) {
  if (!anime.title.native) return std::nullopt;
  const std::string_view native = rt::text::trim(*anime.title.native);
  size_t chars = 0;
  // Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. One kanji
  // of three bytes counts as 1 and is refused below, though its byte length would pass.
  for (unsigned char c : native) chars += (c & 0xC0) != 0x80;
  // An unknown year or episode count never qualifies by itself; with both unknown there is no
  // native request.
  const bool old_or_long =
      (anime.season_year && *anime.season_year < 2015) || (anime.episodes && *anime.episodes >= 100);
  if (chars < 2 || !old_or_long) return std::nullopt;
  return with_episode(nyaa_query_with_category(nyaa_query_new(*anime.title.native), "1_0"), episode);
}

}  // namespace

// The primary title is settled first because the second, third and short titles are all compared
// with it, and base is cut from it. With no titles at all, primary stays empty.
SearchTitles derive_search_titles(const Anime& anime) {
  SearchTitles t;
  t.search_titles = search_titles(anime);
  const auto& all = t.search_titles;
  if (!all.empty()) t.primary = sanitize_search_title(all[0]);
  if (all.size() > 1) {
    // Only entry 1 can become the second title. If it is empty or repeats the primary one, second
    // stays absent, yet the loop below may still find a third.
    std::string second = sanitize_search_title(all[1]);
    if (!second.empty() && !rt::text::ascii_iequals(second, t.primary)) t.second = std::move(second);
  }
  for (size_t i = 2; i < all.size(); ++i) {
    std::string s = sanitize_search_title(all[i]);
    if (s.empty() || rt::text::ascii_iequals(s, t.primary)) continue;
    if (t.second && rt::text::ascii_iequals(s, *t.second)) continue;
    t.third = std::move(s);
    break;
  }
  for (size_t i = 1; i < all.size(); ++i) {
    std::string s = sanitize_search_title(all[i]);
    if (!usable_alt_title(t.primary, s)) continue;
    // The strict comparison keeps the earlier of two aliases of equal byte length.
    if (!t.short_alias || s.size() < t.short_alias->size()) t.short_alias = std::move(s);
  }
  t.base = strip_season_suffix(t.primary);
  t.seasons = anime_title_seasons(anime);
  return t;
}

// All requests use category "1_0". For base "Foo", season 2 and episode 5 they are the primary
// title with the episode, "Foo" with the term "S02E05", and "Foo S2" with the episode. The second
// title is used only when no later season is named.
std::vector<NyaaQuery> fallback_nyaa_requests(const SearchTitles& t, uint32_t episode) {
  std::vector<NyaaQuery> out;
  out.push_back(with_episode(nyaa_query_with_category(nyaa_query_new(t.primary), "1_0"), episode));
  const auto season = t.first_season();
  if (season && *season >= 2) {
    if (!t.base.empty()) {
      out.push_back(nyaa_query_with_category(nyaa_query_with_term(nyaa_query_new(t.base), episode_term(*season, episode)), "1_0"));
      out.push_back(with_episode(nyaa_query_with_category(nyaa_query_new(short_season_form(t.base, *season)), "1_0"), episode));
    }
  } else if (t.second) {
    out.push_back(with_episode(nyaa_query_with_category(nyaa_query_new(*t.second), "1_0"), episode));
  }
  return out;
}

// Titles must come first, and the AniZip step must run before the fan-out, which puts the
// absolute-number requests it returns ahead of the ordinary ones.
SearchPlan build_search_plan(const Anime& anime, uint32_t episode, std::string_view preferred_group,
                             std::string_view preferred_language, const AniZipView& anizip) {
  SearchPlan plan;
  plan.titles = derive_search_titles(anime);
  const SearchTitles& t = plan.titles;
  decide_optional_tasks(plan, anime, preferred_language);
  const OrdinaryRequests ordinary = ordinary_nyaa_requests(anime, t, episode, preferred_group, preferred_language);
  plan.knaben = knaben_texts(anime, t, episode);
  plan.torrents_csv = torrents_csv_texts(t, episode);
  plan.apibay = apibay_texts(t);
  plan.subsplease = subsplease_texts(t);
  plan.animetosho_text = t.second ? *t.second : t.primary;
  const std::vector<NyaaQuery> absolute = plan_anizip_branch(plan, anime, episode, anizip);
  plan.nyaa = nyaa_fan_out(absolute, ordinary);
  plan.native = native_title_request(anime, episode);
  return plan;
}

}  // namespace velmora_anime::torrent::provider
