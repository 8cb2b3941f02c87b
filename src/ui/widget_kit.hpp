#pragma once
// The custom widgets and sizing rules every page is built from, instead of ImGui's stock
// buttons. Each widget computes its size, reserves it, returns early when clipped, senses the
// pointer and paints last; its only state is the hover animation under (its id, "hv").

#include "ui/theme.hpp"

#include <imgui.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_anime::ui {

struct Response {
  bool clicked = false;
  bool secondary_clicked = false;
  bool hovered = false;
  bool held = false;
  ImVec2 min, max;
};

enum class ButtonKind : uint8_t { Primary = 0, Secondary = 1, Ghost = 2 };

// The icons drawn by `paint_icon`.
enum class IconKind : uint8_t {
  Home = 0, Discover, Bookmark, Player, Settings, Refresh, Search, Close, Play, Pause, Previous,
  Next, Volume, Muted, Calendar
};

// ---- maths ----
Rgba lerp_color(Rgba a, Rgba b, float t);
// Counts Unicode scalar values; a longer text keeps max - 1 of them and gains "…".
std::string truncate_chars(std::string_view text, size_t max);
struct GridColumns {
  size_t columns;
  float card_width;
};
GridColumns grid_columns(float avail, float min_card, float max_card, float gap);
float carousel_card_width(float row_width);
std::pair<Rgba, Rgba> audio_badge_colors(std::string_view language);

// One line of text at `size` points, cut with "…" to fit `width` points (at least 16).
struct LaidText {
  std::string text;
  Family family = Family::Proportional;
  float size = 13;
  ImVec2 extent;  // ImGui units
};
LaidText layout_single_line(std::string_view text, Family family, float size, float width);
void paint_laid(ImDrawList* dl, const LaidText& t, ImVec2 pos, Rgba col);

// ---- widgets (sizes in points) ----
Response badge(std::string_view text, Rgba fill, Rgba text_col);
Response chip(std::string_view text, bool selected);
Response styled_button(std::string_view text, float min_width, float min_height, ButtonKind kind);
// The width in points `styled_button` gives `text` (before any limit to the available width).
float button_width(std::string_view text, float min_width, ButtonKind kind);
Response icon_button(IconKind icon, float size, bool active, std::string_view id_text = {});
Response accent_round_button(IconKind icon, float diameter, std::string_view id_text = {});
// A plain area of `size` points that senses clicks under the id `label`.
Response click_area(std::string_view label, ImVec2 size_points, bool hand = true);
Response key_cap(std::string_view text);
void hairline();
// A title block `width` points wide: the title wrapped at that width, then the caller's row
// (`inner`, the badges), which wraps at the same width.
void title_with_badges(std::string_view title, bool compact, float width, const std::function<void()>& inner);
void shortcut_section(std::string_view caption,
                      const std::vector<std::pair<std::string_view, std::string_view>>& rows);
Response sidebar_logo_button(bool collapsed);
// One entry of the side rail, the full available width and 40 high: icon, label (a tooltip when
// collapsed) and an optional badge, "LIVE" in green; the active and hover states fade in.
Response nav_rail_item(IconKind icon, std::string_view label, const std::optional<std::string>& badge, bool active,
                       bool collapsed);
// One entry of the narrow layout's bottom bar, `width` points wide and 48 high, with an optional
// notification dot.
Response mobile_nav_item(float width, IconKind icon, std::string_view label, bool dot, bool active);
void sidebar_section_label(bool collapsed, std::string_view caption);
// Shows `text` as a tooltip while the response is hovered.
void hover_text(const Response& r, std::string_view text);
// Vertical space in points.
void space(float points);

// ---- painters ----
std::vector<ImVec2> arc_points(ImVec2 c, float r, float a0, float a1, int n, int first = 0, int last = -1);
struct UvRect {
  float u0, v0, u1, v1;
  bool operator==(const UvRect&) const = default;
};
UvRect cover_uv(float iw, float ih, float rw, float rh);
void paint_icon(ImDrawList* dl, ImVec2 min, ImVec2 max, IconKind icon, Rgba col);
// The built-in player's play icon, filled: the triangle (−0.55, −0.75), (0.8, 0), (−0.55, 0.75) of
// the half-size around the rectangle's centre. The player's icon set and the anime card's hover
// glow both draw this one.
void paint_player_play_icon(ImDrawList* dl, ImVec2 min, ImVec2 max, Rgba col);
void paint_gradient_rect(ImDrawList* dl, ImVec2 min, ImVec2 max, Rgba top, Rgba bottom);
void paint_hgradient_rect(ImDrawList* dl, ImVec2 min, ImVec2 max, Rgba left, Rgba right);
struct Texture {
  ImTextureID id = nullptr;
  int width = 0, height = 0;
};
// The first two letters or digits of the title (any script), upper-cased; "AN" when it has none.
std::string poster_initials(std::string_view title);
void paint_poster_image(ImVec2 min, ImVec2 max, const Texture* tex, float radius, std::string_view title);
void paint_skeleton(ImVec2 min, ImVec2 max, float radius);
void paint_text_fit(ImDrawList* dl, float x, float y, float width, std::string_view text, Family f,
                    float size, Rgba col);

// Scales the opacity of everything painted into the current window's list while it lives: one
// opacity for a layer of painters that take their colours as given.
class FadeLayer {
 public:
  explicit FadeLayer(float alpha);
  ~FadeLayer();
  FadeLayer(const FadeLayer&) = delete;
  FadeLayer& operator=(const FadeLayer&) = delete;

 private:
  ImDrawList* dl_;
  int first_;
  float alpha_;
};

// ---- item probe (tests) ----
// When set, every widget above reports its label (its text, or the id text given) and rectangle.
using ItemProbeHook = std::function<void(std::string_view label, ImVec2 min, ImVec2 max)>;
void set_item_probe(ItemProbeHook hook);
void probe_item(std::string_view label, ImVec2 min, ImVec2 max);
// Whether a probe is set: callers that must build a label first skip the work without one.
bool item_probe_set();

}  // namespace velmora_anime::ui
