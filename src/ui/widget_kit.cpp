/*
 * Draws the program's shared controls, icons, posters and text straight into the current ImGui
 * window's draw list, so calls belong between that window's begin and end. Most controls take the
 * same path: lay out the text, reserve a rectangle with add_item, leave if it is clipped, then
 * ease the hover colours by the item's id and paint. What lasts between frames is the probe hook,
 * the animation fractions and the remembered poster initials. Sizes given in points go through
 * pt() before reaching ImGui, and widths read from ImGui are divided by current_zoom() to come
 * back to points.
 */
#include "ui/widget_kit.hpp"

#include <rt/text.hpp>

#include "ui/widget_memory.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace velmora_anime::ui {
namespace {

// An empty hook is the resting state, and probe_item tests for it before calling.
ItemProbeHook& probe_hook() {
  static ItemProbeHook h;
  return h;
}

// Reads the length from the lead byte alone: 0xC3 >> 5 is 0x6, so two bytes. A stray continuation
// byte or an invalid lead counts as one, so a scan over broken text still moves forward.
size_t utf8_len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  if ((c >> 4) == 0xE) return 3;
  if ((c >> 3) == 0x1E) return 4;
  return 1;
}

// Byte offsets of each scalar value's start.
std::vector<size_t> scalar_starts(std::string_view s) {
  std::vector<size_t> out;
  // A character cut off at the end may carry i past s.size(), which just ends the loop. The
  // offsets stored are inside s.
  for (size_t i = 0; i < s.size(); i += utf8_len(static_cast<unsigned char>(s[i]))) out.push_back(i);
  return out;
}

// What add_item hands back. The rectangle and id are filled in even when the item is clipped;
// `visible` then stays false, the pointer flags keep their defaults and the caller should paint
// nothing.
struct Item {
  Response r;
  bool visible = false;
  ImGuiID id = 0;
};

// Reserves `size` (ImGui units) at the cursor and senses the pointer.
Item add_item(std::string_view label, ImVec2 size, bool sense_click, bool hand = true) {
  Item it;
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  // An empty label still needs an id of its own.
  it.id = label.empty() ? w->GetID("##empty") : w->GetID(label.data(), label.data() + label.size());
  // Taken before ItemSize, which moves the cursor on to the next item.
  ImRect bb(w->DC.CursorPos, ImVec2(w->DC.CursorPos.x + size.x, w->DC.CursorPos.y + size.y));
  ImGui::ItemSize(size, 0.0f);
  it.r.min = bb.Min;
  it.r.max = bb.Max;
  // Reported before the clipping test, so the hook also hears of items scrolled out of view.
  probe_item(label, bb.Min, bb.Max);
  if (!ImGui::ItemAdd(bb, it.id)) return it;
  it.visible = true;
  if (sense_click) {
    bool hovered = false;
    bool held = false;
    // With these flags a click counts when the left button is released over the item it was
    // pressed on. The right button is looked at separately below and counts at the moment it goes
    // down.
    it.r.clicked = ImGui::ButtonBehavior(bb, it.id, &hovered, &held, ImGuiButtonFlags_MouseButtonLeft);
    it.r.hovered = hovered;
    it.r.held = held;
    it.r.secondary_clicked = hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Right);
    if (hovered && hand) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  } else {
    // Passive items such as badges report hovering but never take the press, so they do not become
    // ImGui's active item.
    it.r.hovered = ImGui::ItemHoverable(bb, it.id);
  }
  return it;
}

// While the cursor is left of the work area's right edge this is the width of the whole content
// region, not what remains of the row. An item placed after SameLine is therefore limited by the
// full region.
float full_width() {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  return w->WorkRect.Max.x - w->DC.CursorPos.x > 0 ? w->ContentRegionRect.GetWidth()
                                                   : ImGui::GetContentRegionAvail().x;
}

ImVec2 center_of(ImVec2 a, ImVec2 b) { return {(a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f}; }

void paint_centered(ImDrawList* dl, const LaidText& t, ImVec2 min, ImVec2 max, Rgba col) {
  // Rounds the text's origin to whole units, so centring never leaves it on a half pixel.
  ImVec2 c = center_of(min, max);
  paint_laid(dl, t, ImVec2(std::round(c.x - t.extent.x * 0.5f), std::round(c.y - t.extent.y * 0.5f)), col);
}

}  // namespace

// Replaces the previous hook; passing an empty one switches probing off.
void set_item_probe(ItemProbeHook hook) { probe_hook() = std::move(hook); }

void probe_item(std::string_view label, ImVec2 min, ImVec2 max) {
  if (probe_hook()) probe_hook()(label, min, max);
}

bool item_probe_set() { return static_cast<bool>(probe_hook()); }

// Blends alpha along with the colours, so a fade from a see-through colour works. Channels round
// to nearest: 10 towards 20 at t = 0.25 gives 12.5, stored as 13. A t outside 0 to 1 yields one of
// the end colours.
Rgba lerp_color(Rgba a, Rgba b, float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  auto ch = [t](uint8_t x, uint8_t y) {
    float v = std::round(static_cast<float>(x) + (static_cast<float>(y) - static_cast<float>(x)) * t);
    return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
  };
  return {ch(a.r, b.r), ch(a.g, b.g), ch(a.b, b.b), ch(a.a, b.a)};
}

// Counts scalar values, not bytes, and the ellipsis uses up one of the `max`: "abcdef" with max 4
// becomes "abc…", and with max 1 just "…". Text that already fits comes back unchanged.
std::string truncate_chars(std::string_view text, size_t max) {
  if (max == 0) return {};
  auto starts = scalar_starts(text);
  if (starts.size() <= max) return std::string(text);
  return std::string(text.substr(0, starts[max - 1])) + "…";
}

// Returns the column count and the card width that fills the row. A NaN max_card means no upper
// limit; with a limit the count stays the same and the spare width is left over.
GridColumns grid_columns(float avail, float min_card, float max_card, float gap) {
  // Lets narrow screens keep two columns. With avail 300, min_card 150 and gap 10 the minimum
  // drops to 145, so floor(310 / 155) gives 2 columns; at 150 it would be floor(310 / 160) = 1.
  // Cards are not squeezed below 116 this way.
  if (avail < 460.0f && min_card >= 145.0f) {
    min_card = std::max(std::min((avail - gap) / 2.0f, min_card), 116.0f);
  }
  // Changes something only when avail is below 1: a zero or negative width is lifted to a small
  // positive one, so the division below gives a usable card width.
  avail = std::max(avail, std::min(min_card, std::max(avail, 1.0f)));
  // n cards need n - 1 gaps, so adding one gap to the width lets each card be counted together
  // with its own gap.
  float cols = std::max(1.0f, std::floor((avail + gap) / (min_card + gap)));
  float w = (avail - gap * (cols - 1.0f)) / cols;
  if (!std::isnan(max_card)) w = std::min(w, max_card);
  return {static_cast<size_t>(cols), std::max(1.0f, w)};
}

float carousel_card_width(float w) {
  // Leaves part of a third card showing on narrow screens. At w = 400 a card is 386 / 2.35, about
  // 164; two cards and two gaps of 14 take about 357, and the remaining 43 show the next card's
  // edge.
  if (w < 520.0f) return std::clamp((w - 14.0f) / 2.35f, 130.0f, 168.0f);
  // Picks the count from a pitch of 190 points, gap included, then shares out the width: w = 800
  // gives floor(814 / 190) = 4 cards of (800 - 42) / 4 = 189.5. The final clamp wins over an exact
  // fill, so at w = 520 two cards stop at 206 instead of 253.
  float n = std::max(2.0f, std::floor((w + 14.0f) / 190.0f));
  return std::clamp((w - 14.0f * (n - 1.0f)) / n, 150.0f, 206.0f);
}

std::pair<Rgba, Rgba> audio_badge_colors(std::string_view language) {
  // The labels are whole names ("Japanese (Sub)", "Dual Audio (JP + EN)"): the words decide.
  std::string l = rt::text::unicode_lower(language);
  // Tested before "japanese", so a label naming both languages gets this pair. The pair is fill
  // first, then text, the order in which badge() takes them.
  if (l.find("english") != std::string::npos || l.find("dual") != std::string::npos) return {INFO_FILL, LINK};
  if (l.find("japanese") != std::string::npos) return {ACCENT_WASH, ACCENT_LIGHT};
  return {Rgba{33, 26, 8}, Rgba{250, 204, 21}};
}

// Fits text on one line, cutting it with an ellipsis where needed. `width` is in points and is
// raised to at least 16, while the returned extent is in ImGui units, ready for painting.
LaidText layout_single_line(std::string_view text, Family family, float size, float width) {
  LaidText t;
  t.family = family;
  t.size = size;
  float limit = pt(std::max(width, 16.0f));
  t.text = std::string(text);
  t.extent = text_size(family, size, t.text);
  // The small tolerance keeps text that was measured to exactly this width from being cut by float
  // rounding.
  if (t.extent.x <= limit + 0.01f) {
    // Empty text takes the height of a space, so controls sized from it keep their usual height.
    if (text.empty()) t.extent.y = text_size(family, size, " ").y;
    return t;
  }
  auto starts = scalar_starts(text);
  // The longest prefix that fits with the ellipsis, found by halving.
  size_t lo = 0;
  // `lo` counts characters known to fit with the ellipsis and `hi` is the most that still might.
  // The middle is rounded up so that each pass shrinks the range: with lo = 3 and hi = 4, rounding
  // down would try 3 forever. It also keeps mid at 1 or more, so starts[mid - 1] is a valid index.
  size_t hi = starts.size();
  while (lo < hi) {
    size_t mid = (lo + hi + 1) / 2;
    std::string s = std::string(text.substr(0, starts[mid - 1] + utf8_len(static_cast<unsigned char>(text[starts[mid - 1]])))) + "…";
    if (text_size(family, size, s).x <= limit) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  // When not even one character fits, the ellipsis stands alone, even if it is itself wider than
  // the limit.
  t.text = lo == 0 ? std::string("…")
                   : std::string(text.substr(0, starts[lo - 1] + utf8_len(static_cast<unsigned char>(text[starts[lo - 1]])))) + "…";
  t.extent = text_size(family, size, t.text);
  return t;
}

void paint_laid(ImDrawList* dl, const LaidText& t, ImVec2 pos, Rgba col) {
  draw_text(dl, t.family, t.size, pos, col, t.text);
}

// A passive pill with 8 points of padding on either side and a height of at least 20 points. The
// "badge:" prefix keeps its id and probe label apart from a control with the same text. Empty text
// still paints the pill.
Response badge(std::string_view text, Rgba fill, Rgba text_col) {
  float W = full_width() / current_zoom();
  LaidText t = layout_single_line(text, Family::Semibold, 11, std::max(W - 16.0f, 24.0f));
  // Rounded up so the box is never a fraction narrower or lower than its text and padding.
  ImVec2 size(std::ceil(t.extent.x + pt(16)), std::max(std::ceil(t.extent.y + pt(6)), pt(20)));
  std::string label = "badge:" + std::string(text);
  Item it = add_item(label, size, false);
  if (!it.visible) return it.r;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(it.r.min, it.r.max, fill.u32(), pt(6));
  dl->AddRect(it.r.min, it.r.max, text_col.alpha(42).u32(), pt(6), 0, pt(1));
  if (!text.empty()) {
    paint_laid(dl, t, ImVec2(it.r.min.x + pt(8), std::round((it.r.min.y + it.r.max.y - t.extent.y) * 0.5f)), text_col);
  }
  return it.r;
}

// The text is also the id, so two chips with the same text need different ImGui id scopes. The
// width runs from 48 points up to the region's width, and the text is laid out 24 points narrower
// to leave room for the padding.
Response chip(std::string_view text, bool selected) {
  float A = std::max(full_width() / current_zoom(), 48.0f);
  LaidText t = layout_single_line(text, Family::Semibold, 12, std::max(A - 24.0f, 20.0f));
  ImVec2 size(std::min(std::max(t.extent.x + pt(24), pt(48)), pt(A)), std::max(t.extent.y + pt(8), pt(28)));
  Item it = add_item(text, size, true);
  if (!it.visible) return it.r;
  float h = animate_hover(it.id, it.r.hovered);
  Rgba fill, line, col;
  if (selected) {
    fill = ACCENT_WASH;
    line = ACCENT.alpha(170);
    col = ACCENT_LIGHT;
  } else {
    fill = lerp_color(BG_SURFACE, BG_RAISED, h);
    line = lerp_color(HAIRLINE, HAIRLINE_STRONG, h);
    col = lerp_color(TEXT_DIM, TEXT, h);
  }
  ImDrawList* dl = ImGui::GetWindowDrawList();
  float rad = size.y * 0.5f;
  dl->AddRectFilled(it.r.min, it.r.max, fill.u32(), rad);
  dl->AddRect(it.r.min, it.r.max, line.u32(), rad, 0, pt(1));
  paint_centered(dl, t, it.r.min, it.r.max, col);
  return it.r;
}

// The width in points that styled_button would take before it is capped to the region, for callers
// that plan a row ahead. The font sizes and the 28 points of padding must stay equal to those in
// styled_button, or the plan and the drawn button drift apart.
float button_width(std::string_view text, float min_width, ButtonKind kind) {
  float fs = kind == ButtonKind::Primary ? 13.0f : 12.5f;
  float tw = text_size(Family::Semibold, fs, text).x / current_zoom();
  return std::max(tw + 28.0f, std::isnan(min_width) ? 0.0f : min_width);
}

// A NaN min_width or min_height means no minimum. The text is the id, so equal captions in one id
// scope clash.
Response styled_button(std::string_view text, float min_width, float min_height, ButtonKind kind) {
  float A = std::max(full_width() / current_zoom(), 48.0f);
  float fs = kind == ButtonKind::Primary ? 13.0f : 12.5f;
  LaidText t = layout_single_line(text, Family::Semibold, fs, std::max(A - 28.0f, 24.0f));
  float tw = t.extent.x / current_zoom();
  float th = t.extent.y / current_zoom();
  float w = std::isnan(min_width) ? tw + 28.0f : std::max(tw + 28.0f, min_width);
  float hh = std::isnan(min_height) ? th + 14.0f : std::max(th + 14.0f, min_height);
  // The cap comes after the minimum, so a min_width wider than the region gives way. The height
  // never falls below 28 points.
  ImVec2 size(pt(std::min(w, A)), pt(std::max(hh, 28.0f)));
  Item it = add_item(text, size, true);
  if (!it.visible) return it.r;
  float h = animate_hover(it.id, it.r.hovered);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  Rgba fill, line, col;
  switch (kind) {
    case ButtonKind::Primary:
      fill = lerp_color(ACCENT, ACCENT_HOVER, h);
      line = WHITE.alpha(26);
      col = WHITE;
      break;
    case ButtonKind::Secondary:
      fill = lerp_color(BG_RAISED, BG_HOVER, h);
      line = lerp_color(HAIRLINE, HAIRLINE_STRONG, h);
      col = lerp_color(TEXT, WHITE, h);
      break;
    case ButtonKind::Ghost:
      fill = lerp_color(TRANSPARENT, BG_RAISED, h);
      line = lerp_color(TRANSPARENT, HAIRLINE, h);
      col = lerp_color(TEXT_DIM, TEXT, h);
      break;
  }
  dl->AddRectFilled(it.r.min, it.r.max, fill.u32(), pt(8));
  dl->AddRect(it.r.min, it.r.max, line.u32(), pt(8), 0, pt(1));
  paint_centered(dl, t, it.r.min, it.r.max, col);
  return it.r;
}

Response icon_button(IconKind icon, float size, bool active, std::string_view id_text) {
  // Without id_text the icon's number serves as the id, so two buttons with the same icon in one
  // scope need an id_text each.
  std::string label = id_text.empty() ? "icon:" + std::to_string(static_cast<int>(icon)) : std::string(id_text);
  Item it = add_item(label, pt(size, size), true);
  if (!it.visible) return it.r;
  float h = animate_hover(it.id, it.r.hovered);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(it.r.min, it.r.max, (active ? ACCENT_WASH : lerp_color(TRANSPARENT, BG_RAISED, h)).u32(), pt(8));
  // Insets the icon by 24% on each side, leaving it 52% of the button: at size 36 the inset is
  // 8.64 and the icon 18.72 points.
  float s = pt(0.24f * size);
  paint_icon(dl, ImVec2(it.r.min.x + s, it.r.min.y + s), ImVec2(it.r.max.x - s, it.r.max.y - s), icon,
             active ? ACCENT_LIGHT : lerp_color(TEXT_DIM, TEXT, h));
  return it.r;
}

// The clickable area is the square around the circle, corners included.
Response accent_round_button(IconKind icon, float diameter, std::string_view id_text) {
  std::string label = id_text.empty() ? "round:" + std::to_string(static_cast<int>(icon)) : std::string(id_text);
  Item it = add_item(label, pt(diameter, diameter), true);
  if (!it.visible) return it.r;
  float h = animate_hover(it.id, it.r.hovered);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 c = center_of(it.r.min, it.r.max);
  float rad = pt(diameter) * 0.5f;
  if (h > 0) {
    // The halo grows up to 3 points beyond the reserved square, so the caller has to leave that
    // much room around the button.
    dl->AddCircleFilled(c, rad + pt(3) * h, ACCENT.alpha(static_cast<uint8_t>(std::clamp(40.0f * h, 0.0f, 255.0f))).u32(), 48);
  }
  dl->AddCircleFilled(c, rad, (it.r.held ? ACCENT_PRESSED : lerp_color(ACCENT, ACCENT_HOVER, h)).u32(), 48);
  float s = pt(0.29f * diameter);
  // The play triangle's centre of mass lies left of the icon's middle, at (5.5 + 16.5 + 5.5) / 3 =
  // 9.17 on a grid centred at 10. Moving it right by 3.5% of the diameter, 1.4 points at 40, makes
  // it look centred.
  float dx = icon == IconKind::Play ? pt(0.035f * diameter) : 0.0f;
  paint_icon(dl, ImVec2(it.r.min.x + s + dx, it.r.min.y + s), ImVec2(it.r.max.x - s + dx, it.r.max.y - s), icon, WHITE);
  return it.r;
}

// Paints nothing: the caller draws into the returned rectangle, which is filled in even when the
// area is clipped.
Response click_area(std::string_view label, ImVec2 size_points, bool hand) {
  return add_item(label, pt(size_points.x, size_points.y), true, hand).r;
}

Response key_cap(std::string_view text) {
  LaidText t = layout_single_line(text, Family::Semibold, 10.5f, 160);
  ImVec2 size(std::ceil(t.extent.x + pt(12)), std::max(std::ceil(t.extent.y + pt(4)), pt(18)));
  Item it = add_item("key:" + std::string(text), size, false);
  if (!it.visible) return it.r;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(it.r.min, it.r.max, BG_RAISED.u32(), pt(5));
  dl->AddRect(it.r.min, it.r.max, HAIRLINE.u32(), pt(5), 0, pt(1));
  paint_centered(dl, t, it.r.min, it.r.max, TEXT_FAINT);
  return it.r;
}

void hairline() {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  ImVec2 size(ImGui::GetContentRegionAvail().x, pt(1));
  ImRect bb(w->DC.CursorPos, ImVec2(w->DC.CursorPos.x + size.x, w->DC.CursorPos.y + size.y));
  ImGui::ItemSize(size, 0.0f);
  // An id of 0 marks an item that takes no input.
  if (!ImGui::ItemAdd(bb, 0)) return;
  w->DrawList->AddRectFilled(bb.Min, bb.Max, HAIRLINE.u32());
}

// The spacer is an ImGui item itself, so the style's vertical item spacing comes on top of
// `points`.
void space(float points) { ImGui::Dummy(ImVec2(0.0f, pt(points))); }

// Call it with the response of an item from this frame. The text is shown unformatted, so percent
// signs in it are harmless.
void hover_text(const Response& r, std::string_view text) {
  if (!r.hovered) return;
  ImGui::BeginTooltip();
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::EndTooltip();
}

void title_with_badges(std::string_view title, bool compact, float width, const std::function<void()>& inner) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // The block is narrowed as a whole, so that rows that wrap at the available width (the
  // caller's badges) stop at its right edge too.
  const float right = std::min(w->WorkRect.Max.x, p.x + pt(std::max(width, 1.0f)));
  // Both edges are saved because they belong to the window, not to the group. They have to be put
  // back at the end, or later items in the window would stay narrowed too. `inner` must leave the
  // same window current.
  const float work_right = w->WorkRect.Max.x, content_right = w->ContentRegionRect.Max.x;
  w->WorkRect.Max.x = w->ContentRegionRect.Max.x = right;
  ImGui::BeginGroup();
  const float points = compact ? 13.0f : 13.8f;
  const float size = pt(points);
  ImFont* font = family_font(Family::Semibold, points);
  const float wrap = std::max(right - p.x, 1.0f);
  const ImVec2 e = font->CalcTextSizeA(size, FLT_MAX, wrap, title.data(), title.data() + title.size());
  w->DrawList->AddText(font, size, p, TEXT.u32(), title.data(), title.data() + title.size(), wrap);
  // Drawing into the draw list does not move the cursor, so the wrapped title's measured size is
  // reserved by hand. The badges then start below its last line.
  ImGui::Dummy(e);
  space(5);
  if (inner) inner();
  ImGui::EndGroup();
  w->WorkRect.Max.x = work_right;
  w->ContentRegionRect.Max.x = content_right;
}

void shortcut_section(std::string_view caption,
                      const std::vector<std::pair<std::string_view, std::string_view>>& rows) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 p = ImGui::GetCursorScreenPos();
  draw_text(dl, Family::Proportional, 13, p, ACCENT_LIGHT, caption);
  ImGui::Dummy(text_size(Family::Proportional, 13, caption));
  space(4);
  for (const auto& [keys, meaning] : rows) {
    badge(keys, BG_RAISED, TEXT);
    ImGui::SameLine(0.0f, pt(4));
    ImVec2 q = ImGui::GetCursorScreenPos();
    ImVec2 e = text_size(Family::Proportional, 12.5f, meaning);
    // Centres the meaning on the badge's usual height of 20 points: at zoom 1, text 14 high moves
    // down by 3. Text taller than that stays at the top.
    float dy = std::max(0.0f, (pt(20) - e.y) * 0.5f);
    draw_text(dl, Family::Proportional, 12.5f, ImVec2(q.x, q.y + dy), TEXT_DIM, meaning);
    ImGui::Dummy(ImVec2(e.x, std::max(e.y, pt(20))));
  }
  space(10);
}

Response sidebar_logo_button(bool collapsed) {
  Item it = add_item("sidebar_logo", pt(36, 36), true);
  if (it.visible) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 a = it.r.min;
    ImVec2 b = it.r.max;
    float g = pt(3);
    // The glow reaches 3 points outside the reserved 36 by 36 square, which neither the layout nor
    // the pointer area counts.
    dl->AddRectFilled(ImVec2(a.x - g, a.y - g), ImVec2(b.x + g, b.y + g), ACCENT.alpha(34).u32(), pt(13));
    dl->AddRectFilled(a, b, ACCENT.u32(), pt(10));
    dl->AddRectFilled(a, ImVec2(b.x, (a.y + b.y) * 0.5f), WHITE.alpha(18).u32(), pt(10), ImDrawFlags_RoundCornersTop);
    LaidText t = layout_single_line("V", Family::Bold, 19, 40);
    paint_centered(dl, t, a, b, WHITE);
  }
  hover_text(it.r, collapsed ? "Expand sidebar" : "Collapse sidebar");
  return it.r;
}

// One full-width row, 40 points high. Expanded, it shows icon, label and badge; collapsed, just
// the icon, with the badge reduced to a dot and the label moved to a tooltip.
Response nav_rail_item(IconKind icon, std::string_view label, const std::optional<std::string>& badge, bool active,
                       bool collapsed) {
  Item it = add_item(label, ImVec2(full_width(), pt(40)), true);
  if (!it.visible) return it.r;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 a0 = it.r.min;
  const ImVec2 a1 = it.r.max;
  const float cy = (a0.y + a1.y) * 0.5f;
  // Two fractions are kept under one id, told apart by their keys, so hover and selection fade
  // independently.
  const float h = animate_fraction(it.id, "nav_hv", it.r.hovered);
  const float a = animate_fraction(it.id, "nav_act", active);
  if (a > 0.01f) {
    dl->AddRectFilled(a0, a1, ACCENT.alpha(static_cast<uint8_t>(30.0f * a)).u32(), pt(9));
    dl->AddRectFilled(ImVec2(a0.x, cy - pt(9)), ImVec2(a0.x + pt(3), cy + pt(9)),
                      ACCENT.alpha(static_cast<uint8_t>(std::lround(255.0f * a))).u32(), pt(1.5f));
  }
  // The text colour switches at once when the row becomes active; the wash and the bar behind it
  // are what fade with `a`.
  const Rgba c = active ? WHITE : lerp_color(TEXT_DIM, TEXT, h);
  if (!active && h > 0.01f) dl->AddRectFilled(a0, a1, WHITE.alpha(static_cast<uint8_t>(9.0f * h)).u32(), pt(9));
  // `ix` is the icon's centre, from which the label and the dot are placed: expanded, it lies 23
  // points in and the label starts 21 further, at 44.
  const float ix = collapsed ? (a0.x + a1.x) * 0.5f : a0.x + pt(23);
  paint_icon(dl, ImVec2(ix - pt(9), cy - pt(9)), ImVec2(ix + pt(9), cy + pt(9)), icon, active ? ACCENT_LIGHT : c);
  // The match is exact, so "Live" would get the ordinary badge colours.
  const bool live = badge && *badge == "LIVE";
  if (!collapsed) {
    const ImVec2 e = text_size(Family::Semibold, 13.5f, label);
    draw_text(dl, Family::Semibold, 13.5f, ImVec2(ix + pt(21), cy - e.y * 0.5f), c, label);
    if (badge) {
      LaidText t = layout_single_line(*badge, Family::Semibold, 10.5f, 120);
      const ImVec2 b1(a1.x - pt(10), cy + pt(9));
      // The badge is anchored 10 points from the right edge and grows to the left with its text,
      // with 6 points of padding on each side.
      const ImVec2 b0(b1.x - t.extent.x - pt(12), cy - pt(9));
      dl->AddRectFilled(b0, b1, (live ? SUCCESS_FILL : active ? ACCENT : BG_RAISED).u32(), pt(9));
      paint_centered(dl, t, b0, b1, live ? SUCCESS : active ? WHITE : TEXT_DIM);
    }
  } else {
    if (badge) dl->AddCircleFilled(ImVec2(ix + pt(12), cy - pt(9)), pt(3.5f), (live ? SUCCESS : ACCENT).u32(), 12);
    hover_text(it.r, label);
  }
  return it.r;
}

Response mobile_nav_item(float width, IconKind icon, std::string_view label, bool dot, bool active) {
  // The prefix keeps this id different from that of a nav_rail_item with the same label in the
  // same scope.
  Item it = add_item(std::string("nav:") + std::string(label), pt(width, 48), true);
  if (!it.visible) return it.r;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 a0 = it.r.min;
  const ImVec2 a1 = it.r.max;
  const float cx = (a0.x + a1.x) * 0.5f;
  const float a = animate_fraction(it.id, "mnav_act", active);
  if (a > 0.01f) {
    dl->AddRectFilled(ImVec2(a0.x + pt(4), a0.y + pt(2)), ImVec2(a1.x - pt(4), a1.y - pt(2)),
                      ACCENT.alpha(static_cast<uint8_t>(28.0f * a)).u32(), pt(10));
    dl->AddRectFilled(ImVec2(cx - pt(11), a0.y), ImVec2(cx + pt(11), a0.y + pt(3)),
                      ACCENT.alpha(static_cast<uint8_t>(std::lround(255.0f * a))).u32(), pt(1.5f));
  }
  const float iy = a0.y + pt(18);
  paint_icon(dl, ImVec2(cx - pt(9.5f), iy - pt(9.5f)), ImVec2(cx + pt(9.5f), iy + pt(9.5f)), icon,
             active ? ACCENT_LIGHT : TEXT_FAINT);
  if (dot) dl->AddCircleFilled(ImVec2(cx + pt(11.5f), a0.y + pt(9.5f)), pt(3.5f), ACCENT.u32(), 12);
  const ImVec2 e = text_size(Family::Semibold, 10.5f, label);
  draw_text(dl, Family::Semibold, 10.5f, ImVec2(cx - e.x * 0.5f, a1.y - pt(10) - e.y), active ? WHITE : TEXT_FAINT, label);
  return it.r;
}

void sidebar_section_label(bool collapsed, std::string_view caption) {
  space(14);
  // Collapsed, a line takes the place of the caption, so the groups stay separated without text.
  if (collapsed) {
    hairline();
    space(6);
    return;
  }
  ImVec2 p = ImGui::GetCursorScreenPos();
  const ImVec2 e = text_size_spaced(Family::Semibold, 10.5f, caption, 1.4f);
  draw_text_spaced(ImGui::GetWindowDrawList(), Family::Semibold, 10.5f, ImVec2(p.x + pt(6), p.y), TEXT_FAINT, caption, 1.4f);
  // The caption is drawn without add_item, so the probe has to be told of it here. The reserved
  // width below includes the 6-point indent.
  probe_item(caption, ImVec2(p.x + pt(6), p.y), ImVec2(p.x + pt(6) + e.x, p.y + e.y));
  ImGui::Dummy(ImVec2(pt(6) + e.x, e.y));
  space(2);
}

// Cuts the arc from a0 to a1 into n equal steps and returns points `first` to `last`, both
// included; a negative `last` means n. With n = 4 from 0 to 2 the angles are 0, 0.5, 1, 1.5 and 2.
// Since y points down, growing angles run clockwise on screen. An n of zero or less gives an empty
// list.
std::vector<ImVec2> arc_points(ImVec2 c, float r, float a0, float a1, int n, int first, int last) {
  if (last < 0) last = n;
  std::vector<ImVec2> out;
  if (n <= 0) return out;
  for (int i = first; i <= last; ++i) {
    float a = a0 + (a1 - a0) * static_cast<float>(i) / static_cast<float>(n);
    out.emplace_back(c.x + r * std::cos(a), c.y + r * std::sin(a));
  }
  return out;
}

// Crops the image evenly on two sides so that it fills the rectangle undistorted. A 200 x 100
// image in a square has ratios 2 and 1, so m = (1 - 0.5) / 2 = 0.25 and u runs from 0.25 to 0.75.
UvRect cover_uv(float iw, float ih, float rw, float rh) {
  // Written as negated comparisons so that NaN sizes also end here, with the whole image, rather
  // than in the divisions.
  if (!(iw > 0) || !(ih > 0) || !(rw > 0) || !(rh > 0)) return {0, 0, 1, 1};
  float ia = iw / ih;
  float ra = rw / rh;
  if (ia > ra) {
    float m = (1.0f - std::min(1.0f, ra / ia)) / 2.0f;
    return {m, 0, 1 - m, 1};
  }
  float m = (1.0f - std::min(1.0f, ia / ra)) / 2.0f;
  return {0, m, 1, 1 - m};
}

void paint_gradient_rect(ImDrawList* dl, ImVec2 min, ImVec2 max, Rgba top, Rgba bottom) {
  dl->AddRectFilledMultiColor(min, max, top.u32(), top.u32(), bottom.u32(), bottom.u32());
}

void paint_hgradient_rect(ImDrawList* dl, ImVec2 min, ImVec2 max, Rgba left, Rgba right) {
  // ImGui takes the corners clockwise from the upper left, hence left, right, right, left.
  dl->AddRectFilledMultiColor(min, max, left.u32(), right.u32(), right.u32(), left.u32());
}

void paint_player_play_icon(ImDrawList* dl, ImVec2 min, ImVec2 max, Rgba col) {
  const ImVec2 c((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f);
  const float e = std::min(max.x - min.x, max.y - min.y) * 0.5f;
  const ImVec2 points[] = {{c.x - 0.55f * e, c.y - 0.75f * e}, {c.x + 0.8f * e, c.y}, {c.x - 0.55f * e, c.y + 0.75f * e}};
  dl->AddConvexPolyFilled(points, 3, col.u32());
}

// Icons are drawn on a 20 x 20 grid scaled to the rectangle's shorter side and centred in it. In a
// 40 x 40 box one grid unit is 2, and P(10, 10) is the centre.
void paint_icon(ImDrawList* dl, ImVec2 min, ImVec2 max, IconKind icon, Rgba col) {
  const float u = std::min(max.x - min.x, max.y - min.y) / 20.0f;
  const ImVec2 c = center_of(min, max);
  auto P = [&](float x, float y) { return ImVec2(c.x + (x - 10.0f) * u, c.y + (y - 10.0f) * u); };
  // The stroke scales with the icon but never drops below 1.1 points, so small icons keep visible
  // lines.
  const float sw = std::max(1.7f * u, pt(1.1f));
  const ImU32 k = col.u32();
  auto path = [&](std::initializer_list<ImVec2> pts, bool closed = false, float width = 0) {
    std::vector<ImVec2> v(pts);
    dl->AddPolyline(v.data(), static_cast<int>(v.size()), k, closed ? ImDrawFlags_Closed : 0, width > 0 ? width : sw);
  };
  // Takes convex outlines only, which is why the speaker is put together from a box and a cone.
  auto fill = [&](std::initializer_list<ImVec2> pts) {
    std::vector<ImVec2> v(pts);
    dl->AddConvexPolyFilled(v.data(), static_cast<int>(v.size()), k);
  };
  auto rect = [&](float x0, float y0, float x1, float y1, float r) { dl->AddRectFilled(P(x0, y0), P(x1, y1), k, r * u); };
  auto speaker = [&] {
    rect(2.6f, 7.4f, 6.4f, 12.6f, 0.8f);
    fill({P(6, 7.4f), P(10.6f, 3.8f), P(10.6f, 16.2f), P(6, 12.6f)});
  };
  // `cc` is already a screen position, while `r` is in grid units and scaled here.
  auto arc = [&](ImVec2 cc, float r, float a0, float a1, int n) {
    auto pts = arc_points(cc, r * u, a0, a1, n);
    dl->AddPolyline(pts.data(), static_cast<int>(pts.size()), k, 0, sw);
  };
  switch (icon) {
    case IconKind::Home:
      path({P(2, 9.6f), P(10, 2.8f), P(18, 9.6f)});
      path({P(4.6f, 7.6f), P(4.6f, 17.2f), P(15.4f, 17.2f), P(15.4f, 7.6f)});
      path({P(8.3f, 17.2f), P(8.3f, 12.2f), P(11.7f, 12.2f), P(11.7f, 17.2f)});
      break;
    case IconKind::Discover:
      dl->AddCircle(P(10, 10), 7.6f * u, k, 40, sw);
      fill({P(13.4f, 6.6f), P(11.3f, 11.3f), P(6.6f, 13.4f), P(8.7f, 8.7f)});
      break;
    case IconKind::Bookmark:
      path({P(5.2f, 2.8f), P(14.8f, 2.8f), P(14.8f, 17.4f), P(10, 13.6f), P(5.2f, 17.4f)}, true);
      break;
    case IconKind::Player:
      dl->AddRect(P(2.4f, 3.6f), P(17.6f, 14.4f), k, 2.2f * u, 0, sw);
      fill({P(8.4f, 6.4f), P(12.9f, 9), P(8.4f, 11.6f)});
      path({P(6.5f, 17.4f), P(13.5f, 17.4f)});
      break;
    case IconKind::Settings:
      for (int i = 0; i < 8; ++i) {
        float a = static_cast<float>(i) * 3.14159265f / 4.0f;
        path({P(10 + 5.6f * std::cos(a), 10 + 5.6f * std::sin(a)), P(10 + 8.4f * std::cos(a), 10 + 8.4f * std::sin(a))}, false, 2.8f * u);
      }
      dl->AddCircle(P(10, 10), 6 * u, k, 32, sw);
      dl->AddCircle(P(10, 10), 2.3f * u, k, 20, sw);
      break;
    case IconKind::Refresh: {
      auto pts = arc_points(P(10, 10), 6.6f * u, -1.1f, 3.9f, 22);
      dl->AddPolyline(pts.data(), static_cast<int>(pts.size()), k, 0, sw);
      ImVec2 e = pts.back();
      // The arrowhead is worked out for the arc's end angle of 3.9. Its tip lies 3 units along the
      // tangent, 3 x (0.6878, -0.7259), and its base corners 2.6 units either way along the
      // radius, 2.6 x (-0.7259, -0.6878). If the end angle changes, these numbers must be computed
      // again.
      fill({ImVec2(e.x + 2.0633f * u, e.y - 2.1778f * u), ImVec2(e.x - 1.8874f * u, e.y - 1.7882f * u),
            ImVec2(e.x + 1.8874f * u, e.y + 1.7882f * u)});
      break;
    }
    case IconKind::Search:
      dl->AddCircle(P(8.6f, 8.6f), 5.6f * u, k, 32, sw);
      path({P(12.8f, 12.8f), P(17.4f, 17.4f)}, false, 1.15f * sw);
      break;
    case IconKind::Close:
      path({P(4.5f, 4.5f), P(15.5f, 15.5f)});
      path({P(15.5f, 4.5f), P(4.5f, 15.5f)});
      break;
    case IconKind::Play:
      fill({P(5.5f, 3.5f), P(16.5f, 10), P(5.5f, 16.5f)});
      break;
    case IconKind::Pause:
      rect(5, 3.8f, 8.6f, 16.2f, 1.2f);
      rect(11.4f, 3.8f, 15, 16.2f, 1.2f);
      break;
    case IconKind::Previous:
      rect(4, 4.5f, 6.2f, 15.5f, 0.8f);
      fill({P(16, 4.5f), P(16, 15.5f), P(7.2f, 10)});
      break;
    case IconKind::Next:
      rect(13.8f, 4.5f, 16, 15.5f, 0.8f);
      fill({P(4, 4.5f), P(12.8f, 10), P(4, 15.5f)});
      break;
    case IconKind::Volume:
      speaker();
      arc(P(10.6f, 10), 3.4f, -0.85f, 0.85f, 10);
      arc(P(10.6f, 10), 6.4f, -0.9f, 0.9f, 14);
      break;
    case IconKind::Muted:
      speaker();
      path({P(13.2f, 7.4f), P(18, 12.6f)});
      path({P(18, 7.4f), P(13.2f, 12.6f)});
      break;
    case IconKind::Calendar:
      dl->AddRect(P(3, 4.5f), P(17, 17), k, 2 * u, 0, sw);
      path({P(3, 8.5f), P(17, 8.5f)});
      path({P(6.5f, 2.5f), P(6.5f, 5.5f)});
      path({P(13.5f, 2.5f), P(13.5f, 5.5f)});
      for (auto [x, y] : {std::pair{6.5f, 11.5f}, {10.0f, 11.5f}, {13.5f, 11.5f}, {6.5f, 14.5f}, {10.0f, 14.5f}}) {
        dl->AddCircleFilled(P(x, y), 1.05f * u, k, 12);
      }
      break;
  }
}

// Takes the first two letters or digits of the title, not one per word: "One Piece" gives "ON".
// Spaces, punctuation and invalid bytes are skipped, and a title with no letter or digit gives
// "AN".
std::string poster_initials(std::string_view title) {
  std::string picked;
  int n = 0;
  for (size_t i = 0; i < title.size() && n < 2;) {
    const rt::text::Utf8Char c = rt::text::decode_utf8(title.substr(i));
    if (c.valid && rt::text::is_letter_or_digit(c.code_point)) {
      picked.append(title.substr(i, c.length));
      ++n;
    }
    i += c.length;
  }
  return n == 0 ? "AN" : rt::text::unicode_upper(picked);
}

namespace {

// A title's initials, worked out once per title: the Unicode rules are too dear for every card in
// every frame.
const std::string& remembered_initials(std::string_view title) {
  using Entry = std::pair<std::string, std::string>;
  static const ImGuiID base = memory_id("poster_initials");
  const ImGuiID id = memory_id(base, title);
  const Entry* e = memory_find<Entry>(id);
  // The stored title is compared as well because the id is a hash: two titles sharing one would
  // otherwise show each other's initials.
  if (e == nullptr || e->first != title) {
    memory_put(id, Entry{std::string(title), poster_initials(title)});
    e = memory_find<Entry>(id);
  }
  return e->second;
}

}  // namespace

// Shows the texture cropped to cover the rectangle or, with no texture or one without an id yet, a
// gradient with the title's initials. The outline goes on last so it stays visible over either.
void paint_poster_image(ImVec2 min, ImVec2 max, const Texture* tex, float radius, std::string_view title) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  float r = pt(radius);
  dl->AddRectFilled(min, max, BG_RAISED.u32(), r);
  if (tex != nullptr && tex->id != nullptr) {
    UvRect uv = cover_uv(static_cast<float>(tex->width), static_cast<float>(tex->height), max.x - min.x, max.y - min.y);
    dl->AddImageRounded(tex->id, min, max, ImVec2(uv.u0, uv.v0), ImVec2(uv.u1, uv.v1), IM_COL32_WHITE, r);
  } else {
    paint_gradient_rect(dl, min, max, Rgba{24, 24, 32}, BG_SURFACE);
    // 16% of the card's width in points, held between 16 and 30: a card 150 wide gets size 24.
    float size = std::clamp(0.16f * (max.x - min.x) / current_zoom(), 16.0f, 30.0f);
    const std::string& ini = remembered_initials(title);
    ImVec2 e = text_size(Family::Bold, size, ini);
    ImVec2 c = center_of(min, max);
    draw_text(dl, Family::Bold, size, ImVec2(c.x - e.x * 0.5f, c.y - e.y * 0.5f), TEXT_FAINT, ini);
  }
  dl->AddRect(min, max, HAIRLINE.u32(), r, 0, pt(1));
}

void paint_skeleton(ImVec2 min, ImVec2 max, float radius) {
  double t = ImGui::GetTime();
  // Swings between 0 and 9 about every 2.6 seconds, taking the fill from 14, 14, 18 to 23, 23, 27.
  // It follows ImGui's clock, so the placeholders on screen pulse together.
  float p = static_cast<float>((std::sin(2.4 * t) * 0.5 + 0.5) * 9.0);
  auto add = [](float base, float x) { return static_cast<uint8_t>(base + std::trunc(x)); };
  Rgba fill{add(14, p), add(14, p), add(18, 1.1f * p)};
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(min, max, fill.u32(), pt(radius));
  dl->AddRect(min, max, HAIRLINE.u32(), pt(radius), 0, pt(1));
  // Asks for another frame soon, so the pulse does not have to wait for input to move on.
  request_repaint_after(0.060);
}

void paint_text_fit(ImDrawList* dl, float x, float y, float width, std::string_view text, Family f,
                    float size, Rgba col) {
  // layout_single_line raises small widths to 16 points, so without this test a nearly closed slot
  // would still get text spilling out of it.
  if (width <= 4.0f || text.empty()) return;
  paint_laid(dl, layout_single_line(text, f, size, width), ImVec2(x, y), col);
}

// Notes how many vertices the current window's draw list holds; the destructor then fades what was
// added since. Keep the object alive around the drawing to be faded. Tooltips and child windows
// have draw lists of their own and are not affected.
FadeLayer::FadeLayer(float alpha)
    : dl_(ImGui::GetWindowDrawList()), first_(dl_->VtxBuffer.Size), alpha_(std::min(alpha, 1.0f)) {}

FadeLayer::~FadeLayer() {
  if (alpha_ >= 1.0f) return;
  for (int i = first_; i < dl_->VtxBuffer.Size; ++i) {
    ImU32& col = dl_->VtxBuffer[i].col;
    // Scales the existing alpha rather than replacing it, so half-transparent shapes keep their
    // relation: 128 at 0.5 becomes 64. Nested layers multiply, as the inner one finishes first.
    const auto a = static_cast<ImU32>(std::lround(static_cast<float>((col >> IM_COL32_A_SHIFT) & 0xFF) * alpha_));
    col = (col & ~IM_COL32_A_MASK) | (a << IM_COL32_A_SHIFT);
  }
}

}  // namespace velmora_anime::ui
