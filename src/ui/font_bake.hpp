#pragma once
// Rasterising the interface's font families into an atlas, each at the sizes it is drawn at for
// one zoom. A glyph rasterised large and drawn at a third of its size loses its thin strokes (a
// hyphen, the middle bar of an "E"), so small text gets a rasterisation of its own size. Touches
// no GUI context: a set may be made on any thread and installed on the GUI thread later.

#include "platform/font_files.hpp"
#include "ui/theme.hpp"

#include <imgui.h>

#include <array>
#include <vector>

namespace velmora_anime::ui {

inline constexpr int kFamilyCount = 4;

// The point sizes each family is rasterised at, each family's sorted and without repeats.
struct FontSizes {
  std::array<std::vector<float>, kFamilyCount> points;

  bool holds(Family f, float baked) const;
  // Adds a size that `baked_points` gave; false when it was there already.
  bool add(Family f, float baked);
  // The sizes of both.
  FontSizes merged(const FontSizes& other) const;
  bool operator==(const FontSizes&) const = default;
};

// The size a text of `points` is rasterised at. Below 16 points, its own size (to a tenth of a
// point). Larger text shares the next step of a ladder 25 % apart (16, 20, 25, 31.25, 39.06) and
// is drawn a little smaller than rasterised: its strokes are several pixels wide and survive that,
// and text sized to fit a box (a poster's initials) then costs a few rasterisations, not one per
// size. Text past the top step is drawn from it, larger.
float baked_points(float points);

// The text styles of the theme (small 11 and body 13 proportional, heading 22 bold, monospace
// 12.5), and 13 points of the semibold and bold families, which their named fonts stand for.
FontSizes text_style_sizes();

// What a set of fonts is made for.
struct FontRequest {
  float zoom = 1.0f;    // logical pixels per point
  float native = 1.0f;  // physical pixels per logical pixel (the system's scale)
  FontSizes sizes;
  bool operator==(const FontRequest&) const = default;
};

// One family rasterised at one size.
struct BakedFont {
  float points = 0;
  ImFont* font = nullptr;
};

// The families' fonts of one atlas, for one request.
struct FontSet {
  FontRequest made_for;  // what was asked for; a set too large for one texture has the text styles only
  platform::FontFiles found;  // the faces it was made from
  FontFamilies families;
  std::array<std::vector<BakedFont>, kFamilyCount> fonts;  // by size, as made_for.sizes

  // The font of family `f` rasterised at `baked` points; null when there is none.
  ImFont* exact(Family f, float baked) const;
  // The font of family `f` whose pixels come nearest to drawing it at `pixels` physical pixels
  // (by ratio, a larger one on a tie); null when the family has none.
  ImFont* nearest(Family f, float pixels) const;
};

// Clears `atlas` and fills it with the families of the faces `found`, at every size of
// `request`, and builds its glyphs and pixels (one byte a pixel), in a texture no more than 8192
// pixels on a side. The atlas keeps its glyphs and
// pixels but not the faces (the Japanese one alone is twenty megabytes), so it cannot be built
// again. Any thread.
FontSet bake_fonts(ImFontAtlas& atlas, const platform::FontFiles& found, const FontRequest& request);

// Moves the fonts, glyphs and pixels of `from` into `into`, and what `into` held into `from`, so
// that every GUI context sharing `into` draws with them. GUI thread, between frames; the caller
// makes the texture again.
void swap_atlas_contents(ImFontAtlas& into, ImFontAtlas& from);

}  // namespace velmora_anime::ui
