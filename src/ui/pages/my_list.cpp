/*
 * Draws the page of saved anime and offline episodes, and works out which saved shows appear, in
 * what order and with which episode to play next. Each frame the inputs and the view's filter,
 * chip and sort are hashed; the filtered, sorted rows are rebuilt only when that hash changes, and
 * otherwise the rows kept in the view are drawn again. A row holds a position in the saved list
 * rather than a copy of the show, so rows only make sense beside the list they were built from.
 * Clicks carry out nothing here: they become one optional action that is returned to the caller.
 */
#include "ui/pages/my_list.hpp"

#include "records/atomic_file.hpp"
#include "text/display_text.hpp"
#include "ui/app_rules.hpp"
#include "ui/pages/anime_card.hpp"
#include "ui/pages/browse_labels.hpp"
#include "ui/toolkit_look.hpp"

#include <rt/text.hpp>

#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <fmt/format.h>
#include <unordered_map>

namespace velmora_anime::ui {
namespace {

// The order here is the order in which the choices are drawn, so an enumerator missing from these
// arrays cannot be picked on the page.
constexpr std::array<MyListSort, 4> kSorts{MyListSort::LastWatched, MyListSort::NextAiring, MyListSort::HighestScore,
                                           MyListSort::TitleAZ};
constexpr std::array<MyListFilter, 5> kFilters{MyListFilter::All, MyListFilter::NewEps, MyListFilter::InProgress,
                                               MyListFilter::Unstarted, MyListFilter::Completed};

// Little-endian byte sink for the row cache key.
struct KeyBytes {
  std::vector<uint8_t> b;
  void raw(std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
  template <class T>
  void num(T v) {
    // The unsigned copy makes the shifts well defined for negative values. A 32-bit 0x0102 is
    // stored as 02 01 00 00.
    auto u = static_cast<std::make_unsigned_t<T>>(v);
    for (size_t i = 0; i < sizeof(T); ++i) b.push_back(static_cast<uint8_t>(u >> (8 * i)));
  }
  template <class T>
  void opt(const std::optional<T>& v) {
    // The presence flag comes first, so a missing value and a stored 0 give different bytes.
    num<uint64_t>(v ? 1 : 0);
    if (v) num<T>(*v);
  }
};

// The history of one anime folded into a single record. An anime with no history entry has no
// record at all, which is what the Unstarted chip tests.
struct WatchSummary {
  int64_t last_updated = 0;
  uint32_t completed_count = 0;
  uint32_t watched_through = 0;
  std::optional<uint32_t> resume_episode;  // from the anime's newest entry
};

}  // namespace

std::string_view sort_label(MyListSort s) {
  switch (s) {
    case MyListSort::LastWatched: return "Last Watched";
    case MyListSort::NextAiring: return "Next Airing";
    case MyListSort::HighestScore: return "Highest Score";
    case MyListSort::TitleAZ: return "Title (A–Z)";
  }
  // Reached only with a value outside the enumerators; it falls back to the default order's label.
  return "Last Watched";
}

std::string_view filter_label(MyListFilter f) {
  switch (f) {
    case MyListFilter::All: return "All";
    case MyListFilter::NewEps: return "New Eps";
    case MyListFilter::InProgress: return "In Progress";
    case MyListFilter::Unstarted: return "Unstarted";
    case MyListFilter::Completed: return "Completed";
  }
  return "All";
}

// Hashes the view settings and the list data that rows depend on. A new input that affects
// filtering, sorting or a row's numbers has to be added here too, or the cached rows stay as they
// were when it changes.
uint64_t my_list_fingerprint(const MyListView& view, std::string_view title_language, std::span<const Anime> my_list,
                             std::span<const WatchProgress> history, std::span<const ReleaseRow> early) {
  KeyBytes k;
  k.b.reserve(64 + my_list.size() * 40 + history.size() * 17 + early.size() * 8);
  // Trimmed just as the row builder trims it, so typing a trailing space does not force a rebuild.
  k.raw(rt::text::trim(view.filter));
  // 0xFF cannot occur in UTF-8 text, so it marks where the filter ends; the same goes for the
  // language below.
  k.b.push_back(0xFF);
  k.num<uint64_t>(static_cast<uint64_t>(view.chip));
  k.num<uint64_t>(static_cast<uint64_t>(view.sort));
  k.raw(title_language);
  k.b.push_back(0xFF);
  // The count fixes where this list ends and the next begins. Hashing the ids in list order also
  // means a reordered list is rebuilt, which the positions stored in the rows rely on.
  k.num<uint64_t>(my_list.size());
  for (const Anime& a : my_list) {
    k.num<uint32_t>(a.id);
    k.opt(a.episodes);
    k.opt(a.average_score);
    k.num<uint64_t>(a.next_airing ? 1 : 0);
    if (a.next_airing) {
      k.num<uint32_t>(a.next_airing->episode);
      k.num<int64_t>(a.next_airing->airing_at);
    }
  }
  k.num<uint64_t>(history.size());
  for (const WatchProgress& w : history) {
    k.num<uint32_t>(w.anime_id);
    k.num<uint32_t>(w.episode);
    k.b.push_back(w.completed ? 1 : 0);
    k.num<int64_t>(w.updated_at);
  }
  k.num<uint64_t>(early.size());
  for (const ReleaseRow& r : early) {
    k.num<uint32_t>(r.anime != nullptr ? r.anime->id : 0);
    k.num<uint32_t>(r.max_episode);
  }
  return siphash13(k.b);
}

// Makes one pass over the history, one over the early releases and one over the saved list, then
// sorts. The fingerprint passed in must have been computed from these same arguments, because it
// is stored as the mark of what the rows represent.
void build_my_list_rows(MyListView& view, std::string_view title_language, std::span<const Anime> my_list,
                        std::span<const WatchProgress> history, std::span<const ReleaseRow> early,
                        uint64_t fingerprint) {
  std::unordered_map<uint32_t, WatchSummary> summaries;
  summaries.reserve(history.size());
  for (const WatchProgress& w : history) {
    auto [it, first] = summaries.try_emplace(w.anime_id);
    WatchSummary& s = it->second;
    // Only the first entry met for an anime sets the resume episode, so the history has to come
    // newest first. Episode 5 completed resumes at 6, episode 5 unfinished at 5, and episode 0 at
    // 1.
    if (first) s.resume_episode = w.episode == 0 ? 1 : w.completed ? w.episode + 1 : w.episode;
    // An unfinished episode counts as watched up to the one before it: 5 completed gives 5, 5
    // unfinished gives 4. The test for 0 keeps the unsigned subtraction from wrapping.
    uint32_t watched = w.completed ? w.episode : (w.episode > 0 ? w.episode - 1 : 0);
    if (w.completed) ++s.completed_count;
    s.watched_through = std::max(s.watched_through, watched);
    s.last_updated = std::max(s.last_updated, w.updated_at);
  }
  std::unordered_map<uint32_t, uint32_t> early_max;
  for (const ReleaseRow& r : early) {
    if (r.anime == nullptr) continue;
    // A new key starts at 0, so the maximum works for the first release of an anime as well as for
    // repeated ones.
    uint32_t& m = early_max[r.anime->id];
    m = std::max(m, r.max_episode);
  }
  const std::string needle = rt::text::unicode_lower(rt::text::trim(view.filter));

  std::vector<MyListRow> rows;
  uint64_t new_total = 0;
  for (size_t i = 0; i < my_list.size(); ++i) {
    const Anime& a = my_list[i];
    auto sit = summaries.find(a.id);
    const WatchSummary* s = sit == summaries.end() ? nullptr : &sit->second;
    MyListRow row;
    row.index = i;
    std::optional<uint32_t> latest;
    if (auto e = early_max.find(a.id); e != early_max.end()) latest = e->second;
    // If episode 8 airs next, episode 7 is taken as the latest one out. A next episode of 1 means
    // nothing has aired, so it gives no latest. An early release with a higher number wins.
    if (a.next_airing && a.next_airing->episode >= 2) latest = std::max(latest.value_or(0), a.next_airing->episode - 1);
    uint32_t through = s != nullptr ? s->watched_through : 0;
    // With episode 7 out and 4 watched through, the row gets latest 7 and new_count 3. Without
    // history the start is 0, so all 7 count as new.
    if (latest && *latest > through) {
      row.has_new = true;
      row.latest = *latest;
      row.new_count = *latest - through;
      // Counted before the text filter and the chip drop any row, so the header's total covers the
      // whole saved list whatever is being shown.
      ++new_total;
    }
    if (!needle.empty()) {
      std::string shown = display_title(a.title, title_language);
      // A match in any one of the three titles is enough, so a show can be found by its romaji or
      // English name while another title is displayed.
      bool hit = rt::text::unicode_lower(shown).find(needle) != std::string::npos ||
                 rt::text::unicode_lower(a.title.romaji.value_or("")).find(needle) != std::string::npos ||
                 rt::text::unicode_lower(a.title.english.value_or("")).find(needle) != std::string::npos;
      if (!hit) continue;
    }
    // Needs a known episode count of at least 1. A show whose length is unknown is therefore never
    // completed and stays under In Progress once it has history.
    bool completed = a.episodes && *a.episodes >= 1 && s != nullptr && s->completed_count >= *a.episodes;
    bool keep = true;
    switch (view.chip) {
      case MyListFilter::All: break;
      case MyListFilter::NewEps: keep = row.has_new; break;
      case MyListFilter::InProgress: keep = s != nullptr && !completed; break;
      case MyListFilter::Unstarted: keep = s == nullptr; break;
      case MyListFilter::Completed: keep = completed; break;
    }
    if (!keep) continue;
    row.resume_episode = s != nullptr && s->resume_episode ? *s->resume_episode : 1;
    // Finishing episode 12 of 12 would resume at 13; this brings it back to 12. An unknown or zero
    // episode count sets no limit.
    if (a.episodes && *a.episodes > 0 && *a.episodes < row.resume_episode) row.resume_episode = *a.episodes;
    rows.push_back(row);
  }

  // Every order uses a stable sort, so rows that compare equal keep their saved-list order and do
  // not jump about between rebuilds.
  switch (view.sort) {
    case MyListSort::LastWatched: {
      std::unordered_map<uint32_t, int64_t> last_updated;
      last_updated.reserve(summaries.size());
      for (const auto& [id, s] : summaries) last_updated.emplace(id, s.last_updated);
      std::stable_sort(rows.begin(), rows.end(), [&](const MyListRow& x, const MyListRow& y) {
        return home_card_order_cmp(my_list[x.index].id, my_list[y.index].id, last_updated);
      });
      break;
    }
    case MyListSort::NextAiring: {
      auto key = [&](const MyListRow& r) {
        const Anime& a = my_list[r.index];
        // Shows without a next airing get the largest key and so sort last; in the score order
        // below, a missing score counts as 0 and ends up at the bottom in the same way.
        return a.next_airing ? a.next_airing->airing_at : INT64_MAX;
      };
      std::stable_sort(rows.begin(), rows.end(), [&](const MyListRow& x, const MyListRow& y) { return key(x) < key(y); });
      break;
    }
    case MyListSort::HighestScore: {
      auto key = [&](const MyListRow& r) { return my_list[r.index].average_score.value_or(0); };
      std::stable_sort(rows.begin(), rows.end(), [&](const MyListRow& x, const MyListRow& y) { return key(x) > key(y); });
      break;
    }
    case MyListSort::TitleAZ: {
      const auto keys = title_sort_keys(my_list, title_language, 0);
      // The keys are made for the whole saved list and looked up by each row's position in it, not
      // by its place among the filtered rows.
      std::stable_sort(rows.begin(), rows.end(),
                       [&](const MyListRow& x, const MyListRow& y) { return keys[x.index].first < keys[y.index].first; });
      break;
    }
  }
  view.rows = std::move(rows);
  view.new_total = new_total;
  view.fingerprint = fingerprint;
  view.valid = true;
}

namespace {

// The hash is computed on every call; only the filtering and sorting are skipped when nothing has
// changed.
void refresh_rows(const MyListInputs& in, MyListView& view) {
  uint64_t f = my_list_fingerprint(view, in.title_language, in.my_list, in.history, in.early);
  if (!view.valid || f != view.fingerprint) build_my_list_rows(view, in.title_language, in.my_list, in.history, in.early, f);
}

void sort_combo(MyListView& view, float width) {
  ImGui::SetNextItemWidth(pt(width));
  // Copied into a string because the combo takes a C string, and a string_view does not promise a
  // terminating null.
  std::string shown(sort_label(view.sort));
  if (toolkit_combo("##watchlist_sort_combo", shown.c_str())) {
    for (MyListSort s : kSorts) {
      std::string l(sort_label(s));
      if (ImGui::Selectable(l.c_str(), s == view.sort)) view.sort = s;
    }
    // Must be called only when the combo reported itself open, hence its place inside the branch.
    ImGui::EndCombo();
  }
}

// Edits the view directly; the rows catch up at the next refresh_rows call. The wide layout is one
// flowing row, the narrow one stacks field, chips and sort.
void toolbar(MyListView& view, bool narrow) {
  Panel panel(BG_SURFACE, HAIRLINE, 12, narrow ? 10 : 14, 10);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, pt(10, narrow ? 7 : 6));
  // The texts of a line centre on its chips and fields.
  const float field_h = ImGui::GetFrameHeight() / current_zoom();
  const float line_h = std::max(field_h, 28.0f);
  if (!narrow) {
    FlowRow row(8, 8, line_h);
    row.item(210, field_h);
    ImGui::SetNextItemWidth(pt(210));
    toolkit_field("##my_list_filter", "Filter My List…", view.filter);
    if (!view.filter.empty()) {
      row.item(button_width("X", 28, ButtonKind::Ghost), 28);
      if (styled_button("X", 28, 28, ButtonKind::Ghost).clicked) view.filter.clear();
    }
    for (MyListFilter f : kFilters) {
      row.item(chip_width(filter_label(f)), 28);
      if (chip(filter_label(f), view.chip == f).clicked) view.chip = f;
    }
    const ImVec2 sort = text_size(Family::Proportional, 12, "Sort:");
    row.item_after(8 + 6, sort.x / current_zoom(), sort.y / current_zoom());
    label("Sort:", Family::Proportional, 12, TEXT_FAINT);
    row.item(142, field_h);
    sort_combo(view, 142);
    row.end();
  } else {
    float avail = ImGui::GetContentRegionAvail().x / current_zoom();
    // The 36 makes room for the clear button: a 4 gap, the 28 icon and the 4 that is kept free
    // even without it. The field never goes below 120.
    ImGui::SetNextItemWidth(pt(std::max(avail - (view.filter.empty() ? 4.0f : 36.0f), 120.0f)));
    toolkit_field("##my_list_filter", "Filter My List…", view.filter);
    if (!view.filter.empty()) {
      same_line(4);
      if (icon_button(IconKind::Close, 28, false, "clear_filter").clicked) view.filter.clear();
    }
    space(8);
    FlowRow chips(6, 6);
    for (MyListFilter f : kFilters) {
      chips.item(chip_width(filter_label(f)));
      if (chip(filter_label(f), view.chip == f).clicked) view.chip = f;
    }
    chips.end();
    space(8);
    FlowRow sort(6, 6, field_h);
    flow_label(sort, "Sort:", Family::Proportional, 12, TEXT_FAINT);
    sort.item(156, field_h);
    sort_combo(view, 156);
    sort.end();
  }
  ImGui::PopStyleVar();
}

void offline_section(const MyListInputs& in, std::optional<HomeAction>& action) {
  FlowRow head(8, 6);
  head.item(0);
  label("Offline Library", Family::Semibold, 17, TEXT);
  head.item(badge_width("Protected from Clear Cache"));
  badge("Protected from Clear Cache", SUCCESS_FILL, SUCCESS);
  head.end();
  space(10);
  const bool compact = ImGui::GetContentRegionAvail().x / current_zoom() < 540;
  for (const OfflineEpisode& e : in.offline) {
    // The buttons have the same labels in every row, so the file path is what keeps their ImGui
    // ids apart.
    ImGui::PushID(e.file_path.c_str());
    {
      Panel p(BG_RAISED, HAIRLINE, 10, 12, 10);
      std::string title = fmt::format("{} — Episode {}", e.anime_title, e.episode);
      std::string size = format_size(e.size_bytes);
      // Taken before anything is drawn in the panel, while the cursor still stands at the left
      // edge and the remaining width reaches the right one.
      float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
      float buttons_w = pt(98 + 6 + 28);
      // Shared by both layouts: stays on the line of the item before it and jumps to a fixed
      // distance from the right edge, so the buttons line up whatever the title's length.
      auto buttons = [&] {
        ImGui::SameLine(0, 0);
        ImGui::SetCursorScreenPos(ImVec2(right - buttons_w, ImGui::GetCursorScreenPos().y));
        if (styled_button("Play Offline", 98, 28, ButtonKind::Primary).clicked) {
          action = HomeAction{HomeAction::PlayOffline{e}};
        }
        same_line(6);
        Response del = icon_button(IconKind::Close, 28, false, "delete_offline");
        hover_text(del, "Delete offline copy");
        if (del.clicked) action = HomeAction{HomeAction::DeleteOffline{e.file_path}};
      };
      if (!compact) {
        float avail = ImGui::GetContentRegionAvail().x / current_zoom();
        ImVec2 p0 = ImGui::GetCursorScreenPos();
        // The 132 is the width of the two buttons with their gap (98 + 6 + 28), and 16 is spacing.
        // With 700 available and a 60 wide badge, the title may take 492.
        paint_text_fit(ImGui::GetWindowDrawList(), p0.x, p0.y + pt(5), std::max(avail - 132 - badge_width(size) - 16, 40.0f),
                       title, Family::Semibold, 13.5f, TEXT);
        // The badge should follow the title closely, so the space reserved is the text's own
        // width, capped at the same limit the painted title was fitted to.
        float tw = std::min(text_size(Family::Semibold, 13.5f, title).x / current_zoom(),
                            std::max(avail - 132 - badge_width(size) - 16, 40.0f));
        ImGui::Dummy(pt(tw, 28));
        same_line(8);
        ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, p0.y + pt(4)));
        badge(size, BG_SURFACE, TEXT_FAINT);
        ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, p0.y));
        buttons();
      } else {
        wrapped_text(title, 13.5f, TEXT, ImGui::GetContentRegionAvail().x / current_zoom(), Family::Semibold);
        space(6);
        badge(size, BG_SURFACE, TEXT_FAINT);
        buttons();
      }
    }
    space(6);
    ImGui::PopID();
  }
}

// Lays the rows out in lines of equal cards and skips the drawing of lines far outside the
// scrolled view, which keeps a long list cheap.
void card_grid(const MyListInputs& in, const MyListView& view, std::optional<HomeAction>& action) {
  float avail = ImGui::GetContentRegionAvail().x / current_zoom();
  GridColumns g = grid_columns(avail - 1, 160, 206, 16);
  // At least one column, or the loop below would never advance.
  const size_t cols = std::max<size_t>(g.columns, 1);
  const float W = g.card_width;
  set_card_width(W);
  const float P = card_poster_height(card_width());
  ImGuiWindow* win = ImGui::GetCurrentWindow();
  const float vis_top = win->ClipRect.Min.y;
  const float vis_bottom = win->ClipRect.Max.y;
  for (size_t start = 0; start < view.rows.size(); start += cols) {
    size_t end = std::min(start + cols, view.rows.size());
    bool any_new = false;
    for (size_t i = start; i < end; ++i) any_new = any_new || view.rows[i].has_new;
    // All cards of a line share one height. If any has a NEW badge the line is 24 taller, and the
    // cards without one are padded to match.
    const float H = P + (any_new ? 150.0f : 126.0f);
    if (start > 0) space(18);
    float top = ImGui::GetCursorScreenPos().y;
    float row_w = static_cast<float>(cols - 1) * 16 + static_cast<float>(cols) * W;
    // A line more than its own height outside the visible area is replaced by an empty box of the
    // same size, so the scroll range and the positions of later lines stay put.
    if (top + pt(H) < vis_top - pt(H) || top > vis_bottom + pt(H)) {
      ImGui::Dummy(pt(row_w, H));
      continue;
    }
    bool first = true;
    for (size_t i = start; i < end; ++i) {
      const MyListRow& row = view.rows[i];
      if (row.index >= in.my_list.size()) continue;
      const Anime& a = in.my_list[row.index];
      if (!first) same_line(16);
      first = false;
      ImGui::PushID(static_cast<int>(a.id));
      ImGui::BeginGroup();
      float cell_top = ImGui::GetCursorScreenPos().y;
      CardOptions o;
      o.saved = true;
      if (anime_card(a, o, in.covers, in.title_language, in.now).clicked) action = HomeAction{HomeAction::OpenDetails{a}};
      if (row.has_new) {
        space(2);
        badge(row.new_count < 2 ? fmt::format("NEW · Ep {}", row.latest)
                                : fmt::format("+{} NEW · Ep {}", row.new_count, row.latest),
              SUCCESS_FILL, SUCCESS);
      }
      space(4);
      std::string watch = W < 156 ? fmt::format("Ep {}", row.resume_episode) : fmt::format("Watch Ep {}", row.resume_episode);
      ImGui::PushID("watch");
      // The 36 is the 6 gap plus the 30 remove button: a card 180 wide gets a 144 wide play
      // button.
      float bw = std::max(W - 36, 76.0f);
      bool play = styled_button(watch, bw, 30, ButtonKind::Primary).clicked;
      ImGui::PopID();
      if (play) action = HomeAction{HomeAction::PlayEpisode{a, row.resume_episode}};
      same_line(6);
      Response rm = icon_button(IconKind::Close, 30, false, fmt::format("remove:{}", a.id));
      hover_text(rm, "Remove from My List");
      if (rm.clicked) action = HomeAction{HomeAction::ToggleMyList{a}};
      // The cursor's travel equals the content height only because the page sets item spacing to
      // zero; the remainder up to H is then filled.
      float used = (ImGui::GetCursorScreenPos().y - cell_top) / current_zoom();
      if (used < H) ImGui::Dummy(pt(W, H - used));
      ImGui::EndGroup();
      ImGui::PopID();
    }
  }
}

}  // namespace

std::optional<HomeAction> my_list_page(const MyListInputs& in, MyListView& view) {
  std::optional<HomeAction> action;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  // Done ahead of the header because its new-episode badge reads new_total.
  refresh_rows(in, view);

  const float title_h = text_size(Family::Semibold, 24, "My List").y / current_zoom();
  FlowRow head(6, 6, title_h);
  flow_label(head, "My List", Family::Semibold, 24, TEXT);
  std::string saved = fmt::format("{} saved", in.my_list.size());
  head.item_after(6, badge_width(saved), badge_height());
  badge(saved, ACCENT_WASH, ACCENT_LIGHT);
  if (view.new_total != 0) {
    std::string t = fmt::format("{} with new episodes", view.new_total);
    head.item_after(4, badge_width(t), badge_height());
    badge(t, SUCCESS_FILL, SUCCESS);
  }
  if (!in.offline.empty()) {
    uint64_t total = 0;
    for (const OfflineEpisode& e : in.offline) total += e.size_bytes;
    std::string t = fmt::format("{} offline ({})", in.offline.size(), format_size(total));
    head.item_after(4, badge_width(t), badge_height());
    badge(t, INFO_FILL, LINK);
  }
  head.end();
  label("Your bookmarked anime & saved offline episodes — filter, sort, or jump straight into playback.",
        Family::Proportional, 12.5f, TEXT_FAINT);
  space(12);
  const bool narrow = ImGui::GetContentRegionAvail().x / current_zoom() < 640;
  if (!in.my_list.empty()) {
    toolbar(view, narrow);
    space(12);
  }
  if (in.my_list.empty() && in.offline.empty()) {
    Panel p(BG_SURFACE, HAIRLINE, 12, 20, 44);
    float avail = ImGui::GetContentRegionAvail().x;
    auto centred = [&](std::string_view t, Family f, float size, Rgba col) {
      float w = text_size(f, size, t).x;
      ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x + std::max(0.0f, (avail - w) * 0.5f),
                                       ImGui::GetCursorScreenPos().y));
      label(t, f, size, col);
    };
    centred("Your list is empty", Family::Bold, 19, TEXT);
    space(8);
    centred("Tap 'My List' on any anime from Home, Discover, or Details to save it here.", Family::Proportional, 13,
            TEXT_FAINT);
    ImGui::Dummy(ImVec2(avail, 0));
  } else {
    // Refreshed again because the toolbar may just have changed the filter, chip or sort; the grid
    // then shows the change in this same frame.
    refresh_rows(in, view);
    // Takes the remaining space and scrolls by itself, so the header and toolbar stay in place.
    // EndChild has to follow whatever BeginChild returns.
    ImGui::BeginChild("my_list_body", ImVec2(0, 0), false);
    if (!in.offline.empty()) {
      bool small = ImGui::GetContentRegionAvail().x / current_zoom() < 640;
      {
        Panel p(BG_SURFACE, HAIRLINE, 12, small ? 12 : 18, small ? 12 : 18);
        offline_section(in, action);
      }
      space(16);
    }
    // The message is for filters that hide everything. With nothing saved and only offline
    // episodes, the grid simply has no rows to draw.
    if (view.rows.empty() && !in.my_list.empty()) {
      label("No saved anime match the active filter.", Family::Proportional, 14, TEXT_FAINT);
    } else {
      card_grid(in, view, action);
    }
    space(18);
    ImGui::EndChild();
  }
  ImGui::PopStyleVar();
  return action;
}

}  // namespace velmora_anime::ui
