/*
 * Draws small page pieces at positions worked out from measured text and from the rectangles of
 * buttons already drawn, then reserves their room in the layout with a Dummy. Cursor and text
 * sizes are in ImGui units, while thresholds and the arguments of pt are in points; current_zoom
 * converts between them. section_header hands its right end to section_header_end, which, like
 * confirmation_line, draws the button first and places its text by the button's rectangle.
 * card_row calls the page's drawer for the visible shows.
 */
#include "ui/row_pieces.hpp"

#include "ui/remembered_state.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace velmora_anime::ui {
namespace {

// The right edge of the current line's work area, in ImGui units.
float line_right_edge() { return ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x; }

// Text drawn at `pos` and reported to the item probe under its own text.
void probed_text(ImVec2 pos, Family f, float size, Rgba col, std::string_view text) {
  ImVec2 e = text_size(f, size, text);
  draw_text(ImGui::GetWindowDrawList(), f, size, pos, col, text);
  probe_item(text, pos, ImVec2(pos.x + e.x, pos.y + e.y));
}

// A line of text in the layout, its height reserved.
void text_line(std::string_view text, Family f, float size, Rgba col) {
  probed_text(ImGui::GetCursorScreenPos(), f, size, col, text);
  ImGui::Dummy(text_size(f, size, text));
}

void row_pieces_wrapped_text(std::string_view text, Family f, float size, Rgba col) {
  ScopedFont font(f, size);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(col.u32()));
  // A wrap position of zero wraps the text at the right end of the content region.
  ImGui::PushTextWrapPos(0.0f);
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  probe_item(text, p, ImGui::GetItemRectMax());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// The width `styled_button` gives a text without a minimum width, in points.
float row_pieces_button_width(std::string_view text, ButtonKind kind) {
  // Callers put the button's left edge at the line's right edge minus this width, so the font
  // sizes and the 28 points have to match what styled_button draws. At zoom 2, a text 100 units
  // wide gives 100 / 2 + 28 = 78 points.
  const float size = kind == ButtonKind::Primary ? 13.0f : 12.5f;
  return text_size(Family::Semibold, size, text).x / current_zoom() + 28.0f;
}

}  // namespace

bool section_header_end(bool show_count, size_t count) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float right = line_right_edge();
  const float bw = pt(row_pieces_button_width(kViewAllText, ButtonKind::Ghost));
  ImGui::SetCursorScreenPos(ImVec2(right - bw, start.y));
  const Response r = styled_button(kViewAllText, NAN, 26, ButtonKind::Ghost);
  if (show_count) {
    const std::string label = fmt::format("{} titles", count);
    const ImVec2 e = text_size(Family::Proportional, 11.5f, label);
    // Centred on the button and rounded to a whole unit: a button from 100 to 126 and a text 13
    // high give 106.5, rounded to 107.
    const float y = std::round((r.min.y + r.max.y - e.y) * 0.5f);
    probed_text(ImVec2(r.min.x - pt(8) - e.x, y), Family::Proportional, 11.5f, TEXT_FAINT, label);
  }
  return r.clicked;
}

bool section_header(std::string_view title, std::string_view subtitle, size_t count) {
  const float w = ImGui::GetContentRegionAvail().x / current_zoom();
  // Between 520 and 760 points the row shows the count but not the subtitle.
  const bool narrow = w < 520.0f;
  const bool wide = w > 760.0f;
  const float title_size = narrow ? 16.5f : 18.0f;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const ImVec2 te = text_size(Family::Bold, title_size, title);
  // The button's minimum height sets the row's height; the left part is centred on it.
  const float row_h = std::max(te.y, pt(28));
  const float mid = p.y + row_h * 0.5f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(ImVec2(p.x, mid - pt(9)), ImVec2(p.x + pt(3), mid + pt(9)), ACCENT.u32(), pt(1.5f));
  float x = p.x + pt(7);
  probed_text(ImVec2(x, std::round(mid - te.y * 0.5f)), Family::Bold, title_size, TEXT, title);
  x += te.x;
  if (wide && !subtitle.empty()) {
    const ImVec2 se = text_size(Family::Proportional, 12, subtitle);
    probed_text(ImVec2(x + pt(4), std::round(mid - se.y * 0.5f)), Family::Proportional, 12, TEXT_FAINT, subtitle);
  }
  // section_header_end takes its top from the cursor, so the cursor goes half of 28 points above
  // the middle.
  ImGui::SetCursorScreenPos(ImVec2(p.x, std::round(mid - pt(14))));
  const bool clicked = section_header_end(!narrow, count);
  // The pieces moved the cursor; going back to the start makes the row count as one full-width
  // item.
  ImGui::SetCursorScreenPos(p);
  ImGui::Dummy(ImVec2(ImGui::GetContentRegionAvail().x, row_h));
  return clicked;
}

std::optional<Anime> card_row(std::span<const Anime* const> shows, const std::unordered_set<uint32_t>& my_list,
                              float card_width, const CardDrawer& card, bool click_consumed) {
  set_card_width(card_width);
  std::optional<Anime> clicked;
  const size_t n = shows.size();
  // The card width is stored even for an empty row, which takes no room.
  if (n == 0) return clicked;
  // Only the cards inside the clip rectangle are drawn; the others take their room as one blank
  // item on each side, so a row of hundreds costs what its visible cards cost.
  const float w = pt(ui::card_width());
  const float gap = pt(14);
  const float h = pt(card_height(ui::card_width()));
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const ImRect clip = ImGui::GetCurrentWindow()->ClipRect;
  // A row above or below the clip rectangle keeps both indices at n and becomes a single blank.
  size_t first = n;
  size_t last = n;
  if (start.y < clip.Max.y && start.y + h > clip.Min.y) {
    // Adding the gap to the left clip edge skips a card of which only the gap behind it is in
    // view. With cards 160 wide, gaps of 14, the row starting at 0 and a clip from 500 to 1000,
    // first is floor(514 / 174) = 2 and last is ceil(1000 / 174) = 6, so cards 2 to 5 are drawn.
    // The clamp also keeps negative values out of the cast to size_t.
    auto index_at = [&](float x) { return std::clamp((x - start.x) / (w + gap), 0.0f, static_cast<float>(n)); };
    first = static_cast<size_t>(std::floor(index_at(clip.Min.x + gap)));
    last = std::max(first, static_cast<size_t>(std::ceil(index_at(clip.Max.x))));
  }
  // Three such cards take 3 * 174 - 14 = 508; the gap to the neighbour comes from SameLine. A
  // count of zero would give a negative width, hence the tests before both calls.
  auto blank = [&](size_t count) { ImGui::Dummy(ImVec2(static_cast<float>(count) * (w + gap) - gap, h)); };
  if (first > 0) blank(first);
  for (size_t i = first; i < last; ++i) {
    // Tests i against 0, not first, because a leading blank already stands on this line.
    if (i > 0) ImGui::SameLine(0.0f, gap);
    // The index keeps widget IDs distinct even when a show occurs twice in the row.
    ImGui::PushID(static_cast<int>(i));
    const Response r = card(*shows[i], my_list.count(shows[i]->id) > 0);
    ImGui::PopID();
    if (r.clicked && !click_consumed) clicked = *shows[i];
  }
  if (last < n) {
    if (last > 0) ImGui::SameLine(0.0f, gap);
    blank(n - last);
  }
  return clicked;
}

void title_block(const Anime& show, std::string_view display_title, bool narrow, std::string_view description,
                 const std::function<void()>& facts) {
  space(narrow ? 8 : 10);
  text_line(truncate_chars(display_title, narrow ? 46 : 60), Family::Bold, narrow ? 20 : 28, TEXT);
  const auto& second = show.title.romaji;
  // Compared with the whole display title, not the cut one drawn above.
  if (!narrow && second && !second->empty() && *second != display_title) {
    text_line(truncate_chars(*second, 64), Family::Proportional, 12.5f, TEXT_FAINT);
  }
  if (facts) facts();
  if (!description.empty()) row_pieces_wrapped_text(description, Family::Proportional, narrow ? 12.5f : 13, TEXT_DIM);
}

bool confirmation_line(std::string_view message, std::string_view button) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float right = line_right_edge();
  const float bw = pt(row_pieces_button_width(button, ButtonKind::Secondary));
  ImGui::SetCursorScreenPos(ImVec2(right - bw, p.y));
  const Response r = styled_button(button, NAN, 26, ButtonKind::Secondary);
  // The message is cut where the button begins.
  const float room = (r.min.x - p.x) / current_zoom() - 8.0f;
  // The message gets what the button leaves: 300 units at zoom 1.5 are 200 points, less 8 for the
  // gap.
  const LaidText t = layout_single_line(message, Family::Semibold, 12, room);
  const ImVec2 at(p.x, std::round((r.min.y + r.max.y - t.extent.y) * 0.5f));
  paint_laid(ImGui::GetWindowDrawList(), t, at, SUCCESS);
  probe_item(t.text, at, ImVec2(at.x + t.extent.x, at.y + t.extent.y));
  ImGui::SetCursorScreenPos(p);
  ImGui::Dummy(ImVec2(ImGui::GetContentRegionAvail().x, r.max.y - r.min.y));
  return r.clicked;
}

}  // namespace velmora_anime::ui
