/*
 * Scores torrent sources against the wanted show and episodes, sorts them by that score, and
 * builds the interface's display rows. A ScoreContext is prepared once and then read for each row;
 * rank_sources lower-cases the preferences and calls score_source_title, which adds the title
 * part, if a context is given, to terms for audio, seeders, quality and release tags. Penalties of
 * 60000 and more outweigh the seeder, quality and tag bonuses, so those mainly order releases that
 * match equally well. Ranking reorders rows and drops none.
 */
#include "torrent/provider/title_match.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "rt/text.hpp"
#include "text/display_text.hpp"
#include "torrent/provider/episode_names.hpp"
#include "torrent/provider/language_labels.hpp"
#include "torrent/provider/quality.hpp"
#include "torrent/provider/release_title.hpp"
#include "torrent/provider/source_tags.hpp"
#include "torrent/provider/text_normalize.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

ScoreContext make_score_context(const Anime& anime, std::vector<uint32_t> wanted_episodes,
                                const std::vector<std::string>& search_titles) {
  ScoreContext ctx;
  std::string joined;
  for (const auto& t : search_titles) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(t);
  }
  // The joined text answers whether some title holds a year or season token. The word lists stay
  // separate per title, so a release using only the romaji name is not marked down for lacking the
  // English words.
  ctx.joined_titles = normalize_spaces_lower(joined);
  ctx.token_groups = title_word_lists(search_titles);
  ctx.season_numbers = anime_title_seasons(anime);
  ctx.season_year = anime.season_year;
  if (anime.season_year) ctx.season_year_text = fmt::format("{}", *anime.season_year);
  ctx.wanted_episodes = std::move(wanted_episodes);
  return ctx;
}

ScoreContext make_score_context(const Anime& anime, std::vector<uint32_t> wanted_episodes) {
  return make_score_context(anime, std::move(wanted_episodes), search_titles(anime));
}

namespace {

bool title_match_has_word(const std::vector<std::string_view>& words, std::initializer_list<std::string_view> any) {
  for (auto w : words) {
    if (equals_any(w, any)) return true;
  }
  return false;
}

int64_t title_part(const TorrentSource& s, const ScoreContext& ctx, std::string_view lower,
                   std::string_view norm, const std::vector<std::string_view>& words, bool direct) {
  // Steps 1 to 4 add up. From step 5 on, the first deciding case returns, so the later penalties
  // reach only releases that neither name a wanted episode nor have a chosen file.
  int64_t score = 0;
  const std::string_view raw = s.title;
  // 1. Season year.
  if (ctx.season_year_text && contains(raw, *ctx.season_year_text)) score += 1200;
  // 2. Years the show's titles do not hold.
  for (auto w : split_spaces(norm)) {
    if (w.size() != 4 || !all_ascii_digits(w)) continue;
    uint32_t y = 0;
    parse_u32(w, y);
    // The ranges leave out common heights such as 720 and 1080. For a show of 2023, "Show 2019
    // 1080" loses 120000 once, for 2019; each further foreign year costs the same again.
    bool year_like = (y >= 1960 && y <= 2099) || (y >= 2150 && y <= 3999);
    if (year_like && !(ctx.season_year && static_cast<int64_t>(y) == *ctx.season_year) &&
        !contains(ctx.joined_titles, w)) {
      score -= 120000;
    }
  }
  // 3. Seasons the show's titles do not name.
  struct SeasonToken {
    std::string_view text;
    // Entries with 0 have no season to look up and are judged by the title text alone.
    uint32_t season;  // 0: none
  };
  static constexpr SeasonToken kSeasonTokens[] = {{"s02", 2},      {"s03", 3},      {"s04", 4},
                                                  {"season 2", 2}, {"season 3", 3}, {"season 4", 4},
                                                  {"farewell", 0}, {"rebel", 0},    {"odyssey", 0}};
  for (const auto& tok : kSeasonTokens) {
    // A season listed in season_numbers is exempt even when the show's titles write it differently
    // from the token. Otherwise "s02" releases of a show titled "2nd Season" would be punished.
    if (tok.season && std::find(ctx.season_numbers.begin(), ctx.season_numbers.end(), tok.season) !=
                          ctx.season_numbers.end()) {
      continue;
    }
    if (contains(norm, tok.text) && !contains(ctx.joined_titles, tok.text)) score -= 120000;
  }
  // 4. Best share of one title's words.
  int64_t best = 0;
  for (const auto& group : ctx.token_groups) {
    int64_t found = 0;
    for (const auto& token : group) found += contains(norm, token);
    // Integer arithmetic: 2 of 3 words give 200 / 3 = 66, times 25 = 1650, and a full match gives
    // 2500. A group must not be empty, which title_word_lists ensures; a context filled by hand
    // has to keep to that.
    best = std::max(best, found * 100 / static_cast<int64_t>(group.size()) * 25);
  }
  score += best;
  // 5. The wanted episode.
  const auto& eps = ctx.wanted_episodes;
  bool found = false;
  for (uint32_t e : eps) {
    if (name_matches_episode(lower, e) || contains(raw, fmt::format("Episode - {:02}", e))) {
      found = true;
      break;
    }
  }
  bool covered = title_covers_episode(lower, eps);
  // A named episode earns 8000 with a chosen file and 5000 without; a chosen file alone earns
  // 6000.
  if (found) return score + (s.file_idx ? 8000 : 5000);
  if (s.file_idx) return score + 6000;
  // 6. Other episodes, batches that stop short of the episode, missing episode.
  if (title_names_other_episode(lower, eps)) return score - 150000;
  // Direct rows and SeaDex releases skip the batch and missing-episode penalties below, but not
  // the one for naming another episode.
  if (direct || contains(raw, kSeaDexPrefix)) return score;
  // The lowest wanted episode, or 0 when none is given, which keeps both `m > n` and `m > 50`
  // false.
  uint32_t m = eps.empty() ? 0 : *std::min_element(eps.begin(), eps.end());
  for (size_t k = 0; k + 1 < words.size(); ++k) {
    if (words[k + 1] != "eps" && words[k + 1] != "episodes") continue;
    uint32_t n = 0;
    if (!parse_u32(words[k], n) || n < 2 || n > 9999) continue;
    // "24 eps" with episode 30 wanted gives 30 > 24 and costs 80000, unless the title covers the
    // episode. The first count from 2 to 9999 settles it; other numbers are passed over.
    if (!covered && m > n) score -= 80000;
    break;
  }
  // Applies on top of the count penalty, so with the missing-episode penalty below a release can
  // lose 220000 in all.
  if (m > 50 && !covered &&
      contains_any(lower, {"pt.1", "pt 1", "part 1", "part.1", "batch 01", "batch 1", "vol.01", "vol 01",
                           "assorted"})) {
    score -= 80000;
  }
  if (!covered && !contains(lower, "complete")) score -= 60000;
  return score;
}

int64_t audio_term(std::string_view pref, std::string_view label, std::string_view lower) {
  if (pref.empty() || pref == "any") return 0;
  static constexpr std::string_view kLabels[] = {"dual audio", "english (dub)", "japanese (sub)",
                                                 "japanese (raw)", "non-english (sub)"};
  struct Row {
    std::string_view key;
    int64_t values[6];  // per label above, then any other label
  };
  static constexpr Row kRows[] = {
      {"japanese", {59500, -20000, 60000, 5000, -10000, -40000}},
      {"english", {58000, 60000, 10000, -5000, -40000, -40000}},
      {"dual", {60000, 25000, 25000, 2000, -40000, -40000}},
  };
  for (const auto& row : kRows) {
    // The first row whose key occurs in the preference decides, so the order of the rows matters.
    if (!contains(pref, row.key)) continue;
    for (size_t i = 0; i < 5; ++i) {
      if (label == kLabels[i]) return row.values[i];
    }
    return row.values[5];
  }
  // Other languages are compared without their bracketed part: "german (dub)" looks for "german"
  // in the label and the title. Without a bracket, find gives npos and the whole preference is
  // used.
  std::string_view text = rt::text::trim(pref.substr(0, pref.find('(')));
  if (contains(label, text) || contains(lower, text)) return 60000;
  return label == "dual audio" ? 20000 : -40000;
}

int64_t quality_term(const TorrentSource& s, std::string_view pref) {
  uint16_t h = quality_height(s.quality, s.title);
  static constexpr uint16_t kHeights[] = {360, 480, 540, 576, 720, 1080, 1440, 2160};
  static constexpr int64_t kAuto[] = {2000, 5000, 8000, 9000, 14000, 22000, 27000, 32000};
  static constexpr int64_t kExplicit[] = {1000, 2000, 3000, 3500, 5000, 8000, 10000, 12000};
  bool automatic = pref.empty() || equals_any(pref, {"best", "auto", "highest", "best (highest)"});
  int64_t score = 0;
  for (size_t i = 0; i < 8; ++i) {
    if (h == kHeights[i]) score = automatic ? kAuto[i] : kExplicit[i];
  }
  // The exact label outweighs height: with "1080p" preferred, a matching 1080 row gets 8000 +
  // 10000 = 18000, more than the 12000 of 2160. Heights outside the table add nothing.
  if (!automatic && s.quality && rt::text::ascii_lower(*s.quality) == pref) score += 10000;
  return score;
}

}  // namespace

int64_t score_source_title(const TorrentSource& s, const ScoreContext* ctx, std::string_view quality_pref,
                           std::string_view group_pref, std::string_view audio_pref,
                           bool debrid_configured) {
  // Three forms of the title: `raw` for case-sensitive tags, `lower` for markers with punctuation
  // such as "web-dl", and `norm` for words whatever separates them.
  const std::string_view raw = s.title;
  const std::string lower = rt::text::ascii_lower(raw);
  const std::string norm = normalize_spaces_lower(raw);
  const std::string label = s.language ? rt::text::ascii_lower(*s.language)
                                       : rt::text::ascii_lower(audio_language_label(raw));
  const auto words = ascii_alnum_tokens(lower);
  const bool direct = is_direct_row(s);
  const uint32_t seeders = s.seeders;

  int64_t score = ctx ? title_part(s, *ctx, lower, norm, words, direct) : 0;
  // 7.
  score += audio_term(audio_pref, label, lower);
  // 8.
  if (direct && !has_archive_tag(raw)) score += 1000;
  // 9.
  if (s.torrent_url) score += 800;
  if (s.file_idx) score += 900;
  // 10.
  int64_t seadex = contains(raw, kSeaDexBestTag) ? 1200 : contains(raw, kSeaDexTag) ? 700 : 0;
  // The SeaDex bonus needs seeders: none below 10, half from 10 to 19 (1200 becomes 600), full
  // from 20.
  if (seeders < 10) seadex = 0;
  else if (seeders < 20) seadex /= 2;
  score += seadex;
  // 11.
  if (seeders > 0) {
    // The curve flattens and stops at 200 seeders, worth 8485, or 12485 with the three steps
    // below. One seeder gives 1109 - 3500 = -2391.
    score += static_cast<int64_t>(std::trunc(1600.0 * std::log(static_cast<double>(std::min<uint32_t>(seeders, 200)) + 1.0)));
    if (seeders >= 10) score += 1000;
    if (seeders >= 25) score += 1500;
    if (seeders >= 60) score += 1500;
    if (seeders < 5) score -= 3500;
  } else if (contains(raw, kSeaDexPrefix)) {
    score -= 4000;
  } else if (!direct) {
    // Without seeders, a SeaDex release loses only 4000 and a direct row nothing; other torrents
    // sink by 200000.
    score -= 200000;
  }
  // 12.
  if (!direct && !debrid_configured) {
    if (contains_any(lower, {"remux", "bdmv", "bd-iso"})) {
      score -= seeders < 40 ? 12000 : 4000;
    } else if (!is_batch_release(lower) && seeders < 30) {
      // Batches are exempt because their size spans many episodes. A size that cannot be parsed
      // costs nothing.
      auto size = parse_size_bytes(s.size);
      if (size && *size > 3500000000ull) score -= 6000;
    }
  }
  // 13.
  score += quality_term(s, quality_pref);
  // 14.
  if (contains(lower, "remux")) score += 700;
  else if (contains_any(lower, {"bluray", "blu-ray", "bdrip", "bd-rip"})) score += 500;
  else if (!contains_any(lower, {"bdmv", "bd-iso"}) && title_match_has_word(words, {"bd"})) score += 500;
  else if (contains_any(lower, {"web-dl", "webdl"})) score += 300;
  // 15, 16, 17.
  if (contains_any(lower, {"10bit", "10-bit", "hi10", "hevc", "x265"}) || title_match_has_word(words, {"av1"})) score += 150;
  if (contains_any(lower, {"flac", "truehd", "dts-hd"})) score += 150;
  // Matched as whole words, since "ts" and "cam" as substrings would hit "Knights" and "Camp".
  if (title_match_has_word(words, {"ts", "cam", "mini", "hdcam", "micro", "telesync"})) score -= 400;
  // 18.
  if (!group_pref.empty() && group_pref != "any") {
    if (auto group = source_release_group(raw); group && rt::text::ascii_lower(*group) == group_pref) score += 1800;
  }
  return score;
}

void rank_sources(std::vector<TorrentSource>& rows, const ScoreContext* ctx, std::string_view quality_pref,
                  std::string_view group_pref, std::string_view audio_pref, bool debrid_configured) {
  if (rows.size() < 2) return;
  const std::string quality = rt::text::ascii_lower(quality_pref), group = rt::text::ascii_lower(group_pref),
                    audio = rt::text::ascii_lower(audio_pref);
  std::vector<int64_t> scores(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    scores[i] = score_source_title(rows[i], ctx, quality, group, audio, debrid_configured);
  }
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0);
  // Indices are sorted, not rows, with each score computed once beforehand. The comparison reads
  // seeders from `rows`, so the rows may be moved out only after the sort.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (scores[a] != scores[b]) return scores[a] > scores[b];
    return rows[a].seeders > rows[b].seeders;
  });
  std::vector<TorrentSource> sorted;
  sorted.reserve(rows.size());
  for (size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

std::vector<SourceRow> source_quality_tag(const std::vector<TorrentSource>& sources) {
  std::vector<SourceRow> out;
  out.reserve(sources.size());
  // Output keeps the order and count of `sources`, so one index means the same release in both.
  for (const auto& s : sources) {
    SourceRow row;
    // The Player page's filter lowers its query by the same rule, so a title matches in any case and script.
    row.lower_title = unicode_lower(s.title);
    row.language = s.language ? *s.language : std::string(audio_language_label(s.title));
    row.seeds_text = fmt::format("{} seeds", s.seeders);
    row.release_group = source_release_group(s.title);
    row.dual = contains(unicode_lower(row.language), "dual") || contains(row.lower_title, "dual");
    // Label and title both count, so a row labelled 1080 whose title says 720 sets both flags.
    row.is_1080 = (s.quality && contains(*s.quality, "1080")) || contains(s.title, "1080");
    row.is_720 = (s.quality && contains(*s.quality, "720")) || contains(s.title, "720");
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace velmora_anime::torrent::provider
