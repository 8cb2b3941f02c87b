/*
 * Sorts airing entries into seven local weekdays and draws the chosen day as a grid of cards.
 * Every frame rebuilds the buckets from the inputs, and they hold indices into the entry span
 * rather than records. The caller keeps the view state (chosen day and list filter), which the
 * chips change in place. Clicks that need work elsewhere, a refresh or opening a show, come back
 * as the returned action.
 */
#include "ui/pages/calendar.hpp"

#include "text/display_text.hpp"
#include "ui/pages/browse_labels.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <ctime>
#include <fmt/format.h>

namespace velmora_anime::ui {
namespace {

// Indexed by the weekday numbers of local_weekday, so the order must stay Monday first.
constexpr std::array<std::string_view, 7> kDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// A null set means no list is known, and then nothing counts as listed.
bool listed(const std::unordered_set<uint32_t>* ids, uint32_t id) { return ids != nullptr && ids->count(id) != 0; }

}  // namespace

std::optional<uint8_t> local_weekday(int64_t unix_secs) {
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  // The C library counts from Sunday = 0; adding 6 modulo 7 moves Monday to 0 and Sunday to 6.
  return static_cast<uint8_t>((tm.tm_wday + 6) % 7);
}

// Entries without a next airing, or whose time has no local date, are dropped, so every stored
// index has a next_airing. The sort below relies on that when it dereferences the value unchecked.
WeekBuckets group_by_weekday(std::span<const Anime> entries, bool my_list_only,
                             const std::unordered_set<uint32_t>& my_list_ids) {
  WeekBuckets b;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Anime& a = entries[i];
    if (my_list_only && my_list_ids.count(a.id) == 0) continue;
    if (!a.next_airing) continue;
    auto day = local_weekday(a.next_airing->airing_at);
    if (!day) continue;
    b[*day].push_back(i);
  }
  for (auto& bucket : b) {
    // A stable sort keeps entries that air at the same second in input order, so cards do not swap
    // places between frames.
    std::stable_sort(bucket.begin(), bucket.end(), [&](size_t x, size_t y) {
      return entries[x].next_airing->airing_at < entries[y].next_airing->airing_at;
    });
  }
  return b;
}

// The last second before airing still counts down; at zero the text turns to "Aired just now".
// Units round down: 59 seconds left reads "in 0m", 5400 reads "in 1h 30m", and 90000 reads "in 1d
// 1h".
CountdownText calendar_countdown(const AiringSchedule& n, int64_t now) {
  int64_t secs = n.airing_at - now;
  if (secs < 1) return {fmt::format("Ep {} · Aired {}", n.episode, relative_time(-secs)), true};
  std::string clock = format_clock_time(n.airing_at);
  if (secs < 3600) return {fmt::format("Ep {} · {} (in {}m)", n.episode, clock, secs / 60), false};
  if (secs < 86400) {
    return {fmt::format("Ep {} · {} (in {}h {}m)", n.episode, clock, secs / 3600, (secs % 3600) / 60), false};
  }
  return {fmt::format("Ep {} · {} (in {}d {}h)", n.episode, clock, secs / 86400, (secs / 3600) % 24), false};
}

namespace {

bool day_card(const CalendarInputs& in, const Anime& a, float W) {
  Response r = click_area(fmt::format("day_card:{}", a.id), ImVec2(W, 112));
  // A card scrolled out of the clip area skips all painting, but its click result is still passed
  // on.
  if (!ImGui::IsRectVisible(r.min, r.max)) return r.clicked;
  if (r.hovered) note_hovered_anime(a);
  const bool mine = listed(in.my_list_ids, a.id);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(r.min, r.max, (r.hovered ? BG_HOVER : BG_SURFACE).u32(), pt(12));
  if (r.hovered) {
    dl->AddRect(r.min, r.max, HOVER_STROKE.u32(), pt(12), 0, pt(1.3f));
  } else if (mine) {
    dl->AddRect(r.min, r.max, ACCENT.u32(), pt(12), 0, pt(1.3f));
  } else {
    dl->AddRect(r.min, r.max, HAIRLINE.u32(), pt(12), 0, pt(1));
  }
  const std::string title = display_title(a.title, in.title_language);
  const Texture* tex = in.covers ? in.covers(a.cover_image, false) : nullptr;
  paint_poster_image(ImVec2(r.min.x + pt(10), r.min.y + pt(10)), ImVec2(r.min.x + pt(76), r.min.y + pt(102)), tex, 8,
                     title);
  const float x = r.min.x + pt(88);
  // The pixel distance is divided by the zoom to get back to unscaled units, less a margin of 10,
  // and kept at 40 or more on very narrow cards.
  const float w = std::max((r.max.x - x) / current_zoom() - 10, 40.0f);
  paint_text_fit(dl, x, r.min.y + pt(14), w, title, Family::Semibold, 14, TEXT);
  if (a.next_airing) {
    CountdownText c = calendar_countdown(*a.next_airing, in.now);
    paint_text_fit(dl, x, r.min.y + pt(40), w, c.text, Family::Proportional, 12.5f, c.aired ? SUCCESS : LINK);
  }
  std::vector<std::string> parts;
  if (mine) parts.emplace_back("In My List");
  if (a.average_score) parts.push_back(fmt::format("{}%", *a.average_score));
  for (size_t i = 0; i < a.genres.size() && i < 2; ++i) parts.push_back(a.genres[i]);
  paint_text_fit(dl, x, r.min.y + pt(68), w, fmt::format("{}", fmt::join(parts, " · ")), Family::Proportional, 11.5f,
                 mine ? ACCENT_LIGHT : TEXT_FAINT);
  return r.clicked;
}

}  // namespace

std::optional<CalendarAction> calendar_page(const CalendarInputs& in, CalendarView& view) {
  std::optional<CalendarAction> action;
  // Zero item spacing leaves all gaps to the explicit space and same_line calls. The push is
  // matched by the pop at the end, so any new early return must pop it too.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  static const std::unordered_set<uint32_t> kNone;
  const auto& ids = in.my_list_ids != nullptr ? *in.my_list_ids : kNone;
  // The buckets use the filter as it stood when the frame began; a toggle of the chip below
  // regroups them on the next frame.
  WeekBuckets buckets = group_by_weekday(in.entries, view.my_list_only, ids);
  const uint8_t today = local_weekday(in.now).value_or(0);
  // The highlighted tab is fixed here, before the chips run. A click changes view.selected_day,
  // which the card list further down reads again, so the cards switch in the same frame and the
  // highlight in the next.
  const uint8_t selected = std::min<uint8_t>(view.selected_day, 6);
  const float avail = ImGui::GetContentRegionAvail().x / current_zoom();
  const bool narrow = avail < 640;

  if (!narrow) {
    ImVec2 row0 = ImGui::GetCursorScreenPos();
    accent_bar(22);
    same_line(4);
    label("Weekly Airing Calendar", Family::Bold, 24, TEXT);
    same_line(6);
    // Counts all entries given, whatever the list filter hides; the tab counts follow the filter.
    badge(fmt::format("{} episodes this week", in.entries.size()), ACCENT_WASH, ACCENT_LIGHT);
    float right = row0.x + pt(avail);
    float refresh_w = button_width("Refresh", 88, ButtonKind::Secondary);
    float chip_w = chip_width("My List Only");
    ImGui::SameLine(0, 0);
    // Right-aligns the two controls by starting at the right edge minus both widths and the gap of
    // 8 between them.
    ImGui::SetCursorScreenPos(ImVec2(right - pt(refresh_w + 8 + chip_w), row0.y));
    if (chip("My List Only", view.my_list_only).clicked) view.my_list_only = !view.my_list_only;
    same_line(8);
    if (styled_button("Refresh", 88, 32, ButtonKind::Secondary).clicked) action = CalendarAction{CalendarAction::Refresh{}};
  } else {
    FlowRow head(4, 6);
    head.item(3);
    accent_bar(20);
    head.item(0);
    label("Weekly Calendar", Family::Bold, 20, TEXT);
    std::string n = fmt::format("{} eps", in.entries.size());
    head.item(badge_width(n));
    badge(n, ACCENT_WASH, ACCENT_LIGHT);
    head.end();
    space(6);
    FlowRow ctl(8, 6);
    ctl.item(chip_width("My List Only"));
    if (chip("My List Only", view.my_list_only).clicked) view.my_list_only = !view.my_list_only;
    ctl.item(button_width("Refresh", 84, ButtonKind::Secondary));
    if (styled_button("Refresh", 84, 30, ButtonKind::Secondary).clicked) action = CalendarAction{CalendarAction::Refresh{}};
    ctl.end();
  }
  label("Upcoming episodes across the next 7 days in your local timezone.", Family::Proportional, 12.5f, TEXT_FAINT);
  space(12);

  auto tab_text = [&](uint8_t d) {
    return d == today ? fmt::format("{} · Today ({})", kDays[d], buckets[d].size())
                      : fmt::format("{} ({})", kDays[d], buckets[d].size());
  };
  if (!narrow) {
    FlowRow tabs(8, 8);
    for (uint8_t d = 0; d < 7; ++d) {
      std::string t = tab_text(d);
      tabs.item(chip_width(t));
      if (chip(t, d == selected).clicked) view.selected_day = d;
    }
    tabs.end();
  } else {
    ImGui::BeginChild("calendar_days_strip", ImVec2(0, pt(40)), false, ImGuiWindowFlags_HorizontalScrollbar);
    for (uint8_t d = 0; d < 7; ++d) {
      if (d > 0) same_line(6);
      if (chip(tab_text(d), d == selected).clicked) view.selected_day = d;
    }
    ImGui::EndChild();
  }
  space(14);

  const std::vector<size_t>& day = buckets[std::min<uint8_t>(view.selected_day, 6)];
  // Placeholders appear only while there is nothing to show; a refresh with entries present keeps
  // their cards on screen.
  if (in.entries.empty() && in.loading) {
    float a = ImGui::GetContentRegionAvail().x / current_zoom();
    GridColumns g = grid_columns(a - 1, 280, 380, 14);
    FlowRow row(14, 14);
    for (int i = 0; i < 8; ++i) {
      row.item(g.card_width);
      ImVec2 p = ImGui::GetCursorScreenPos();
      paint_skeleton(p, ImVec2(p.x + pt(g.card_width), p.y + pt(108)), 12);
      ImGui::Dummy(pt(g.card_width, 108));
    }
    row.end();
  } else if (day.empty()) {
    Panel p(BG_SURFACE, HAIRLINE, 12, 18, 18);
    label(view.my_list_only ? "No anime from My List airing on this day." : "No scheduled episodes found for this day.",
          Family::Proportional, 14, TEXT_FAINT);
  } else {
    ImGui::BeginChild("calendar_day_scroll", ImVec2(0, 0), false);
    float a = ImGui::GetContentRegionAvail().x / current_zoom();
    GridColumns g = grid_columns(a - 1, 300, 420, 14);
    FlowRow row(14, 14);
    for (size_t i : day) {
      row.item(g.card_width);
      // The bucket index leads back to the entry, which the action hands to the caller.
      if (day_card(in, in.entries[i], g.card_width)) action = CalendarAction{CalendarAction::OpenDetails{in.entries[i]}};
    }
    row.end();
    space(16);
    ImGui::EndChild();
  }
  ImGui::PopStyleVar();
  return action;
}

}  // namespace velmora_anime::ui
