#pragma once
// The one look of the interface: the palette, the style installed into ImGui, the font families
// and the adaptive zoom. Sizes are in points; `pt` turns them into ImGui's units (logical pixels)
// at the current zoom, and no page scales its own sizes.

#include <imgui.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_anime::ui {

// A colour in straight (unmultiplied) 8-bit RGBA.
struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  constexpr Rgba alpha(uint8_t x) const { return {r, g, b, x}; }
  constexpr ImU32 u32() const { return IM_COL32(r, g, b, a); }
  bool operator==(const Rgba&) const = default;
};

inline constexpr Rgba BG_BASE{8, 8, 11};
inline constexpr Rgba BG_SURFACE{13, 13, 17};
inline constexpr Rgba BG_INPUT{15, 15, 20};
inline constexpr Rgba BG_RAISED{20, 20, 26};
inline constexpr Rgba BG_HOVER{29, 29, 37};
inline constexpr Rgba BG_PRESSED{36, 36, 46};
inline constexpr Rgba ACCENT{225, 29, 72};
inline constexpr Rgba ACCENT_HOVER{240, 48, 92};
inline constexpr Rgba ACCENT_DEEP{120, 24, 52};
inline constexpr Rgba ACCENT_PRESSED{186, 18, 57};
inline constexpr Rgba ACCENT_WASH{38, 10, 20};
inline constexpr Rgba ACCENT_LIGHT{251, 113, 133};
inline constexpr Rgba SELECTION_FILL{170, 20, 56};
inline constexpr Rgba SELECTION_STROKE{255, 226, 233};
inline constexpr Rgba TEXT{244, 244, 247};
inline constexpr Rgba TEXT_DIM{170, 172, 184};
inline constexpr Rgba TEXT_FAINT{108, 110, 124};
inline constexpr Rgba LINK{56, 189, 248};
inline constexpr Rgba WARN{245, 158, 11};
inline constexpr Rgba ERROR{248, 113, 113};
inline constexpr Rgba HAIRLINE{255, 255, 255, 15};
inline constexpr Rgba HAIRLINE_STRONG{255, 255, 255, 30};
inline constexpr Rgba WHITE{255, 255, 255};
inline constexpr Rgba TRANSPARENT{0, 0, 0, 0};
// Fills used by several pieces of the shell.
inline constexpr Rgba PANEL_DARK{4, 4, 6};
inline constexpr Rgba INFO_FILL{8, 27, 40};
inline constexpr Rgba ERROR_FILL{40, 11, 16};
inline constexpr Rgba SUCCESS{34, 197, 94};
inline constexpr Rgba SUCCESS_FILL{9, 30, 19};

enum class Family : uint8_t { Proportional, Semibold, Bold, Monospace };

// ---- zoom ----

// The zoom for a screen of w x h points at `ppp` pixels per point with the system's own scale
// `native`; none when the zoom should stay as it is (a screen under 64 points either way, or a
// change of 0.004 or less from `current`).
std::optional<float> zoom_for_screen(float w, float h, float ppp, float native, float current);

// Called first thing in every frame: adjusts the zoom of the current context to its window.
void ui_zoom_for_screen();
float current_zoom();
inline float pt(float points) { return points * current_zoom(); }
inline ImVec2 pt(float x, float y) { return {pt(x), pt(y)}; }
// The screen in points.
ImVec2 screen_points();

// ---- fonts ----

// The face keys, in their roles.
inline constexpr std::string_view kFaceRegular = "win_segoe_ui";
inline constexpr std::string_view kFaceSemibold = "win_segoe_semibold";
inline constexpr std::string_view kFaceBold = "win_segoe_bold";
inline constexpr std::string_view kFaceSymbols = "win_segoe_sym";
inline constexpr std::string_view kFaceJapanese = "win_ms_gothic";
// The toolkit's own faces: its embedded proportional face, the monospace and the emoji face.
inline constexpr std::string_view kFaceToolkit = "ProggyClean";
inline constexpr std::string_view kFaceMono = "Hack";
inline constexpr std::string_view kFaceEmoji = "NotoEmoji-Regular";

struct FontFamilies {
  std::vector<std::string> proportional, semibold, bold, monospace;
  bool operator==(const FontFamilies&) const = default;
};

// The toolkit's default families.
FontFamilies default_font_families();

// Which of the five faces loaded.
struct LoadedFaces {
  bool regular = false, semibold = false, bold = false, symbols = false, japanese = false;
};

// The family lists after set-up: each an ordered list of face keys, the first face that has a
// glyph draws it.
FontFamilies build_font_families(const FontFamilies& defaults, const LoadedFaces& loaded);

// A font file's bytes when they parse as a TrueType or OpenType face `index`; none otherwise.
std::optional<std::vector<unsigned char>> load_font_file(const std::filesystem::path& path, int index = 0);

// Installs the style and the fonts into the current context (fonts once per context; a later
// call leaves them alone), the fonts rasterised for the text styles at the current zoom: a
// `ZoomFonts` makes them again as the zoom and the sizes drawn change. `fonts_folder` limits the
// font search to one folder (tests).
void apply_theme(const std::optional<std::filesystem::path>& fonts_folder = std::nullopt);
void set_up_fonts(const std::optional<std::filesystem::path>& fonts_folder = std::nullopt);

struct FontRequest;  // ui/font_bake.hpp
struct FontSet;

// Makes `set`, of the current context's atlas, the fonts the interface draws with.
void install_font_set(FontSet set);

// The fonts the current context should draw with now: at its zoom and system scale, every size
// each family was drawn at (the text styles among them). GUI thread.
FontRequest wanted_fonts();
// What the current context's installed fonts were made for; none before set-up.
std::optional<FontRequest> installed_fonts();
// The current context's installed fonts; null before set-up. Valid until the next install.
const FontSet* installed_font_set();

// The family lists the current context was set up with (empty before set-up).
FontFamilies installed_font_families();

// The font of a family rasterised for text of `size` points at the current zoom; until that size
// is rasterised, the family's nearest one (drawn scaled), and the size is noted for the next set.
ImFont* family_font(Family f, float size);
// Text measured and drawn at `size` points in a family.
ImVec2 text_size(Family f, float size, std::string_view text);
void draw_text(ImDrawList* dl, Family f, float size, ImVec2 pos, Rgba col, std::string_view text);
// The same with `spacing` points of extra room between characters.
ImVec2 text_size_spaced(Family f, float size, std::string_view text, float spacing);
void draw_text_spaced(ImDrawList* dl, Family f, float size, ImVec2 pos, Rgba col, std::string_view text,
                      float spacing);

// Pushes a family and size for ImGui's own widgets until destroyed.
class ScopedFont {
 public:
  ScopedFont(Family f, float size);
  ~ScopedFont();
  ScopedFont(const ScopedFont&) = delete;
  ScopedFont& operator=(const ScopedFont&) = delete;

 private:
  float saved_size_;
};

}  // namespace velmora_anime::ui
