/*
 * Draws the home page with Dear ImGui and reports what the user asked for as an optional action,
 * leaving the caller to carry it out. home_page runs once per frame and passes one action slot
 * down through the hero, the continue-watching row, the latest releases and the three feed rows; a
 * later click in the same frame would overwrite an earlier one. The small functions at the top
 * turn watch history, scroll offsets and pointer positions into plain values and make no drawing
 * calls. Two things carry over between frames outside the arguments: each strip's arrow state and
 * the hero's measured height, both used one frame after they are found.
 */
#include "ui/pages/home.hpp"

#include "text/display_text.hpp"
#include "ui/input_readers.hpp"
#include "ui/pages/anime_card.hpp"
#include "ui/pages/browse_labels.hpp"
#include "ui/pages/details.hpp"
#include "ui/row_pieces.hpp"
#include "ui/widget_memory.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <fmt/format.h>
#include <functional>
#include <unordered_set>

namespace velmora_anime::ui {

// feed_row also uses these titles as strip ids, so two sections with the same title would share
// scroll state. The default branch serves kAiring.
std::string_view home_section_title(HomeSection s) {
  switch (s) {
    case kLatestUpdated: return "Latest Updated";
    case kTrending: return "Trending Now";
    case kSeasonal: return "Popular This Season";
    default: return "Airing Schedule";
  }
}

std::string_view home_section_subtitle(HomeSection s) {
  switch (s) {
    case kLatestUpdated: return "Episodes that just dropped";
    case kTrending: return "Most watched right now";
    case kSeasonal: return "Top seasonal hits";
    default: return "Upcoming episodes dropping soon";
  }
}

// Picks up to n shows whose ids are not yet in `shown`, adding each pick to it, so successive
// calls with the same set never repeat a show. The result points into `list`, which must outlive
// it and stay unmodified.
std::vector<const Anime*> fresh_cards(const std::vector<Anime>& list, std::unordered_set<uint32_t>& shown, size_t n) {
  std::vector<const Anime*> out;
  for (const Anime& a : list) {
    // Tested before the insert, so a show beyond the limit is not marked as shown and a later row
    // can still take it.
    if (out.size() >= n) break;
    if (shown.insert(a.id).second) out.push_back(&a);
  }
  return out;
}

// Keeps the first entry met for each anime, so the order of `history` decides which episode
// represents a show, and stops at 12 shows. The result points into `history`.
std::vector<const WatchProgress*> continue_watching_entries(std::span<const WatchProgress> history) {
  std::vector<const WatchProgress*> out;
  std::unordered_set<uint32_t> seen;
  for (const WatchProgress& w : history) {
    // Skipped before its id is recorded, so a later entry of the same show that does have its
    // anime can still be used. cw_card dereferences `anime` without a check and depends on this
    // filter.
    if (!w.anime) continue;
    if (!seen.insert(w.anime_id).second) continue;
    out.push_back(&w);
    if (out.size() == 12) break;
  }
  return out;
}

// Looks for the first unfinished entry of this show that is more than 5 seconds in and offers to
// resume it. Finished or barely started entries are passed over rather than ending the search; if
// none qualifies, resume_episode picks the episode. The button text and its action are built
// together so that they name the same episode.
HeroPrimary hero_primary(const Anime& anime, std::span<const WatchProgress> history, bool narrow) {
  for (const WatchProgress& w : history) {
    if (w.anime_id != anime.id) continue;
    if (!w.completed && w.position_secs > 5) {
      return {fmt::format("Continue Ep {} ({})", w.episode, minutes_seconds(w.position_secs)),
              HomeAction{HomeAction::ResumeContinue{w}}};
    }
  }
  const uint32_t ep = resume_episode(anime, history);
  return {(narrow ? "Watch Ep " : "Watch Episode ") + std::to_string(ep), HomeAction{HomeAction::PlayEpisode{anime, ep}}};
}

// Takes scroll offset, visible width and content width, all in one unit. A click moves 78% of the
// view, but at least 380, and stops at either end. With o = 500, v = 1000 and c = 2400 the step is
// 780 and the furthest offset 1400, so the targets are 0 and 1280. The margin of 2 hides an arrow
// when the strip is practically at that end.
StripScroll strip_scroll(float o, float v, float c) {
  StripScroll s;
  float step = std::max(v * 0.78f, 380.0f);
  float m = std::max(c - v, 0.0f);
  s.left_shown = o > 2;
  s.right_shown = o < m - 2;
  s.left_target = std::max(o - step, 0.0f);
  s.right_target = std::min(o + step, m);
  return s;
}

// True for a finished episode that has a successor: 11 of 12 qualifies, 12 of 12 does not, and an
// unknown total counts as having more.
bool cw_next_up(const WatchProgress& e) {
  if (!e.completed) return false;
  // The conditional yields a temporary optional, which binding to a const reference keeps alive
  // until the function returns.
  const auto& total = e.anime ? e.anime->episodes : std::nullopt;
  return !total || e.episode < *total;
}

std::string cw_status_line(const WatchProgress& e) {
  if (e.completed) return fmt::format("Ep {} • Completed", e.episode);
  // A length of 10 seconds or less is not shown as a total; only the position is printed.
  if (e.duration_secs <= 10) return fmt::format("Ep {} • {}", e.episode, minutes_seconds(e.position_secs));
  return fmt::format("Ep {} • {} / {}", e.episode, minutes_seconds(e.position_secs), minutes_seconds(e.duration_secs));
}

// Fills the bar fully for finished episodes and never below 5% otherwise, so a start stays
// visible: 12 s of 1440 s is 0.8% and becomes 0.05. Without a usable duration a fixed 15% is
// drawn, which also avoids dividing by zero.
float cw_progress_fraction(const WatchProgress& e) {
  if (e.completed) return 1.0f;
  if (e.duration_secs > 1) return std::clamp(static_cast<float>(e.position_secs / e.duration_secs), 0.05f, 1.0f);
  return 0.15f;
}

// Maps a point to the part of the card under it, with edges included. These rectangles repeat the
// ones cw_card paints, so a change to either must be made in both. Whatever misses the buttons,
// such as the gap between Info and ×, counts as the card itself.
CwArea cw_hit(ImVec2 a, ImVec2 b, ImVec2 p, bool next_up) {
  auto in = [&](float x0, float y0, float x1, float y1) { return p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1; };
  const float L = a.x, T = a.y, R = b.x, B = b.y;
  (void)L;
  if (in(R - pt(28), T + pt(8), R - pt(6), T + pt(30))) return CwArea::Remove;
  if (in(R - pt(86), T + pt(8), R - pt(34), T + pt(30))) return CwArea::Details;
  if (next_up && in(R - pt(86), B - pt(34), R - pt(10), B - pt(12))) return CwArea::NextEpisode;
  return CwArea::Card;
}

namespace {

// A sideways strip of cards; `content` draws them and gets the pointer-over-arrow flag.
void strip(const std::string& row_id, float card_h, bool continue_watching,
           const std::function<void(bool over_arrow)>& content) {
  // Dividing by the zoom gives a width in the unscaled units that pt() takes; pixel values from
  // ImGui and unscaled sizes must not be mixed here.
  const float w = std::max(ImGui::GetContentRegionAvail().x / current_zoom(), 200.0f);
  const float h = card_h + 4;
  const float bar = ImGui::GetStyle().ScrollbarSize;
  ImVec2 o0 = ImGui::GetCursorScreenPos();
  // Narrow strips get no arrows: they rely on the scrollbar, report no arrow under the pointer and
  // neither read nor write the navigation state.
  if (w < 680) {
    ImGui::BeginChild(row_id.c_str(), ImVec2(pt(w), pt(h) + bar), false, ImGuiWindowFlags_HorizontalScrollbar);
    content(false);
    ImGui::EndChild();
    return;
  }
  // Derived from the parent window's id, so it has to be computed before BeginChild makes the
  // child current. The same id is used to store the state at the end.
  const ImGuiID sid = carousel_nav_id(ImGui::GetCurrentWindow()->ID, row_id);
  CarouselNavState st = carousel_nav_state(sid);
  // Arrow rectangles are fixed to the strip's on-screen origin, not to its content, so they stay
  // put while cards scroll. The 56 for continue-watching is half of its 108 card height plus 4.
  auto rect_at = [&](float cx) {
    ImVec2 c = continue_watching ? ImVec2(o0.x + pt(cx), o0.y + pt(56)) : ImVec2(o0.x + pt(cx), o0.y + pt(h / 2));
    ImVec2 half = continue_watching ? pt(21, 41) : pt(22, 55);
    return ImRect(ImVec2(c.x - half.x, c.y - half.y), ImVec2(c.x + half.x, c.y + half.y));
  };
  const ImRect left = rect_at(continue_watching ? 25 : 26);
  const ImRect right = rect_at(continue_watching ? w - 25 : w - 26);
  const auto pointer = pointer_position();
  const auto at = [&](const ImRect& r) { return pointer && r.Contains(ImVec2(pointer->first, pointer->second)); };
  // Cards need this flag before they are drawn, but this frame's arrows are only known afterwards,
  // so last frame's visibility flags stand in.
  const bool over_arrow = (st.left_enabled && at(left)) || (st.right_enabled && at(right));

  ImGui::BeginChild(row_id.c_str(), ImVec2(pt(w), pt(h) + bar), false, ImGuiWindowFlags_HorizontalScrollbar);
  if (st.pending_scroll) ImGui::SetScrollX(*st.pending_scroll);
  content(over_arrow);
  const float o = ImGui::GetScrollX();
  const float v = ImGui::GetWindowWidth();
  // Adding the view width to the maximum scroll makes strip_scroll's furthest offset come out as
  // exactly GetScrollMaxX().
  const float c = ImGui::GetScrollMaxX() + v;
  StripScroll s = strip_scroll(o, v, c);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const bool window_hovered = ImGui::IsWindowHovered();
  // Paints one arrow over the cards already drawn and returns whether it was clicked. It is not an
  // ImGui item, so the cards beneath still see the pointer; the over_arrow flag is what makes them
  // ignore it.
  auto arrow = [&](const ImRect& r, std::string_view glyph, std::string_view id) {
    probe_item(std::string("arrow:") + row_id + ":" + std::string(id), r.Min, r.Max);
    bool hovered = window_hovered && at(r);
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    dl->AddRectFilled(r.Min, r.Max, (hovered ? Rgba{18, 18, 22, 238} : Rgba{11, 11, 15, 210}).u32(), pt(12));
    dl->AddRect(r.Min, r.Max, (hovered ? HOVER_STROKE : HAIRLINE_STRONG).u32(), pt(12), 0, pt(hovered ? 1.5f : 1.0f));
    ImVec2 e = text_size(Family::Proportional, 32, glyph);
    draw_text(dl, Family::Proportional, 32, ImVec2(r.GetCenter().x - e.x * 0.5f, r.GetCenter().y - e.y * 0.5f), TEXT,
              glyph);
    return hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
  };
  // Passing false replaces the current clip rectangle with the whole child window instead of
  // intersecting the two.
  dl->PushClipRect(ImGui::GetWindowPos(), ImVec2(ImGui::GetWindowPos().x + v, ImGui::GetWindowPos().y + ImGui::GetWindowHeight()), false);
  // A click scrolls in the next frame, which it asks for.
  std::optional<float> target;
  if (s.left_shown && arrow(left, "‹", "left")) target = s.left_target;
  if (s.right_shown && arrow(right, "›", "right")) target = s.right_target;
  if (target) request_repaint();
  dl->PopClipRect();
  ImGui::EndChild();
  // Written every frame, so a pending scroll is used once: unless an arrow was clicked just now,
  // `target` is empty and clears it.
  set_carousel_nav_state(sid, CarouselNavState{target, s.left_shown, s.right_shown});
}

// Draws one continue-watching card, `w` being unscaled, as a single click area with buttons
// painted on top. `e.anime` must be set. always_buttons shows Info and × without hovering, for
// narrow layouts.
void cw_card(const WatchProgress& e, float w, const HomeInputs& in, bool over_arrow, bool always_buttons,
             std::optional<HomeAction>& action) {
  const Anime& anime = *e.anime;
  Response r = click_area(fmt::format("cw:{}:{}", e.anime_id, e.episode), ImVec2(w, 108));
  // Returns only after click_area, so an off-screen card keeps its place in the strip while its
  // texture lookup and painting are skipped.
  if (!ImGui::IsRectVisible(r.min, r.max)) return;
  const bool hover_look = r.hovered && !over_arrow;
  const bool buttons = hover_look || always_buttons;
  const bool next_up = cw_next_up(e);
  // Without a known pointer nothing is under it.
  const auto pointer = pointer_position();
  const ImVec2 mouse = pointer ? ImVec2(pointer->first, pointer->second) : ImVec2(-FLT_MAX, -FLT_MAX);
  const float L = r.min.x, T = r.min.y, R = r.max.x, B = r.max.y;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(r.min, r.max, (hover_look ? BG_HOVER : BG_SURFACE).u32(), pt(14));
  dl->AddRect(r.min, r.max, (hover_look ? HOVER_STROKE : HAIRLINE).u32(), pt(14), 0, pt(hover_look ? 1.4f : 1.0f));
  const std::string title = display_title(anime.title, in.title_language);
  const Texture* tex = in.covers ? in.covers(anime.cover_image, false) : nullptr;
  paint_poster_image(ImVec2(L + pt(10), T + pt(10)), ImVec2(L + pt(72), T + pt(98)), tex, 9, title);
  const float tx = L + pt(84);
  // The title ends before the Info button when the buttons are shown. For a 300-wide card it gets
  // 300 - 84 - 12 = 204 without them and 300 - 86 - 84 - 6 = 124 with them; the status line sits
  // lower and keeps the full width.
  const float X = buttons ? R - pt(86) : R;
  const float g = buttons ? 6 : 12;
  paint_text_fit(dl, tx, T + pt(12), std::max((X - tx) / current_zoom() - g, 40.0f), title, Family::Semibold, 13.5f, TEXT);
  paint_text_fit(dl, tx, T + pt(38), std::max((R - tx) / current_zoom() - 12, 40.0f), cw_status_line(e),
                 Family::Proportional, 12, e.completed ? SUCCESS : TEXT_FAINT);
  auto in_rect = [&](ImVec2 a, ImVec2 b) { return mouse.x >= a.x && mouse.x <= b.x && mouse.y >= a.y && mouse.y <= b.y; };
  // The next-episode button takes the place of the progress bar. A finished last episode has no
  // next one, so it keeps a full bar in the success colour.
  if (!next_up) {
    ImVec2 a(tx, B - pt(20));
    ImVec2 b(R - pt(14), B - pt(14));
    dl->AddRectFilled(a, b, BG_RAISED.u32(), pt(3));
    float f = cw_progress_fraction(e);
    dl->AddRectFilled(a, ImVec2(a.x + (b.x - a.x) * f, b.y), (e.completed ? SUCCESS : ACCENT).u32(), pt(3));
  } else {
    ImVec2 a(R - pt(86), B - pt(34));
    ImVec2 b(R - pt(10), B - pt(12));
    dl->AddRectFilled(a, b, (in_rect(a, b) ? ACCENT_LIGHT : ACCENT).u32(), pt(6));
    std::string t = fmt::format("Ep {}", e.episode + 1);
    ImVec2 te = text_size(Family::Proportional, 11, t);
    draw_text(dl, Family::Proportional, 11, ImVec2((a.x + b.x - te.x) * 0.5f, (a.y + b.y - te.y) * 0.5f), TEXT, t);
  }
  if (buttons) {
    ImVec2 da(R - pt(86), T + pt(8));
    ImVec2 db(R - pt(34), T + pt(30));
    dl->AddRectFilled(da, db, (in_rect(da, db) ? ACCENT : BG_RAISED).u32(), pt(6));
    ImVec2 ie = text_size(Family::Proportional, 10.5f, "Info");
    draw_text(dl, Family::Proportional, 10.5f, ImVec2((da.x + db.x - ie.x) * 0.5f, (da.y + db.y - ie.y) * 0.5f), TEXT, "Info");
    ImVec2 ra(R - pt(28), T + pt(8));
    ImVec2 rb(R - pt(6), T + pt(30));
    dl->AddRectFilled(ra, rb, (in_rect(ra, rb) ? ERROR : BG_RAISED).u32(), pt(11));
    ImVec2 xe = text_size(Family::Proportional, 12, "×");
    draw_text(dl, Family::Proportional, 12, ImVec2((ra.x + rb.x - xe.x) * 0.5f, (ra.y + rb.y - xe.y) * 0.5f), TEXT, "×");
  }
  // The card reports one click for its whole area, and cw_hit decides which button it belonged to.
  // With no known pointer the far-off position matches no button, so such a click resumes the
  // episode.
  if (r.clicked && !over_arrow) {
    switch (cw_hit(r.min, r.max, mouse, next_up)) {
      case CwArea::Remove: action = HomeAction{HomeAction::RemoveContinue{e.anime_id, e.episode}}; break;
      case CwArea::Details: action = HomeAction{HomeAction::OpenDetails{anime}}; break;
      case CwArea::NextEpisode: action = HomeAction{HomeAction::PlayEpisode{anime, e.episode + 1}}; break;
      case CwArea::Card: action = HomeAction{HomeAction::ResumeContinue{e}}; break;
    }
  }
}

// Lets callers treat a null feed as an empty one; the static vector keeps the returned reference
// valid.
const std::vector<Anime>& feed(const std::vector<Anime>* list) {
  static const std::vector<Anime> kEmpty;
  return list != nullptr ? *list : kEmpty;
}

bool in_list(const HomeInputs& in, uint32_t id) { return in.my_list_ids != nullptr && in.my_list_ids->count(id) != 0; }

// From 600 up the height is 26% of the width, kept within 270 to 360: 1200 gives 312, while 600
// would give 156 and is raised to 270.
float hero_base_height(float w) { return w >= 600 ? std::clamp(w * 0.26f, 270.0f, 360.0f) : 208.0f; }

// Placeholder for the first load: a hero block and two rows, sized with the same hero and card
// width functions as the real page so the layout shifts little. Painting does not move the cursor,
// so each block is followed by a Dummy that takes its space.
void skeleton() {
  const float w = std::max(ImGui::GetContentRegionAvail().x / current_zoom(), 300.0f);
  ImVec2 p = ImGui::GetCursorScreenPos();
  paint_skeleton(p, ImVec2(p.x + pt(w), p.y + pt(hero_base_height(w))), 16);
  ImGui::Dummy(pt(w, hero_base_height(w)));
  space(28);
  const float c = carousel_card_width(w);
  // Counts whole cards with gaps of 14; the added 14 makes up for the last card having no gap. For
  // w = 1000 and c = 178 that is 1014 / 192, so 5 cards, each 224 + 88 = 312 high.
  const int n = std::max(static_cast<int>(std::floor((w + 14) / (c + 14))), 1);
  const float ch = std::round((c - 12) * 224 / 166) + 88;
  for (int k = 0; k < 2; ++k) {
    p = ImGui::GetCursorScreenPos();
    paint_skeleton(p, ImVec2(p.x + pt(180), p.y + pt(20)), 6);
    ImGui::Dummy(pt(180, 20));
    space(12);
    p = ImGui::GetCursorScreenPos();
    for (int i = 0; i < n; ++i) {
      ImVec2 a(p.x + pt(static_cast<float>(i) * (c + 14)), p.y);
      paint_skeleton(a, ImVec2(a.x + pt(c), a.y + pt(ch)), 12);
    }
    ImGui::Dummy(pt(w, ch));
    space(26);
  }
}

// Shows one of the first five trending shows. The feed must not be empty, since the index is taken
// modulo the count; home_page checks this. `index` belongs to the caller and is changed by the
// pager.
void home_hero(const HomeInputs& in, size_t& index, std::optional<HomeAction>& action) {
  const std::vector<Anime>& trending = feed(in.trending);
  const size_t n = std::min<size_t>(trending.size(), 5);
  // Brings the index back in range when the feed has shrunk: 4 with three shows left becomes 1.
  index %= n;
  // Chosen before the pager is handled, so a click there changes the displayed show in the next
  // frame.
  const Anime& a = trending[index];
  const float w = std::max(ImGui::GetContentRegionAvail().x / current_zoom(), 260.0f);
  const bool narrow = w < 740;
  // The backdrop must be painted before the content on it, whose height is not known yet. The
  // height measured in an earlier frame is used instead, stored per show and width because both
  // affect wrapping.
  const ImGuiID hid = hero_content_height_id(a.id, w);
  const float stored = remembered_height(hid);
  const float height = std::max(hero_base_height(w), stored);
  ImVec2 p0 = ImGui::GetCursorScreenPos();
  ImVec2 p1(p0.x + pt(w), p0.y + pt(height));
  const bool visible = ImGui::IsRectVisible(p0, p1);
  const Texture* banner = visible && in.covers ? in.covers(a.banner_image, true) : nullptr;
  const Texture* cover = visible && in.covers ? in.covers(a.cover_image, false) : nullptr;
  paint_hero_backdrop(p0, p1, banner, cover, 16);
  const float ix = narrow ? 14 : 28;
  const float iy = narrow ? 16 : 24;
  HeroRegion region(p0, p1.x, ix, iy);
  const std::string title = display_title(a.title, in.title_language);
  if (!narrow) {
    // A hero 312 high gives a poster 264 high and 182 wide.
    const float ph = std::clamp(height - 48, 220.0f, 290.0f);
    const float pw = std::round(ph * 0.69f);
    Response pr = click_area("hero_poster", ImVec2(pw, ph));
    paint_poster_image(pr.min, pr.max, cover, 12, title);
    if (pr.clicked) action = HomeAction{HomeAction::OpenDetails{a}};
    same_line(28);
  }
  ImGui::BeginGroup();
  {
    // With a pager the row's line is the pager's 30 pt, the badges centred on it.
    FlowRow badges(6, 6, n >= 2 ? 30 : 0);
    // Each size is handed to the row before its badge is drawn, so the text measured must be the
    // text drawn next.
    auto next_badge = [&](std::string_view text) { badges.item(badge_width(text), badge_height()); };
    std::string rank = fmt::format("#{} TRENDING", index + 1);
    next_badge(rank);
    badge(rank, ACCENT_WASH, ACCENT_LIGHT);
    if (a.average_score) {
      std::string s = fmt::format("{}%", *a.average_score);
      next_badge(s);
      badge(s, SCORE_FILL, SCORE_TEXT);
    }
    if (!narrow) {
      std::string eps = a.episodes ? fmt::format("{} Episodes", *a.episodes) : std::string("Airing");
      next_badge(eps);
      badge(eps, NEAR_BLACK, a.episodes ? TEXT_DIM : LINK);
      auto [fill, col] = audio_badge_colors(in.audio_label);
      next_badge(in.audio_label);
      badge(in.audio_label, fill, col);
    }
    if (n >= 2) {
      // Laid out from the row's right end: "›", then "‹", then the dots (or the "i/n" badge).
      // 30 pt wide: the glyph and what it leaves of 30 as padding.
      const float glyph = text_size(Family::Proportional, 15, "‹").x / current_zoom();
      const TextButtonLook arrow{.family = Family::Proportional, .size = 15, .pad = std::max(30 - glyph, 0.0f),
                                 .height = 30, .radius = 14, .fill = NEAR_BLACK, .text = TEXT,
                                 .border = HAIRLINE_STRONG};
      const std::string counter = fmt::format("{}/{}", index + 1, n);
      float dots = 0;
      // The active dot is 18 wide, the others 7, with gaps of 4: five dots take 18 + 28 + 16 = 62.
      // These numbers must match the drawing loop below, or the pager no longer ends at the right
      // edge.
      for (size_t i = 0; i < n; ++i) dots += (i == index ? 18 : 7) + (i > 0 ? 4 : 0);
      const float lead = narrow ? badge_width(counter) + 6 : dots + 4;
      const float arrow_w = text_button_width("‹", arrow);
      const float pager_w = lead + arrow_w + 6 + text_button_width("›", arrow);
      badges.item(pager_w, 30);
      const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
      const ImVec2 at(right - pt(pager_w), ImGui::GetCursorScreenPos().y);
      ImGui::SetCursorScreenPos(at);
      if (narrow) {
        ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + pt(30 - badge_height()) * 0.5f));
        badge(counter, NEAR_BLACK, TEXT);
      } else {
        for (size_t i = 0; i < n; ++i) {
          if (i > 0) same_line(4);
          float dw = i == index ? 18 : 7;
          ImVec2 c = ImGui::GetCursorScreenPos();
          Response d = click_area(fmt::format("hero_dot:{}", i), ImVec2(dw, 30));
          // An offset of 11.5 centres the 7-high dot in its 30-high click area.
          ImVec2 a0(c.x, c.y + pt(11.5f));
          ImGui::GetWindowDrawList()->AddRectFilled(a0, ImVec2(a0.x + pt(dw), a0.y + pt(7)),
                                                    (i == index ? ACCENT : WHITE.alpha(30)).u32(), pt(4));
          if (d.clicked) index = i;
        }
      }
      ImGui::SetCursorScreenPos(ImVec2(at.x + pt(lead), at.y));
      // Adding n before subtracting keeps the unsigned index from wrapping below zero: from 0 of 5
      // it goes to 4.
      if (text_button("‹", arrow)) index = (index + n - 1) % n;
      same_line(6);
      if (text_button("›", arrow)) index = (index + 1) % n;
    }
    badges.end();
  }
  const std::string desc = cached_clean_description(clean_description_id(a), a);
  // Wider heroes get more text: 900 allows 188 characters, and the cap of 300 is reached at 1280.
  const size_t limit = narrow ? 115 : static_cast<size_t>(std::clamp((w - 260) / 3.4f, 120.0f, 300.0f));
  title_block(a, title, narrow, truncate_chars(desc, limit), [&] {
    space(6);
    FlowRow genres(6, 5);
    if (narrow) {
      std::string eps = a.episodes ? fmt::format("{} Eps", *a.episodes) : std::string("Airing");
      genres.item(badge_width(eps));
      badge(eps, NEAR_BLACK, a.episodes ? TEXT_DIM : LINK);
    }
    for (size_t i = 0; i < a.genres.size() && i < (narrow ? 3u : 5u); ++i) {
      genres.item(badge_width(a.genres[i]));
      badge(a.genres[i], NEAR_BLACK, TEXT_DIM);
    }
    genres.end();
    space(6);
  });
  space(narrow ? 12 : 16);
  {
    HeroPrimary primary = hero_primary(a, in.history, narrow);
    const float bh = narrow ? 36 : 40;
    FlowRow buttons(8, 8);
    buttons.item(button_width(primary.text, NAN, ButtonKind::Primary));
    if (styled_button(primary.text, NAN, bh, ButtonKind::Primary).clicked) action = primary.action;
    std::string_view info = narrow ? "Details" : "Episodes & Info";
    buttons.item(button_width(info, NAN, ButtonKind::Secondary));
    if (styled_button(info, NAN, bh, ButtonKind::Secondary).clicked) action = HomeAction{HomeAction::OpenDetails{a}};
    const bool mine = in_list(in, a.id);
    std::string_view ml = mine ? "In My List" : "My List";
    // The width follows the label with 28 of padding but has a minimum, so switching between the
    // two labels changes the layout less.
    float mw = std::max(text_size(Family::Semibold, 12.5f, ml).x / current_zoom() + 28, narrow ? 88.0f : 118.0f);
    buttons.item(mw);
    Response m = click_area(ml, ImVec2(mw, bh));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(m.min, m.max, (mine ? ACCENT_WASH : NEAR_BLACK).u32(), pt(8));
    dl->AddRect(m.min, m.max, (mine ? ACCENT : HAIRLINE_STRONG).u32(), pt(8), 0, pt(1));
    ImVec2 te = text_size(Family::Semibold, 12.5f, ml);
    draw_text(dl, Family::Semibold, 12.5f, ImVec2((m.min.x + m.max.x - te.x) * 0.5f, (m.min.y + m.max.y - te.y) * 0.5f),
              mine ? ACCENT_LIGHT : TEXT, ml);
    if (m.clicked) action = HomeAction{HomeAction::ToggleMyList{a}};
    buttons.end();
  }
  ImGui::EndGroup();
  // Content height plus padding above and below. Only a difference of more than 1 is stored and
  // repainted; without that tolerance, tiny rounding differences could keep requesting frames.
  const float measured = 2 * iy + region.end() + 4;
  if (std::abs(measured - stored) > 1) {
    remember_height(hid, measured);
    request_repaint();
  }
  // Returns to the hero's corner and reserves the height the backdrop was painted with, so the
  // next row starts below it however far the content reached.
  ImGui::SetCursorScreenPos(p0);
  ImGui::Dummy(pt(w, height));
}

void feed_row(const HomeInputs& in, HomeSection section, const std::vector<const Anime*>& list,
              std::optional<HomeAction>& action) {
  if (section_header(home_section_title(section), home_section_subtitle(section), list.size())) {
    action = HomeAction{HomeAction::ViewAll{section}};
  }
  space(10);
  if (list.empty()) {
    label("No entries available.", Family::Proportional, 13, TEXT_FAINT);
    return;
  }
  const float c = carousel_card_width(ImGui::GetContentRegionAvail().x / current_zoom());
  // Must come before card_width() is read for the strip height below, and before the cards are
  // drawn.
  set_card_width(c);
  static const std::unordered_set<uint32_t> kNone;
  const auto& ids = in.my_list_ids != nullptr ? *in.my_list_ids : kNone;
  strip(std::string(home_section_title(section)), card_height(card_width()), false, [&](bool over_arrow) {
    auto clicked = card_row(list, ids, c, [&](const Anime& show, bool saved) {
      CardOptions o;
      if (section == kTrending) {
        // The rank is the position in this row, starting at 1. The search compares addresses, so
        // it relies on `show` being the very object the list points to.
        o.rank = static_cast<uint32_t>(std::find(list.begin(), list.end(), &show) - list.begin() + 1);
      }
      o.countdown = section == kAiring;
      o.saved = saved;
      return anime_card(show, o, in.covers, in.title_language, in.now);
    }, over_arrow);
    if (clicked) action = HomeAction{HomeAction::OpenDetails{std::move(*clicked)}};
  });
}

// Separate from feed_row because its cards show a release's episode and drop time. It does not
// touch the set of shown ids, so a show here can appear again in the rows below.
void latest_row(const HomeInputs& in, std::optional<HomeAction>& action) {
  if (section_header("Latest Updated", "Episodes that just dropped", in.latest.size())) {
    action = HomeAction{HomeAction::ViewAll{kLatestUpdated}};
  }
  space(10);
  if (in.latest.empty()) {
    label(in.latest_loading ? "Loading latest episodes…" : "No entries available.", Family::Proportional, 13, TEXT_FAINT);
    return;
  }
  set_card_width(carousel_card_width(ImGui::GetContentRegionAvail().x / current_zoom()));
  strip("latest_updated", card_height(card_width()), false, [&](bool over_arrow) {
    // A flag instead of the loop index, because releases without an anime are skipped and must not
    // leave a gap at the start.
    bool first = true;
    for (const ReleaseRow& r : in.latest) {
      if (r.anime == nullptr) continue;
      if (!first) same_line(14);
      first = false;
      CardOptions o;
      o.saved = in_list(in, r.anime->id);
      o.first_line = fmt::format("Ep {} · {}", r.max_episode, relative_time(in.now - r.dropped_at));
      std::string when = format_short_datetime(r.dropped_at);
      if (!when.empty()) o.second_line = std::move(when);
      if (anime_card(*r.anime, o, in.covers, in.title_language, in.now).clicked && !over_arrow) {
        action = HomeAction{HomeAction::OpenDetails{*r.anime}};
      }
    }
  });
}

void continue_row(const HomeInputs& in, const std::vector<const WatchProgress*>& entries,
                  std::optional<HomeAction>& action) {
  label("Continue Watching", Family::Semibold, 19, TEXT);
  same_line(4);
  badge(fmt::format("{} active", entries.size()), BG_RAISED, TEXT_FAINT);
  space(10);
  const float w = ImGui::GetContentRegionAvail().x / current_zoom();
  float cw;
  if (w >= 600) {
    // Fits as many columns of about 300 plus a gap of 14 as possible, then stretches them to fill
    // the row: 1000 gives 3 columns of (1000 - 28) / 3 = 324.
    float k = std::max(std::floor((w + 14) / 314), 1.0f);
    cw = std::clamp((w - (k - 1) * 14) / k, 280.0f, 380.0f);
  } else {
    cw = std::clamp(w - 28, 245.0f, 310.0f);
  }
  const bool always = w < 640;
  // The 108 must equal the card height used in cw_card, or the cards would not fit the strip.
  strip("continue_watching", 108, true, [&](bool over_arrow) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) same_line(14);
      cw_card(*entries[i], cw, in, over_arrow, always, action);
    }
  });
}

}  // namespace

std::optional<HomeAction> home_page(const HomeInputs& in, size_t& hero_index) {
  std::optional<HomeAction> action;
  // Zero item spacing leaves the gaps to the explicit space() and same_line() calls. The pop at
  // the end must be reached on every path, so there is no early return.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::BeginChild("home_scroll", ImVec2(0, 0), false);
  const auto& trending = feed(in.trending);
  // The placeholder appears only while loading with every feed still empty. Once one has content,
  // the page is drawn and rows without entries show their own message.
  if (in.feeds_loading && in.latest.empty() && trending.empty() && feed(in.seasonal).empty() && feed(in.airing).empty()) {
    skeleton();
  } else {
    if (!trending.empty()) {
      home_hero(in, hero_index, action);
      space(24);
    }
    auto cw = continue_watching_entries(in.history);
    if (!cw.empty()) {
      continue_row(in, cw, action);
      space(24);
    }
    latest_row(in, action);
    space(24);
    // Shared by the three feed rows, so their order sets priority: a show that is both trending
    // and seasonal appears only under Trending. The hero does not add to it, so its shows still
    // appear in the trending row.
    std::unordered_set<uint32_t> shown;
    // The limit equals the list's size, so only duplicates are dropped.
    auto row = [&](const std::vector<Anime>& list) { return fresh_cards(list, shown, list.size()); };
    feed_row(in, kTrending, row(trending), action);
    space(24);
    feed_row(in, kSeasonal, row(feed(in.seasonal)), action);
    space(24);
    feed_row(in, kAiring, row(feed(in.airing)), action);
    space(20);
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
  return action;
}

}  // namespace velmora_anime::ui
