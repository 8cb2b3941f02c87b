/*
 * Layout and drawing helpers built on ImGui's cursor and its record of the last item. Sizes come
 * in as points: pt turns them into pixels, and dividing by current_zoom turns measured pixels back
 * into points. The row classes move the cursor before an item and later read that item's
 * rectangle, so whatever was drawn last counts as the item they placed. The framing classes also
 * shift the current window's right edges and have to be closed in the same window, inner ones
 * first.
 */
#include "ui/pages/page_kit.hpp"

#include "ui/toolkit_look.hpp"
#include "ui/widget_memory.hpp"

#include <rt/text.hpp>

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace velmora_anime::ui {

namespace {

// Texts are reported to the item probe as "text:" and their text, with the item just drawn.
void probe_text(std::string_view text) {
  // The string is built only while a probe is set, so ordinary frames skip the allocation.
  if (item_probe_set()) probe_item("text:" + std::string(text), ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

}  // namespace

// The origin and right edge are read once here, so a later wrap returns to the same left edge
// wherever the items have moved the cursor.
FlowRow::FlowRow(float gap_x, float gap_y, float line_height) : gap_x_(pt(gap_x)), gap_y_(pt(gap_y)), line_h_(pt(line_height)) {
  ImVec2 c = ImGui::GetCursorScreenPos();
  x0_ = c.x;
  right_ = c.x + ImGui::GetContentRegionAvail().x;
  line_top_ = c.y;
  line_bottom_ = c.y;
}

// Decides from the previous item's rectangle whether the next one still fits. With the right edge
// at 300, a gap of 8 and a previous item ending at 200, a width of 92 ends at 300 and stays, while
// 93 ends at 301 and wraps.
void FlowRow::item(float width_points, float height_points) {
  float w = pt(width_points);
  // Down from the line's top by half the room the item leaves on a line of the given height.
  const float drop = line_h_ > 0 && height_points > 0 ? std::max(0.0f, (line_h_ - pt(height_points)) * 0.5f) : 0.0f;
  // The first item has no predecessor in this row, so the last item's rectangle would belong to
  // something drawn earlier. It stays at the origin, moved down only to centre it.
  if (first_) {
    first_ = false;
    if (drop > 0) ImGui::SetCursorScreenPos(ImVec2(x0_, line_top_ + drop));
    return;
  }
  ImVec2 prev = ImGui::GetItemRectMax();
  line_bottom_ = std::max(line_bottom_, prev.y);
  // The half pixel absorbs rounding, so an item measured to fit exactly does not wrap.
  if (prev.x + gap_x_ + w <= right_ + 0.5f) {
    ImGui::SameLine(0.0f, gap_x_);
    // SameLine supplies the x; y is set again from the line's top so that the previous item's own
    // drop is not carried over.
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, line_top_ + drop));
  } else {
    // The next line starts below the tallest item so far or the nominal height, whichever is lower
    // on screen: top 100, height 36, bottom 128 and gap 6 give 142.
    line_top_ = std::max(line_bottom_, line_top_ + line_h_) + gap_y_;
    ImGui::SetCursorScreenPos(ImVec2(x0_, line_top_ + drop));
  }
}

void FlowRow::item_after(float gap_points, float width_points, float height_points) {
  const float saved = gap_x_;
  gap_x_ = pt(gap_points);
  item(width_points, height_points);
  gap_x_ = saved;
}

// The last item has not been counted yet, since each call looks back at the one before; an empty
// row leaves the cursor where it began. The zero-size Dummy makes ImGui include the moved cursor
// in the enclosing extent.
void FlowRow::end() {
  if (!first_) line_bottom_ = std::max({line_bottom_, ImGui::GetItemRectMax().y, line_top_ + line_h_});
  ImGui::SetCursorScreenPos(ImVec2(x0_, line_bottom_));
  ImGui::Dummy(ImVec2(0.0f, 0.0f));
}

RightToLeft::RightToLeft(ImVec2 line_start, float right_px, float gap_points)
    : start_(line_start), x_(right_px), gap_(pt(gap_points)), bottom_(ImGui::GetItemRectMax().y) {}

// Takes the width off first and the gap afterwards, so the first item touches the right end. At
// zoom 1 with right 500 and gap 8, widths 96 and 60 land at 404 and 336.
void RightToLeft::place(float width_points) {
  bottom_ = std::max(bottom_, ImGui::GetItemRectMax().y);
  x_ -= pt(width_points);
  ImGui::SetCursorScreenPos(ImVec2(x_, start_.y));
  x_ -= gap_;
}

void RightToLeft::end() {
  bottom_ = std::max(bottom_, ImGui::GetItemRectMax().y);
  ImGui::SetCursorScreenPos(ImVec2(start_.x, bottom_));
  ImGui::Dummy(ImVec2(0, 0));
}

void flow_label(FlowRow& row, std::string_view text, Family f, float size, Rgba col) {
  const ImVec2 e = text_size(f, size, text);
  row.item(e.x / current_zoom(), e.y / current_zoom());
  label(text, f, size, col);
}

// Rounds up in pixels before the zoom is divided out, so the reserved width is not short by a
// fraction: 40.2 px of text at zoom 1 gives 57.
float badge_width(std::string_view text) {
  return std::ceil(text_size(Family::Semibold, 11, text).x + pt(16)) / current_zoom();
}

float badge_height() { return std::max(std::ceil(text_size(Family::Semibold, 11, "Ag").y + pt(6)), pt(20)) / current_zoom(); }

float chip_width(std::string_view text) {
  return std::max(text_size(Family::Semibold, 12, text).x / current_zoom() + 24.0f, 48.0f);
}

ImVec2 label(std::string_view text, Family f, float size, Rgba col) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImVec2 e = text_size(f, size, text);
  // An empty text still takes a line's height, so the content below does not jump up.
  if (text.empty()) e.y = text_size(f, size, " ").y;
  draw_text(ImGui::GetWindowDrawList(), f, size, p, col, text);
  ImGui::Dummy(e);
  probe_text(text);
  return e;
}

bool link_text(std::string_view text, float size, Rgba col) {
  ImVec2 e = text_size(Family::Proportional, size, text);
  Response r = click_area(text, ImVec2(e.x / current_zoom(), e.y / current_zoom()));
  draw_text(ImGui::GetWindowDrawList(), Family::Proportional, size, r.min, col, text);
  return r.clicked;
}

// Measuring and drawing share one wrap width, which keeps the reserved size equal to the painted
// text. Widths under 40 points are raised to 40.
void wrapped_text(std::string_view text, float size, Rgba col, float width_points, Family f) {
  ImFont* font = family_font(f, size);
  float wrap = pt(std::max(width_points, 40.0f));
  ImVec2 e = font->CalcTextSizeA(pt(size), FLT_MAX, wrap, text.data(), text.data() + text.size());
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddText(font, pt(size), p, col.u32(), text.data(), text.data() + text.size(), wrap);
  ImGui::Dummy(e);
  probe_text(text);
}

// One invisible button spans box, gap and caption, so a click on any caption line toggles too. The
// value flips before painting, and the new state shows in the same frame.
bool wrapping_checkbox(std::string_view caption, bool& value, Family f, float size) {
  const std::string id = "##" + std::string(caption);
  ToolkitLook look(id, ToolkitKind::Control);
  const ImGuiStyle& st = ImGui::GetStyle();
  ImFont* font = family_font(f, size);
  const float fs = pt(size);
  const float box = fs + st.FramePadding.y * 2;
  const float gap = st.ItemInnerSpacing.x;
  const float wrap = std::max(ImGui::GetContentRegionAvail().x - box - gap, pt(40));
  const ImVec2 ts = font->CalcTextSizeA(fs, FLT_MAX, wrap, caption.data(), caption.data() + caption.size());
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 extent(box + gap + ts.x, std::max(box, ts.y + st.FramePadding.y * 2));
  const bool pressed = ImGui::InvisibleButton(id.c_str(), extent);
  if (pressed) value = !value;
  const bool held = ImGui::IsItemActive();
  const bool hovered = ImGui::IsItemHovered();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImGuiCol frame = held ? ImGuiCol_FrameBgActive : hovered ? ImGuiCol_FrameBgHovered : ImGuiCol_FrameBg;
  ImGui::RenderFrame(pos, ImVec2(pos.x + box, pos.y + box), ImGui::GetColorU32(frame), true, st.FrameRounding);
  if (value) {
    const float pad = std::max(1.0f, std::floor(box / 6.0f));
    ImGui::RenderCheckMark(dl, ImVec2(pos.x + pad, pos.y + pad), ImGui::GetColorU32(ImGuiCol_CheckMark), box - pad * 2);
  }
  dl->AddText(font, fs, ImVec2(pos.x + box + gap, pos.y + st.FramePadding.y), ImGui::GetColorU32(ImGuiCol_Text),
              caption.data(), caption.data() + caption.size(), wrap);
  probe_item(caption, pos, ImVec2(pos.x + extent.x, pos.y + extent.y));
  return pressed;
}

void same_line(float gap_points) { ImGui::SameLine(0.0f, pt(gap_points)); }

// Opens a group inside the margins that stays open until the destructor runs, so the object's
// scope decides what the frame encloses.
Panel::Panel(Rgba fill, Rgba stroke, float radius, float margin_x, float margin_y, float stroke_width)
    : margin_x_(pt(margin_x)), margin_y_(pt(margin_y)), radius_(pt(radius)), stroke_width_(pt(stroke_width)),
      fill_(fill), stroke_(stroke) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  start_ = ImGui::GetCursorScreenPos();
  width_ = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  // The content goes on top; the frame is painted below it once its height is known.
  splitter_.Split(w->DrawList, 2);
  splitter_.SetCurrentChannel(w->DrawList, 1);
  ImGui::SetCursorScreenPos(ImVec2(start_.x + margin_x_, start_.y + margin_y_));
  ImGui::BeginGroup();
  // ImGui measures the available width from WorkRect inside columns and tables and from
  // ContentRegionRect elsewhere, so both edges move by the margin.
  w->WorkRect.Max.x -= margin_x_;
  w->ContentRegionRect.Max.x -= margin_x_;
}

// Puts the edges back, closes the group and takes the frame's height from the group's rectangle,
// which must be read before another item replaces it. The fill goes to channel 0, and Merge places
// it under the content in channel 1.
Panel::~Panel() {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  w->WorkRect.Max.x += margin_x_;
  w->ContentRegionRect.Max.x += margin_x_;
  ImGui::EndGroup();
  float bottom = ImGui::GetItemRectMax().y + margin_y_;
  splitter_.SetCurrentChannel(w->DrawList, 0);
  ImVec2 max(start_.x + width_, bottom);
  w->DrawList->AddRectFilled(start_, max, fill_.u32(), radius_);
  if (stroke_.a > 0) w->DrawList->AddRect(start_, max, stroke_.u32(), radius_, 0, stroke_width_);
  splitter_.Merge(w->DrawList);
  ImGui::SetCursorScreenPos(ImVec2(start_.x, bottom));
  ImGui::Dummy(ImVec2(width_, 0.0f));
}

bool text_button(std::string_view text, const TextButtonLook& l, bool enabled) {
  ImVec2 e = text_size(l.family, l.size, text);
  Response r = click_area(text, ImVec2(e.x / current_zoom() + l.pad, l.height), enabled);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  Rgba f = enabled ? l.fill : lerp_color(l.fill, BG_BASE, 0.6f);
  dl->AddRectFilled(r.min, r.max, f.u32(), pt(l.radius));
  if (l.border.a > 0) dl->AddRect(r.min, r.max, l.border.u32(), pt(l.radius), 0, pt(1));
  draw_text(dl, l.family, l.size, ImVec2((r.min.x + r.max.x - e.x) * 0.5f, (r.min.y + r.max.y - e.y) * 0.5f),
            enabled ? l.text : TEXT_FAINT, text);
  return enabled && r.clicked;
}

// Has to use the same sum as text_button, or a row would reserve a different width from the one
// drawn.
float text_button_width(std::string_view text, const TextButtonLook& l) {
  return text_size(l.family, l.size, text).x / current_zoom() + l.pad;
}

// Saves both right edges before overwriting them. There is no destructor to restore them, so end
// must be called on each path.
HeroRegion::HeroRegion(ImVec2 min, float right, float inset_x, float inset_y) {
  ImGui::SetCursorScreenPos(ImVec2(min.x + pt(inset_x), min.y + pt(inset_y)));
  ImGuiWindow* win = ImGui::GetCurrentWindow();
  saved_content_ = win->ContentRegionRect.Max.x;
  saved_work_ = win->WorkRect.Max.x;
  win->ContentRegionRect.Max.x = win->WorkRect.Max.x = right - pt(inset_x);
  ImGui::BeginGroup();
}

float HeroRegion::end() {
  ImGui::EndGroup();
  ImGuiWindow* win = ImGui::GetCurrentWindow();
  win->ContentRegionRect.Max.x = saved_content_;
  win->WorkRect.Max.x = saved_work_;
  return ImGui::GetItemRectSize().y / current_zoom();
}

}  // namespace velmora_anime::ui

namespace velmora_anime::ui {

void paint_hero_backdrop(ImVec2 min, ImVec2 max, const Texture* banner, const Texture* cover, float radius) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float r = pt(radius);
  constexpr Rgba kScrim{6, 6, 9};
  dl->PushClipRect(min, max, true);
  dl->AddRectFilled(min, max, BG_SURFACE.u32(), r);
  // A banner without a texture id counts as absent, so the cover is tried before the plain
  // gradient.
  const Texture* tex = banner != nullptr && banner->id != nullptr ? banner : cover;
  if (tex != nullptr && tex->id != nullptr) {
    // The picture at about 59 % strength under the scrims.
    UvRect uv = cover_uv(static_cast<float>(tex->width), static_cast<float>(tex->height), max.x - min.x, max.y - min.y);
    dl->AddImageRounded(tex->id, min, max, ImVec2(uv.u0, uv.v0), ImVec2(uv.u1, uv.v1), WHITE.alpha(150).u32(), r);
  } else {
    paint_hgradient_rect(dl, min, max, Rgba{28, 8, 18}, Rgba{8, 12, 26});
  }
  paint_hgradient_rect(dl, min, max, kScrim.alpha(248), kScrim.alpha(70));
  // The vertical scrim starts 30 % down: on a block 200 px high it begins at 60 and is darkest at
  // the bottom edge.
  paint_gradient_rect(dl, ImVec2(min.x, min.y + 0.3f * (max.y - min.y)), max, kScrim.alpha(0), kScrim.alpha(250));
  const float height = (max.y - min.y) / current_zoom();
  dl->AddCircleFilled(ImVec2(max.x - pt(40), min.y + pt(20)), pt(0.55f * std::max(height, 140.0f)), ACCENT.alpha(12).u32(), 64);
  dl->AddRect(min, max, HAIRLINE.u32(), r, 0, pt(1));
  dl->PopClipRect();
}

void accent_bar(float height) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddRectFilled(p, ImVec2(p.x + pt(3), p.y + pt(height)), ACCENT.u32(), pt(1.5f));
  ImGui::Dummy(pt(3, height));
}

}  // namespace velmora_anime::ui
