/*
 * Draws the drawer's header and below it one scrolling list, episodes or chapters, as the selected
 * tab says. The lists only draw and report which row was clicked. The drawer function acts on that
 * afterwards, once the child window and style changes are closed: a chapter becomes a seek, an
 * episode a queued play action, and both close the drawer. Rows outside the visible area still
 * take up their space, so the scroll range stays right, but are not painted.
 */
#include "player_view/drawer.hpp"

#include "player_view/player_widgets.hpp"
#include "player_view/popup_rows.hpp"
#include "vplayer/commands.hpp"
#include "vplayer/media_text.hpp"
#include "vplayer/status.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

namespace velmora_anime::vplayer {
namespace {

constexpr Rgba kDrawerText{244, 244, 247};
constexpr Rgba kMuted{108, 110, 124};
// Both limits are fractions of an episode, compared with a progress where 1 is the whole.
constexpr float kWatched = 0.85f;
constexpr float kStarted = 0.01f;

// The row tint of the current entry.
Rgba tint(Rgba accent) { return vp_colour_scaled(accent, 0.28f); }

Rgba white(uint8_t alpha) { return Rgba{255, 255, 255, alpha}; }

// The available width comes in pixels and is turned into points, the unit in which row sizes are
// given.
float avail_points() { return ImGui::GetContentRegionAvail().x / ui::pt(1.0f); }

void title_with_count(std::string_view title, size_t count) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 at = ImGui::GetCursorScreenPos();
  ImVec2 t = ui::text_size(ui::Family::Semibold, 16, title);
  std::string n = fmt::format("{}", count);
  ImVec2 c = ui::text_size(ui::Family::Proportional, 13, n);
  ui::draw_text(dl, ui::Family::Semibold, 16, at, kDrawerText, title);
  ui::draw_text(dl, ui::Family::Proportional, 13, ImVec2(at.x + t.x + ui::pt(8), at.y + (t.y - c.y) * 0.5f), kMuted, n);
  // Text painted through the draw list takes no room in the layout, so an empty item of the same
  // extent, at least 30 points high, reserves it.
  ImGui::Dummy(ImVec2(t.x + ui::pt(8) + c.x, std::max(t.y, ui::pt(30))));
}

}  // namespace

EpisodeRowStatus vp_episode_row_status(const EpisodeEntry& e, Rgba accent) {
  EpisodeRowStatus s;
  s.color = e.current ? vp_colour_scaled(accent, 1.4f) : kMuted;
  // The current entry is tested first, so it reads "Now playing" whatever its progress. For
  // others, 0.9 gives "Watched" and 0.5 gives "50% watched", both with a bar, while 0.01 or less
  // gives neither text nor bar.
  if (e.current) {
    s.text = "Now playing";
  } else if (e.progress >= kWatched) {
    s.text = "Watched";
  } else if (e.progress > kStarted) {
    s.text = fmt::format("{:.0f}% watched", static_cast<double>(e.progress) * 100.0);
  }
  s.bar = !e.current && e.progress > kStarted;
  return s;
}

bool vp_chapter_active(const ChapterInfo& c, double position) {
  // The end is exclusive: with chapters 0 to 90 and 90 to 180, position 90 belongs to the second
  // alone. A chapter whose end is not after its start has no usable end and stays active from its
  // start on.
  return position >= c.start && (c.start >= c.end || position < c.end);
}

std::optional<std::string> vp_drawer_title(size_t episodes, bool has_chapters, int tab) {
  // None means both lists have entries, and the header then shows two tab chips instead of a
  // title.
  if (episodes > 0 && has_chapters) return std::nullopt;
  if (episodes > 0 && tab == 0) return "Episodes";
  return "Chapters";
}

void vp_drawer_header(PlayerView& view, size_t chapter_count) {
  const size_t episodes = view.episodes.size();
  // The group turns either form of the header into one item, so the close button can be put on the
  // same line.
  ImGui::BeginGroup();
  if (auto title = vp_drawer_title(episodes, chapter_count > 0, view.drawer_tab)) {
    title_with_count(*title, *title == "Episodes" ? episodes : chapter_count);
  } else {
    if (vp_pill_label(fmt::format("Episodes ({})", episodes), view.drawer_tab == 0, view.accent, "vp-drawer-ep").clicked) {
      view.drawer_tab = 0;
    }
    ImGui::SameLine(0, ui::pt(6));
    if (vp_pill_label(fmt::format("Chapters ({})", chapter_count), view.drawer_tab == 1, view.accent, "vp-drawer-ch").clicked) {
      view.drawer_tab = 1;
    }
  }
  ImGui::EndGroup();
  const float close = ui::pt(30);
  // The offset leaves 30 points at the right edge of the content for the close button.
  ImGui::SameLine(std::max(ImGui::GetWindowContentRegionMax().x - close, ImGui::GetCursorPosX()));
  vp_drawer_close_button(view);
}

std::optional<size_t> vp_episode_list(const PlayerView& view, bool scroll_to_current) {
  std::optional<size_t> picked;
  const Rgba accent = view.accent;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (size_t i = 0; i < view.episodes.size(); ++i) {
    const EpisodeEntry& e = view.episodes[i];
    // The id is built from the index, so entries with the same episode number remain separate
    // rows.
    ui::Response r = ui::click_area(fmt::format("vp-drawer-ep:{}", i), ImVec2(avail_points(), 58));
    // This must come before the visibility test, because the current row may be off screen just
    // when scrolling to it is needed. The 0.5 brings it to the middle of the list.
    if (e.current && scroll_to_current) ImGui::SetScrollHereY(0.5f);
    if (!ImGui::IsItemVisible()) continue;
    const ImVec2 a = r.min;
    const ImVec2 b = r.max;
    dl->AddRectFilled(a, b, (e.current ? tint(accent) : white(r.hovered ? 18 : 7)).u32(), ui::pt(10));
    if (e.current) dl->AddRect(a, b, accent.u32(), ui::pt(10), 0, ui::pt(1.5f));

    // The badge is 40 points high in a row of 58, which leaves 9 above and below.
    ImVec2 badge_min(a.x + ui::pt(8), a.y + ui::pt(9));
    ImVec2 badge_max(badge_min.x + ui::pt(40), badge_min.y + ui::pt(40));
    dl->AddRectFilled(badge_min, badge_max, (e.current ? accent : white(22)).u32(), ui::pt(8));
    ImVec2 n = ui::text_size(ui::Family::Semibold, 15, e.number);
    ui::draw_text(dl, ui::Family::Semibold, 15,
                  ImVec2((badge_min.x + badge_max.x - n.x) * 0.5f, (badge_min.y + badge_max.y - n.y) * 0.5f), kDrawerText,
                  e.number);

    const float text_left = badge_max.x + ui::pt(10);
    std::string title = e.title.empty() ? fmt::format("Episode {}", e.number) : e.title;
    ui::LaidText t = ui::layout_single_line(title, ui::Family::Semibold, 14, (b.x - ui::pt(10) - text_left) / ui::pt(1));
    ui::paint_laid(dl, t, ImVec2(text_left, a.y + ui::pt(12)), kDrawerText);

    EpisodeRowStatus s = vp_episode_row_status(e, accent);
    if (!s.text.empty()) ui::draw_text(dl, ui::Family::Proportional, 12, ImVec2(text_left, a.y + ui::pt(38) - ui::pt(7)), s.color, s.text);
    if (s.bar) {
      ImVec2 track_min(text_left, b.y - ui::pt(7));
      ImVec2 track_max(b.x - ui::pt(12), b.y - ui::pt(4));
      dl->AddRectFilled(track_min, track_max, white(30).u32(), ui::pt(1.5f));
      // The clamp keeps the fill inside its track if the progress lies outside 0 to 1.
      float fill = std::clamp(e.progress, 0.0f, 1.0f);
      dl->AddRectFilled(track_min, ImVec2(track_min.x + (track_max.x - track_min.x) * fill, track_max.y), accent.u32(),
                        ui::pt(1.5f));
    }
    // A click on the episode that is already playing is ignored, so it does not start again.
    if (r.clicked && !e.current) picked = i;
  }
  return picked;
}

std::optional<double> vp_chapter_list(Rgba accent, std::span<const ChapterInfo> chapters, double position) {
  std::optional<double> picked;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (size_t i = 0; i < chapters.size(); ++i) {
    const ChapterInfo& c = chapters[i];
    ui::Response r = ui::click_area(fmt::format("vp-drawer-ch:{}", i), ImVec2(avail_points(), 48));
    // The result is the chapter's start time rather than its index, so the caller can seek to it
    // directly.
    if (r.clicked) picked = c.start;
    if (!ImGui::IsItemVisible()) continue;
    const bool active = vp_chapter_active(c, position);
    const ImVec2 a = r.min;
    const ImVec2 b = r.max;
    dl->AddRectFilled(a, b, (active ? tint(accent) : white(r.hovered ? 18 : 7)).u32(), ui::pt(10));
    if (active) dl->AddRect(a, b, accent.u32(), ui::pt(10), 0, ui::pt(1.5f));

    // The chip is 30 points high in a row of 48, again with 9 above and below.
    ImVec2 chip_min(a.x + ui::pt(8), a.y + ui::pt(9));
    ImVec2 chip_max(chip_min.x + ui::pt(52), chip_min.y + ui::pt(30));
    dl->AddRectFilled(chip_min, chip_max, (active ? accent : white(20)).u32(), ui::pt(6));
    std::string start = format_duration(c.start);
    ImVec2 st = ui::text_size(ui::Family::Semibold, 11.5f, start);
    ui::draw_text(dl, ui::Family::Semibold, 11.5f,
                  ImVec2((chip_min.x + chip_max.x - st.x) * 0.5f, (chip_min.y + chip_max.y - st.y) * 0.5f), kDrawerText, start);

    const float text_left = chip_max.x + ui::pt(10);
    // In a very narrow drawer the title still gets 40 points, so its layout width cannot reach
    // zero or below.
    float width = std::max((b.x - text_left) / ui::pt(1) - 10.0f, 40.0f);
    ui::LaidText t = ui::layout_single_line(fmt::format("{}. {}", i + 1, c.title), ui::Family::Proportional, 13.5f, width);
    ui::paint_laid(dl, t, ImVec2(text_left, (a.y + b.y - t.extent.y) * 0.5f), kDrawerText);
  }
  return picked;
}

void vp_chapters_drawer(PlayerView& view, bool scroll_to_current) {
  // A player without chapter information gives an empty list, which the header counts as 0.
  std::vector<ChapterInfo> chapters = vp_chapters(view.player).value_or(std::vector<ChapterInfo>{});
  // The drawer's spaces are its own: 6 points after the header, 6 between rows, nothing more.
  const float spacing_x = ImGui::GetStyle().ItemSpacing.x;
  // With vertical spacing at zero, the gap under the header is exactly the 6 points added below
  // it.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(spacing_x, 0));
  vp_drawer_header(view, chapters.size());
  ui::space(6);
  const ImVec2 rows_spacing(spacing_x, ui::pt(6));
  if (view.drawer_tab == 1) {
    // Read once, so the whole list is compared with the same position.
    double position = vp_position(view.player);
    ImGui::BeginChild("vp-drawer-chapters", ImVec2(0, 0), false);
    // Pushed inside the child window and popped before it ends, because the toolkit expects each
    // window to leave the style stack as it found it.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, rows_spacing);
    auto start = vp_chapter_list(view.accent, chapters, position);
    ImGui::PopStyleVar();
    ImGui::EndChild();
    ImGui::PopStyleVar();
    if (start) {
      // The seek waits until the list is finished, so the chapters are not affected while their
      // rows are being drawn.
      vp_seek(view.player, *start);
      view.drawer_open = false;
    }
  } else {
    ImGui::BeginChild("vp-drawer-episodes", ImVec2(0, 0), false);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, rows_spacing);
    auto index = vp_episode_list(view, scroll_to_current);
    ImGui::PopStyleVar();
    ImGui::EndChild();
    ImGui::PopStyleVar();
    if (index) {
      // The action carries the index into the view's episode list, not the episode number shown on
      // the badge.
      view.actions.push_back(PlayerAction{action::Play{static_cast<uint32_t>(*index)}});
      view.drawer_open = false;
    }
  }
}

}  // namespace velmora_anime::vplayer
