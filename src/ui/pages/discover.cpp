/*
 * Draws the Discover page as one immediate-mode pass per frame: header and view controls, a card
 * with search, charts and filters, then the result grid, list, skeletons or empty message. Widgets
 * edit the caller's BrowseFilters and DiscoverView in place, while work for the caller goes into a
 * single optional action that discover_page returns. A later control in the same frame overwrites
 * an earlier action. Filter edits go through one search step that resets the page to 1 before
 * asking for a search. Hover state, the tag list's height and the theme search text outlive a
 * frame in widget memory and the theme filter store, so some layout uses the previous frame's
 * values.
 */
#include "ui/pages/discover.hpp"

#include "text/display_text.hpp"
#include "ui/app_rules.hpp"
#include "ui/pages/anime_card.hpp"
#include "ui/pages/browse_labels.hpp"
#include "ui/pages/section_all.hpp"
#include "ui/toolkit_look.hpp"
#include "ui/widget_memory.hpp"

#include <rt/text.hpp>

#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <functional>

namespace velmora_anime::ui {
namespace {

// These strings are the labels on the chips and also the values stored in genre_in and
// genre_not_in, so changing one changes the filter itself. The heading count comes from the array
// size.
constexpr std::string_view kGenres[] = {"Action",  "Adventure",     "Comedy",        "Drama",   "Ecchi",
                                        "Fantasy", "Hentai",        "Horror",        "Mahou Shoujo", "Mecha",
                                        "Music",   "Mystery",       "Psychological", "Romance", "Sci-Fi",
                                        "Slice of Life", "Sports",  "Supernatural",  "Thriller"};

// Pairs the text on a chart chip with the key that goes out in a BrowseSeason action; the two can
// change independently.
struct Chart {
  std::string_view chip;
  std::string_view key;
};
constexpr Chart kCharts[] = {{"Trending", "trending"},       {"Top Rated", "top_rated"}, {"Most Popular", "popular"},
                             {"This Season", "this_season"}, {"Airing Now", "airing"},   {"Classics", "classics"}};
// Offered in place of recent searches while that list is empty.
constexpr std::string_view kSuggestions[] = {"Frieren",         "Solo Leveling",   "One Piece", "Dandadan",
                                             "Jujutsu Kaisen", "Attack on Titan", "Steins;Gate"};

constexpr Rgba EXCLUDE_FILL{40, 11, 16};
// The kit's chip height: the labels of a chip row are centred on it.
constexpr float kChipHeight = 28;
// Excluded chips use this colour for both their outline and their text.
constexpr Rgba EXCLUDE_TEXT{248, 113, 113};

// Exact, case-sensitive match by linear scan. It decides chip state, so a stored filter name must
// be spelled just like the chip's name to light it up.
bool contains(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// The three-state chip: neutral, "+ name" included, "− name" excluded.
Response tri_chip(std::string_view id, std::string_view name, int state, Rgba inc_fill, Rgba inc_stroke, Rgba inc_text) {
  // State is 0 for neutral, 1 for included and 2 for excluded. The sign and the heavier font
  // change the text width, so tri_chip_width has to build the same string in the same font.
  std::string text = state == 1 ? fmt::format("+ {}", name) : state == 2 ? fmt::format("− {}", name) : std::string(name);
  Family f = state == 0 ? Family::Proportional : Family::Semibold;
  ImVec2 e = text_size(f, 11.5f, text);
  // text_size measures in zoomed pixels while click_area takes unzoomed units, hence the division.
  // A label 60 pixels wide at zoom 1.5 gives 60 / 1.5 + 20 = 60 units, with 10 units of padding on
  // each side.
  Response r = click_area(id, ImVec2(e.x / current_zoom() + 20, 26));
  // The click area is already laid out here, so a chip scrolled out of view keeps its place in the
  // row and skips only the drawing.
  if (!ImGui::IsRectVisible(r.min, r.max)) return r;
  Rgba fill = state == 1 ? inc_fill : state == 2 ? EXCLUDE_FILL : BG_RAISED;
  Rgba stroke = state == 1 ? inc_stroke : state == 2 ? EXCLUDE_TEXT : HAIRLINE;
  Rgba col = state == 1 ? inc_text : state == 2 ? EXCLUDE_TEXT : TEXT_DIM;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(r.min, r.max, fill.u32(), pt(14));
  dl->AddRect(r.min, r.max, stroke.u32(), pt(14), 0, pt(1));
  draw_text(dl, f, 11.5f, ImVec2((r.min.x + r.max.x - e.x) * 0.5f, (r.min.y + r.max.y - e.y) * 0.5f), col, text);
  return r;
}

// Gives the flow row the width before the chip is drawn, so the row can decide where to wrap. The
// font, size and padding must stay equal to those in tri_chip, or chips would overlap or leave
// gaps.
float tri_chip_width(std::string_view name, int state) {
  std::string text = state == 1 ? fmt::format("+ {}", name) : state == 2 ? fmt::format("− {}", name) : std::string(name);
  return text_size(state == 0 ? Family::Proportional : Family::Semibold, 11.5f, text).x / current_zoom() + 20;
}

// The whole chip is the remove button and reports a click without touching any list; the caller
// erases the name. The displayed text doubles as the widget id, so the caller's leading sign keeps
// an included and an excluded entry of the same name apart.
bool removable_filter_chip(std::string_view text, Rgba fill, Rgba stroke, Rgba col) {
  std::string t = fmt::format("{}  ×", text);
  ImVec2 e = text_size(Family::Semibold, 11.5f, t);
  Response r = click_area(t, ImVec2(e.x / current_zoom() + 20, 26));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(r.min, r.max, fill.u32(), pt(14));
  dl->AddRect(r.min, r.max, stroke.u32(), pt(14), 0, pt(1));
  draw_text(dl, Family::Semibold, 11.5f, ImVec2((r.min.x + r.max.x - e.x) * 0.5f, (r.min.y + r.max.y - e.y) * 0.5f), col, t);
  hover_text(r, "Click to remove filter");
  return r.clicked;
}

// Must measure the same string, with the trailing cross, that removable_filter_chip draws.
float removable_width(std::string_view text) {
  return text_size(Family::Semibold, 11.5f, fmt::format("{}  ×", text)).x / current_zoom() + 20;
}

// Returns true only when a different option is picked; choosing the current one again leaves the
// value alone and starts no new search.
bool filter_dropdown(std::string_view key, std::string_view caption, std::string& value,
                     std::span<const std::string_view> options, float width) {
  bool changed = false;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Pushes the smaller caption down to the middle of the combo's frame: a 26 pixel frame and a 14
  // pixel caption give (26 - 14) / 2 = 6. The max keeps a caption taller than the frame from
  // moving up.
  const float drop = std::max(0.0f, (ImGui::GetFrameHeight() - text_size(Family::Proportional, 11.5f, caption).y) * 0.5f);
  ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + drop));
  label(caption, Family::Proportional, 11.5f, TEXT_FAINT);
  same_line(6);
  // Returns to the row's original top, because the caption was lowered and the combo would
  // otherwise start lower too.
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, at.y));
  ImGui::SetNextItemWidth(pt(width));
  std::string id = fmt::format("##search_filter_{}", key);
  if (toolkit_combo(id.c_str(), value.c_str())) {
    for (std::string_view o : options) {
      std::string s(o);
      if (ImGui::Selectable(s.c_str(), s == value) && s != value) {
        value = s;
        changed = true;
      }
    }
    // Dear ImGui wants EndCombo only after a combo that reported itself open, so this stays inside
    // the branch.
    ImGui::EndCombo();
  }
  return changed;
}

// The three view controls in their order; `place` puts the cursor for a control of the given
// width before it is drawn.
void view_controls(bool shown, DiscoverView& view, size_t active, std::optional<DiscoverAction>& action,
                   const std::function<void(float)>& place) {
  // The button names the view it switches to, not the current one. The label is fixed before the
  // click is handled, so it changes on the next frame.
  std::string_view toggle = view.grid_view ? "List view" : "Grid view";
  place(button_width(toggle, NAN, ButtonKind::Secondary));
  if (styled_button(toggle, NAN, 32, ButtonKind::Secondary).clicked) view.grid_view = !view.grid_view;
  place(button_width("Surprise Me", NAN, ButtonKind::Secondary));
  // A random pick needs results on screen, so the button is greyed out while searching or when the
  // list is empty.
  ImGui::BeginDisabled(!shown);
  if (styled_button("Surprise Me", NAN, 32, ButtonKind::Secondary).clicked && shown) {
    action = DiscoverAction{DiscoverAction::SurpriseMe{}};
  }
  ImGui::EndDisabled();
  // An active count takes precedence over the open state: with 3 filters set the chip reads
  // "Filters (3)" whether the panel is open or not, and "Hide Filters" appears only when nothing
  // is set.
  std::string f = active > 0 ? fmt::format("Filters ({})", active) : std::string(view.filters_open ? "Hide Filters" : "Filters");
  place(chip_width(f));
  if (chip(f, view.filters_open || active > 0).clicked) view.filters_open = !view.filters_open;
}

// Draws one result as a full-width row: the content goes into a panel first, then one click area
// is laid over the finished panel. Below 540 units the poster shrinks, at most two genres show and
// the description is dropped.
void list_row(const DiscoverInputs& in, const Anime& a, std::optional<DiscoverAction>& action) {
  const float Wr = std::max(ImGui::GetContentRegionAvail().x / current_zoom(), 240.0f);
  const bool narrow = Wr < 540;
  // The panel's background is painted before this frame's hover is known, so the row uses the
  // hover result stored under this id by the previous frame. A highlight therefore lags by one
  // frame.
  const ImGuiID hid = list_row_hover_id(ImGui::GetCurrentWindow()->ID, a.id);
  const bool hovered = memory_get<bool>(hid).value_or(false);
  ImVec2 start = ImGui::GetCursorScreenPos();
  {
    Panel p(hovered ? BG_HOVER : BG_SURFACE, hovered ? HOVER_STROKE : HAIRLINE, 12, 10, 10, hovered ? 1.5f : 1.0f);
    const std::string title = display_title(a.title, in.title_language);
    const Texture* tex = in.covers ? in.covers(a.cover_image, false) : nullptr;
    ImVec2 pp = ImGui::GetCursorScreenPos();
    ImVec2 ps = narrow ? pt(58, 82) : pt(64, 90);
    paint_poster_image(pp, ImVec2(pp.x + ps.x, pp.y + ps.y), tex, 9, title);
    ImGui::Dummy(ps);
    same_line(10);
    ImGui::BeginGroup();
    {
      FlowRow first(6, 4);
      first.item(0);
      wrapped_text(title, narrow ? 14 : 15.5f, TEXT, ImGui::GetContentRegionAvail().x / current_zoom(), Family::Semibold);
      if (a.average_score) {
        std::string s = fmt::format("{}%", *a.average_score);
        first.item(badge_width(s));
        badge(s, SCORE_FILL, SCORE_TEXT);
      }
      if (in.my_list_ids != nullptr && in.my_list_ids->count(a.id) != 0) {
        first.item(badge_width("Saved"));
        badge("Saved", ACCENT_WASH, ACCENT_LIGHT);
      }
      first.end();
    }
    space(4);
    {
      FlowRow second(5, 4);
      auto add = [&](const std::string& t, Rgba fill, Rgba col) {
        second.item(badge_width(t));
        badge(t, fill, col);
      };
      if (auto season = anime_season_text(a)) add(*season, BG_RAISED, TEXT_DIM);
      if (a.format) add(*a.format, BG_RAISED, LINK);
      if (a.status) add(*a.status, BG_RAISED, rt::text::ascii_iequals(*a.status, "RELEASING") ? SUCCESS : TEXT_FAINT);
      add(episode_count_label(a.episodes), BG_RAISED, TEXT_FAINT);
      // Caps the genre badges at 2 in a narrow row and 4 in a wide one, so a title with 7 genres
      // shows its first 2 or 4.
      for (size_t i = 0; i < a.genres.size() && i < (narrow ? 2u : 4u); ++i) add(a.genres[i], ACCENT_WASH, TEXT);
      second.end();
    }
    if (!narrow) {
      space(4);
      std::string snip = cached_description_snippet(description_snippet_id(a.id), a);
      wrapped_text(snip, 12, TEXT_FAINT, ImGui::GetContentRegionAvail().x / current_zoom());
    }
    ImGui::EndGroup();
  }
  // Read after the panel's scope has closed, since the row's height depends on how its title and
  // badges wrapped.
  ImVec2 end = ImGui::GetItemRectMax();
  ImRect box(start, ImVec2(start.x + pt(Wr), end.y));
  // Moves back to the row's top so that the click area covers the content already drawn instead of
  // following it.
  ImGui::SetCursorScreenPos(start);
  Response r = click_area(fmt::format("result:{}", a.id), ImVec2(Wr, (box.Max.y - box.Min.y) / current_zoom()));
  memory_put(hid, r.hovered);
  if (r.hovered) note_hovered_anime(a);
  if (r.clicked) action = DiscoverAction{DiscoverAction::OpenDetails{a}};
  space(8);
}

}  // namespace

std::span<const std::string_view> genre_names() { return kGenres; }

// Counts each of the five dropdowns that is off its neutral option, plus every included or
// excluded genre and tag. Sort order and search text do not count. Format "TV" with two included
// genres and one excluded tag gives 1 + 2 + 1 = 4. The neutral strings must match the first
// options offered in discover_page.
size_t active_filter_count(const anilist::BrowseFilters& f) {
  size_t n = 0;
  n += f.format_filter != "All Formats";
  n += f.status_filter != "All Status";
  n += f.season_filter != "All Seasons";
  n += f.year_filter != "All Years";
  n += f.score_filter != "Any Score";
  return n + f.genre_in.size() + f.genre_not_in.size() + f.tag_in.size() + f.tag_not_in.size();
}

// A non-blank search looks through all categories and ignores the selected one; hits keep category
// order. Otherwise the named category's tags are returned, and a name that matches none, such as
// "Popular", falls through to the popular tags.
std::vector<std::string_view> visible_tags(std::string_view search_text, std::string_view category) {
  std::string key = rt::text::unicode_lower(rt::text::trim(search_text));
  if (!key.empty()) {
    std::vector<std::string_view> out;
    for (const TagCategory& c : tag_categories()) {
      auto hits = name_contains_query(std::vector<std::string_view>(c.tags.begin(), c.tags.end()), key,
                                      [](std::string_view t) { return std::optional<std::string_view>(t); });
      out.insert(out.end(), hits.begin(), hits.end());
    }
    return out;
  }
  for (const TagCategory& c : tag_categories()) {
    if (c.name == category) return {c.tags.begin(), c.tags.end()};
  }
  auto p = popular_tags();
  return {p.begin(), p.end()};
}

// Counts the category's tags that are included or excluded, each once, for the number on its chip:
// two included and one excluded give 3.
size_t category_marks(const TagCategory& c, const anilist::BrowseFilters& f) {
  size_t n = 0;
  for (std::string_view t : c.tags) n += contains(f.tag_in, t) || contains(f.tag_not_in, t);
  return n;
}

// Edits the genre and tag lists in place and returns true only if one of them changed. Typing a
// theme search or switching category affects just which tags are listed, so neither reports a
// change or triggers a search.
bool genre_and_tag_filters(anilist::BrowseFilters& f) {
  bool changed = false;
  {
    const std::string title = fmt::format("Genres ({})", genre_names().size());
    FlowRow head(8, 4, text_size(Family::Semibold, 12, title).y / current_zoom());
    flow_label(head, title, Family::Semibold, 12, TEXT);
    flow_label(head, "Click to include · Right-click to exclude", Family::Proportional, 11, TEXT_FAINT);
    if (!f.genre_in.empty() || !f.genre_not_in.empty()) {
      head.item(text_size(Family::Proportional, 11, "Clear genres").x / current_zoom(),
                text_size(Family::Proportional, 11, "Clear genres").y / current_zoom());
      if (link_text("Clear genres", 11, ACCENT_LIGHT)) {
        f.genre_in.clear();
        f.genre_not_in.clear();
        changed = true;
      }
    }
    head.end();
  }
  space(5);
  {
    FlowRow chips(6, 5);
    for (std::string_view g : genre_names()) {
      // The state is taken before the chip handles its click, so a new state becomes visible on
      // the next frame. Inclusion is tested first and wins if a name is in both lists.
      int state = contains(f.genre_in, g) ? 1 : contains(f.genre_not_in, g) ? 2 : 0;
      chips.item(tri_chip_width(g, state));
      Response r = tri_chip(fmt::format("genre:{}", g), g, state, ACCENT_WASH, ACCENT, ACCENT_LIGHT);
      if (r.clicked) {
        anilist::click_genre_chip(f, g);
        changed = true;
      } else if (r.secondary_clicked) {
        anilist::toggle_excluded_filter(f.genre_in, f.genre_not_in, g);
        changed = true;
      }
    }
    chips.end();
  }
  space(10);
  // Works on a local copy that the two references below edit; it is written back at the end of the
  // function, so an early return would lose the user's typing.
  ThemeFilterText text = theme_filter_text();
  std::string& query = text.query;
  std::string& category = text.category;
  {
    // The flow row needs the field's height before the field exists, so the same padding is pushed
    // once just to measure it and again around the field itself. Both values must match.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, pt(8, 4));
    const float field_h = ImGui::GetFrameHeight() / current_zoom();
    ImGui::PopStyleVar();
    FlowRow head(8, 5, field_h);
    const std::string title = fmt::format("Themes & Tags ({})", 363);
    flow_label(head, title, Family::Semibold, 12, TEXT);
    head.item(250, field_h);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, pt(8, 4));
    ImGui::SetNextItemWidth(pt(250));
    toolkit_field("##theme_search", "Search all themes & tags… (Isekai, Shounen, Cyberpunk…)", query);
    ImGui::PopStyleVar();
    if (!query.empty()) {
      head.item(24, 24);
      Response x = click_area("clear_theme_search", ImVec2(24, 24));
      ImGui::GetWindowDrawList()->AddRectFilled(x.min, x.max, BG_RAISED.u32(), pt(6));
      ImVec2 e = text_size(Family::Proportional, 12, "×");
      draw_text(ImGui::GetWindowDrawList(), Family::Proportional, 12,
                ImVec2((x.min.x + x.max.x - e.x) * 0.5f, (x.min.y + x.max.y - e.y) * 0.5f), TEXT_FAINT, "×");
      if (x.clicked) query.clear();
    }
    if (!f.tag_in.empty() || !f.tag_not_in.empty()) {
      head.item(text_size(Family::Proportional, 11, "Clear themes").x / current_zoom(),
                text_size(Family::Proportional, 11, "Clear themes").y / current_zoom());
      if (link_text("Clear themes", 11, TAG_TEXT)) {
        f.tag_in.clear();
        f.tag_not_in.clear();
        changed = true;
      }
    }
    head.end();
  }
  // Category chips disappear during a search because visible_tags then ignores the category. A
  // query of spaces alone counts as blank here.
  if (rt::text::trim(query).empty()) {
    space(6);
    FlowRow cats(5, 5);
    cats.item(chip_width("Popular"));
    if (chip("Popular", category == "Popular").clicked) category = "Popular";
    for (const TagCategory& c : tag_categories()) {
      size_t n = category_marks(c, f);
      std::string t = n > 0 ? fmt::format("{} ({})", c.name, n) : std::string(c.name);
      cats.item(chip_width(t));
      if (chip(t, category == c.name).clicked) category = std::string(c.name);
    }
    cats.end();
  }
  space(6);
  std::vector<std::string_view> tags = visible_tags(query, category);
  {
    Panel p(BG_SURFACE, HAIRLINE, 10, 8, 8);
    if (!tags.empty()) {
      // Height of the wrapped chips, capped: measured in the previous frame.
      const ImGuiID hh = memory_id("search_theme_chips_h");
      // Starts at 150 on the first frame, then follows the stored height up to that cap: 64 units
      // of chips give a 64 unit box, while 400 units give 150 with scrolling.
      float h = std::min(memory_get<float>(hh).value_or(150.0f), 150.0f);
      ImGui::BeginChild("search_theme_chips_scroll", ImVec2(0, pt(h)), false);
      FlowRow row(6, 5);
      for (std::string_view t : tags) {
        int state = contains(f.tag_in, t) ? 1 : contains(f.tag_not_in, t) ? 2 : 0;
        row.item(tri_chip_width(t, state));
        Response r = tri_chip(fmt::format("tag:{}", t), t, state, TAG_FILL, TAG_TEXT, TAG_TEXT);
        if (r.clicked) {
          anilist::click_tag_chip(f, t);
          changed = true;
        } else if (r.secondary_clicked) {
          anilist::toggle_excluded_filter(f.tag_in, f.tag_not_in, t);
          changed = true;
        }
      }
      row.end();
      // The cursor position includes the scroll offset, so this is the full content height however
      // far the list is scrolled. It must be read before EndChild, while the child window is still
      // current.
      float content = (ImGui::GetCursorPosY()) / current_zoom();
      ImGui::EndChild();
      memory_put(hh, std::max(content, 26.0f));
    } else {
      label("No themes or tags match that search.", Family::Proportional, 11.5f, TEXT_FAINT);
    }
  }
  // Stores the query and category for the next frame.
  set_theme_filter_text(text);
  return changed;
}

// Draws the whole page and returns what the caller should do, or nothing. Filters and view
// settings are already updated in place by then; searching, resetting, opening details and
// changing page are left to the caller.
std::optional<DiscoverAction> discover_page(const DiscoverInputs& in, anilist::BrowseFilters& f, DiscoverView& view) {
  std::optional<DiscoverAction> action;
  // Any new query or filter restarts at the first page, since page 5 of the old results may not
  // exist in the new ones. The action carries no data: the caller reads the filters from f.
  auto search = [&] {
    f.page = 1;
    action = DiscoverAction{DiscoverAction::Search{}};
  };
  // With item spacing at zero, gaps come from the explicit space, same_line and flow row values.
  // The matching pop is at the very end, so the function must not return early.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  const float avail = ImGui::GetContentRegionAvail().x / current_zoom();
  const bool narrow = avail < 720;
  const size_t active = active_filter_count(f);
  // Old results do not count as shown while a new search is running, which also hides the count
  // badge and disables the random pick.
  const bool shown = !in.searching && !in.results.empty();
  std::string count_badge = fmt::format("{} titles • Page {}", in.results.size(), f.page);

  // Header.
  if (narrow) {
    FlowRow head(6, 6);
    head.item(3);
    accent_bar(20);
    head.item(0);
    label("Discover & Charts", Family::Bold, 20, TEXT);
    if (shown) {
      head.item(badge_width(count_badge));
      badge(count_badge, ACCENT_WASH, ACCENT_LIGHT);
    }
    head.end();
    space(6);
    FlowRow ctl(6, 6);
    view_controls(shown, view, active, action, [&](float w) { ctl.item(w); });
    ctl.end();
  } else {
    // Saved before the title moves the cursor, so the controls can be placed from the right end of
    // the same row.
    ImVec2 row0 = ImGui::GetCursorScreenPos();
    accent_bar(22);
    same_line(4);
    label("Discover & Charts", Family::Bold, 24, TEXT);
    if (shown) {
      same_line(6);
      badge(count_badge, ACCENT_WASH, ACCENT_LIGHT);
    }
    // Right to left from the row's end: the first control outermost.
    RightToLeft controls(row0, row0.x + pt(avail), 8);
    view_controls(shown, view, active, action, [&](float w) { controls.place(w); });
    controls.end();
  }
  space(10);

  // Controls card.
  {
    Panel card(BG_SURFACE, HAIRLINE, 12, narrow ? 10 : 14, narrow ? 10 : 14);
    const float inner = ImGui::GetContentRegionAvail().x / current_zoom();
    const float search_w = narrow ? 74 : 102;
    // Button width plus its 8 unit gap: 34 + 8 or 62 + 8. With 700 units inside and text present,
    // the wide layout leaves 700 - (70 + 102 + 16) = 512 for the field.
    const float clear_w = f.search.empty() ? 0 : (narrow ? 42 : 70);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, pt(10, 9));
    ImGui::SetNextItemWidth(pt(std::max(inner - (clear_w + search_w + 16), 80.0f)));
    // A one-shot request: SetKeyboardFocusHere applies to the next widget, so it must come right
    // before the field, and the flag is cleared so that focus is not grabbed again every frame.
    if (view.focus_search) {
      ImGui::SetKeyboardFocusHere();
      view.focus_search = false;
    }
    toolkit_field("##discover_query",
                  inner > 640 ? "Search any anime title or leave blank to browse top charts...  (/ or Ctrl+K)"
                              : "Search anime...",
                  f.search);
    // The field must lose its editing state in the same frame as Enter is pressed, so clicking
    // elsewhere does not search. This has to directly follow the field because it asks about the
    // last item.
    const bool enter = ImGui::IsItemDeactivated() && in.enter_pressed;
    probe_item("discover_query", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    ImGui::PopStyleVar();
    same_line(8);
    if (styled_button("Search", search_w, 34, ButtonKind::Primary).clicked || enter) search();
    if (!f.search.empty()) {
      same_line(8);
      bool clear = narrow ? icon_button(IconKind::Close, 34, false, "clear_query").clicked
                          : styled_button("Clear", 62, 34, ButtonKind::Secondary).clicked;
      if (clear) {
        // Clearing also runs a search, so the results match the now empty query and the remaining
        // filters.
        f.search.clear();
        search();
      }
    }
    space(10);
    {
      FlowRow charts(6, 6, kChipHeight);
      flow_label(charts, "Charts:", Family::Proportional, 12, TEXT_FAINT);
      for (const Chart& c : kCharts) {
        charts.item(chip_width(c.chip), kChipHeight);
        // Chart chips are drawn unselected and leave the filters untouched; just the key is handed
        // to the caller.
        if (chip(c.chip, false).clicked) action = DiscoverAction{DiscoverAction::BrowseSeason{std::string(c.key)}};
      }
      charts.end();
    }
    if (!f.genre_in.empty() || !f.genre_not_in.empty() || !f.tag_in.empty() || !f.tag_not_in.empty()) {
      space(8);
      FlowRow act(6, 6, 26);
      flow_label(act, "Active:", Family::Proportional, 11.5f, TEXT_FAINT);
      bool changed = false;
      auto chips = [&](std::vector<std::string>& list, std::string_view sign, Rgba fill, Rgba stroke, Rgba col) {
        // Iterates over a copy because a click erases from the real list, which would invalidate
        // the loop and the name in use.
        const std::vector<std::string> copy = list;
        for (const std::string& name : copy) {
          std::string t = fmt::format("{} {}", sign, name);
          act.item(removable_width(t), 26);
          if (removable_filter_chip(t, fill, stroke, col)) {
            std::erase(list, name);
            changed = true;
          }
        }
      };
      chips(f.genre_in, "+", ACCENT_WASH, ACCENT, ACCENT_LIGHT);
      chips(f.genre_not_in, "−", EXCLUDE_FILL, EXCLUDE_TEXT, EXCLUDE_TEXT);
      chips(f.tag_in, "+", TAG_FILL, TAG_TEXT, TAG_TEXT);
      chips(f.tag_not_in, "−", EXCLUDE_FILL, EXCLUDE_TEXT, EXCLUDE_TEXT);
      act.item(text_size(Family::Proportional, 11, "Clear tags").x / current_zoom(),
               text_size(Family::Proportional, 11, "Clear tags").y / current_zoom());
      if (link_text("Clear tags", 11, TEXT_FAINT)) {
        f.genre_in.clear();
        f.genre_not_in.clear();
        f.tag_in.clear();
        f.tag_not_in.clear();
        changed = true;
      }
      act.end();
      // Runs once after the whole row, whichever chips or link changed the lists.
      if (changed) search();
    }
    if (view.filters_open) {
      space(10);
      static constexpr std::string_view kSorts[] = {"Trending", "Top Rated", "Most Popular", "Newest", "Favorites", "Relevance"};
      static constexpr std::string_view kFormats[] = {"All Formats", "TV", "Movie", "OVA", "ONA", "Special"};
      static constexpr std::string_view kStatus[] = {"All Status", "Airing", "Finished", "Upcoming"};
      static constexpr std::string_view kSeasons[] = {"All Seasons", "Winter", "Spring", "Summer", "Fall"};
      static constexpr std::string_view kYears[] = {"All Years", "2026", "2025", "2024", "2023", "2022",
                                                    "2020s",     "2010s", "2000s", "Classic (<2000)"};
      static constexpr std::string_view kScores[] = {"Any Score", "85%+", "80%+", "75%+", "70%+"};
      // Each entry points straight at a filter string, so one loop can draw and edit all six
      // dropdowns.
      struct Drop {
        std::string_view caption, key;
        std::string* value;
        std::span<const std::string_view> options;
        float width;
      };
      const Drop drops[] = {{"Sort:", "sort", &f.sort_filter, kSorts, 118},       {"Format:", "format", &f.format_filter, kFormats, 102},
                            {"Status:", "status", &f.status_filter, kStatus, 102}, {"Season:", "season", &f.season_filter, kSeasons, 102},
                            {"Year:", "year", &f.year_filter, kYears, 114},        {"Min:", "score", &f.score_filter, kScores, 92}};
      FlowRow row(8, 6);
      bool changed = false;
      for (const Drop& d : drops) {
        // Caption, the 6 unit gap used inside filter_dropdown, and the combo width, so that a
        // caption and its combo wrap together.
        row.item(text_size(Family::Proportional, 11.5f, d.caption).x / current_zoom() + 6 + d.width);
        // The call must stay on the left of the operator: after a first change, short-circuiting
        // would otherwise skip drawing the remaining dropdowns for that frame.
        changed = filter_dropdown(d.key, d.caption, *d.value, d.options, d.width) || changed;
      }
      row.item(button_width("Reset", 72, ButtonKind::Secondary));
      // Leaves f as it is; the caller restores the defaults when it handles the action.
      if (styled_button("Reset", 72, 26, ButtonKind::Secondary).clicked) action = DiscoverAction{DiscoverAction::ResetFilters{}};
      row.end();
      if (changed) search();
      space(10);
      if (genre_and_tag_filters(f)) search();
    }
    space(8);
    {
      FlowRow recent(6, 6, kChipHeight);
      if (!in.recent_searches.empty()) {
        flow_label(recent, "Recent:", Family::Proportional, 12, TEXT_FAINT);
        // Shows the first seven entries at most, in the order given by the caller.
        for (size_t i = 0; i < in.recent_searches.size() && i < 7; ++i) {
          const std::string& q = in.recent_searches[i];
          recent.item(chip_width(q), kChipHeight);
          if (chip(q, false).clicked) {
            f.search = q;
            // A search for a specific title switches to relevance order, overriding the sort
            // chosen earlier. The suggestions below do the same.
            f.sort_filter = "Relevance";
            search();
          }
        }
        recent.item(text_size(Family::Proportional, 11, "Clear").x / current_zoom(),
                    text_size(Family::Proportional, 11, "Clear").y / current_zoom());
        if (link_text("Clear", 11, TEXT_FAINT)) action = DiscoverAction{DiscoverAction::ClearRecentSearches{}};
      } else {
        flow_label(recent, "Popular:", Family::Proportional, 12, TEXT_FAINT);
        for (std::string_view s : kSuggestions) {
          recent.item(chip_width(s), kChipHeight);
          if (chip(s, false).clicked) {
            f.search = std::string(s);
            f.sort_filter = "Relevance";
            search();
          }
        }
      }
      recent.end();
    }
  }
  space(12);

  // Body.
  if (in.searching) {
    // Uses the same column limits and gap as the results grid, so the placeholder cards have the
    // size of the real ones and the layout does not jump when results arrive.
    GridColumns g = grid_columns(ImGui::GetContentRegionAvail().x / current_zoom() - 1, 160, 206, 14);
    FlowRow row(14, 14);
    for (int i = 0; i < 10; ++i) {
      row.item(g.card_width);
      ImVec2 p = ImGui::GetCursorScreenPos();
      paint_skeleton(p, ImVec2(p.x + pt(g.card_width), p.y + pt(card_height(g.card_width))), 12);
      ImGui::Dummy(pt(g.card_width, card_height(g.card_width)));
    }
    row.end();
  } else if (!in.results.empty()) {
    // A zero size takes the space left in the window, so the results scroll by themselves while
    // the header and controls stay in place.
    ImGui::BeginChild("discover_results", ImVec2(0, 0), false);
    if (view.grid_view) {
      GridColumns g = grid_columns(ImGui::GetContentRegionAvail().x / current_zoom() - 1, 160, 206, 14);
      // Must run before the loop, which reads the width back through card_width for every card.
      set_card_width(g.card_width);
      FlowRow row(14, 16);
      for (const Anime& a : in.results) {
        row.item(card_width());
        CardOptions o;
        o.saved = in.my_list_ids != nullptr && in.my_list_ids->count(a.id) != 0;
        if (anime_card(a, o, in.covers, in.title_language, in.now).clicked) action = DiscoverAction{DiscoverAction::OpenDetails{a}};
      }
      row.end();
    } else {
      for (const Anime& a : in.results) list_row(in, a, action);
    }
    space(16);
    // A negative result means back, a positive one forward, and zero no click. The page number in
    // f is not changed here; from page 3 the action carries 2 or 4.
    const int step = pager_row("←  Previous Page", f.page > 1, fmt::format("Page {}", f.page), BG_SURFACE, in.has_next_page);
    if (step < 0) action = DiscoverAction{DiscoverAction::SetPage{std::max<uint32_t>(f.page - 1, 1)}};
    if (step > 0) action = DiscoverAction{DiscoverAction::SetPage{f.page + 1}};
    space(14);
    ImGui::EndChild();
  } else {
    // Reached whenever no search is running and the result list is empty.
    space(36);
    label("No anime matched those filters.", Family::Semibold, 16, TEXT);
    space(6);
    label("Try resetting filters or broadening your search terms.", Family::Proportional, 13, TEXT_FAINT);
    space(12);
    if (styled_button("Reset All Filters", 148, 34, ButtonKind::Secondary).clicked) {
      action = DiscoverAction{DiscoverAction::ResetFilters{}};
    }
  }
  ImGui::PopStyleVar();
  return action;
}

}  // namespace velmora_anime::ui
