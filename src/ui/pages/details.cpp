/*
 * Draws the page of one anime: hero block, episode grid, related entries and, on wide windows, a
 * watch-order map in a side column. Each frame first condenses history and catalogue into a
 * derived record, clamps the selected episode against it, and then draws every section from that
 * record. The upper half holds plain functions that decide texts, colours, lists and states
 * without drawing; the lower half paints what they return. The selection and view state belong to
 * the caller and are edited in place, while requests such as streaming, marking or opening another
 * show travel back as one optional action.
 */
#include "ui/pages/details.hpp"

#include "text/display_text.hpp"
#include "ui/app_rules.hpp"
#include "ui/pages/anime_card.hpp"
#include "ui/pages/browse_labels.hpp"
#include "ui/toolkit_look.hpp"
#include "ui/widget_memory.hpp"

#include <rt/text.hpp>

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace velmora_anime::ui {
namespace {

constexpr Rgba FACT_FILL{3, 3, 6, 228};
constexpr Rgba EARLY_BORDER{250, 204, 21};
constexpr Rgba SELECTED_BORDER{244, 63, 94, 210};

}  // namespace

// An episode without a history row is neither watched nor in progress, so the two tests are not
// opposites.
bool DetailsDerived::watched(uint32_t ep) const {
  auto it = history_by_episode.find(ep);
  return it != history_by_episode.end() && it->second->completed;
}
bool DetailsDerived::in_progress(uint32_t ep) const {
  auto it = history_by_episode.find(ep);
  return it != history_by_episode.end() && !it->second->completed;
}
bool DetailsDerived::filler(uint32_t ep) const {
  auto it = catalogue_by_episode.find(ep);
  return it != catalogue_by_episode.end() && it->second->filler;
}
bool DetailsDerived::recap(uint32_t ep) const {
  auto it = catalogue_by_episode.find(ep);
  return it != catalogue_by_episode.end() && it->second->recap;
}

// Indexes history and catalogue by episode so the tile functions can look each one up. The maps
// hold pointers into the input spans, so the result must not outlive them.
DetailsDerived derive_details(const DetailsInputs& in) {
  DetailsDerived d;
  uint32_t highest = 0;
  for (const WatchProgress& w : in.history) {
    if (w.anime_id != in.anime->id) continue;
    // The first row for an episode wins, because try_emplace leaves an existing key alone; the
    // order of the history decides between duplicates.
    d.history_by_episode.try_emplace(w.episode, &w);
    d.completed += w.completed ? 1 : 0;
    highest = std::max(highest, w.episode);
  }
  for (const EpisodeCatalogEntry& e : in.catalogue) {
    d.catalogue_by_episode.try_emplace(e.episode, &e);
    d.filler_entries += e.filler ? 1 : 0;
  }
  // The largest of the three sources counts: 12 aired, 13 released early and 10 in the history
  // give 13. The cap bounds the loops that run over every episode.
  d.known = std::min({std::max({in.aired_count, in.early_episode, highest}), kMaxKnownEpisodes});
  return d;
}

// The result is at least 1 even when no episode is known, so later code can rely on a nonzero
// selection. With 12 known, 30 becomes 12 and 0 becomes 1.
uint32_t clamp_selected_episode(uint32_t selected, uint32_t known) {
  if (selected == 0) return 1;
  return std::min(selected, std::max(known, 1u));
}

// Only the first history row of this anime counts, so the caller's row order decides what is
// resumed. Episode 5 completed gives 6, and 5 unfinished gives 5.
uint32_t resume_episode(const Anime& anime, std::span<const WatchProgress> history) {
  uint32_t ep = 1;
  for (const WatchProgress& w : history) {
    if (w.anime_id != anime.id) continue;
    ep = w.completed || w.episode == 0 ? w.episode + 1 : w.episode;
    break;
  }
  // Finishing the last episode would point past the end: 12 of 12 completed gives 13, which is
  // brought back to 12. An unknown or zero count sets no limit.
  if (anime.episodes && *anime.episodes != 0 && *anime.episodes < ep) ep = *anime.episodes;
  return ep;
}

// A position of 5 seconds or less is treated as not started. tile_tooltip uses the same limit, so
// the two should change together.
std::string details_primary_label(uint32_t e, const DetailsDerived& d) {
  auto it = d.history_by_episode.find(e);
  if (it != d.history_by_episode.end() && !it->second->completed && it->second->position_secs > 5) {
    return fmt::format("Continue Ep {} ({})", e, minutes_seconds(it->second->position_secs));
  }
  return fmt::format("Stream Episode {}", e);
}

// An early release takes precedence over the schedule, and a passed airing time over the
// countdown. Two units are shown at each scale: 90000 seconds reads "1d 1h", 5400 reads "1h 30m"
// and 90 reads "1m 30s".
std::optional<BadgeText> airing_badge(const Anime& a, uint32_t aired, uint32_t early, int64_t now) {
  if (aired < early) return BadgeText{fmt::format("Ep {} Dropped Early", early), SCORE_FILL, SCORE_TEXT};
  if (!a.next_airing) return std::nullopt;
  const AiringSchedule& n = *a.next_airing;
  if (now >= n.airing_at) return BadgeText{fmt::format("Ep {} Just Dropped", n.episode), SCORE_FILL, SCORE_TEXT};
  int64_t s = std::max<int64_t>(n.airing_at - now, 0);
  std::string t;
  if (s >= 86400) {
    t = fmt::format("Next Ep {} in {}d {}h", n.episode, s / 86400, (s / 3600) % 24);
  } else if (s < 3600) {
    t = fmt::format("Next Ep {} in {}m {}s", n.episode, (s % 3600) / 60, s % 60);
  } else {
    t = fmt::format("Next Ep {} in {}h {}m", n.episode, s / 3600, (s % 3600) / 60);
  }
  return BadgeText{t, ACCENT_WASH, LINK};
}

// Rounds up to pages of 50 and never returns zero: 0 and 50 episodes give one page, 51 give two.
uint32_t page_count(uint32_t known) { return std::max(1u, (known + 49) / 50); }

// Applies paging first, then the filters, then the order. A page can therefore show fewer than 50
// episodes, and newest-first reverses within the page: the first page of 120 runs from 50 down to
// 1.
std::vector<uint32_t> episode_list(const DetailsDerived& d, const DetailsViewState& v) {
  const std::string query = rt::text::ascii_lower(rt::text::trim(v.episode_filter));
  uint32_t first = 1;
  uint32_t last = d.known;
  // Typed text searches all known episodes, so paging applies only while the trimmed filter is
  // empty.
  if (d.known > 50 && query.empty()) {
    // A page number past the end falls back to the first page. For 120 episodes, page index 2
    // covers 101 to 120.
    uint32_t p = v.episode_page >= page_count(d.known) ? 0 : v.episode_page;
    first = 50 * p + 1;
    last = std::min(d.known, 50 * p + 50);
  }
  // Titles are gathered only for a search, since nothing else in this function reads them.
  std::map<uint32_t, std::string> titles;
  if (!query.empty()) {
    for (const auto& [ep, entry] : d.catalogue_by_episode)
      if (entry->title) titles.emplace(ep, *entry->title);
  }
  std::vector<uint32_t> out;
  // The check for 1 ends the loop should the counter ever wrap to 0; with no known episodes the
  // body never runs.
  for (uint32_t ep = first; ep <= last && ep >= 1; ++ep) {
    if (v.unwatched_only && d.watched(ep)) continue;
    if (v.hide_filler && d.filler(ep)) continue;
    if (!query.empty() && !episode_matches_query(ep, query, titles)) continue;
    out.push_back(ep);
  }
  if (v.newest_first) std::reverse(out.begin(), out.end());
  return out;
}

// Two cases count as early: episodes past the aired count but within the early release, and the
// scheduled episode once its time has come. With 10 aired and 12 released early, 11 and 12
// qualify.
bool early_episode(uint32_t ep, const Anime& a, uint32_t aired, uint32_t early, int64_t now) {
  if (aired < ep && ep <= early) return true;
  return a.next_airing && now >= a.next_airing->airing_at && ep == a.next_airing->episode;
}

// The checks run from strongest to weakest: selection, then watched, then early, then the rest.
// Filler shows through on a watched tile only as its border, and an early watched tile gives up
// even that for the early border.
TileStyle tile_style(uint32_t ep, uint32_t selected, const DetailsDerived& d, bool early) {
  const bool watched = d.watched(ep);
  const bool progress = d.in_progress(ep);
  const bool filler = d.filler(ep);
  if (ep == selected) return {ACCENT, TEXT, SELECTED_BORDER, 1.5f};
  if (watched && early) return {SUCCESS_FILL, SUCCESS, EARLY_BORDER, 1.2f};
  if (watched) return {SUCCESS_FILL, SUCCESS, filler ? WARN : HAIRLINE, 1.0f};
  const Rgba fill = progress ? BG_HOVER : BG_RAISED;
  if (early) return {fill, SCORE_TEXT, EARLY_BORDER, 1.2f};
  Rgba text = filler ? WARN : d.recap(ep) ? TAG_TEXT : progress ? LINK : TEXT_DIM;
  Rgba border = filler ? WARN : progress ? LINK : HAIRLINE;
  return {fill, text, border, 1.0f};
}

// A tile has room for one mark, so filler hides recap, and recap hides progress.
std::string tile_text(uint32_t ep, const DetailsDerived& d) {
  if (d.filler(ep)) return fmt::format("Ep {} F", ep);
  if (d.recap(ep)) return fmt::format("Ep {} R", ep);
  if (d.in_progress(ep)) return fmt::format("Ep {} •", ep);
  return fmt::format("Ep {}", ep);
}

// Picks the most telling text: the title with its tags, then the early notice, then bare tags,
// then the resume position. An episode with a title therefore shows no resume time, and one with
// nothing to tell gets no tooltip.
std::optional<std::string> tile_tooltip(uint32_t ep, const DetailsDerived& d, bool early) {
  auto cat = d.catalogue_by_episode.find(ep);
  const std::optional<std::string>* title = cat != d.catalogue_by_episode.end() ? &cat->second->title : nullptr;
  auto hist = d.history_by_episode.find(ep);
  const bool resume = hist != d.history_by_episode.end() && !hist->second->completed && hist->second->position_secs > 5;
  std::vector<std::string_view> words;
  if (early) words.emplace_back("EARLY RELEASE");
  if (d.filler(ep)) words.emplace_back("FILLER");
  if (d.recap(ep)) words.emplace_back("RECAP");
  std::string tags = words.empty() ? std::string() : fmt::format(" [{}]", fmt::join(words, " · "));
  // The first test asks whether a catalogue entry exists, the second whether that entry has a
  // title.
  if (title != nullptr && *title) return fmt::format("Ep {}: {}{}", ep, **title, tags);
  if (early) return fmt::format("Episode {}{} — dropped ahead of official schedule", ep, tags);
  if (!words.empty()) return fmt::format("Episode {}{}", ep, tags);
  if (resume) return fmt::format("Resume at {}", minutes_seconds(hist->second->position_secs));
  return std::nullopt;
}

// episode_section tells the chosen item apart by its text, so any rewording here must be matched
// there. The range item is left out for episode 1, where it would equal marking that single
// episode.
std::vector<std::string> episode_menu(uint32_t ep, bool watched) {
  std::vector<std::string> out{watched ? "Mark Unwatched" : "Mark Watched"};
  if (ep > 1) out.push_back(fmt::format("Mark Ep 1–{} Watched", ep));
  out.emplace_back("Stream Now");
  out.emplace_back("Find Sources");
  return out;
}

// Any history row sets the started flag, even an unfinished one; only completed rows raise the
// count.
WatchSummaryMap watch_summaries(std::span<const WatchProgress> history) {
  WatchSummaryMap m;
  for (const WatchProgress& w : history) {
    WatchCounts& c = m[w.anime_id];
    c.any = true;
    c.completed += w.completed ? 1 : 0;
  }
  return m;
}

namespace {

bool fully_watched(const Anime& a, const WatchSummaryMap& s) {
  // Without a usable episode count a show is never fully watched. Without the zero check, any show
  // with a history row and a count of 0 would pass.
  if (!a.episodes || *a.episodes == 0) return false;
  auto it = s.find(a.id);
  return it != s.end() && it->second.completed >= *a.episodes;
}
bool started(const Anime& a, const WatchSummaryMap& s) {
  auto it = s.find(a.id);
  return it != s.end() && it->second.any;
}
bool upcoming(const Anime& a) { return a.status && *a.status == "NOT_YET_RELEASED"; }

}  // namespace

// Starts right after the viewed entry, or, when that is not in the main list, after the last
// started one. From there it returns the first entry that is released and not fully watched. For
// A, B, C, D with B viewed and C finished, the answer is D.
std::optional<size_t> up_next_index(const anilist::FranchiseOrder& f, uint32_t current_id, const WatchSummaryMap& s) {
  std::optional<size_t> start;
  for (size_t i = 0; i < f.main.size(); ++i) {
    if (f.main[i].anime.id == current_id) {
      start = i + 1;
      break;
    }
  }
  if (!start) {
    // Comparing before decrementing lets the unsigned index reach 0 and stop there without
    // wrapping.
    for (size_t i = f.main.size(); i-- > 0;) {
      if (started(f.main[i].anime, s)) {
        start = i + 1;
        break;
      }
    }
  }
  // Neither the viewed entry nor any started one is in the main list, so there is no point to
  // continue from.
  if (!start) return std::nullopt;
  for (size_t i = *start; i < f.main.size(); ++i) {
    const Anime& a = f.main[i].anime;
    if (upcoming(a) || fully_watched(a, s)) continue;
    return i;
  }
  return std::nullopt;
}

// The codes are 0 viewed, 1 fully watched, 2 started, 3 up next, 4 untouched and 5 unreleased. The
// colour functions and map_detail_line switch on the same numbers. Up next is tested before
// started, so a half-watched next entry shows as up next.
uint8_t main_row_state(const anilist::FranchiseOrder& f, size_t i, uint32_t current_id, std::optional<size_t> up_next,
                       const WatchSummaryMap& s) {
  const Anime& a = f.main[i].anime;
  if (a.id == current_id) return 0;
  if (up_next && *up_next == i) return 3;
  if (fully_watched(a, s)) return 1;
  if (upcoming(a)) return 5;
  if (started(a, s)) return 2;
  return 4;
}

// Uses the codes of main_row_state but never 3 or 5: extras are not candidates for up next, and an
// unreleased one without history reads as untouched.
uint8_t extra_row_state(const Anime& a, uint32_t current_id, const WatchSummaryMap& s) {
  if (a.id == current_id) return 0;
  if (fully_watched(a, s)) return 1;
  if (started(a, s)) return 2;
  return 4;
}

// The labels run parallel to the main list, so callers index both with the same number. Season
// numbering restarts at 1 on every call.
std::vector<std::string> main_entry_labels(const anilist::FranchiseOrder& f) {
  std::vector<const Anime*> entries;
  entries.reserve(f.main.size());
  for (const auto& e : f.main) entries.push_back(&e.anime);
  uint32_t season = 0;
  return season_label(entries, season);
}

std::string franchise_counts_line(const anilist::FranchiseOrder& f) {
  return fmt::format("{} main • {} extra{}", f.main.size(), f.extra.size(), f.extra.size() == 1 ? "" : "s");
}

// Started and untouched rows add no state word. The length limit applies to the finished line, so
// year, episode count and state share it with the row text.
std::string map_detail_line(std::string_view row_text, const Anime& a, uint8_t state, size_t max_chars) {
  std::string t(row_text);
  if (a.season_year) t += fmt::format(" • {}", *a.season_year);
  if (a.episodes) t += fmt::format(" • {} ep", *a.episodes);
  switch (state) {
    case 0: t += " • WATCHING"; break;
    case 1: t += " • DONE"; break;
    case 3: t += " • UP NEXT"; break;
    case 5: t += " • UPCOMING"; break;
    default: break;
  }
  return truncate_chars(t, max_chars);
}

// Also serves as the null check: the two franchise sections dereference the pointer and are drawn
// only when this holds.
bool franchise_shown(const anilist::FranchiseOrder* f) { return f != nullptr && f->main.size() + f->extra.size() >= 2; }

namespace {

// Untouched and unreleased rows share the default colour; map_detail_line's wording separates
// them.
Rgba state_colour(uint8_t s) {
  switch (s) {
    case 0: return ACCENT;
    case 1: return SUCCESS;
    case 2: return LINK;
    case 3: return SCORE_TEXT;
    default: return HAIRLINE_STRONG;
  }
}
// Differs from state_colour for the viewed row, and started rows fall to the faint default here.
Rgba detail_colour(uint8_t s) {
  switch (s) {
    case 0: return LINK;
    case 1: return SUCCESS;
    case 3: return SCORE_TEXT;
    default: return TEXT_FAINT;
  }
}

// A row of the watch-order map; true when a row other than the current one was clicked.
bool map_row(const Anime& a, const std::string& text, uint8_t state, bool main, bool first_main, bool last_row,
             std::string_view title_language) {
  const float w = ImGui::GetContentRegionAvail().x / current_zoom();
  const float h = main ? 52 : 38;
  Response r = click_area(fmt::format("map:{}", a.id), ImVec2(w, h));
  // The viewed row never reports a click, here or at the end, since its page is already open.
  if (!ImGui::IsRectVisible(r.min, r.max)) return r.clicked && state != 0;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (state == 0) {
    dl->AddRectFilled(r.min, r.max, ACCENT_WASH.u32(), pt(10));
    dl->AddRect(r.min, r.max, SELECTED_BORDER.u32(), pt(10), 0, pt(1));
  } else if (r.hovered) {
    dl->AddRectFilled(r.min, r.max, BG_HOVER.u32(), pt(10));
  }
  const float x = r.min.x + pt(16);
  const float cy = (r.min.y + r.max.y) * 0.5f;
  // Each row paints its own piece of the vertical line. The first row starts at its centre and the
  // last one ends there, so the joined pieces run from first dot to last with no loose ends.
  dl->AddRectFilled(ImVec2(x - pt(1), first_main ? cy : r.min.y), ImVec2(x + pt(1), last_row ? cy : r.max.y), HAIRLINE.u32());
  const Rgba sc = state_colour(state);
  float text_x;
  if (main) {
    float rad = pt(state == 0 ? 8 : 7);
    // Viewed and finished entries get a filled dot; the others show only a coloured ring around
    // the background fill.
    dl->AddCircleFilled(ImVec2(x, cy), rad, (state <= 1 ? sc : BG_RAISED).u32(), 24);
    dl->AddCircle(ImVec2(x, cy), rad, sc.u32(), 24, pt(2));
    if (state == 1) {
      ImVec2 e = text_size(Family::Proportional, 10, "✓");
      draw_text(dl, Family::Proportional, 10, ImVec2(x - e.x * 0.5f, cy - e.y * 0.5f), BG_RAISED, "✓");
    }
    text_x = x + pt(18);
  } else {
    dl->AddLine(ImVec2(x, cy), ImVec2(x + pt(14), cy), HAIRLINE.u32(), pt(2));
    dl->AddCircleFilled(ImVec2(x + pt(18), cy), pt(4), BG_RAISED.u32(), 16);
    dl->AddCircle(ImVec2(x + pt(18), cy), pt(4), sc.u32(), 16, pt(1.5f));
    text_x = x + pt(30);
  }
  // Estimates 7 units per character: 210 units allow 30 for the title and, with the n + 4 below,
  // 34 for the smaller detail line. At least 8 characters are kept.
  const size_t n = std::max<size_t>(8, static_cast<size_t>(std::floor((r.max.x - text_x) / current_zoom() / 7)));
  const float ts = main ? 13 : 12;
  std::string title = truncate_chars(display_title(a.title, title_language), n);
  ImVec2 te = text_size(Family::Proportional, ts, title);
  // The title's bottom edge sits just above the row's centre and the detail line starts just below
  // it, whatever the font height.
  draw_text(dl, Family::Proportional, ts, ImVec2(text_x, cy - pt(1) - te.y), !main && state != 0 ? TEXT_DIM : TEXT, title);
  draw_text(dl, Family::Proportional, main ? 11 : 10.5f, ImVec2(text_x, cy + pt(2)), detail_colour(state),
            map_detail_line(text, a, state, n + 4));
  return r.clicked && state != 0;
}

// Draws each main entry followed by the extras whose via_id names it. Must be called with a
// franchise present.
void watch_order_map(const DetailsInputs& in, const WatchSummaryMap& s, std::optional<DetailsAction>& action) {
  const anilist::FranchiseOrder& f = *in.franchise;
  label("Watch Order", Family::Semibold, 16, TEXT);
  label(franchise_counts_line(f), Family::Proportional, 11, TEXT_FAINT);
  space(8);
  ImGui::BeginChild("watch_order_map", ImVec2(0, 0), false);
  const auto up = up_next_index(f, in.anime->id, s);
  const auto labels = main_entry_labels(f);
  for (size_t i = 0; i < f.main.size(); ++i) {
    const Anime& a = f.main[i].anime;
    std::vector<const anilist::FranchiseEntry*> extras;
    for (const auto& e : f.extra) {
      if (e.via_id == a.id) extras.push_back(&e);
    }
    // The vertical line ends at the very last row, which is the last main entry only if no extras
    // follow it; otherwise it is that entry's final extra.
    const bool last_main = i + 1 == f.main.size();
    if (i > 0) space(2);
    if (map_row(a, labels[i], main_row_state(f, i, in.anime->id, up, s), true, i == 0, last_main && extras.empty(),
                in.title_language)) {
      action = DetailsAction{DetailsAction::OpenRelated{a}};
    }
    for (size_t k = 0; k < extras.size(); ++k) {
      const Anime& x = extras[k]->anime;
      std::string text = fmt::format("{} • {}", relation_label(extras[k]->relation), format_label(x));
      space(2);
      if (map_row(x, text, extra_row_state(x, in.anime->id, s), false, false, last_main && k + 1 == extras.size(),
                  in.title_language)) {
        action = DetailsAction{DetailsAction::OpenRelated{x}};
      }
    }
  }
  ImGui::EndChild();
}

// Lays out main entries and then extras in one horizontally scrolling row. Must be called with a
// franchise present.
void related_section(const DetailsInputs& in, std::optional<DetailsAction>& action) {
  const anilist::FranchiseOrder& f = *in.franchise;
  label("Seasons & Related", Family::Semibold, 19, TEXT);
  same_line(8);
  badge(fmt::format("{} entries", f.main.size() + f.extra.size()), BG_RAISED, TEXT_FAINT);
  space(10);
  // The width has to be stored before the row height is computed from it, and the cards drawn
  // below use the same stored value. It is capped at 180.
  set_card_width(std::min(carousel_card_width(ImGui::GetContentRegionAvail().x / current_zoom()), 180.0f));
  const float h = card_height(card_width()) + 30;
  // The scrollbar's thickness is added to the height so that it does not take space from the
  // cards.
  ImGui::BeginChild("related_row", ImVec2(0, pt(h) + ImGui::GetStyle().ScrollbarSize), false,
                    ImGuiWindowFlags_HorizontalScrollbar);
  const auto labels = main_entry_labels(f);
  bool first = true;
  auto entry = [&](const Anime& a, const std::string& text, bool main) {
    if (!first) same_line(14);
    first = false;
    // The anime id scopes the widget ids, keeping cards with equal labels apart.
    ImGui::PushID(static_cast<int>(a.id));
    if (watch_order_entry_card(text, a, *in.anime, main, in.covers, in.title_language, in.now)) {
      action = DetailsAction{DetailsAction::OpenRelated{a}};
    }
    ImGui::PopID();
  };
  for (size_t i = 0; i < f.main.size(); ++i) entry(f.main[i].anime, labels[i], true);
  for (const auto& e : f.extra) entry(e.anime, relation_label(e.relation), false);
  ImGui::EndChild();
}

// bulk_button and bulk_width both take their look from here, so the width reserved in a row
// matches the button drawn.
TextButtonLook bulk_look(Rgba col) {
  TextButtonLook l;
  l.family = Family::Proportional;
  l.size = 11.5f;
  l.pad = 20;
  l.height = 28;
  l.text = col;
  return l;
}

bool bulk_button(std::string_view text, Rgba col, bool enabled) { return text_button(text, bulk_look(col), enabled); }
float bulk_width(std::string_view text) { return text_button_width(text, bulk_look(TEXT)); }

void episode_section(const DetailsInputs& in, const DetailsDerived& d, uint32_t& selected, DetailsViewState& v,
                     bool narrow, std::optional<DetailsAction>& action) {
  const Anime& a = *in.anime;
  const uint32_t N = d.known;
  // Holds the selection as the frame began, so the bulk buttons' labels and actions name the same
  // episode even if a control below changes the selection.
  const uint32_t e = selected;
  {
    FlowRow head(6, 6);
    head.item(0);
    label("Episodes", Family::Semibold, 19, TEXT);
    std::string avail = fmt::format("{} available", N);
    head.item(badge_width(avail));
    badge(avail, BG_RAISED, TEXT_FAINT);
    if (in.syncing_details || in.syncing_sources) {
      head.item(badge_width("Syncing..."));
      badge("Syncing...", ACCENT_WASH, LINK);
    } else {
      head.item(badge_width("Live"));
      badge("Live", SUCCESS_FILL, SUCCESS);
    }
    if (auto b = airing_badge(a, in.aired_count, in.early_episode, in.now)) {
      head.item(badge_width(b->text));
      badge(b->text, b->fill, b->col);
    }
    head.end();
  }
  space(8);
  {
    FlowRow bulk(6, 6);
    const bool w = d.watched(e);
    // The format string is chosen at run time, so it must be wrapped for fmt, which otherwise
    // demands a compile-time constant.
    std::string mark = fmt::format(fmt::runtime(w ? "Mark Ep {} Unwatched" : "Mark Ep {} Watched"), e);
    bulk.item(bulk_width(mark));
    // Works as a toggle by sending the opposite of the current state. With no known episodes the
    // selection is still 1, so the button is drawn disabled.
    if (bulk_button(mark, TEXT_DIM, N > 0)) action = DetailsAction{DetailsAction::MarkWatched{a, e, !w}};
    if (N > 1 && e > 1) {
      std::string upto = fmt::format("Mark 1–{} Watched", e);
      bulk.item(bulk_width(upto));
      if (bulk_button(upto, LINK, true)) action = DetailsAction{DetailsAction::MarkUpTo{a, e}};
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("Bulk-mark Episodes 1 through the selected episode as watched");
    }
    if (d.completed > 0) {
      bulk.item(bulk_width("Clear Watched"));
      if (bulk_button("Clear Watched", TEXT_FAINT, true)) action = DetailsAction{DetailsAction::ClearWatched{a}};
    }
    bulk.end();
  }
  space(10);
  {
    const float avail = ImGui::GetContentRegionAvail().x / current_zoom();
    // The field takes 30% of a wide row within 150 to 260, so 700 gives 210. A narrow row gives it
    // everything but 36 units, within 140 to 260.
    const float fw = narrow ? std::min(260.0f, std::max(140.0f, avail - 36)) : std::min(260.0f, std::max(150.0f, 0.3f * avail));
    FlowRow bar(6, 6);
    bar.item(fw);
    ImGui::SetNextItemWidth(pt(fw));
    toolkit_field("##episode_filter", "Jump to ep # or filter...", v.episode_filter);
    if (!v.episode_filter.empty()) {
      bar.item(button_width("X", 28, ButtonKind::Ghost));
      if (styled_button("X", 28, 28, ButtonKind::Ghost).clicked) v.episode_filter.clear();
    }
    bar.item(chip_width("Unwatched Only"));
    if (chip("Unwatched Only", v.unwatched_only).clicked) v.unwatched_only = !v.unwatched_only;
    if (d.filler_entries > 0) {
      std::string hf = fmt::format("Hide Filler ({})", d.filler_entries);
      bar.item(chip_width(hf));
      if (chip(hf, v.hide_filler).clicked) v.hide_filler = !v.hide_filler;
    }
    std::string_view order = v.newest_first ? "↓ Newest First" : "↑ Oldest First";
    bar.item(chip_width(order));
    if (chip(order, v.newest_first).clicked) v.newest_first = !v.newest_first;
    if (d.completed > 0) {
      std::optional<uint32_t> next;
      // Finds the lowest gap, not the episode after the last watched one: with 1, 2 and 5 watched
      // it offers 3.
      for (uint32_t ep = 1; ep <= N; ++ep) {
        if (!d.watched(ep)) {
          next = ep;
          break;
        }
      }
      if (next) {
        std::string t = fmt::format("Next Unwatched (Ep {})", *next);
        bar.item(button_width(t, NAN, ButtonKind::Primary));
        if (styled_button(t, NAN, 28, ButtonKind::Primary).clicked) {
          selected = *next;
          // Turns the page to the one holding the new selection: episode 50 lies on page index 0,
          // episode 51 on 1.
          v.episode_page = (*next - 1) / 50;
        }
      }
    }
    bar.end();
  }
  space(4);
  label(narrow ? "Tap an episode to select • Tap again to stream" : "Click to select • Double-click to stream • Right-click for menu",
        Family::Proportional, 11.5f, TEXT_FAINT);
  const uint32_t P = page_count(N);
  // The state may carry a page from a longer list; resetting it here keeps the highlighted tab in
  // step with the page episode_list falls back to.
  if (v.episode_page >= P) v.episode_page = 0;
  // The same condition as in episode_list: tabs show only when paging is in effect. For 120
  // episodes the third reads "101–120".
  if (N > 50 && rt::text::trim(v.episode_filter).empty()) {
    space(8);
    ImGui::BeginChild("ep_chunk_tabs", ImVec2(0, pt(32) + ImGui::GetStyle().ScrollbarSize), false,
                      ImGuiWindowFlags_HorizontalScrollbar);
    for (uint32_t i = 0; i < P; ++i) {
      if (i > 0) same_line(6);
      if (chip(fmt::format("{}–{}", 50 * i + 1, std::min(N, 50 * i + 50)), i == v.episode_page).clicked) v.episode_page = i;
    }
    ImGui::EndChild();
  }
  space(12);
  const std::vector<uint32_t> eps = episode_list(d, v);
  if (eps.empty()) {
    label("No episodes match the current filter.", Family::Proportional, 13, TEXT_FAINT);
    // No child window or row is open at this point, so leaving early keeps the ImGui calls
    // balanced.
    return;
  }
  GridColumns g = grid_columns(ImGui::GetContentRegionAvail().x / current_zoom() - 1, narrow ? 72 : 82, 108, 8);
  FlowRow grid(8, 8);
  for (uint32_t ep : eps) {
    grid.item(g.card_width);
    const bool early = early_episode(ep, a, in.aired_count, in.early_episode, in.now);
    Response r = click_area(fmt::format("ep:{}", ep), ImVec2(g.card_width, 36));
    // Tiles outside the clip area skip painting only; clicks and the menu below are still handled
    // for them.
    if (ImGui::IsRectVisible(r.min, r.max)) {
      TileStyle st = tile_style(ep, selected, d, early);
      ImDrawList* dl = ImGui::GetWindowDrawList();
      dl->AddRectFilled(r.min, r.max, st.fill.u32(), pt(8));
      dl->AddRect(r.min, r.max, st.border.u32(), pt(8), 0, pt(st.border_width));
      std::string t = tile_text(ep, d);
      ImVec2 te = text_size(Family::Semibold, 12, t);
      draw_text(dl, Family::Semibold, 12, ImVec2((r.min.x + r.max.x - te.x) * 0.5f, (r.min.y + r.max.y - te.y) * 0.5f),
                st.text, t);
    }
    if (r.clicked) {
      // On narrow layouts a second tap on the selected tile streams it; elsewhere a single click
      // only selects.
      if (ep == selected && narrow) {
        action = DetailsAction{DetailsAction::PlayEpisode{a, ep}};
      } else {
        selected = ep;
      }
    }
    if (r.hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
      selected = ep;
      action = DetailsAction{DetailsAction::PlayEpisode{a, ep}};
    }
    std::string menu = fmt::format("ep_menu:{}", ep);
    // The popup name holds the episode number, so each tile has its own menu. Opening happens once
    // on the right click, while BeginPopup runs each frame to keep an open menu drawn.
    if (r.secondary_clicked) ImGui::OpenPopup(menu.c_str());
    if (ImGui::BeginPopup(menu.c_str())) {
      const bool w = d.watched(ep);
      for (const std::string& item : episode_menu(ep, w)) {
        if (!ImGui::Selectable(item.c_str())) continue;
        if (item == "Stream Now") {
          selected = ep;
          action = DetailsAction{DetailsAction::PlayEpisode{a, ep}};
        } else if (item == "Find Sources") {
          selected = ep;
          action = DetailsAction{DetailsAction::FindSources{a, ep}};
        } else if (item.starts_with("Mark Ep 1")) {
          action = DetailsAction{DetailsAction::MarkUpTo{a, ep}};
        } else {
          // Whatever is none of the texts above is the watched toggle, so a new menu item needs
          // its own branch before this one.
          action = DetailsAction{DetailsAction::MarkWatched{a, ep, !w}};
        }
      }
      ImGui::EndPopup();
    } else if (r.hovered) {
      // The tooltip text goes through "%s" because a title may contain percent signs, which would
      // otherwise be read as format directives. It is skipped while this tile's menu is open.
      if (auto tip = tile_tooltip(ep, d, early)) ImGui::SetTooltip("%s", tip->c_str());
    }
  }
  grid.end();
}

// Shared by flat_button and flat_width, so height, padding and font size agree between measuring
// and drawing.
TextButtonLook flat_look(float size, Rgba fill, Rgba col, Rgba border) {
  TextButtonLook l;
  l.size = size;
  l.pad = 32;
  l.height = 40;
  l.fill = fill;
  l.text = col;
  l.border = border;
  return l;
}
bool flat_button(std::string_view text, float size, Rgba fill, Rgba col, Rgba border, bool enabled) {
  return text_button(text, flat_look(size, fill, col, border), enabled);
}
float flat_width(std::string_view text, float size) { return text_button_width(text, flat_look(size, BG_RAISED, TEXT, HAIRLINE)); }

// Both pickers send a complete entry: changing the status keeps the present score, and changing
// the score keeps the present status.
void anilist_editor(const DetailsInputs& in, std::optional<DetailsAction>& action) {
  static constexpr std::string_view kStatuses[] = {"CURRENT", "PLANNING", "COMPLETED", "PAUSED", "DROPPED", "REPEATING"};
  // "NONE" stands for a show without an entry. It matches no row of the status table, so the
  // picker reads "Not on List" and highlights nothing.
  const std::string status = in.anilist_entry ? in.anilist_entry->status : std::string("NONE");
  const float score = in.anilist_entry ? in.anilist_entry->score : 0.0f;
  const uint32_t id = in.anime->id;
  FlowRow row(8, 6);
  row.item(0);
  label("AniList:", Family::Semibold, 12, LINK);
  row.item(126);
  ImGui::SetNextItemWidth(pt(126));
  // The "##" prefix hides the text while still giving the widget an id, and the anime id makes
  // that id differ per show.
  std::string sid = fmt::format("##al_status{}", id);
  if (toolkit_combo(sid.c_str(), al_status_label(status).c_str())) {
    for (std::string_view s : kStatuses) {
      if (ImGui::Selectable(al_status_label(s).c_str(), s == status)) {
        action = DetailsAction{DetailsAction::SaveAniListEntry{id, std::string(s), score}};
      }
    }
    ImGui::EndCombo();
  }
  row.item(0);
  label("Score:", Family::Proportional, 12, TEXT_FAINT);
  row.item(88);
  ImGui::SetNextItemWidth(pt(88));
  std::string shown = score > 0 ? fmt::format("{:.0f} / 10", score) : std::string("Unrated");
  std::string cid = fmt::format("##al_score{}", id);
  if (toolkit_combo(cid.c_str(), shown.c_str())) {
    // A score needs a status to go with it, so rating a show that is not on the list files it as
    // "CURRENT".
    const std::string send_status = status == "NONE" ? std::string("CURRENT") : status;
    const long rounded = std::lround(score);
    for (int v = 0; v <= 10; ++v) {
      // Puts "Unrated" first and then counts down: v = 1 gives 10 and v = 10 gives 1.
      int value = v == 0 ? 0 : 11 - v;
      std::string t = value == 0 ? std::string("Unrated") : fmt::format("{} / 10", value);
      if (ImGui::Selectable(t.c_str(), value == rounded)) {
        action = DetailsAction{DetailsAction::SaveAniListEntry{id, send_status, static_cast<float>(value)}};
      }
    }
    ImGui::EndCombo();
  }
  row.end();
}

// The backdrop has to be painted before the content on top of it, yet its height depends on that
// content. The block therefore uses the height remembered from an earlier frame, measures the
// content at the end, and asks for a repaint if the two differ.
void details_hero(const DetailsInputs& in, const DetailsDerived& d, uint32_t selected, DetailsViewState& v,
          std::optional<DetailsAction>& action) {
  const Anime& a = *in.anime;
  const float w = std::max(ImGui::GetContentRegionAvail().x / current_zoom(), 280.0f);
  const bool narrow = w < 700;
  const Texture* banner = in.covers ? in.covers(a.banner_image, true) : nullptr;
  const Texture* cover = in.covers ? in.covers(a.cover_image, false) : nullptr;
  const std::string synopsis = cached_clean_description(clean_description_id(a), a);
  // Text counts as long when cutting at 280 changes it, yet it is then shown cut at 270. The gap
  // keeps text barely over the shorter limit whole, without a link.
  const bool long_text = truncate_chars(synopsis, 280) != synopsis;
  // The key includes width and expansion, because either changes how the text wraps and so the
  // height to remember.
  const ImGuiID hid = details_hero_height_id(a.id, w, v.description_expanded ? 1 : 0);
  const float stored = remembered_height(hid);
  const float minimum = narrow ? 220 : 320;
  const float height = std::max(minimum, stored);
  ImVec2 p0 = ImGui::GetCursorScreenPos();
  ImVec2 p1(p0.x + pt(w), p0.y + pt(height));
  paint_hero_backdrop(p0, p1, banner, cover, 16);
  const float ix = narrow ? 14 : 28;
  const float iy = narrow ? 16 : 24;
  HeroRegion region(p0, p1.x, ix, iy);
  const std::string title = display_title(a.title, in.title_language);
  if (!narrow) {
    const float pw = w >= 1000 ? 192 : 160;
    // A fixed width-to-height ratio: a width of 192 gives 276 and 160 gives 230.
    const float ph = std::round(pw * 1.4375f);
    ImVec2 pp = ImGui::GetCursorScreenPos();
    paint_poster_image(pp, ImVec2(pp.x + pt(pw), pp.y + pt(ph)), cover, 12, title);
    ImGui::Dummy(pt(pw, ph));
    same_line(28);
  }
  // The group fixes the left edge beside the poster; without it the second line would return to
  // the edge of the region.
  ImGui::BeginGroup();
  auto title_block = [&](float big, float mid, float small) {
    ImGui::BeginGroup();
    wrapped_text(title, big, TEXT, ImGui::GetContentRegionAvail().x / current_zoom(), Family::Bold);
    // The romaji title is skipped when it is already the main title, so the same line does not
    // appear twice.
    if (a.title.romaji && *a.title.romaji != title) label(*a.title.romaji, Family::Proportional, mid, TEXT_FAINT);
    if (a.title.native) label(*a.title.native, Family::Proportional, small, TEXT_FAINT);
    ImGui::EndGroup();
  };
  if (narrow) {
    ImVec2 pp = ImGui::GetCursorScreenPos();
    paint_poster_image(pp, ImVec2(pp.x + pt(78), pp.y + pt(112)), cover, 10, title);
    ImGui::Dummy(pt(78, 112));
    same_line(12);
    title_block(20, 12, 11.5f);
  } else {
    title_block(27, 13, 12);
  }
  space(10);
  {
    FlowRow facts(6, 6);
    auto add = [&](const std::string& t, Rgba fill, Rgba col) {
      facts.item(badge_width(t));
      badge(t, fill, col);
    };
    if (a.average_score) add(fmt::format("{}%", *a.average_score), SCORE_FILL, SCORE_TEXT);
    if (a.status) add(*a.status, FACT_FILL, LINK);
    add(a.episodes ? fmt::format("{} Episodes", *a.episodes) : std::string("Ongoing"), FACT_FILL, TEXT_DIM);
    if (auto s = anime_season_text(a)) add(*s, FACT_FILL, TEXT_FAINT);
    if (a.format) add(*a.format, FACT_FILL, TEXT_FAINT);
    auto [af, ac] = audio_badge_colors(in.audio_label);
    add(fmt::format("Audio: {}", in.audio_label), af, ac);
    if (d.completed > 0 && d.known > 0) add(fmt::format("{}/{} watched", d.completed, d.known), SUCCESS_FILL, SUCCESS);
    facts.end();
  }
  space(8);
  if (!a.genres.empty()) {
    FlowRow genres(6, 6);
    for (size_t i = 0; i < a.genres.size() && i < 6; ++i) {
      genres.item(badge_width(a.genres[i]));
      badge(a.genres[i], ACCENT_WASH, ACCENT_LIGHT);
    }
    genres.end();
    space(10);
  }
  // Measured inside the group, so on wide layouts it is the width left beside the poster.
  const float col_w = ImGui::GetContentRegionAvail().x / current_zoom();
  wrapped_text(v.description_expanded || !long_text ? synopsis : truncate_chars(synopsis, 270), 13, TEXT_DIM, col_w);
  if (long_text && link_text(v.description_expanded ? "Show less ▲" : "Read more ▼", 11.5f, LINK)) {
    v.description_expanded = !v.description_expanded;
  }
  space(14);
  {
    // With no known episode the stream and source buttons stay visible but disabled; the list
    // button always works.
    const bool playable = d.known > 0;
    FlowRow buttons(8, 8);
    std::string primary = details_primary_label(selected, d);
    buttons.item(flat_width(primary, 14));
    if (flat_button(primary, 14, ACCENT, TEXT, TRANSPARENT, playable)) action = DetailsAction{DetailsAction::PlayEpisode{a, selected}};
    std::string src = fmt::format("Sources (Ep {})", selected);
    buttons.item(flat_width(src, 13.5f));
    if (flat_button(src, 13.5f, FACT_FILL, TEXT, HAIRLINE_STRONG, playable)) {
      action = DetailsAction{DetailsAction::FindSources{a, selected}};
    }
    std::string_view ml = in.in_my_list ? "In My List" : "Add to My List";
    buttons.item(flat_width(ml, 13));
    if (flat_button(ml, 13, in.in_my_list ? ACCENT_WASH : FACT_FILL, in.in_my_list ? ACCENT_LIGHT : TEXT,
                    in.in_my_list ? ACCENT : HAIRLINE_STRONG, true)) {
      action = DetailsAction{DetailsAction::ToggleMyList{a}};
    }
    buttons.end();
  }
  if (in.anilist_connected) {
    space(10);
    anilist_editor(in, action);
  }
  ImGui::EndGroup();
  // Adds the inner margin above and below the content, plus 4, to compare with the stored height.
  const float measured = region.end() + 2 * iy + 4;
  // Differences of up to 1 are ignored, so rounding cannot set off a repaint on every frame.
  if (std::abs(measured - stored) > 1) {
    remember_height(hid, measured);
    request_repaint();
  }
  // Returns to the top corner and reserves the backdrop's full area, so the next section starts
  // below it wherever the content left the cursor.
  ImGui::SetCursorScreenPos(p0);
  ImGui::Dummy(pt(w, height));
}

}  // namespace

// The order matters: derive the data, clamp the selection, then draw. The clamp writes to the
// caller's variable, so every section and action works with an episode in range.
std::optional<DetailsAction> details_page(const DetailsInputs& in, uint32_t& selected, DetailsViewState& view) {
  std::optional<DetailsAction> action;
  if (in.anime == nullptr) return action;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  const DetailsDerived d = derive_details(in);
  selected = clamp_selected_episode(selected, d.known);
  if (ImGui::GetContentRegionAvail().x / current_zoom() >= 680) {
    bool back = styled_button("←  Back", 92, 32, ButtonKind::Secondary).clicked;
    if (back) {
      // This return skips the pop at the end, so the style pushed above is popped here.
      ImGui::PopStyleVar();
      return DetailsAction{DetailsAction::Back{}};
    }
    same_line(10);
    ImVec2 c = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(c.x, c.y + pt(8)));
    label("Esc to go back", Family::Proportional, 11.5f, TEXT_FAINT);
    space(12);
  }
  const float width = ImGui::GetContentRegionAvail().x / current_zoom();
  const bool shown = franchise_shown(in.franchise);
  const bool two_columns = shown && width > 980;
  // The side column takes 24% of the width within 240 to 310: a width of 1200 gives 288 and leaves
  // 898 for the main column after the gap of 14.
  const float side_w = std::clamp(0.24f * width, 240.0f, 310.0f);
  const WatchSummaryMap summaries = shown ? watch_summaries(in.history) : WatchSummaryMap{};
  // Kept apart because the side column is drawn later and, with a shared variable, would overwrite
  // a choice made in the main column.
  std::optional<DetailsAction> side_action;
  ImGui::BeginChild("details_main", ImVec2(two_columns ? pt(width - side_w - 14) : 0, 0), false);
  details_hero(in, d, selected, view, action);
  space(18);
  // Measured inside the main child, so the space taken by the side column counts towards switching
  // to the narrow layout.
  const bool narrow = std::max(ImGui::GetContentRegionAvail().x / current_zoom(), 280.0f) < 700;
  {
    Panel p(BG_SURFACE, HAIRLINE, 12, narrow ? 12 : 18, narrow ? 12 : 18);
    episode_section(in, d, selected, view, narrow, action);
  }
  space(18);
  if (shown) {
    {
      Panel p(BG_SURFACE, HAIRLINE, 12, narrow ? 12 : 18, narrow ? 12 : 18);
      related_section(in, action);
    }
    space(18);
  }
  ImGui::EndChild();
  if (two_columns) {
    same_line(14);
    ImGui::BeginChild("details_side", ImVec2(pt(side_w), 0), false);
    {
      Panel p(BG_SURFACE, HAIRLINE, 12, 18, 18);
      watch_order_map(in, summaries, side_action);
    }
    ImGui::EndChild();
  }
  ImGui::PopStyleVar();
  // An action of the main column replaces one of the side column.
  return action ? action : side_action;
}

}  // namespace velmora_anime::ui
