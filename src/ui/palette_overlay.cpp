/*
 * Builds and draws two overlays, a searchable command palette and a shortcut sheet, each above a
 * dimming backdrop that closes it when clicked. Palette rows come from build_palette_entries,
 * which merges history, show lists, page jumps and a search row for the typed query;
 * palette_row_text turns each into a title and a tag. Drawing leaves the chosen row to the caller:
 * command_palette returns an index into the entries it was given. OverlayState carries the open
 * flags, query and selection between frames. The backdrop must be drawn before its overlay,
 * because both windows move themselves to the front each frame.
 */
#include "ui/palette_overlay.hpp"

#include <rt/text.hpp>

#include "text/display_text.hpp"
#include "ui/theme.hpp"
#include "ui/toolkit_look.hpp"
#include "ui/widget_kit.hpp"
#include "ui/widget_memory.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fmt/format.h>
#include <set>

namespace velmora_anime::ui {
namespace {

// The label is both the text shown in the row and the text the query is matched against.
struct GoEntry {
  const char* label;
  Page::Kind kind;
};
constexpr GoEntry kGo[] = {
    {"Go to Home", Page::Kind::Home},         {"Go to Discover / Search", Page::Kind::Discover},
    {"Go to Weekly Calendar", Page::Kind::Calendar}, {"Go to My List", Page::Kind::MyList},
    {"Go to Player", Page::Kind::Player},     {"Go to Settings", Page::Kind::Settings},
};


// Begins an overlay window with the overlay frame, in front of everything.
void begin_overlay(const char* id, ImVec2 pos, float width, float radius, float margin) {
  // The pivot (0.5, 0) makes pos the middle of the top edge. pos and width arrive in pixels,
  // already scaled, while radius and margin are in points and scaled here.
  ImGui::SetNextWindowPos(pos, ImGuiCond_Always, ImVec2(0.5f, 0.0f));
  // A height of 0 lets the window fit its content.
  ImGui::SetNextWindowSize(ImVec2(width, 0.0f));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(BG_SURFACE.u32()));
  ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertU32ToFloat4(HAIRLINE_STRONG.u32()));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, pt(radius));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, pt(margin, margin));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, pt(1));
  ImGui::Begin(id, nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_AlwaysAutoResize);
  // Repeated every frame because the backdrop also raises itself every frame and would otherwise
  // cover the overlay.
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  mark_floating_window();
}

// Pairs with begin_overlay: the counts here must match its three style variables and two colours,
// or the ImGui stacks go out of balance.
void end_overlay() {
  ImGui::End();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
}

}  // namespace

// Opening starts from an empty query with the first row selected, and closes the sheet and the
// log. Closing only drops the flag, since the next opening resets the rest.
void OverlayState::toggle_palette() {
  palette_open = !palette_open;
  if (palette_open) {
    palette_query.clear();
    palette_selected = 0;
    palette_focus_request = true;
    sheet_open = false;
    log_open = false;
  }
}

// Closes at most one overlay per call, the palette before the sheet before the log. False means
// nothing was open.
bool OverlayState::close_top() {
  if (palette_open) {
    palette_open = false;
  } else if (sheet_open) {
    sheet_open = false;
  } else if (log_open) {
    log_open = false;
  } else {
    return false;
  }
  return true;
}

// Order decides priority: an anime found in several sources appears once, in the first one that
// matched, so a show in the history gets a resume row and not a second browse row.
std::vector<PaletteEntry> build_palette_entries(std::string_view query, const PaletteSources& src) {
  std::vector<PaletteEntry> out;
  const std::string q = rt::text::unicode_lower(rt::text::trim(query));
  // Ids of the anime already listed, shared by the history and all show lists.
  std::set<uint32_t> taken;
  // Tests the lowercased query against the title as displayed and against the romaji title, so a
  // romaji query finds a show displayed under another title. The displayed title is written to
  // shown even when the match fails.
  auto matches = [&](const Anime& a, std::string* shown) {
    *shown = display_title(a.title, src.title_language);
    if (q.empty()) return true;
    return rt::text::unicode_lower(*shown).find(q) != std::string::npos ||
           rt::text::unicode_lower(a.title.romaji.value_or("")).find(q) != std::string::npos;
  };
  auto take = [&](uint32_t id) { return taken.insert(id).second; };

  for (const auto& w : src.history) {
    if (out.size() >= 6) break;
    if (!w.anime) continue;
    std::string shown;
    // The match is tested first, so an id is only marked as taken when its row is really added.
    if (!matches(*w.anime, &shown) || !take(w.anime->id)) continue;
    PaletteEntry e;
    e.kind = PaletteEntry::Kind::Resume;
    e.resume = w;
    e.title = shown;
    out.push_back(std::move(e));
  }
  // The cap counts all rows so far, not those of this list. With 6 resume rows, My List can add 6
  // more to reach 12; with none it can add 12.
  auto shows = [&](const std::vector<Anime>& list, const char* label, size_t cap) {
    for (const auto& a : list) {
      if (out.size() >= cap) return;
      std::string shown;
      if (!matches(a, &shown) || !take(a.id)) continue;
      PaletteEntry e;
      e.kind = PaletteEntry::Kind::Show;
      e.show = a;
      e.title = shown;
      e.label = label;
      out.push_back(std::move(e));
    }
  };
  shows(src.my_list, "My List", 12);
  shows(src.trending, "Browse", 16);
  shows(src.seasonal, "Browse", 16);
  shows(src.airing, "Browse", 16);
  for (const auto& g : kGo) {
    // An empty query is found at position 0 of any label, so all page rows show then. These rows
    // are not subject to the caps above.
    if (rt::text::unicode_lower(g.label).find(q) == std::string::npos) continue;
    PaletteEntry e;
    e.kind = PaletteEntry::Kind::Go;
    e.title = g.label;
    e.page = Page::of(g.kind);
    out.push_back(std::move(e));
  }
  if (!q.empty()) {
    PaletteEntry e;
    e.kind = PaletteEntry::Kind::Search;
    // Keeps the typed capitals; only the matching uses the lowercased copy.
    e.title = std::string(rt::text::trim(query));
    out.push_back(std::move(e));
  }
  return out;
}

// A finished episode leads on to the next unless it was the last. Episode 11 of 12 gives true, 12
// of 12 gives false, and an unknown episode count gives true.
bool resume_starts_next(const WatchProgress& w) {
  if (!w.completed) return false;
  uint32_t count = w.anime && w.anime->episodes ? *w.anime->episodes : 0;
  return count == 0 || count > w.episode;
}

// Returns the row text and its tag. A Resume entry must have its resume field set, as it is read
// without a check.
std::pair<std::string, std::string> palette_row_text(const PaletteEntry& e) {
  switch (e.kind) {
    case PaletteEntry::Kind::Resume: {
      const WatchProgress& w = *e.resume;
      // A stored episode of 0 is shown as episode 1.
      if (!w.completed) return {fmt::format("{} — Resume Ep {}", e.title, std::max<uint32_t>(w.episode, 1)), "RESUME"};
      if (!resume_starts_next(w)) return {fmt::format("{} — Rewatch Ep {}", e.title, w.episode), "REWATCH"};
      return {fmt::format("{} — Next Ep {}", e.title, w.episode + 1), "NEXT"};
    }
    case PaletteEntry::Kind::Show:
      return {e.title, e.label};
    case PaletteEntry::Kind::Go:
      return {e.title, "VIEW"};
    case PaletteEntry::Kind::Search:
      return {fmt::format("Search AniList for \"{}\"", e.title), "SEARCH"};
  }
  return {};
}

// Pulls a stale selection back into range before moving it: 5 with 3 rows becomes 2. The selection
// stops at both ends without wrapping, and Enter is reported only when there is a row to act on.
bool palette_select(size_t& selected, size_t count, bool up, bool down, bool enter) {
  if (count == 0) return false;
  if (selected >= count) selected = count - 1;
  if (up && selected > 0) --selected;
  if (down && selected + 1 < count) ++selected;
  return enter;
}

bool overlay_backdrop(const char* id) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 140));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin(id, nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  // Moves past the window padding so that the button covers the viewport right to its edges.
  ImGui::SetCursorScreenPos(vp->Pos);
  bool clicked = ImGui::InvisibleButton("##backdrop", vp->Size);
  probe_item(id, vp->Pos, ImVec2(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y));
  ImGui::End();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  return clicked;
}

void palette_entry_rows(const std::vector<PaletteEntry>& entries, size_t& selected, std::optional<size_t>& activated) {
  for (size_t i = 0; i < entries.size(); ++i) {
    auto [text, tag] = palette_row_text(entries[i]);
    // Rows can share the same text, so the index keeps their ImGui ids apart.
    ImGui::PushID(static_cast<int>(i));
    Response r = click_area(text, ImVec2(ImGui::GetContentRegionAvail().x / current_zoom(), 36));
    ImGui::PopID();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const bool sel = i == selected;
    if (sel) {
      dl->AddRectFilled(r.min, r.max, ACCENT_WASH.u32(), pt(8));
    } else if (r.hovered) {
      dl->AddRectFilled(r.min, r.max, BG_RAISED.u32(), pt(8));
    }
    ImVec2 te = text_size(Family::Proportional, 11, tag);
    float cy = (r.min.y + r.max.y) * 0.5f;
    // The 36 points taken off are the 12 point inset at each side plus a 12 point gap between
    // title and tag.
    paint_text_fit(dl, r.min.x + pt(12), cy - text_size(Family::Proportional, 13.5f, "A").y * 0.5f,
                   (r.max.x - r.min.x - te.x) / current_zoom() - 36, text, Family::Proportional, 13.5f, TEXT);
    const ImVec2 tag_at(r.max.x - pt(12) - te.x, cy - te.y * 0.5f);
    draw_text(dl, Family::Proportional, 11, tag_at, sel ? ACCENT_LIGHT : TEXT_FAINT, tag);
    probe_item("tag:" + tag + (sel ? ":selected" : ""), tag_at, ImVec2(tag_at.x + te.x, tag_at.y + te.y));
    // The pointer moves the selection, but only while it moves: resting on the list must not undo the
    // arrow keys every frame.
    const ImVec2 moved = ImGui::GetIO().MouseDelta;
    if (r.hovered && (moved.x != 0.0f || moved.y != 0.0f)) selected = i;
    if (r.clicked) activated = i;
  }
}

std::optional<size_t> command_palette(OverlayState& o, const std::vector<PaletteEntry>& entries) {
  if (overlay_backdrop("cmd_palette_backdrop")) {
    o.palette_open = false;
    return std::nullopt;
  }
  ImVec2 scr = screen_points();
  float width = std::clamp(scr.x - 24.0f, 260.0f, 560.0f);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  begin_overlay("command_palette", ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + pt(76)), pt(width), 14, 14);
  std::optional<size_t> activated;
  {
    ScopedFont f(Family::Semibold, 15);
    if (o.palette_focus_request) {
      ImGui::SetKeyboardFocusHere();
      // Cleared at once so that focus is taken for one frame only, not forced back on every frame.
      o.palette_focus_request = false;
    }
    ImGui::SetNextItemWidth(-FLT_MIN);
    if (toolkit_field("##palette_query", "Jump to anime, resume episode, or search AniList… (↑↓ Enter)", o.palette_query)) {
      // An edited query means a different list, so the selection returns to the first row.
      o.palette_selected = 0;
    }
    probe_item("palette_query", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  }
  space(10);
  // 36 points is the row height used in palette_entry_rows, so up to ten rows show before
  // scrolling: 4 rows give 144, 12 rows would need 432 and get 360.
  float rows_h = std::min(360.0f, 36.0f * static_cast<float>(entries.size()));
  // At least 1 point, because ImGui reads a child height of 0 as all the remaining space.
  ImGui::BeginChild("palette_rows", ImVec2(0, pt(std::max(rows_h, 1.0f))), false);
  // Without this the default gaps between rows would make the list taller than the height computed
  // above.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  palette_entry_rows(entries, o.palette_selected, activated);
  ImGui::PopStyleVar();
  ImGui::EndChild();
  end_overlay();
  return activated;
}

// Built on the first call and kept, so the returned reference stays valid.
const std::vector<ShortcutSectionRows>& shortcut_sheet_rows() {
  static const std::vector<ShortcutSectionRows> rows = {
      {"NAVIGATION",
       {{"Ctrl+K", "Global Command Palette"},
        {"?", "Toggle this cheat-sheet"},
        {"Alt+← / Mouse Back", "Navigate back"},
        {"Alt+→ / Mouse Fwd", "Navigate forward"},
        {"1 – 5", "Switch main tabs"},
        {"Esc", "Close overlay / Exit fullscreen"}}},
      {"PLAYBACK & SEEKING",
       {{"Space / P", "Play / Pause"},
        {"← / →", "Seek ±5s (Shift: ±1s)"},
        {"↑ / ↓", "Seek ±60s"},
        {"[ / ] / BkSp", "Speed down / up / 1.0x"},
        {"< / >", "Previous / Next episode"},
        {"Tab", "Skip active OP / ED / Recap"},
        {"PgUp / PgDn", "Next / Prev MKV chapter"},
        {"L / W", "A-B Loop / Aspect Fill-Crop"},
        {"F / Ctrl+M", "Fullscreen / Mini Player"}}},
      {"AUDIO, SUBS & SHADERS",
       {{"J / V", "Cycle / Toggle subtitles"},
        {"Z / X", "Sub delay -100ms / +100ms"},
        {"F / G (Shift)", "Sub size - / +"},
        {"# / Ctrl+- =", "Cycle audio / Audio delay ±50ms"},
        {"S / Ctrl+S", "Screenshot (Save + Clipboard)"},
        {"Ctrl+1..4 / Ctrl+0", "Anime4K A+A / Max / MaxL / A+AL / Off"}}},
      {"MOUSE GESTURES",
       {{"Wheel (Right half)", "Volume ±4%"},
        {"Wheel (Left / Bar)", "Seek ±5s"},
        {"Double-click L / R", "Seek -10s / +10s"},
        {"Double-click Center", "Toggle Fullscreen"},
        {"Hold Right-Click", "Temporary 2.0x speed"},
        {"Drag .ass / .mkv", "Load subs or local video"}}},
  };
  return rows;
}

void shortcuts_overlay(OverlayState& o) {
  if (overlay_backdrop("shortcuts_backdrop")) {
    o.sheet_open = false;
    return;
  }
  ImVec2 scr = screen_points();
  float width = std::clamp(scr.x - 24.0f, 260.0f, 680.0f);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  begin_overlay("shortcuts_overlay", ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + pt(56)), pt(width), 16, 20);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 p = ImGui::GetCursorScreenPos();
  const char* title = "Keyboard & Mouse Shortcuts";
  ImVec2 te = text_size(Family::Bold, 18, title);
  draw_text(dl, Family::Bold, 18, p, TEXT, title);
  ImGui::Dummy(te);
  ImGui::SameLine();
  const char* close = width < 500 ? "Close" : "Close (Esc)";
  float avail = ImGui::GetContentRegionAvail().x / current_zoom();
  float bw = text_size(Family::Semibold, 12.5f, close).x / current_zoom() + 28.0f;
  // Pushes the button to the right edge; the lower bound of 0 keeps it from sliding back over the
  // title when space is short.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, pt(avail - bw)));
  // Does not return early, because the window begun above must still be ended this frame.
  if (styled_button(close, 0, 0, ButtonKind::Secondary).clicked) o.sheet_open = false;
  space(12);
  // At most this high; lower when the rows need less (their height is measured a frame before).
  const float h_max = std::clamp(scr.y - 140.0f, 240.0f, 580.0f);
  // One column and two columns have different heights, so each layout remembers its own.
  const ImGuiID content_id = memory_id("shortcuts_scroll_content_h", {static_cast<uint64_t>(width < 560)});
  const float h = std::min(h_max, memory_get<float>(content_id).value_or(h_max));
  ImGui::BeginChild("shortcuts_scroll", ImVec2(0, pt(h)), false);
  const auto& rows = shortcut_sheet_rows();
  // The two-column branch picks sections by index, so a section added to the sheet must also be
  // placed there; the single column picks it up by itself.
  if (width < 560) {
    for (const auto& s : rows) shortcut_section(s.caption, s.rows);
  } else if (ImGui::BeginTable("shortcut_columns", 2)) {
    ImGui::TableNextColumn();
    shortcut_section(rows[0].caption, rows[0].rows);
    shortcut_section(rows[1].caption, rows[1].rows);
    ImGui::TableNextColumn();
    shortcut_section(rows[2].caption, rows[2].rows);
    shortcut_section(rows[3].caption, rows[3].rows);
    ImGui::EndTable();
  }
  // Must be read before EndChild, while the cursor still belongs to the scrolled content.
  const float content = ImGui::GetCursorPosY() / current_zoom();
  ImGui::EndChild();
  probe_item("shortcuts_scroll", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  // The half point tolerance stops rounding from requesting repaints forever. The fallback of -1
  // makes the first measurement count as a change, so the next frame gets the fitted height.
  if (std::fabs(memory_get<float>(content_id).value_or(-1.0f) - content) > 0.5f) {
    memory_put(content_id, content);
    request_repaint();
  }
  end_overlay();
}

}  // namespace velmora_anime::ui
