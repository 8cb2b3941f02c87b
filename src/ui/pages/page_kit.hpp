#pragma once
// Layout pieces the browse pages share: the cover lookup they are handed, a flowing row that wraps
// before an item that would not fit, text labels and link texts at a point size, framed panels,
// and the hover hand-over of the anime under the pointer. Sizes are in points unless named _px.

#include "records/types.hpp"
#include "text/media_labels.hpp"
#include "ui/remembered_state.hpp"
#include "ui/theme.hpp"
#include "ui/widget_kit.hpp"

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_anime::ui {

// The texture of an image address, or null while it is not loaded (the lookup queues the
// download). `large` asks for the banner size.
using CoverLookup = std::function<const Texture*(const std::optional<std::string>& url, bool large)>;

// One of the early-release or latest-release entries a page reads.
struct ReleaseRow {
  const Anime* anime = nullptr;
  uint32_t max_episode = 0;
  int64_t dropped_at = 0;  // Unix seconds
};

inline constexpr Rgba SCORE_TEXT{250, 204, 21};
inline constexpr Rgba SCORE_FILL{33, 26, 8};
inline constexpr Rgba NEAR_BLACK{3, 3, 6, 228};
inline constexpr Rgba TAG_TEXT{167, 139, 250};
inline constexpr Rgba TAG_FILL{24, 18, 42};
inline constexpr Rgba HOVER_STROKE{244, 63, 94, 210};

// Items flowing left to right from the cursor, wrapping at the right edge of the available
// region. Call `item` with the next item's width before drawing it; `end` leaves the cursor
// below the last line. With a line height, an item given its height is centred on its line.
class FlowRow {
 public:
  FlowRow(float gap_x, float gap_y, float line_height_points = 0);
  void item(float width_points, float height_points = 0);
  // The next item `gap_points` after the one before it on the same line (none at a line's start).
  void item_after(float gap_points, float width_points, float height_points = 0);
  void end();

 private:
  float x0_, right_, gap_x_, gap_y_, line_h_;
  float line_top_ = 0, line_bottom_ = 0;
  bool first_ = true;
};

// Items laid out leftwards from `right_px` on the line that starts at `line_start`, `gap_points`
// apart, the first at the right end: call `place` with the next item's width before drawing it;
// `end` leaves the cursor at the line's start below its tallest item (the one drawn before included).
class RightToLeft {
 public:
  RightToLeft(ImVec2 line_start, float right_px, float gap_points);
  void place(float width_points);
  void end();

 private:
  ImVec2 start_;
  float x_, gap_, bottom_;
};

// A label as the next item of a flowing row (centred on the row's line when it has one).
void flow_label(FlowRow& row, std::string_view text, Family f, float size, Rgba col);

// Widths of the kit's widgets before they are drawn, for FlowRow.
float badge_width(std::string_view text);
// The height of a one-line badge.
float badge_height();
float chip_width(std::string_view text);

// A line of text at the cursor, reserving its size; returns its size in pixels.
ImVec2 label(std::string_view text, Family f, float size, Rgba col);
// Text that reacts to clicks, with the pointing hand while hovered.
bool link_text(std::string_view text, float size, Rgba col);
// Text in a frame of `width` points, wrapped.
void wrapped_text(std::string_view text, float size, Rgba col, float width_points, Family f = Family::Proportional);
// A check box whose caption wraps inside the available width, so that a long caption never runs
// past its column; true in the frame it is toggled. The probe knows it by its caption.
bool wrapping_checkbox(std::string_view caption, bool& value, Family f = Family::Proportional, float size = 13);
// Horizontal space in points before the next item on the same line.
void same_line(float gap_points);

// A framed group: fill, 1 px stroke, corner radius and inner margins; its width is the available
// width. Draw between begin and end.
class Panel {
 public:
  Panel(Rgba fill, Rgba stroke, float radius, float margin_x, float margin_y, float stroke_width = 1.0f);
  ~Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

 private:
  ImVec2 start_;
  float width_, margin_x_, margin_y_, radius_, stroke_width_;
  Rgba fill_, stroke_;
  ImDrawListSplitter splitter_;
};

// A button in colours of its own: `pad` points beside the text, `height` points high, drawn the
// same whether hovered or not (only the pointer turns into the hand); true when clicked while
// enabled.
struct TextButtonLook {
  Family family = Family::Semibold;
  float size = 12.5f;
  float pad = 28;
  float height = 32;
  float radius = 8;
  Rgba fill = BG_RAISED;
  Rgba text = TEXT;
  Rgba border = HAIRLINE;
};
bool text_button(std::string_view text, const TextButtonLook& look, bool enabled = true);
float text_button_width(std::string_view text, const TextButtonLook& look);

// Narrows the available region to a hero block's content box at `min` + inset, up to `right` −
// the horizontal inset; `end` restores it and returns the content's height in points.
class HeroRegion {
 public:
  HeroRegion(ImVec2 min, float right, float inset_x, float inset_y);
  float end();

 private:
  float saved_content_, saved_work_;
};

}  // namespace velmora_anime::ui

namespace velmora_anime::ui {
// The backdrop of a hero block: the banner (else the cover) cropped to fill, under dark overlay
// gradients; a dark gradient while neither is loaded.
void paint_hero_backdrop(ImVec2 min, ImVec2 max, const Texture* banner, const Texture* cover, float radius);
// A 3 pt accent bar of `height` points at the cursor.
void accent_bar(float height);
}  // namespace velmora_anime::ui
