/*
 * Finds one episode of a show on AniLibria and turns its HLS links into rows. `search_anilibria`
 * makes query forms from the titles and passes them to `search_form`, which fetches the hits, lets
 * `pick_anilibria_release` choose one by title score, fetches that release by id and gives it to
 * `anilibria_hls_sources`. Requests run one after the other, and the first form that gives rows
 * ends the search. A failure inside a form becomes an empty list, which the caller takes as a
 * reason to try the next form. Decoding, scoring and row building do no I/O.
 */
#include "torrent/provider/anilibria.hpp"

#include <cmath>
#include <fmt/format.h>
#include <set>

#include "net/http_clients.hpp"
#include "rt/text.hpp"
#include "text/display_text.hpp"
#include "torrent/provider/provider_http.hpp"
#include "torrent/provider/text_normalize.hpp"
#include "torrent/provider/tracker_urls.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

namespace {

// Repeated words collapse into one, so a word said twice in a title scores once. The set holds
// views, so the text behind them must outlive it.
std::set<std::string_view> word_set(std::string_view normalised) {
  auto words = split_spaces(normalised);
  return {words.begin(), words.end()};
}

// Scores one hit name `t` against one wanted title `w`. The wanted "attack on titan" and the name
// "attack titan final" share 2 of the 3 wanted words, which reaches the half of 2 and gives 200.
uint32_t pair_score(const std::string& t, const std::string& w) {
  if (t == w) return 1000;
  // The length floor keeps short names from matching inside unrelated words: "air" is contained in
  // "fairy tail". It counts bytes, so three Cyrillic letters (6 bytes in UTF-8) pass. Short titles
  // can still match by equality, tested before.
  if ((t.size() >= 5 && contains(w, t)) || (w.size() >= 5 && contains(t, w))) return 600;
  const auto ws = word_set(w), ts = word_set(t);
  size_t shared = 0;
  for (auto word : ws) shared += ts.count(word);
  // Half of the wanted words, rounded up: 3 words need 2, 5 need 3. The floor of 1 keeps an empty
  // title from matching with nothing shared.
  const size_t half = std::max<size_t>(1, (ws.size() + 1) / 2);
  // One shared word is enough only for a name of at most two words: wanted "bleach tv" scores 100
  // with "bleach movie" but 0 with "bleach movie one". Seven shared words give 700, more than
  // containment does.
  if (shared >= half && (shared >= 2 || ts.size() <= 2 * shared)) return static_cast<uint32_t>(100 * shared);
  return 0;
}

rt::Task<rt::Result<std::string>> fetch_body(rt::http::Client client, std::string url) {
  auto request = rt::http::Request::get(std::move(url));
  auto reply = co_await send_provider_request(std::move(client), std::move(request), true);
  if (!reply) co_return std::move(reply).error();
  co_return std::move(reply->body);
}

// The rows one query form gives; none after any failure.
rt::Task<std::vector<TorrentSource>> search_form(AnilibriaApi api, std::string form,
                                                 std::vector<std::string> titles, uint32_t episode) {
  // Arguments are built as named locals: g++ 12 may destroy temporaries of a co_await twice.
  std::string search_url = api.base + "/app/search/releases?query=" + percent_encode(form);
  auto listing = co_await fetch_body(api.client, std::move(search_url));
  if (!listing) co_return std::vector<TorrentSource>{};
  auto items = decode_anilibria_search(*listing);
  if (!items) co_return std::vector<TorrentSource>{};
  // All titles take part in the choice, not only the form that was searched, so a hit found
  // through one title may be recognised by another.
  auto chosen = pick_anilibria_release(*items, titles);
  if (!chosen) co_return std::vector<TorrentSource>{};
  std::string release_url = api.base + "/anime/releases/" + std::to_string(chosen->id);
  auto detail = co_await fetch_body(api.client, std::move(release_url));
  if (!detail) co_return std::vector<TorrentSource>{};
  auto release = decode_anilibria_release(*detail);
  if (!release) co_return std::vector<TorrentSource>{};
  co_return anilibria_hls_sources(*release, episode);
}

}  // namespace

AnilibriaApi anilibria_api_base() { return AnilibriaApi{std::string(kAnilibriaEndpoint) + "/api/v1", provider_client()}; }

rt::Result<std::vector<AnilibriaSearchItem>> decode_anilibria_search(std::string_view body) {
  auto tree = json::parse(body);
  if (!tree) return reply_decode_error(tree.error());
  // A list of hits; an object in its place is refused (the record reader would take it as one hit).
  if (tree->kind != json::Value::Kind::array) return reply_decode_error(rt::Error("expected a list of releases"));
  auto items = json::read<std::vector<AnilibriaSearchItem>>(*tree);
  if (!items) return reply_decode_error(items.error());
  return items;
}

rt::Result<AnilibriaReleaseDetail> decode_anilibria_release(std::string_view body) {
  auto release = json::parse_as<AnilibriaReleaseDetail>(body);
  if (!release) return reply_decode_error(release.error());
  return release;
}

std::optional<uint32_t> release_title_score(const std::vector<std::string>& wanted, const AnilibriaSearchItem& hit) {
  std::vector<std::string> names;
  for (const auto* n : {&hit.alias, &hit.name.main, &hit.name.english, &hit.name.alternative}) {
    if (!*n) continue;
    std::string norm = normalize_spaces_lower(**n);
    if (!norm.empty()) names.push_back(std::move(norm));
  }
  uint32_t best = 0;
  for (const auto& t : names)
    for (const auto& w : wanted) best = std::max(best, pair_score(t, w));
  // 100 is the lowest score above zero that `pair_score` gives, so this means that no pair
  // matched.
  if (best < 100) return std::nullopt;
  return best;
}

std::optional<AnilibriaSearchItem> pick_anilibria_release(const std::vector<AnilibriaSearchItem>& items,
                                                          const std::vector<std::string>& titles) {
  const std::vector<std::string> wanted = normalized_title_variants(titles);
  if (wanted.empty()) return std::nullopt;
  const AnilibriaSearchItem* best = nullptr;
  uint32_t best_score = 0;
  for (const auto& item : items) {
    auto score = release_title_score(wanted, item);
    // `>=` lets a later hit replace an earlier one of the same score: 600, 1000, 1000 picks the
    // third.
    if (score && *score >= best_score) {
      best = &item;
      best_score = *score;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

// Ordinals are doubles because the service can number an episode 12.5. The small tolerance absorbs
// rounding but keeps 12.5 from passing as 12; the first match wins, and no match gives no rows.
std::vector<TorrentSource> anilibria_hls_sources(const AnilibriaReleaseDetail& release, uint32_t episode) {
  std::vector<TorrentSource> rows;
  const AnilibriaEpisode* ep = nullptr;
  for (const auto& e : release.episodes) {
    if (std::fabs(e.ordinal - static_cast<double>(episode)) < 0.000001) {
      ep = &e;
      break;
    }
  }
  if (!ep) return rows;

  std::string title;
  if (release.name.english && !rt::text::trim(*release.name.english).empty()) {
    title = *release.name.english;
  } else if (release.name.main) {
    title = *release.name.main;
  } else {
    title = "Anilibria Stream";
  }
  const double rounded = std::round(ep->ordinal);
  // Clamped before the cast, since converting a double outside the range of uint32_t is undefined
  // behaviour.
  const uint32_t number = rounded <= 0 ? 0 : rounded >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(rounded);
  const std::string suffix = ep->name ? " - " + *ep->name : std::string();

  // The order here is the order of the rows, highest resolution first. Pointers avoid copying the
  // URLs.
  const std::pair<const std::optional<std::string>*, std::string_view> streams[] = {
      {&ep->hls_1080, "1080p"}, {&ep->hls_720, "720p"}, {&ep->hls_480, "480p"}};
  for (const auto& [url, res] : streams) {
    if (!*url || rt::text::trim(**url).empty()) continue;
    // A direct row must be a web address; anything else would pass for a torrent of 900 seeders.
    if (!is_web_link(**url)) continue;
    TorrentSource row;
    row.title = fmt::format("[Direct HLS • RUS] {} - Ep {:02} ({}){}", title, number, res, suffix);
    // A direct row carries its stream URL in the magnet field.
    row.magnet = **url;
    row.size = "HLS Stream";
    row.seeders = 900;
    row.leechers = 0;
    // A stream has no torrent hash, so a readable key stands in: release 9000, episode 5 at 1080p
    // gives "anilibria-9000-5-1080p". The resolution keeps the rows of one episode distinct.
    row.info_hash = fmt::format("anilibria-{}-{}-{}", release.id, number, res);
    row.quality = std::string(res);
    row.language = "Russian (Dub)";
    rows.push_back(std::move(row));
  }
  return rows;
}

rt::Task<std::vector<TorrentSource>> search_anilibria(AnilibriaApi api, std::vector<std::string> titles,
                                                      uint32_t episode) {
  // Forms already asked, so a title that cleaning leaves unchanged is searched once. Two titles
  // with two forms each make at most four searches of up to two requests.
  std::vector<std::string> tried;
  const size_t searched = std::min<size_t>(titles.size(), 2);
  for (size_t i = 0; i < searched; ++i) {
    const std::string cleaned = sanitize_search_title(titles[i]);
    const std::string* forms[] = {&titles[i], &cleaned};
    for (const std::string* form : forms) {
      std::string trimmed(rt::text::trim(*form));
      if (trimmed.empty()) continue;
      bool seen = false;
      // Only ASCII case is ignored; Cyrillic forms that differ in case count as different queries.
      for (const auto& t : tried) seen = seen || rt::text::ascii_iequals(t, trimmed);
      if (seen) continue;
      tried.push_back(trimmed);
      // Handle and titles are copied because the next round needs them again; `trimmed` can be
      // moved, as `tried` already has its copy.
      AnilibriaApi handle = api;
      std::vector<std::string> all_titles = titles;
      auto rows = co_await search_form(std::move(handle), std::move(trimmed), std::move(all_titles), episode);
      if (!rows.empty()) co_return rows;
    }
  }
  co_return std::vector<TorrentSource>{};
}

}  // namespace velmora_anime::torrent::provider
