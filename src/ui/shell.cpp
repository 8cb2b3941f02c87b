/*
 * Builds the window around the current page as a set of ImGui panels, redrawn every frame.
 * draw_shell works from the outside in: the rail fixes the left edge and width of the rest, the
 * top bar reports its measured height, the narrow navigation bar and the deck raise the bottom
 * edge, and the page gets what remains. Clicks change ShellState or call ShellHost. Sizes and
 * flags that must outlast a frame, such as the rail's slide and the top bar's height, are kept in
 * widget memory. Each begin_panel needs its end, on early returns too.
 */
#include "ui/shell.hpp"

#include "text/media_labels.hpp"
#include "ui/control_deck.hpp"
#include "ui/remembered_state.hpp"
#include "ui/widget_memory.hpp"

#include <rt/text.hpp>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace velmora_anime::ui {
namespace {

// NoBringToFrontOnFocus keeps a clicked panel from rising over the others, and NoSavedSettings
// keeps positions out of ImGui's settings file, as they are worked out anew each frame.
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus;

ImGuiID rail_flag_id() { return memory_id(kRailUserId); }

// In points. The brace initialisers below rely on this order: left, right, top, bottom.
struct Margins {
  float left, right, top, bottom;
};

// Begins a panel window at `min`..`max` (ImGui units) with a fill and margins in points. An
// auto-height panel starts at `size.y`: without a first size ImGui keeps a new auto-sized window
// hidden for its first frame, and the program's first frame would lack it.
void begin_panel(const char* id, ImVec2 min, ImVec2 size, Rgba fill, Margins m, bool auto_height = false) {
  ImGui::SetNextWindowPos(min);
  if (auto_height) {
    // Equal minimum and maximum widths hold the panel at size.x; auto-resize would otherwise fit
    // the width to the contents as well.
    ImGui::SetNextWindowSizeConstraints(ImVec2(size.x, 0), ImVec2(size.x, FLT_MAX));
    ImGui::SetNextWindowSize(size, ImGuiCond_Once);
  } else {
    ImGui::SetNextWindowSize(size);
  }
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(fill.u32()));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::Begin(id, nullptr, kPanelFlags | (auto_height ? ImGuiWindowFlags_AlwaysAutoResize : 0));
  // Begin has already used these values, so they are popped here and do not reach child windows or
  // popups opened by the contents.
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
  // Margins as an indented region, so that auto-sized panels measure them too.
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  w->DC.CursorPos = w->DC.CursorStartPos = ImVec2(w->Pos.x + pt(m.left), w->Pos.y + pt(m.top));
  w->DC.CursorMaxPos = w->DC.CursorPos;
  // Both right limits move in by the margin, so content that fills the available width stops
  // there.
  w->WorkRect.Max.x = w->Pos.x + w->Size.x - pt(m.right);
  w->ContentRegionRect.Min = w->DC.CursorPos;
  w->ContentRegionRect.Max.x = w->WorkRect.Max.x;
  // ImGui starts each new line at the window's left edge plus this indent. Without it only the
  // first line would keep the left margin.
  w->DC.Indent.x = pt(m.left);
  // Passing false replaces the clip rectangle instead of intersecting with it, so drawing may
  // reach into the margins up to the panel's edge. It has to be popped before End.
  ImGui::PushClipRect(w->Pos, ImVec2(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y), false);
}

// Ends a panel and returns its height.
float end_panel(Margins m) {
  // The bottom margin is an item of its own, so an auto-height panel grows by it.
  ImGui::Dummy(ImVec2(0, pt(m.bottom)));
  ImGui::PopClipRect();
  // Read before End, while the panel is still the current window. An auto-height panel got this
  // height at Begin from content measured earlier, so a change in its content shows up a frame
  // later.
  float h = ImGui::GetWindowHeight();
  ImGui::End();
  return h;
}

float shell_remembered_height(const char* id, float fallback) {
  return memory_get<float>(memory_id(id, {0})).value_or(fallback);
}
void shell_remember_height(const char* id, float h) { memory_put(memory_id(id, {0}), h); }

// How far the rail is shown, 0 to 1: it slides in and out over the style's animation time as the
// window crosses the narrow width, and stands at once where the first frame puts it.
float rail_shown_fraction(bool shown) {
  // `t` is the fraction shown and `frame` the last frame that moved it, so a second call in the
  // same frame does not step twice.
  struct Slide {
    float t = 0;
    int frame = -1;
  };
  const ImGuiID id = memory_id("sidebar_slide", {0});
  std::optional<Slide> kept = memory_get<Slide>(id);
  // With nothing stored yet the rail starts at its end position, and the step below is skipped.
  Slide a = kept.value_or(Slide{shown ? 1.0f : 0.0f, -1});
  const int frame = ImGui::GetFrameCount();
  if (kept && a.frame != frame) {
    // At rest no frames were asked for: the time since the last one is idle time, not motion, and
    // the slide starts with one frame's step.
    const bool at_rest = a.t == 0.0f || a.t == 1.0f;
    const float dt = at_rest ? std::min(ImGui::GetIO().DeltaTime, 1.0f / 60.0f) : ImGui::GetIO().DeltaTime;
    // A frame of 1/60 s moves the rail by about 0.119, so a full slide takes 9 such frames.
    const float step = dt / 0.14f;  // the style's animation time, as the widgets' hover
    a.t = shown ? std::min(1.0f, a.t + step) : std::max(0.0f, a.t - step);
  }
  a.frame = frame;
  memory_put(id, a);
  // Repaints are requested only between the two ends. The first step away from 0 or 1 starts the
  // chain, and reaching the other end stops it.
  if (a.t > 0.0f && a.t < 1.0f) request_repaint();
  return a.t;
}

// The page is switched before the host is told, so the host sees the new page as the current one.
void go_to(ShellState& s, ShellHost& host, Page::Kind kind, bool from_rail) {
  s.nav.navigate_to(Page::of(kind));
  host.on_page_shown(kind, from_rail);
}

}  // namespace

ShellLayout shell_layout(float screen_width, bool user_rail_flag) {
  ShellLayout l;
  l.width = screen_width;
  l.narrow = screen_width < 720.0f;
  // Below 1100 points the rail is collapsed whatever the flag says; the flag matters only from
  // 1100 up. A width of 719 is narrow, while 720 is not narrow but still collapsed.
  l.rail_collapsed = screen_width < 1100.0f || user_rail_flag;
  return l;
}

std::string deck_time_text(double position, double duration) {
  return minutes_seconds(position) + " / " + minutes_seconds(duration);
}

std::string deck_stats_text(double download_mib_s, uint32_t video_height) {
  // Converts MiB to MB, 1048576 bytes against 1000000: 10 MiB/s at a height of 1080 reads "10.5
  // MB/s • 1080p".
  return fmt::format("{:.1f} MB/s • {}p", download_mib_s * 1.048576, video_height);
}

float deck_progress(double position, double duration) {
  // The divisor is at least 1, so a duration of zero does not divide by zero. Position 300 of 1200
  // gives 0.25, and a position past the end gives 1.
  return static_cast<float>(std::clamp(position / std::max(duration, 1.0), 0.0, 1.0));
}

std::optional<std::string> my_list_badge(uint32_t new_episodes, size_t my_list_len) {
  // New episodes win over the list's length: 3 new among 12 shows reads "+3 NEW", none new reads
  // "12", and an empty list has no badge.
  if (new_episodes > 0) return fmt::format("+{} NEW", new_episodes);
  if (my_list_len > 0) return std::to_string(my_list_len);
  return std::nullopt;
}

Response status_message_close() { return icon_button(IconKind::Close, 22, false, "status_dismiss"); }

const char* page_title(Page::Kind kind) {
  switch (kind) {
    case Page::Kind::Home: return "Home";
    case Page::Kind::SectionAll: return "All Titles";
    case Page::Kind::Discover: return "Discover";
    case Page::Kind::Calendar: return "Weekly Calendar";
    case Page::Kind::MyList: return "My List";
    case Page::Kind::Details: return "Details";
    case Page::Kind::Player: return "Player";
    case Page::Kind::Settings: return "Settings";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new page kind lacks a title.
  return "";
}

std::optional<PageAction> draw_placeholder_page(const Page& page) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 p = ImGui::GetCursorScreenPos();
  const char* title = page_title(page.kind);
  draw_text(dl, Family::Bold, 22, p, TEXT, title);
  ImGui::Dummy(text_size(Family::Bold, 22, title));
  space(6);
  // Loading blocks in the shape of a card row, until the page's own view is drawn here.
  float avail = ImGui::GetContentRegionAvail().x / current_zoom();
  GridColumns g = grid_columns(avail, 160, 200, 16);
  float card_h = card_height(g.card_width);
  ImVec2 o = ImGui::GetCursorScreenPos();
  for (size_t i = 0; i < g.columns; ++i) {
    // Blocks are placed from the row's origin in points: at a card width of 180, column 2 starts 2
    // * 196 = 392 points in.
    ImVec2 a(o.x + pt(static_cast<float>(i) * (g.card_width + 16)), o.y);
    paint_skeleton(a, ImVec2(a.x + pt(g.card_width), a.y + pt(card_h)), 12);
  }
  // One item reserves the whole row of blocks.
  ImGui::Dummy(pt(avail, card_h));
  return std::nullopt;
}

// Draws one frame of the shell and returns what the page's drawing asked for, or nothing when the
// program is restarting into an update. The numbered steps depend on their order, because each one
// uses the edges left by those before it.
std::optional<PageAction> draw_shell(ShellState& s, ShellHost& host) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const ImVec2 origin = vp->Pos;
  const ImVec2 screen = vp->Size;
  bool user_flag = memory_get<bool>(rail_flag_id()).value_or(false);
  ShellLayout L = shell_layout(screen_points().x, user_flag);
  // Taken once, so the highlights and the choice of panels stay the same through the frame even if
  // a click navigates. The central panel asks for the current page again and therefore shows the
  // new one at once.
  const Page::Kind kind = s.nav.current().kind;
  std::optional<PageAction> action;
  bool dismiss_status = false;  // applied after the frame's drawing

  // 1. rail
  float rail_w = 0;
  // On a narrow window the rail's target is 0; at rest there it draws nothing and leaves rail_w at
  // 0.
  const float rail_shown = rail_shown_fraction(!L.narrow);
  if (rail_shown > 0.0f && rail_shown < 1.0f) {
    // Sliding: the panel's fill at the width reached, without its contents; the other panels
    // take the rest of the window.
    rail_w = pt((L.rail_collapsed ? 72 : 236) * rail_shown);
    Margins m{0, 0, 0, 0};
    begin_panel("sidebar_sliding", origin, ImVec2(rail_w, screen.y), PANEL_DARK, m);
    probe_item("sidebar", origin, ImVec2(origin.x + rail_w, origin.y + screen.y));
    end_panel(m);
  } else if (rail_shown >= 1.0f) {
    rail_w = pt(L.rail_collapsed ? 72 : 236);
    float mx = L.rail_collapsed ? 12 : 14;
    Margins m{mx, mx, 18, 18};
    begin_panel("sidebar", origin, ImVec2(rail_w, screen.y), PANEL_DARK, m);
    probe_item("sidebar", origin, ImVec2(origin.x + rail_w, origin.y + screen.y));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, pt(10, 4));
    // Stores the opposite of what is drawn, not of the stored flag. Below 1100 points the rail is
    // drawn collapsed, so a click there stores false.
    if (sidebar_logo_button(L.rail_collapsed).clicked) memory_put(rail_flag_id(), !L.rail_collapsed);
    if (!L.rail_collapsed) {
      ImGui::SameLine(0, pt(10));
      ImVec2 p = ImGui::GetCursorScreenPos();
      ImDrawList* dl = ImGui::GetWindowDrawList();
      const ImVec2 word = text_size_spaced(Family::Bold, 16.5f, "VELMORA", 1.2f);
      draw_text_spaced(dl, Family::Bold, 16.5f, ImVec2(p.x + pt(2), p.y + pt(1)), TEXT, "VELMORA", 1.2f);
      probe_item("brand:VELMORA", ImVec2(p.x + pt(2), p.y + pt(1)), ImVec2(p.x + pt(2) + word.x, p.y + pt(1) + word.y));
      float y2 = p.y + pt(1) + word.y;
      const ImVec2 anime = text_size_spaced(Family::Semibold, 10, "ANIME", 2.4f);
      draw_text_spaced(dl, Family::Semibold, 10, ImVec2(p.x + pt(2), y2), ACCENT_LIGHT, "ANIME", 2.4f);
      probe_item("brand:ANIME", ImVec2(p.x + pt(2), y2), ImVec2(p.x + pt(2) + anime.x, y2 + anime.y));
      draw_text(dl, Family::Proportional, 10, ImVec2(p.x + pt(7) + anime.x, y2), TEXT_FAINT, "v2");
      // The brand is drawn straight to the draw list, which reserves nothing; this item gives it
      // height beside the logo.
      ImGui::Dummy(pt(1, 36));
    }
    space(12);
    // A non-null section puts its heading above the item, so an entry without one belongs to the
    // group above.
    struct Item {
      const char* section;
      IconKind icon;
      const char* label;
      Page::Kind page;
    };
    static const Item items[] = {
        {"BROWSE", IconKind::Home, "Home", Page::Kind::Home},
        {nullptr, IconKind::Discover, "Discover", Page::Kind::Discover},
        {nullptr, IconKind::Calendar, "Calendar", Page::Kind::Calendar},
        {nullptr, IconKind::Bookmark, "My List", Page::Kind::MyList},
        {"WATCH", IconKind::Player, "Player", Page::Kind::Player},
        {"SYSTEM", IconKind::Settings, "Settings", Page::Kind::Settings},
    };
    ImDrawList* dl = ImGui::GetWindowDrawList();
    for (const auto& it : items) {
      if (it.section != nullptr) sidebar_section_label(L.rail_collapsed, it.section);
      std::optional<std::string> b;
      if (it.page == Page::Kind::MyList) b = my_list_badge(s.new_episode_count, s.my_list_len);
      if (it.page == Page::Kind::Player && s.player_connected) b = "LIVE";
      // The page of all titles has no entry of its own and lights up Home instead.
      bool active = kind == it.page || (it.page == Page::Kind::Home && kind == Page::Kind::SectionAll);
      if (nav_rail_item(it.icon, it.label, b, active, L.rail_collapsed).clicked) go_to(s, host, it.page, true);
    }
    // An action rather than a page, so it is passed as inactive and does not go through go_to.
    Response rf = nav_rail_item(IconKind::Refresh, "Refresh Feeds", std::nullopt, false, L.rail_collapsed);
    hover_text(rf, "Clear the AniList cache and reload every feed");
    if (rf.clicked) host.refresh_feeds();
    // Footer.
    if (!L.rail_collapsed) {
      // The footer's pieces stand 6 apart, the first from the last item too (which left the rail's 4).
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, pt(6, 6));
      ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, ImGui::GetCursorScreenPos().y + pt(2)));
      ImVec2 p = ImGui::GetCursorScreenPos();
      const char* line = "AniList • P2P Torrents • HLS";
      const ImVec2 e = text_size(Family::Proportional, 11, line);
      draw_text(dl, Family::Proportional, 11, p, TEXT_FAINT, line);
      probe_item(line, p, ImVec2(p.x + e.x, p.y + e.y));
      ImGui::Dummy(e);
      hairline();
      auto [fill, col] = audio_badge_colors(s.preferred_language);
      badge(truncate_chars(s.preferred_language, 20), fill, col);
      if (s.player_connected) {
        ImGui::SameLine();
        badge(s.builtin_backend ? "Built-in Player" : "mpv Active", SUCCESS_FILL, SUCCESS);
      }
      ImGui::PopStyleVar();
    } else {
      // The collapsed rail has no room for the badges, so a dot shows the player's state and its
      // hover text carries the language too.
      Response r = click_area("status_dot", ImVec2(12, 12), false);
      dl->AddCircleFilled(ImVec2((r.min.x + r.max.x) * 0.5f, (r.min.y + r.max.y) * 0.5f), pt(4),
                          (s.player_connected ? SUCCESS : TEXT_FAINT).u32(), 16);
      hover_text(r, fmt::format("{} • {}", s.preferred_language, s.player_connected ? "Player active" : "Player idle"));
    }
    ImGui::PopStyleVar();
    end_panel(m);
  }

  // The remaining panels share this left edge and width, so they follow the rail while it slides.
  const float x0 = origin.x + rail_w;
  const float w = screen.x - rail_w;

  // 2. top bar
  {
    Margins m = L.narrow ? Margins{12, 12, 10, 8} : Margins{24, 24, 12, 12};
    // The height given here counts only for the panel's first frame; after that the contents
    // decide, and notices inside the bar make it taller.
    begin_panel("top_bar", ImVec2(x0, origin.y), ImVec2(w, shell_remembered_height("top_bar_h", pt(58))), BG_BASE, m, true);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, pt(8, 8));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (L.narrow) {
      // These three pages have no button in the narrow navigation bar, so the tile becomes a way
      // back. Elsewhere it leads to Home.
      bool back = kind == Page::Kind::SectionAll || kind == Page::Kind::Details || kind == Page::Kind::Player;
      Response r = click_area(back ? "Go back" : "home_tile", ImVec2(32, 32));
      ImVec2 c((r.min.x + r.max.x) * 0.5f, (r.min.y + r.max.y) * 0.5f);
      if (back) {
        dl->AddRectFilled(r.min, r.max, (r.hovered ? BG_HOVER : BG_RAISED).u32(), pt(9));
        dl->AddRect(r.min, r.max, HAIRLINE_STRONG.u32(), pt(9), 0, pt(1));
        dl->AddLine(ImVec2(c.x - pt(5), c.y), ImVec2(c.x + pt(5.5f), c.y), TEXT.u32(), pt(2));
        ImVec2 head[] = {ImVec2(c.x - pt(0.5f), c.y - pt(4.8f)), ImVec2(c.x - pt(5.3f), c.y), ImVec2(c.x - pt(0.5f), c.y + pt(4.8f))};
        dl->AddPolyline(head, 3, TEXT.u32(), 0, pt(2));
        hover_text(r, "Go back");
        if (r.clicked) s.nav.back_or_home();
      } else {
        dl->AddRectFilled(r.min, r.max, ACCENT.u32(), pt(9));
        ImVec2 e = text_size(Family::Bold, 16.5f, "V");
        draw_text(dl, Family::Bold, 16.5f, ImVec2(c.x - e.x * 0.5f, c.y - e.y * 0.5f), WHITE, "V");
        if (r.clicked) go_to(s, host, Page::Kind::Home, false);
      }
      ImGui::SameLine();
    }
    // The quick search box.
    float box_w = L.narrow ? std::clamp(L.width - 134.0f, 96.0f, 440.0f) : std::clamp(L.width * 0.42f, 220.0f, 500.0f);
    float mx = L.narrow ? 10.0f : 12.0f;
    ImVec2 bmin = ImGui::GetCursorScreenPos();
    ImVec2 bmax(bmin.x + pt(box_w), bmin.y + pt(34));
    // Tested against the whole box, because the icon, the field and the clear button inside are
    // separate items. The border is drawn before them and needs the answer now.
    bool box_hovered = ImGui::IsMouseHoveringRect(bmin, bmax);
    dl->AddRectFilled(bmin, bmax, BG_INPUT.u32(), pt(13));
    dl->AddRect(bmin, bmax, (box_hovered ? ACCENT.alpha(170) : HAIRLINE).u32(), pt(13), 0, pt(1));
    ImGui::SetCursorScreenPos(ImVec2(bmin.x + pt(mx), bmin.y + pt(9)));
    Response mag = click_area("quick_search_icon", ImVec2(16, 16));
    paint_icon(dl, mag.min, mag.max, IconKind::Search, mag.hovered ? TEXT : TEXT_FAINT);
    ImGui::SameLine(0, pt(6));
    bool wide_hint = s.top_search.empty() && box_w > 300 && !L.narrow;
    float r_extra = !s.top_search.empty() ? 24.0f : wide_hint ? 58.0f : 0.0f;
    // Takes off both inner margins, 24 points for the icon with its gap, and the room for the
    // clear button or key hint. A box of 420 with the hint leaves 420 - 24 - 24 - 58 = 314.
    float field_w = std::max(box_w - 2 * mx - 24 - r_extra, 60.0f);
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, bmin.y + pt(4)));
    // The box is already painted, so the field's own frame is made transparent and borderless.
    ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, ImGui::ColorConvertU32ToFloat4(TEXT_FAINT.u32()));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, pt(2, 6));
    ImGui::SetNextItemWidth(pt(field_w));
    bool submitted = false;
    {
      ScopedFont f(Family::Proportional, 13);
      ImGui::InputTextWithHint("##quick_search", L.narrow ? "Search anime…" : "Quick search anime…  (Enter)",
                               &s.top_search);
      // The field also deactivates on Escape or a click elsewhere, so the Enter key is checked as
      // well. This and the queries below refer to the last item, so they must come before another
      // one is added.
      submitted = ImGui::IsItemDeactivated() && s.enter_pressed;
    }
    bool field_focus = ImGui::IsItemActive();
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    probe_item("quick_search", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(2);
    // Tested again because typing in the field just above may have changed the text. The field's
    // width was set from the earlier text and catches up on the next frame.
    if (!s.top_search.empty()) {
      ImGui::SameLine(0, pt(6));
      ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, bmin.y + pt(8)));
      Response clr = click_area("quick_search_clear", ImVec2(18, 18));
      paint_icon(dl, ImVec2(clr.min.x + pt(2), clr.min.y + pt(2)), ImVec2(clr.max.x - pt(2), clr.max.y - pt(2)),
                 IconKind::Close, clr.hovered ? TEXT : TEXT_FAINT);
      if (clr.clicked) s.top_search.clear();
    } else if (wide_hint && !field_focus) {
      ImGui::SameLine(0, pt(6));
      ImGui::SetCursorScreenPos(ImVec2(bmax.x - pt(mx) - pt(44), bmin.y + pt(8)));
      key_cap("Ctrl K");
    }
    if (mag.clicked || submitted) {
      // A text of blanks trims to nothing and is not sent. The field itself keeps what was typed.
      std::string q(rt::text::trim(s.top_search));
      if (!q.empty()) host.submit_quick_search(q);
    }
    // Whatever was drawn last inside the box, the layout continues from its right edge: an item of
    // zero width and full height lets SameLine put the next piece beside the box.
    ImGui::SetCursorScreenPos(ImVec2(bmax.x, bmin.y));
    ImGui::Dummy(ImVec2(0, pt(34)));
    ImGui::SameLine(0, pt(8));
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, bmin.y + pt(2)));
    if (update_pill(L.narrow, s.changelog_new)) {
      // The pill toggles the change log, starts it at its first entry and closes the other two
      // overlays, so they do not open over each other.
      s.overlays.log_open = !s.overlays.log_open;
      s.overlays.log_selected = 0;
      s.overlays.palette_open = false;
      s.overlays.sheet_open = false;
      // The flag is cleared together with the call, so the host is told once and not at every
      // later click.
      if (s.changelog_new) {
        s.changelog_new = false;
        host.mark_changelog_seen();
      }
    }
    // The status badge.
    if (s.status.text && !L.narrow) {
      ImGui::SameLine(0, pt(8));
      ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, bmin.y + pt(6)));
      Response x = status_message_close();
      hover_text(x, "Dismiss");
      ImGui::SameLine(0, pt(6));
      // Estimates how many characters fit at 6.4 points each: 360 points of room give (360 - 40) /
      // 6.4 = 50. The lower limit also keeps a negative result out of the cast to size_t.
      float chars = std::clamp((ImGui::GetContentRegionAvail().x / current_zoom() - 40) / 6.4f, 14.0f, 96.0f);
      auto text = truncate_chars(*s.status.text, static_cast<size_t>(chars));
      ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, bmin.y + pt(7)));
      if (s.status.is_error) {
        badge(text, ERROR_FILL, ERROR);
      } else {
        badge(text, INFO_FILL, LINK);
      }
      if (x.clicked) dismiss_status = true;
    }
    ImGui::PopStyleVar();
    // A narrow bar has no room beside the search box, so the message gets a strip of its own
    // below.
    if (s.status.text && L.narrow) {
      Rgba fill = s.status.is_error ? ERROR_FILL : INFO_FILL;
      Rgba col = s.status.is_error ? ERROR : LINK;
      ImVec2 p = ImGui::GetCursorScreenPos();
      float sw = ImGui::GetContentRegionAvail().x;
      ImVec2 q(p.x + sw, p.y + pt(26));
      dl->AddRectFilled(p, q, fill.u32(), pt(8));
      // Of the strip's width 44 points are held back: 10 before the text and 34 at the right,
      // where the close icon starts 24 from the edge.
      paint_text_fit(dl, p.x + pt(10), p.y + pt(5), sw / current_zoom() - 44, *s.status.text, Family::Proportional, 12, col);
      ImGui::SetCursorScreenPos(ImVec2(q.x - pt(24), p.y + pt(4)));
      Response x = click_area("status_strip_dismiss", ImVec2(18, 18));
      paint_icon(dl, x.min, x.max, IconKind::Close, col);
      // The icon was placed by hand; going back to the start lets the strip count as one item 26
      // points high.
      ImGui::SetCursorScreenPos(p);
      ImGui::Dummy(ImVec2(sw, pt(26)));
      if (x.clicked) dismiss_status = true;
    }
    // Drawn inside the top bar, so the notice counts in the height remembered below.
    UpdateRequests up = update_notice(s.update);
    // The host is asked only when the restart button was pressed, and its result decides whether
    // the frame stops early.
    const bool restarting = up.restart_now && host.restart_into_update();
    if (up.dismiss_failed) host.dismiss_update();
    // Runs before the early return, as the panel has to be ended in any case.
    shell_remember_height("top_bar_h", end_panel(m));
    // The window is closing on the new program: nothing below the top bar runs.
    if (restarting) return std::nullopt;
  }
  // Reads the height stored a few lines above, so the central panel starts exactly where this
  // frame's bar ends.
  const float top_h = shell_remembered_height("top_bar_h", pt(58));

  // 3. narrow navigation bar
  float bottom = origin.y + screen.y;
  // This bar and the deck each move `bottom` up by their height, so the deck stands on the bar
  // when both are shown.
  if (L.narrow) {
    float h = pt(6 + 48 + 6);
    bottom -= h;
    Margins m{6, 6, 6, 6};
    begin_panel("mobile_nav", ImVec2(x0, bottom), ImVec2(w, h), PANEL_DARK, m);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRect(ImVec2(x0, bottom), ImVec2(x0 + w, bottom + h), HAIRLINE.u32(), 0.0f, 0, pt(1));
    struct NavItem {
      IconKind icon;
      const char* label;
      Page::Kind page;
    };
    static const NavItem items[] = {{IconKind::Home, "Home", Page::Kind::Home},
                                    {IconKind::Discover, "Discover", Page::Kind::Discover},
                                    {IconKind::Calendar, "Calendar", Page::Kind::Calendar},
                                    {IconKind::Bookmark, "My List", Page::Kind::MyList},
                                    {IconKind::Settings, "Settings", Page::Kind::Settings}};
    // The divisor is the number of items. A 360-point window has 348 between its margins, 69.6 for
    // each; when there are fewer than 260 points, the minimum of 52 makes the row wider than the
    // panel.
    float item_w = std::max(ImGui::GetContentRegionAvail().x / current_zoom() / 5.0f, 52.0f);
    for (const auto& it : items) {
      bool active = kind == it.page || (it.page == Page::Kind::Home && kind == Page::Kind::SectionAll);
      bool dot = it.page == Page::Kind::MyList && s.new_episode_count > 0;
      if (mobile_nav_item(item_w, it.icon, it.label, dot, active).clicked) go_to(s, host, it.page, false);
      ImGui::SameLine(0, 0);
    }
    // The last SameLine left the cursor on the row; this closes the line before the panel ends.
    ImGui::NewLine();
    end_panel(m);
  }

  // 4. player deck
  if (s.deck && !(L.narrow && kind == Page::Kind::Player)) {
    const DeckState& d = *s.deck;
    Margins m = L.narrow ? Margins{12, 12, 8, 8} : Margins{16, 16, 10, 10};
    // The progress bar lies over the top margin and takes no room of its own.
    float h = pt(m.top + (L.narrow ? 40 : 48) + m.bottom);
    bottom -= h;
    begin_panel("mini_player", ImVec2(x0, bottom), ImVec2(w, h), PANEL_DARK, m);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(ImVec2(x0, bottom), ImVec2(x0 + w, bottom + pt(2)), BG_RAISED.u32());
    dl->AddRectFilled(ImVec2(x0, bottom), ImVec2(x0 + w * deck_progress(d.position, d.duration), bottom + pt(2)), ACCENT.u32());
    float avail = ImGui::GetContentRegionAvail().x / current_zoom();
    // Below 980 points the statistics badge goes; below 760 the time goes too and the button's
    // text is shortened.
    bool compact = avail < 980;
    bool tight = avail < 760;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, pt(6, 2));
    Response thumb = click_area("deck_cover", L.narrow ? ImVec2(28, 40) : ImVec2(34, 48));
    paint_poster_image(thumb.min, thumb.max, d.cover ? &*d.cover : nullptr, 6, d.title);
    hover_text(thumb, "Open Player");
    ImGui::SameLine(0, pt(4));
    float e = L.narrow ? 158 : compact ? 330 : 560;
    // The controls keep their room when their texts come out wider than the reserve allows.
    float controls = memory_get<float>(memory_id("deck_controls_w", {0})).value_or(0.0f);
    // The text column gets the smaller of two rooms. With 900 points available, the fixed reserve
    // leaves 900 - 330 = 570, while controls measured at 300 leave 900 - 300 - 38 - 8 = 554, so it
    // is 554. It does not go below 80.
    float f = std::max(std::min(avail - e, avail - controls - (L.narrow ? 32 : 38) - 8), 80.0f);
    // Allows 7.8 points a character: a column of 312 points takes 40, and one of 554 is held at
    // 64.
    auto c = static_cast<size_t>(std::clamp(f / 7.8f, 8.0f, 64.0f));
    ImVec2 p = ImGui::GetCursorScreenPos();
    const ImVec2 column_max(p.x + pt(f), p.y + pt(L.narrow ? 40 : 48));
    // The column's row may hold more than its width: it is cut there, never drawn over the controls.
    ImGui::PushClipRect(p, column_max, true);
    float ty = p.y + pt(2);
    std::string title = truncate_chars(d.title, c);
    float ts = L.narrow ? 12.5f : 13.5f;
    draw_text(dl, Family::Semibold, ts, ImVec2(p.x, ty), TEXT, title);
    const ImVec2 title_size = text_size(Family::Semibold, ts, title);
    float tx = p.x + title_size.x + pt(6);
    std::string ep = fmt::format("Ep {}", d.episode);
    draw_text(dl, Family::Proportional, 11.5f, ImVec2(tx, ty + pt(2)), ACCENT_LIGHT, ep);
    // The row is as tall as its tallest piece; the episode text counts with its 2-point drop, and
    // the badge may raise it further.
    float row_h = std::max(title_size.y, pt(2) + text_size(Family::Proportional, 11.5f, ep).y);
    if (!compact && d.stats) {
      ImGui::SetCursorScreenPos(ImVec2(tx + text_size(Family::Proportional, 11.5f, ep).x + pt(6), ty));
      badge(deck_stats_text(d.stats->first, d.stats->second), INFO_FILL, LINK);
      row_h = std::max(row_h, ImGui::GetItemRectSize().y);
    }
    // The status line follows the row at the column's gap, whatever the row holds.
    draw_text(dl, Family::Proportional, 11, ImVec2(p.x, ty + row_h + pt(2)), TEXT_FAINT, truncate_chars(d.status, c + 8));
    ImGui::PopClipRect();
    // The texts were placed by hand, so the column is reserved here as one item of fixed size and
    // the controls start right after it.
    ImGui::SetCursorScreenPos(p);
    ImGui::Dummy(pt(f, L.narrow ? 40 : 48));
    ImGui::SameLine(0, pt(6));
    const float controls_x = ImGui::GetCursorScreenPos().x;
    float cy = p.y + pt(L.narrow ? 20 : 24);
    // Centres a control of `hh` points on the deck's middle line and keeps the x that SameLine
    // chose. With the middle 24 points down, a 32-point control starts at 8.
    auto at_row = [&](float hh) { ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, cy - pt(hh) * 0.5f)); };
    at_row(28);
    Response open = styled_button(tight ? "Open" : "Open Player", 0, 0, ButtonKind::Secondary);
    hover_text(open, "Open the player deck");
    // Replaces the current page directly rather than through go_to, so on_page_shown is not called
    // from here.
    if (open.clicked || thumb.clicked) s.nav.replace_current(Page::of(Page::Kind::Player));
    if (!L.narrow) {
      ImGui::SameLine();
      at_row(32);
      Response mute = deck_mute_button(s.player_connected, d.muted ? IconKind::Muted : IconKind::Volume, d.muted);
      hover_text(mute, "Mute / Unmute (M)");
      if (mute.clicked) host.toggle_mute();
    }
    if (!tight) {
      ImGui::SameLine();
      std::string t = deck_time_text(d.position, d.duration);
      ImVec2 te = text_size(Family::Semibold, 12, t);
      ImVec2 q = ImGui::GetCursorScreenPos();
      draw_text(dl, Family::Semibold, 12, ImVec2(q.x, cy - te.y * 0.5f), TEXT_DIM, t);
      ImGui::Dummy(ImVec2(te.x, 1));
    }
    if (!L.narrow) {
      ImGui::SameLine(0, pt(12));
      at_row(32);
      Response next = deck_next_button(d.next_available);
      hover_text(next, "Next Episode");
      if (next.clicked) host.play_next_episode();
    }
    ImGui::SameLine();
    at_row(34);
    Response play = deck_play_button(s.player_connected, d.playing ? IconKind::Pause : IconKind::Play);
    hover_text(play, "Play / Pause (Space)");
    // A click counts only while the gate in the state is open.
    if (play.clicked && s.play_toggle_gate) host.toggle_play_pause();
    if (!L.narrow) {
      ImGui::SameLine();
      at_row(32);
      Response prev = deck_prev_button(d.episode > 1);
      hover_text(prev, "Previous Episode");
      if (prev.clicked) host.play_previous_episode();
    }
    // Measures from the first control to the right edge of the last one drawn and stores it in
    // points, so it still holds after a change of zoom. The next frame sizes its text column from
    // it.
    memory_put(memory_id("deck_controls_w", {0}), (ImGui::GetItemRectMax().x - controls_x) / current_zoom());
    ImGui::PopStyleVar();
    end_panel(m);
  }

  // 5. central panel
  {
    float top = origin.y + top_h;
    Margins m = L.narrow ? Margins{12, 12, 10, 10}
                         : Margins{std::clamp(L.width * 0.018f, 16.0f, 30.0f), std::clamp(L.width * 0.018f, 16.0f, 30.0f), 18, 18};
    // The height is kept at 1 or more, since ImGui takes a size of zero as a request to fit the
    // contents.
    begin_panel("central_panel", ImVec2(x0, top), ImVec2(w, std::max(bottom - top, 1.0f)), BG_BASE, m);
    action = host.draw_page(s.nav.current());
    end_panel(m);
  }

  if (s.overlays.palette_open) {
    auto entries = build_palette_entries(s.overlays.palette_query, host.palette_sources());
    // The index refers to the entries built this frame and is checked before use. The palette is
    // closed before the entry runs, so an entry that changes the overlays has the last word.
    if (auto i = command_palette(s.overlays, entries); i && *i < entries.size()) {
      s.overlays.palette_open = false;
      host.activate_palette_entry(entries[*i]);
    }
  }
  if (s.overlays.sheet_open) shortcuts_overlay(s.overlays);
  if (s.overlays.log_open) changelog_modal(s.overlays.log_open, s.overlays.log_selected);
  // Done at the end because the text is still read while the top bar is drawn.
  if (dismiss_status) s.status.text.reset();
  return action;
}

// Fills the window with the player's view alone, without the rail or bars. The view receives left,
// top, right and bottom in ImGui units; without one only the background shows. The window is the
// shell's central panel by name, so both must not be drawn in the same frame.
void draw_full_window_player(const std::function<void(float, float, float, float)>& view) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  begin_panel("central_panel", vp->Pos, vp->Size, BG_BASE, Margins{0, 0, 0, 0});
  if (view) view(vp->Pos.x, vp->Pos.y, vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y);
  // Closed by hand rather than with end_panel, as there is no margin to add and no height to
  // return.
  ImGui::PopClipRect();
  ImGui::End();
}

}  // namespace velmora_anime::ui
