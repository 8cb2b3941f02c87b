/*
 * Draws one page of a Home section as a grid of anime cards under a title header, with a pager
 * below, and returns at most one action for the click made. The body shows one of four states,
 * tested in this order: failed, loading, empty, filled. The inputs are only read: back, retry, a
 * card or the pager writes the action, and the page change itself is left to the caller. The pager
 * row is a function of its own that reports just a step, which the page adds to its current
 * number.
 */
#include "ui/pages/section_all.hpp"

#include "text/display_text.hpp"
#include "ui/pages/anime_card.hpp"
#include "ui/pages/browse_labels.hpp"
#include "ui/pages/home.hpp"

#include <imgui_internal.h>

#include <fmt/format.h>

namespace velmora_anime::ui {

// Each item reserves its width before its widget is drawn, so the text and look measured must be
// the ones drawn. The row is as high as the buttons.
int pager_row(std::string_view previous, bool previous_enabled, std::string_view page_badge, Rgba badge_fill,
              bool next_enabled) {
  TextButtonLook look;
  look.radius = 9;
  constexpr std::string_view next = "Next Page  →";
  int step = 0;
  FlowRow row(6, 6, look.height);
  row.item(text_button_width(previous, look), look.height);
  if (text_button(previous, look, previous_enabled)) step = -1;
  row.item(badge_width(page_badge), badge_height());
  badge(page_badge, badge_fill, TEXT_DIM);
  row.item(text_button_width(next, look), look.height);
  if (text_button(next, look, next_enabled)) step = 1;
  row.end();
  return step;
}

std::optional<SectionAction> section_all_page(const SectionInputs& in) {
  std::optional<SectionAction> action;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  const float avail = ImGui::GetContentRegionAvail().x / current_zoom();
  // Widths are in points, the pixel width divided by the zoom. At 640, for example, the header has
  // lost its Back button but keeps the subtitle and the large title.
  const bool narrow = avail < 600;
  const bool compact = avail < 680;
  std::string page_badge = fmt::format("Page {}", in.page);
  {
    const std::string_view title = home_section_title(in.section);
    const float title_size = narrow ? 19 : 24;
    const float title_h = text_size(Family::Bold, title_size, title).y / current_zoom();
    FlowRow head(8, 6, std::max(compact ? 0.0f : 32.0f, title_h));
    if (!compact) {
      head.item(button_width("← Back", 76, ButtonKind::Secondary), 32);
      if (styled_button("← Back", 76, 32, ButtonKind::Secondary).clicked) action = SectionAction{SectionAction::Back{}};
    }
    head.item(0, title_h);
    label(title, Family::Bold, title_size, TEXT);
    if (!narrow) {
      const std::string_view sub = home_section_subtitle(in.section);
      head.item(0, text_size(Family::Proportional, 12.5f, sub).y / current_zoom());
      label(sub, Family::Proportional, 12.5f, TEXT_FAINT);
    }
    head.item(badge_width(page_badge), badge_height());
    badge(page_badge, ACCENT_WASH, ACCENT_LIGHT);
    head.end();
  }
  space(16);
  ImGui::BeginChild("section_all_scroll", ImVec2(0, 0), false);
  GridColumns g = grid_columns(ImGui::GetContentRegionAvail().x / current_zoom() - 1, 160, 206, 16);
  // The width is set before it is read back, so the slots and placeholders below use this grid's
  // columns.
  set_card_width(g.card_width);
  const float W = card_width();
  // Tested before loading: with both flags set, the error and its retry are shown.
  if (in.failed) {
    label("Could not load this page.", Family::Proportional, 13, ERROR);
    space(10);
    FlowRow row(8, 8);
    row.item(button_width("Retry", 96, ButtonKind::Primary));
    if (styled_button("Retry", 96, 32, ButtonKind::Primary).clicked) action = SectionAction{SectionAction::SetPage{in.page}};
    // The header has no way back below 680 pt: the failed page offers one.
    if (compact) {
      row.item(button_width("← Back", 76, ButtonKind::Secondary));
      if (styled_button("← Back", 76, 32, ButtonKind::Secondary).clicked) action = SectionAction{SectionAction::Back{}};
    }
    row.end();
  } else if (in.loading) {
    FlowRow row(16, 16);
    for (int i = 0; i < 12; ++i) {
      row.item(W);
      ImVec2 p = ImGui::GetCursorScreenPos();
      paint_skeleton(p, ImVec2(p.x + pt(W), p.y + pt(card_height(W))), 12);
      ImGui::Dummy(pt(W, card_height(W)));
    }
    row.end();
  } else {
    const bool latest = in.section == kLatestUpdated;
    if ((latest && in.latest.empty()) || (!latest && in.anime.empty())) {
      label("No entries available on this page.", Family::Proportional, 13, TEXT_FAINT);
    } else {
      FlowRow row(16, 16);
      if (latest) {
        for (const ReleaseRow& r : in.latest) {
          // Skipped before a slot is reserved, so a row without an anime leaves no gap in the
          // grid.
          if (r.anime == nullptr) continue;
          row.item(W);
          CardOptions o;
          o.saved = in.my_list_ids != nullptr && in.my_list_ids->count(r.anime->id) != 0;
          o.first_line = fmt::format("Ep {} · {}", r.max_episode, relative_time(in.now - r.dropped_at));
          std::string when = format_short_datetime(r.dropped_at);
          if (!when.empty()) o.second_line = std::move(when);
          if (anime_card(*r.anime, o, in.covers, in.title_language, in.now).clicked) {
            action = SectionAction{SectionAction::OpenDetails{*r.anime}};
          }
        }
      } else {
        for (size_t i = 0; i < in.anime.size(); ++i) {
          const Anime& a = in.anime[i];
          row.item(W);
          CardOptions o;
          o.saved = in.my_list_ids != nullptr && in.my_list_ids->count(a.id) != 0;
          // The index counts within the page, so a rank is right on page 1 alone: index 0 gets
          // rank 1.
          if (in.section == kTrending && in.page == 1) o.rank = static_cast<uint32_t>(i + 1);
          o.countdown = in.section == kAiring;
          if (anime_card(a, o, in.covers, in.title_language, in.now).clicked) {
            action = SectionAction{SectionAction::OpenDetails{a}};
          }
        }
      }
      row.end();
    }
  }
  // No pager while a page loads; a failed page keeps it, so the user can move on to a neighbouring
  // page.
  if (!in.loading || in.failed) {
    space(18);
    if (int step = pager_row("←  Prev Page", in.page > 1, page_badge, BG_RAISED, in.has_next)) {
      // Previous is enabled only above page 1, so the unsigned sum stays at 1 or more: page 3 with
      // step -1 gives 2.
      action = SectionAction{SectionAction::SetPage{in.page + step}};
    }
    space(14);
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
  return action;
}

}  // namespace velmora_anime::ui
