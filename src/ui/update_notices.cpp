/*
 * Draws the updater's notices, the pill with the running version and the modal with the release
 * notes, all as immediate-mode ImGui code. Clicks come back as return values or through the
 * caller's `open` and `selected`, so the only thing held here between frames is the constant list
 * of releases. Layout figures are in points: pt() turns them into pixels for drawing, and measured
 * pixels are divided by current_zoom() to get back. Frames and cards are painted after their
 * contents, through a second draw channel, because their height is known only then.
 */
#include "ui/update_notices.hpp"

#include "ui/palette_overlay.hpp"
#include "ui/theme.hpp"
#include "ui/toolkit_look.hpp"
#include "ui/widget_kit.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

namespace velmora_anime::ui {
namespace {

constexpr double kMiB = 1048576.0;

// A framed notice: fill, outline, margins 12 x 6, radius 10; `body` draws inside.
template <class F>
void notice_frame(Rgba fill, Rgba line, F&& body) {
  // The contents go to channel 1 and the frame to channel 0, so the merge puts the frame
  // underneath although it is drawn later. A draw list's own channels don't nest, so `body` must
  // not split this window's list again.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImVec2 top = ImGui::GetCursorScreenPos();
  float width = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorScreenPos(ImVec2(top.x + pt(12), top.y + pt(6)));
  ImGui::BeginGroup();
  // The body gets the width in pixels, less the 12-point margin on both sides.
  body(width - pt(24));
  ImGui::EndGroup();
  // The group is the last item here, so its rectangle gives the height of whatever the body drew.
  float bottom = ImGui::GetItemRectMax().y + pt(6);
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(top, ImVec2(top.x + width, bottom), fill.u32(), pt(10));
  dl->AddRect(top, ImVec2(top.x + width, bottom), line.u32(), pt(10), 0, pt(1));
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(top.x, bottom));
  // Moving the cursor alone reserves no space; this empty item makes the window count the frame in
  // its content size.
  ImGui::Dummy(ImVec2(width, 0));
}

// Text painted straight into the draw list is unknown to ImGui's layout, so a Dummy of the same
// size follows. That is what lets callers use SameLine and GetItemRectMax after a label.
void update_notices_label(std::string_view text, Family f, float size, Rgba col) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  draw_text(ImGui::GetWindowDrawList(), f, size, p, col, text);
  ImGui::Dummy(text_size(f, size, text));
}

}  // namespace

// Newest release first: changelog_modal marks index 0 as the latest. The list must not be empty,
// since the modal clamps its selection to size() - 1. It is built on the first call and lives
// until exit, so references into it stay valid.
const std::vector<Release>& release_notes() {
  static const std::vector<Release> notes = {
      {"2.3.5", "2026-12-02", "Steadier playback start",
       {{"Player", {"Playback starts sooner on slow swarms.", "Subtitles keep their place after a seek."}},
        {"Interface", {"The command palette finds shows by their romaji title too."}},
        {"Fixes", {"The mini player remembers where it was left."}}}},
      {"2.3.4", "2026-12-01", "Calendar polish",
       {{"Calendar", {"Airing times follow the local time zone."}}, {"Fixes", {"Fewer repaints while idle."}}}},
      {"2.3.3", "2026-12-01", "Quick fixes", {{"Fixes", {"The search box keeps its text when the page changes."}}}},
      {"2.3.2", "2026-12-01", "Quick fixes", {{"Fixes", {"Update notices no longer overlap the status line."}}}},
      {"2.3.1", "2026-12-01", "Track choice",
       {{"Audio", {"Commentary tracks are no longer picked by default."}}, {"Subtitles", {"Full dialogue tracks win over signs-only tracks."}}}},
      {"2.3.0", "2026-12-01", "The shortcut sheet",
       {{"Interface", {"Press ? anywhere for the keyboard and mouse shortcuts."}},
        {"Player", {"Double-click the sides of the video to seek ten seconds."}},
        {"Library", {"My List shows new episodes on its badge."}},
        {"Fixes", {"Long titles are cut cleanly everywhere."}}}},
      {"2.2.0", "2026-11-27", "Offline library",
       {{"Offline", {"Keep episodes for watching without a connection."}},
        {"Player", {"A sleep timer ends playback after the episode."}},
        {"Sources", {"Direct links play without waiting for peers."}},
        {"Interface", {"Cards pulse while their covers load."}},
        {"Fixes", {"Settings are saved once per change."}}}},
      {"2.1.2", "2026-11-24", "Smaller fixes",
       {{"Player", {"The volume is remembered."}}, {"AniList", {"Progress updates retry after a failure."}}, {"Fixes", {"Faster start."}}}},
      {"2.1.0", "2026-11-23", "AniList sync",
       {{"AniList", {"Connect your account with a personal token."}},
        {"Lists", {"Watching and Planning lists come into My List."}},
        {"Progress", {"Watched episodes are marked on AniList."}},
        {"Details", {"Related seasons are listed in order."}},
        {"Calendar", {"A weekly view of airing shows."}},
        {"Discover", {"Filters for genre, format, status and season."}},
        {"Interface", {"A collapsible navigation rail."}},
        {"Fixes", {"Covers are cached on disk."}}}},
      {"2.0.5", "2026-11-10", "Stability", {{"Player", {"Fewer stalls on seeks."}}, {"Fixes", {"Cleaner exit."}}}},
      {"2.0.0", "2026-10-15", "A new start", {{"Everything", {"A new player, a new torrent engine and a new look."}}}},
  };
  return notes;
}

// The narrow form has no room for the NEW mark, so there only the colours and the dot of
// update_pill show it.
std::string update_pill_text(bool narrow, bool is_new) {
  if (narrow) return fmt::format("v{}", kRunningVersion);
  return is_new ? fmt::format("Update Log · v{} NEW", kRunningVersion) : fmt::format("Update Log · v{}", kRunningVersion);
}

// A total of 0 counts as 1 to avoid dividing by zero, which gives 0 before the first byte arrives.
// The cap at 1 keeps the bar inside its track if more bytes come in than the total promised.
float download_fraction(const UpdateDownloading& d) {
  return static_cast<float>(std::min(1.0, static_cast<double>(d.received) / static_cast<double>(std::max<uint64_t>(d.total, 1))));
}

// With 26214400 of 104857600 bytes received the texts are "25.0 / 100.0 MB" after the version, and
// "25.0%".
std::pair<std::string, std::string> download_texts(const UpdateDownloading& d) {
  return {fmt::format("Downloading update v{}… {:.1f} / {:.1f} MB", d.version, static_cast<double>(d.received) / kMiB,
                      static_cast<double>(d.total) / kMiB),
          fmt::format("{:.1f}%", download_fraction(d) * 100.0)};
}

// Takes the screen size in points and returns points. A 1000 x 800 screen gives a margin of 22, a
// width of 680 (68%), a height of 624 (78%) and an inner width of 680 - 44 - 4 = 632. The height
// excludes the vertical padding, which changelog_modal adds. On small screens the outer min and
// max decide: at 400 wide the narrow form is 380 wide with 348 inside.
ChangelogLayout changelog_layout(float W, float H) {
  ChangelogLayout l;
  l.narrow = W < 560;
  l.margin = l.narrow ? 14 : 22;
  l.width = l.narrow ? std::max(W - 20, 260.0f) : std::min(std::clamp(W * 0.68f, 520.0f, 820.0f), W - 24);
  float f = l.narrow ? 0.8f : 0.78f;
  l.height = std::min(std::clamp(H * f, 280.0f, 680.0f), std::max(H - 48, 240.0f));
  l.inner_width = std::max(l.width - 2 * l.margin - 4, 220.0f);
  return l;
}

bool update_pill(bool narrow, bool is_new) {
  std::string text = update_pill_text(narrow, is_new);
  LaidText t = layout_single_line(text, Family::Semibold, 12, 400);
  // The laid-out extent is in pixels while the click area is sized in points, hence the division.
  // The extra 28 is the 14-point inset used on the left when the text is painted, once for each
  // side.
  Response r = click_area("update_pill", ImVec2(t.extent.x / current_zoom() + 28, 30));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(r.min, r.max, (is_new ? ACCENT_WASH : BG_RAISED).u32(), pt(32));
  dl->AddRect(r.min, r.max, (is_new ? ACCENT : HAIRLINE_STRONG).u32(), pt(32), 0, pt(1));
  paint_laid(dl, t, ImVec2(r.min.x + pt(14), (r.min.y + r.max.y - t.extent.y) * 0.5f), is_new ? WHITE : TEXT);
  // Centre and radius are both 4 points, so the dot touches the pill's top and right edges from
  // inside.
  if (is_new) dl->AddCircleFilled(ImVec2(r.max.x - pt(4), r.min.y + pt(4)), pt(4), ACCENT.u32(), 12);
  hover_text(r, "View detailed update logs & release notes");
  return r.clicked;
}

// Draws at most one notice, for the state the variant holds; a state without a branch below draws
// nothing and leaves the requests as constructed. The bodies write into `req` by reference, which
// works because notice_frame runs them before it returns. Clicks are reported only in the frame
// they happen, so the caller has to act on the result at once.
UpdateRequests update_notice(const UpdateView& state) {
  UpdateRequests req;
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, UpdateDownloading>) {
          notice_frame(ACCENT_WASH, ACCENT, [&](float w) {
            auto [text, pct] = download_texts(s);
            update_notices_label(text, Family::Proportional, 12, WHITE);
            ImGui::SameLine();
            update_notices_label(pct, Family::Proportional, 11.5f, ACCENT_LIGHT);
            ImVec2 p = ImGui::GetCursorScreenPos();
            // At least 40 points wide, so the bar stays visible when the region is almost used up.
            float bw = std::max(w, pt(40));
            ImDrawList* dl = ImGui::GetWindowDrawList();
            dl->AddRectFilled(p, ImVec2(p.x + bw, p.y + pt(4)), BG_RAISED.u32(), pt(2));
            dl->AddRectFilled(p, ImVec2(p.x + bw * download_fraction(s), p.y + pt(4)), ACCENT.u32(), pt(2));
            ImGui::Dummy(ImVec2(bw, pt(4)));
          });
        } else if constexpr (std::is_same_v<T, UpdateReady>) {
          notice_frame(SUCCESS_FILL, SUCCESS, [&](float w) {
            update_notices_label(fmt::format("Update v{} ready — will apply automatically after playback", s.version), Family::Proportional, 12, SUCCESS);
            // From 540 points up the button shares the text's row; below that it falls to the next
            // one.
            if (w / current_zoom() >= 540) ImGui::SameLine();
            req.restart_now = styled_button("Restart Now", 0, 0, ButtonKind::Primary).clicked;
          });
        } else if constexpr (std::is_same_v<T, UpdateInstalling>) {
          notice_frame(INFO_FILL, LINK, [&](float) { update_notices_label(fmt::format("Installing v{}: {}", s.version, s.step), Family::Proportional, 12, TEXT); });
        } else if constexpr (std::is_same_v<T, UpdateFailed>) {
          notice_frame(ERROR_FILL, ERROR, [&](float w) {
            // Turns the free width into a character limit, at 6.8 points per character after 32
            // points set aside on the row. A body 440 points wide allows (440 - 32) / 6.8 = 60
            // characters of the message.
            auto chars = static_cast<size_t>(std::clamp((w / current_zoom() - 32) / 6.8f, 20.0f, 96.0f));
            update_notices_label("Auto-update: " + truncate_chars(s.message, chars), Family::Proportional, 12, ERROR);
            ImGui::SameLine();
            req.dismiss_failed = icon_button(IconKind::Close, 22, false, "update_dismiss").clicked;
          });
        }
      },
      state);
  return req;
}

// Takes and returns points. A content width of 574 in the wide form gives a margin of 14 and an
// inner width of 574 - 14 - 28 = 532.
ReleaseCards release_cards(float content_width, bool narrow) {
  const float m = narrow ? 10.0f : 14.0f;
  return {m, std::max(content_width - 14.0f - 2.0f * m, 180.0f)};
}

void release_notes_line_text(std::string_view line, float inner_width, bool narrow) {
  const float width = std::max(inner_width - 18.0f, 120.0f);
  ScopedFont font(Family::Proportional, narrow ? 12.5f : 13.0f);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(TEXT_DIM.u32()));
  // The wrap position is relative to the window, not to the cursor, so the current x is added. The
  // 18 points taken off the width above make room for the bullet and its gap.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + pt(width));
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // The end pointer is needed because a string_view need not end in a null character. Unformatted
  // output also keeps a percent sign in a note from being read as a format.
  ImGui::TextUnformatted(line.data(), line.data() + line.size());
  probe_item(line, p, ImGui::GetItemRectMax());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

void release_notes_bullet(std::string_view line, float inner_width, bool narrow) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  update_notices_label("•", Family::Semibold, 14, LINK);
  // The label is built only when a probe is set, which spares a string per line in each frame.
  if (item_probe_set()) probe_item(fmt::format("bullet:{}", line), p, ImGui::GetItemRectMax());
  ImGui::SameLine(0, pt(6));
  ImGui::BeginGroup();
  release_notes_line_text(line, inner_width, narrow);
  ImGui::EndGroup();
}

void release_notes_section_header(const ReleaseSection& section) {
  // A group, so that the 4-point row gap stays between the badges and not below them.
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, pt(6, 4));
  badge(section.heading, ACCENT_WASH, ACCENT_LIGHT);
  const std::string count = fmt::format("{} changes", section.lines.size());
  const float count_w = std::ceil(text_size(Family::Semibold, 11, count).x + pt(16));
  // The second badge's width has to be worked out before it is drawn, to decide whether it fits on
  // the row. WorkRect is the limit because release_notes_sections narrows it to the card's
  // padding; the 6 points match the spacing pushed above.
  if (ImGui::GetItemRectMax().x + pt(6) + count_w <= ImGui::GetCurrentWindow()->WorkRect.Max.x) ImGui::SameLine();
  badge(count, BG_SURFACE, TEXT_FAINT);
  ImGui::PopStyleVar();
  ImGui::EndGroup();
}

void release_notes_sections(float content_width, const Release& release, float card_margin, float inner_width,
                            bool narrow) {
  const float m = pt(card_margin);
  // Pixels from here on. Normally the inner width plus both margins decides: 532 + 28 = 560 for a
  // content width of 574, under the limit of 564. When release_cards has hit its 180-point floor
  // the limit takes over: a content width of 200 asks for 208 and gets 200.
  const float card_w = std::min(pt(inner_width) + 2 * m, pt(std::max(content_width - 10.0f, 200.0f)));
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  // The gaps below are the whole vertical spacing.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  for (const auto& sec : release.sections) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The card goes behind its content once the content's height is known.
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    const ImVec2 top = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(top.x + m, top.y + m));
    // What wraps or cuts at the region's edge stops at the card's padding.
    const float work_right = w->WorkRect.Max.x, content_right = w->ContentRegionRect.Max.x;
    // These are ImGui's internal window fields, so nothing restores them by itself. The saved
    // values must go back after the group, or whatever the window lays out next would still stop
    // at this card's padding.
    w->WorkRect.Max.x = w->ContentRegionRect.Max.x = top.x + card_w - m;
    ImGui::BeginGroup();
    release_notes_section_header(sec);
    space(8);
    for (std::string_view line : sec.lines) {
      // card_w and m are pixels, but the bullet takes its width in points.
      release_notes_bullet(line, (card_w - 2 * m) / current_zoom(), narrow);
      space(4);
    }
    ImGui::EndGroup();
    w->WorkRect.Max.x = work_right;
    w->ContentRegionRect.Max.x = content_right;
    const ImVec2 bottom(top.x + card_w, ImGui::GetItemRectMax().y + m);
    dl->ChannelsSetCurrent(0);
    dl->AddRectFilled(top, bottom, BG_RAISED.u32(), pt(12));
    dl->AddRect(top, bottom, HAIRLINE.u32(), pt(12), 0, pt(1));
    dl->ChannelsMerge();
    if (item_probe_set()) probe_item(fmt::format("notes_card:{}", sec.heading), top, bottom);
    ImGui::SetCursorScreenPos(ImVec2(top.x, bottom.y));
    // Besides making the gap between cards, this item counts the card, with its bottom padding, in
    // the scrollable height.
    ImGui::Dummy(ImVec2(card_w, pt(10)));
  }
  ImGui::PopStyleVar();
}

// Call it on each frame while `open` is true. A close request only clears `open`; the window is
// still drawn to the end in that frame, so each push and Begin meets its pop and End.
void changelog_modal(bool& open, size_t& selected) {
  const auto& notes = release_notes();
  selected = std::min(selected, notes.size() - 1);
  ImVec2 scr = screen_points();
  ChangelogLayout L = changelog_layout(scr.x, scr.y);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // The backdrop: a click outside the window closes it.
  if (overlay_backdrop("changelog_backdrop")) open = false;

  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  // The padding goes around the content's height, inside the window's width.
  ImGui::SetNextWindowSize(pt(L.width, L.height + 2 * L.margin));
  // Its rows keep to the inner width, 4 points inside the padding.
  ImGui::SetNextWindowContentSize(ImVec2(pt(L.inner_width), 0));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(BG_SURFACE.u32()));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, pt(16));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, pt(L.margin, L.margin));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, pt(1.2f));
  ImGui::Begin("update_log_modal", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
  // Done on each frame, so the modal stays in front even if another window was raised in the
  // meantime.
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  // Has to come after Begin, since it records the current window, and be repeated on each frame,
  // since marks from an earlier frame are dropped.
  mark_floating_window();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 p = ImGui::GetCursorScreenPos();
  dl->AddRectFilled(ImVec2(p.x, p.y + pt(4)), ImVec2(p.x + pt(3.5f), p.y + pt(24)), ACCENT.u32(), pt(2));
  ImGui::Dummy(pt(3.5f, 28));
  ImGui::SameLine(0, pt(4));
  update_notices_label(L.narrow ? "Update Log" : "Update Log & Release Notes", Family::Bold, L.narrow ? 17.5f : 20, TEXT);
  ImGui::SameLine(0, pt(4));
  badge(fmt::format("v{}", kRunningVersion), ACCENT_WASH, ACCENT_LIGHT);
  // Starts the 30-point button 30 points before the content's right edge, which aligns it right.
  ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - pt(30));
  Response close = icon_button(IconKind::Close, 30, false, "update_log_close");
  hover_text(close, "Close (Esc)");
  if (close.clicked) open = false;
  space(10);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, pt(6, 6));
  for (size_t i = 0; i < notes.size(); ++i) {
    std::string text = i == 0 ? fmt::format("v{} (Latest)", notes[i].version) : fmt::format("v{}", notes[i].version);
    float w = text_size(Family::Semibold, 12, text).x + pt(24);
    // Wraps the chips by hand: one joins the row only if its estimated width, text plus 24 points,
    // fits after the previous chip. Otherwise SameLine is skipped and it begins a new row.
    if (i > 0 && ImGui::GetItemRectMax().x + pt(6) + w < ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x) ImGui::SameLine();
    if (chip(text, i == selected).clicked) selected = i;
  }
  ImGui::PopStyleVar();
  space(10);
  hairline();
  space(10);
  // Read after the chips, so a click shows the chosen release in the same frame.
  const Release& r = notes[selected];
  update_notices_label(fmt::format("v{} — {}", r.version, r.title), Family::Semibold, L.narrow ? 14 : 15.5f, TEXT);
  space(4);
  badge(r.date, BG_RAISED, TEXT_FAINT);
  space(10);
  // Makes the scroll area's identifier differ by release, so each keeps its own scroll position.
  ImGui::PushID(static_cast<int>(selected));
  // Continuing the 1000-point example: 632 - 14 - 44 = 574.
  const float area_w = std::max(L.inner_width - 14.0f - 2.0f * L.margin, 180.0f);
  const ReleaseCards cards = release_cards(area_w, L.narrow);
  ImGui::BeginChild("changelog_scroll", ImVec2(pt(area_w), 0), false);
  release_notes_sections(area_w, r, cards.margin, cards.inner_width, L.narrow);
  ImGui::EndChild();
  ImGui::PopID();
  ImGui::End();
  // These are the three variables pushed before Begin; the chips' spacing has already been popped.
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
}

}  // namespace velmora_anime::ui
