#pragma once
// The player's own small widgets: vector icons drawn from lines, polygons, arcs and short texts
// (no image files), the round icon button, the text chip, the popup menu row, the section
// caption, the vertical shade and the shadowed text. Sizes are in points (`ui::pt` turns them
// into the toolkit's units); rectangles and positions are in the toolkit's units. GUI thread
// only, inside a toolkit window; every widget reports its label to the item probe of the widget
// kit, so tests find it by label.

#include "ui/theme.hpp"
#include "ui/widget_kit.hpp"

#include <imgui.h>

#include <string_view>
#include <vector>

namespace velmora_anime::vplayer {

using ui::Response;
using ui::Rgba;

// The player's icon numbers; any other number draws the fullscreen brackets.
enum PlayerIcon : int {
  kIconPlay = 0,
  kIconPause = 1,
  kIconPrevious = 2,
  kIconNext = 3,
  kIconBack10 = 4,
  kIconForward10 = 5,
  kIconVolume = 6,
  kIconMuted = 7,
  kIconFullscreen = 8,
  kIconExitFullscreen = 9,
  kIconMiniPlayer = 10,
  kIconClose = 12,
  kIconList = 13,
  kIconSubtitles = 14,
  kIconAudio = 15,
  kIconInfo = 16,
};

// `c` with every channel, alpha included, multiplied by `k` (rounded, capped at 255): the player's
// fades and tints of one colour are all of this form.
Rgba vp_colour_scaled(Rgba c, float k);

// The stroke width of an icon drawn into a rectangle of this size (toolkit units).
float vp_icon_stroke(ImVec2 min, ImVec2 max);

// Draws icon `icon` into min..max, centred on it and scaled by half its smaller side.
void vp_paint_icon(ImDrawList* dl, ImVec2 min, ImVec2 max, int icon, Rgba col);

// A round button of `diameter` points at the cursor: a faint disc while hovered, the icon in the
// middle half. Its label (and id) is `tooltip`, or "vp-icon:<n>" without one; the tooltip shows
// while hovered.
Response vp_icon_button(int icon, float diameter, std::string_view tooltip);

// A 28-point-high text chip at the cursor; highlighted chips fill with `color` (at 80 % until
// hovered). Labelled by its text; `id` tells apart chips that may show the same text.
Response vp_pill_label(std::string_view text, bool highlighted, Rgba color, std::string_view id = {});

// A popup row over the full available width, 26 points high: a dot in `marker` when selected,
// the text (wrapped so it stays clear of the secondary text) and the right-aligned secondary text.
Response vp_menu_row(bool selected, std::string_view text, std::string_view secondary, Rgba marker);
// The width the row's main text is wrapped at, in points.
float vp_menu_row_wrap_width(float row_width, std::string_view secondary);

// A caption over a group of popup rows: 2 points of space, the text, 2 points of space.
void vp_section_caption(std::string_view text);

// A shade from `top` at the top edge to `bottom` at the bottom edge.
inline void vp_vertical_gradient(ImDrawList* dl, ImVec2 min, ImVec2 max, Rgba top, Rgba bottom) {
  ui::paint_gradient_rect(dl, min, max, top, bottom);
}

// Text with a dark shadow for reading over video: `pivot` places the text's box relative to
// `pos` ((0, 0) left-top, (0.5, 0.5) centred); `size` in points.
void vp_shadow_text(ImDrawList* dl, ImVec2 pos, ImVec2 pivot, std::string_view text, float size);

// segments + 1 points evenly spaced from angle a0 to a1 (radians) on the circle around c.
inline std::vector<ImVec2> vp_arc_points(ImVec2 c, float radius, float a0, float a1, int segments) {
  return ui::arc_points(c, radius, a0, a1, segments);
}

// Fills the closed polygon through `points`, convex or not (simple, in either winding).
void vp_polygon(ImDrawList* dl, const std::vector<ImVec2>& points, Rgba col);

// A rectangle claimed for the pointer under `id`, wherever the layout cursor is: its click (on
// the release), hover and hold this frame, and whether the click ends a double click's second
// press. With `let_later_items_win` the controls drawn over it later take the pointer from it:
// it is not hovered, and takes no press, where one of them was hovered the frame before.
struct Claim {
  bool clicked = false, hovered = false, held = false, double_release = false;
};
Claim vp_claim_rect(const char* id, ImVec2 min, ImVec2 max, bool let_later_items_win);

// A frameless toolkit window over the whole native window, for a player surface to draw into;
// returns its size. Every call is closed by `vp_end_full_window`.
ImVec2 vp_begin_full_window(const char* id);
void vp_end_full_window();

}  // namespace velmora_anime::vplayer
