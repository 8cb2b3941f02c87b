/*
 * Installs the interface's style, fits its zoom to the window, and picks the fonts that text is
 * measured and drawn with. The zoom, the installed font set and the sizes drawn so far live in
 * widget memory under fixed ids, which ties the functions together. `apply_theme` installs the
 * style and then the first fonts; from then on `ui_zoom_for_screen` reinstalls the style whenever
 * the window calls for another zoom. Text goes through `family_font`, which answers with the
 * nearest font when a size is not rasterised and records that size. `wanted_fonts` turns the
 * record into a request, and `install_font_set` makes the finished set current.
 */
#include "ui/theme.hpp"

#include "platform/font_files.hpp"
#include "ui/font_bake.hpp"
#include "ui/font_families.hpp"
#include "ui/toolkit_look.hpp"
#include "ui/widget_memory.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>

#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <imstb_truetype.h>
#pragma GCC diagnostic pop

namespace velmora_anime::ui {
namespace {

constexpr float kBodyPt = 13.0f;  // ImGui's own text: the body style
// A bound on the sizes one family is rasterised at, against text sized by a pointer or an animation.
constexpr size_t kMaxSizesPerFamily = 16;

// Hashed once: the zoom and the font set are read many times in every frame.
ImGuiID zoom_id() {
  static const ImGuiID id = memory_id("velmora_zoom");
  return id;
}
ImGuiID fonts_flag_id() { return memory_id("velmora_fonts_configured"); }
ImGuiID font_set_id() {
  static const ImGuiID id = memory_id("velmora_font_set");
  return id;
}
// Every size the families were drawn at, the installed set's among them.
ImGuiID drawn_sizes_id() {
  static const ImGuiID id = memory_id("velmora_font_sizes_drawn");
  return id;
}

void remove_key(std::vector<std::string>& list, std::string_view key) {
  list.erase(std::remove(list.begin(), list.end(), key), list.end());
}

bool holds(const std::vector<std::string>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// Puts each name the list lacks directly before the emoji face (at the end without one).
void insert_before_emoji(std::vector<std::string>& list, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    // A name already in the list keeps its place, so no face is listed twice.
    if (holds(list, n)) continue;
    // Searched again for each name, because the insert invalidates iterators. Each name lands
    // directly before the emoji face and so after the one inserted before it, which keeps the
    // order of `names`.
    auto at = std::find(list.begin(), list.end(), kFaceEmoji);
    list.insert(at, n);
  }
}

// Moves `lead` to the front, or adds it there; the old entry goes first so the face appears once.
// Without a lead the list comes back unchanged.
std::vector<std::string> led_by(std::vector<std::string> list, std::optional<std::string_view> lead) {
  if (lead) {
    remove_key(list, *lead);
    list.insert(list.begin(), std::string(*lead));
  }
  return list;
}

// The style in points, before the zoom.
ImGuiStyle base_style() {
  // A fresh style on each call: `install_style` scales the result in place, so starting from the
  // installed style would multiply one zoom by the next. Colours not set below keep ImGui's dark
  // defaults.
  ImGuiStyle s;
  ImGui::StyleColorsDark(&s);
  auto v4 = [](Rgba c) { return ImGui::ColorConvertU32ToFloat4(c.u32()); };
  ImVec4* c = s.Colors;
  c[ImGuiCol_Text] = v4(TEXT);
  c[ImGuiCol_WindowBg] = v4(BG_BASE);
  c[ImGuiCol_ChildBg] = v4(TRANSPARENT);
  c[ImGuiCol_PopupBg] = v4(BG_SURFACE);
  c[ImGuiCol_Border] = v4(HAIRLINE_STRONG);
  c[ImGuiCol_BorderShadow] = v4(TRANSPARENT);
  c[ImGuiCol_FrameBg] = v4(BG_INPUT);
  c[ImGuiCol_FrameBgHovered] = v4(BG_HOVER);
  c[ImGuiCol_FrameBgActive] = v4(BG_PRESSED);
  c[ImGuiCol_TableRowBgAlt] = v4(BG_SURFACE);
  c[ImGuiCol_Button] = v4(BG_RAISED);
  c[ImGuiCol_ButtonHovered] = v4(BG_HOVER);
  c[ImGuiCol_ButtonActive] = v4(BG_PRESSED);
  c[ImGuiCol_Header] = v4(BG_HOVER);
  c[ImGuiCol_HeaderHovered] = v4(BG_HOVER);
  c[ImGuiCol_HeaderActive] = v4(BG_PRESSED);
  c[ImGuiCol_SliderGrab] = v4(ACCENT);
  c[ImGuiCol_SliderGrabActive] = v4(ACCENT_HOVER);
  c[ImGuiCol_CheckMark] = v4(TEXT);
  c[ImGuiCol_Separator] = v4(HAIRLINE);
  c[ImGuiCol_TextSelectedBg] = v4(SELECTION_FILL);
  c[ImGuiCol_ScrollbarBg] = v4(TRANSPARENT);
  c[ImGuiCol_ScrollbarGrab] = v4(BG_HOVER);
  c[ImGuiCol_ScrollbarGrabHovered] = v4(BG_PRESSED);
  c[ImGuiCol_ScrollbarGrabActive] = v4(ACCENT_DEEP);
  c[ImGuiCol_NavHighlight] = v4(ACCENT);
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 0.55f);
  s.WindowRounding = 12;
  s.ChildRounding = 12;
  s.PopupRounding = 10;
  s.WindowBorderSize = 1;
  s.PopupBorderSize = 1;
  s.FrameBorderSize = 1;
  s.FrameRounding = 8;
  s.GrabRounding = 8;
  s.ScrollbarRounding = 8;
  s.ItemSpacing = ImVec2(10, 10);
  s.FramePadding = ImVec2(14, 7);
  // Menus, popups and tooltips; every window of the interface sets its own margin.
  s.WindowPadding = ImVec2(6, 6);
  s.ItemInnerSpacing = ImVec2(6, 6);
  s.ScrollbarSize = 6;
  s.GrabMinSize = 10;
  s.IndentSpacing = 16;
  s.TouchExtraPadding = ImVec2(0, 0);
  s.AntiAliasedLines = true;
  s.AntiAliasedFill = true;
  return s;
}

// The system's scale: physical pixels per logical pixel.
float native_scale() {
  const float n = ImGui::GetIO().DisplayFramebufferScale.x;
  // A scale of zero or less counts as 1, since the text sizes in physical pixels are multiplied by
  // it.
  return n > 0 ? n : 1.0f;
}

// ImGui's own text is the body style: its font drawn at 13 points.
void fit_default_font(float zoom) {
  ImGuiIO& io = ImGui::GetIO();
  // Fonts are rasterised larger than they are shown, so the scale brings them back to logical
  // pixels: at zoom 1.5, a default font 39 units high gives 13 * 1.5 / 39 = 0.5. It depends on
  // both the zoom and the default font, so it is set again when either changes.
  io.FontGlobalScale = io.FontDefault != nullptr ? kBodyPt * zoom / io.FontDefault->FontSize : 1.0f;
}

void install_style(float zoom) {
  ImGuiStyle s = base_style();
  s.ScaleAllSizes(zoom);
  // ImGui leaves outlines at their width in pixels; ours are in points like every other size.
  for (float* w : {&s.WindowBorderSize, &s.ChildBorderSize, &s.PopupBorderSize, &s.FrameBorderSize, &s.TabBorderSize}) {
    *w *= zoom;
  }
  ImGui::GetStyle() = s;
  fit_default_font(zoom);
}

// Notes that family `f` was drawn at `baked` points, for the next set.
void note_drawn(Family f, float baked) {
  const FontSizes* drawn = memory_find<FontSizes>(drawn_sizes_id());
  // There is no record until the first set is installed, and nothing is noted before then.
  if (drawn == nullptr || drawn->holds(f, baked)) return;
  // A full family takes no more sizes; text at further ones keeps being drawn scaled from the
  // nearest font.
  if (drawn->points[static_cast<size_t>(f)].size() >= kMaxSizesPerFamily) return;
  // The stored record is read-only here, so a changed copy replaces it.
  FontSizes more = *drawn;
  more.add(f, baked);
  memory_put(drawn_sizes_id(), std::move(more));
}

void install_style_and_zoom() {
  ImGuiIO& io = ImGui::GetIO();
  // The adaptive zoom is the only zoom.
  io.FontAllowUserScaling = false;
  install_style(current_zoom());
  install_toolkit_look_hook();
}

}  // namespace

std::optional<float> zoom_for_screen(float w, float h, float ppp, float native, float current) {
  // Written as negated comparisons so that a NaN size is refused too, which `w < 64.0f` would let
  // through.
  if (!(w >= 64.0f) || !(h >= 64.0f)) return std::nullopt;
  native = native > 0 ? std::max(native, 0.25f) : 1.0f;
  // Points times pixels per point, over the system's scale, gives logical pixels; 1400 by 880 of
  // them is the window at zoom 1.
  float rw = w * ppp / native / 1400.0f;
  float rh = h * ppp / native / 880.0f;
  // The tighter side decides, so a wide but low window does not get a zoom its height has no room
  // for.
  float s = std::isnan(rh) ? rw : std::min(rw, rh);
  // The power makes the zoom grow more slowly than the window: 2100 by 1320 logical pixels give s
  // = 1.5, then 1.5^0.7 = about 1.33, rounded below to 1.35. At half the reference size 0.5^0.7 =
  // about 0.62, which the clamp raises to 0.8.
  float z = std::clamp(std::pow(std::max(s, 0.1f), 0.7f), 0.8f, 1.45f);
  // Steps of 0.05 keep a window being resized from getting a new zoom, and with it a need for new
  // fonts, at every pixel.
  z = std::round(z * 20.0f) / 20.0f;
  if (std::fabs(current - z) <= 0.004f) return std::nullopt;
  return z;
}

float current_zoom() {
  const float* z = memory_find<float>(zoom_id());
  // Until a zoom has been stored, one point is one logical pixel.
  return z != nullptr ? *z : 1.0f;
}

ImVec2 screen_points() {
  ImVec2 d = ImGui::GetIO().DisplaySize;
  float z = current_zoom();
  // `DisplaySize` is in logical pixels: 1500 of them at zoom 1.25 are 1200 points.
  return {d.x / z, d.y / z};
}

void ui_zoom_for_screen() {
  ImGuiIO& io = ImGui::GetIO();
  float zoom = current_zoom();
  float native = io.DisplayFramebufferScale.x;
  ImVec2 pts = screen_points();
  // The points were divided by the current zoom and `native * zoom` multiplies it back in, so the
  // result follows the window's size and not the zoom already in force. Otherwise each change of
  // zoom could set off another in the next frame.
  if (auto z = zoom_for_screen(pts.x, pts.y, native * zoom, native, zoom)) {
    memory_put(zoom_id(), *z);
    // Only the style and the default font's scale change here. The fonts stay those of the old
    // zoom, and `family_font` draws them scaled until a new set is installed.
    install_style(*z);
  }
}

FontFamilies default_font_families() {
  FontFamilies d;
  d.proportional = {std::string(kFaceToolkit), std::string(kFaceMono), std::string(kFaceEmoji)};
  d.monospace = {std::string(kFaceMono), std::string(kFaceToolkit), std::string(kFaceEmoji)};
  return d;
}

// With all five faces loaded, proportional becomes regular, toolkit, mono, symbols, Japanese,
// emoji. The emoji face stays last, so the text faces get the first chance at a character they
// share with it.
FontFamilies build_font_families(const FontFamilies& defaults, const LoadedFaces& loaded) {
  std::vector<std::string> fallbacks = {std::string(kFaceMono)};
  if (loaded.symbols) fallbacks.emplace_back(kFaceSymbols);
  if (loaded.japanese) fallbacks.emplace_back(kFaceJapanese);
  std::optional<std::string_view> regular, semibold, bold;
  if (loaded.regular) regular = kFaceRegular;
  if (loaded.semibold) semibold = kFaceSemibold;
  if (loaded.bold) bold = kFaceBold;

  FontFamilies out;
  std::vector<std::string> base = defaults.proportional;
  insert_before_emoji(base, fallbacks);
  base = led_by(std::move(base), regular);
  out.proportional = base;
  // The lead goes in front of the whole proportional list, so a character the semibold face lacks
  // still falls back to the regular face and those after it. A missing bold face is replaced by
  // semibold, then by regular.
  out.semibold = led_by(base, semibold ? semibold : regular);
  out.bold = led_by(base, bold ? bold : semibold ? semibold : regular);
  out.monospace = defaults.monospace;
  if (!out.monospace.empty()) {
    std::vector<std::string> extra = fallbacks;
    // In the monospace list the regular face is only a fallback near the end; leading with it
    // would break the fixed column width.
    if (regular) extra.emplace_back(*regular);
    insert_before_emoji(out.monospace, extra);
  }
  return out;
}

std::optional<std::vector<unsigned char>> load_font_file(const std::filesystem::path& path, int index) {
  // Opened at the end, so that `tellg` gives the file's size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  // In one read: the Japanese faces run to tens of megabytes.
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  std::vector<unsigned char> bytes(static_cast<size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return std::nullopt;
  // stb_truetype is not told the buffer's length, so the 12 bytes of the leading header must be
  // there before it looks at them.
  if (bytes.size() < 12) return std::nullopt;
  // A collection file holds several faces and `index` picks one; the result is negative when there
  // is no such face.
  int offset = stbtt_GetFontOffsetForIndex(bytes.data(), index);
  if (offset < 0 || static_cast<size_t>(offset) >= bytes.size()) return std::nullopt;
  stbtt_fontinfo info;
  // Parsed only as a test: `info` points into `bytes` and is dropped, and the caller gets the raw
  // data.
  if (!stbtt_InitFont(&info, bytes.data(), offset)) return std::nullopt;
  return bytes;
}

void install_font_set(FontSet set) {
  ImGuiIO& io = ImGui::GetIO();
  const float body = baked_points(kBodyPt);
  // The fonts are looked up while `set` is still whole; it is moved into memory further down and
  // must not be read after that.
  io.FontDefault = set.exact(Family::Proportional, body);
  fit_default_font(current_zoom());
  semibold_font_family().font.store(set.exact(Family::Semibold, body));
  bold_font_family().font.store(set.exact(Family::Bold, body));
  const FontSizes* drawn = memory_find<FontSizes>(drawn_sizes_id());
  // Merged rather than replaced: sizes noted after this set was requested are not in it, and would
  // otherwise be missing from the next request.
  memory_put(drawn_sizes_id(), drawn != nullptr ? drawn->merged(set.made_for.sizes) : set.made_for.sizes);
  memory_put(font_set_id(), std::move(set));
  // From here on `set_up_fonts` returns at once in this context.
  memory_put(fonts_flag_id(), true);
}

FontRequest wanted_fonts() {
  FontRequest r;
  r.zoom = current_zoom();
  r.native = native_scale();
  const FontSizes* drawn = memory_find<FontSizes>(drawn_sizes_id());
  // Before the first install nothing has been recorded, so the text styles stand in.
  r.sizes = drawn != nullptr ? *drawn : text_style_sizes();
  return r;
}

const FontSet* installed_font_set() { return memory_find<FontSet>(font_set_id()); }

std::optional<FontRequest> installed_fonts() {
  const FontSet* s = installed_font_set();
  if (s == nullptr) return std::nullopt;
  return s->made_for;
}

void set_up_fonts(const std::optional<std::filesystem::path>& fonts_folder) {
  if (memory_get<bool>(fonts_flag_id()).value_or(false)) return;
  FontRequest r = wanted_fonts();
  r.sizes = r.sizes.merged(text_style_sizes());
  // Bakes within the call, so the fonts are installed when it returns.
  install_font_set(bake_fonts(*ImGui::GetIO().Fonts, platform::find_font_files(fonts_folder), r));
}

void apply_theme(const std::optional<std::filesystem::path>& fonts_folder) {
  // On the first call this may run with no default font yet; `install_font_set` then fits the text
  // scale again.
  install_style_and_zoom();
  set_up_fonts(fonts_folder);
}

FontFamilies installed_font_families() {
  const FontSet* s = memory_find<FontSet>(font_set_id());
  return s != nullptr ? s->families : FontFamilies{};
}

ImFont* family_font(Family f, float size) {
  const FontSet* s = memory_find<FontSet>(font_set_id());
  if (s == nullptr) return ImGui::GetFont();
  const float baked = baked_points(size);
  const float zoom = current_zoom();
  const float native = native_scale();
  // An exact font fits only the zoom and system scale it was rasterised for. After either changes,
  // the same size in points needs a different height in pixels, so the lookup goes to the nearest
  // font.
  if (s->made_for.zoom == zoom && s->made_for.native == native) {
    if (ImFont* font = s->exact(f, baked)) return font;
  }
  // A size the set was already made for is not noted again; it is in the record since the install.
  if (!s->made_for.sizes.holds(f, baked)) note_drawn(f, baked);
  // Looked up in physical pixels: 13 points at zoom 1.2 on a system scale of 2 ask for 31.2.
  ImFont* font = s->nearest(f, size * zoom * native);
  return font != nullptr ? font : ImGui::GetFont();
}

ImVec2 text_size(Family f, float size, std::string_view text) {
  ImFont* font = family_font(f, size);
  // The result is in logical pixels, not points. The end is passed explicitly because a
  // `string_view` need not end in a zero.
  return font->CalcTextSizeA(pt(size), FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

void draw_text(ImDrawList* dl, Family f, float size, ImVec2 pos, Rgba col, std::string_view text) {
  // An empty view may hold a null pointer, and ImGui takes a null end to mean zero-terminated
  // text.
  if (text.empty()) return;
  dl->AddText(family_font(f, size), pt(size), pos, col.u32(), text.data(), text.data() + text.size());
}

namespace {

// Calls `glyph` with the byte range and left edge of each character, `spacing` points apart.
template <class F>
float each_spaced_char(ImFont* font, float px, std::string_view text, float spacing, F&& glyph) {
  const char* p = text.data();
  const char* end = p + text.size();
  float x = 0;
  while (p < end) {
    unsigned int c = 0;
    const int n = ImTextCharFromUtf8(&c, p, end);
    // Advances at least one byte, so the loop ends even when the decoder consumes nothing.
    const char* next = p + std::max(n, 1);
    glyph(p, next, x);
    x += font->CalcTextSizeA(px, FLT_MAX, 0.0f, p, next).x;
    // Room goes between characters but not after the last: three characters 10 pixels wide with 2
    // points between them at zoom 1 start at 0, 12 and 24, and the width is 34.
    if (next < end) x += pt(spacing);
    p = next;
  }
  return x;
}

}  // namespace

ImVec2 text_size_spaced(Family f, float size, std::string_view text, float spacing) {
  ImFont* font = family_font(f, size);
  // Measured by the same walk that draws, with a callback that does nothing, so the width agrees
  // with `draw_text_spaced`.
  const float w = each_spaced_char(font, pt(size), text, spacing, [](const char*, const char*, float) {});
  return {w, text_size(f, size, text).y};
}

void draw_text_spaced(ImDrawList* dl, Family f, float size, ImVec2 pos, Rgba col, std::string_view text,
                      float spacing) {
  ImFont* font = family_font(f, size);
  each_spaced_char(font, pt(size), text, spacing, [&](const char* a, const char* b, float x) {
    dl->AddText(font, pt(size), ImVec2(pos.x + x, pos.y), col.u32(), a, b);
  });
}

// Scopes must end in the reverse order of their creation, as ImGui keeps pushed fonts on a stack.
ScopedFont::ScopedFont(Family f, float size) {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  saved_size_ = g.FontSize;
  ImGui::PushFont(family_font(f, size));
  // `PushFont` takes the size from the font's rasterised height, which may belong to a
  // neighbouring size or another zoom, so the wanted size is set over it.
  g.FontSize = pt(size);
  // Draw lists read their own copy of the size, which has to match the context's.
  g.DrawListSharedData.FontSize = g.FontSize;
}

ScopedFont::~ScopedFont() {
  ImGui::PopFont();
  ImGuiContext& g = *ImGui::GetCurrentContext();
  (void)saved_size_;
  // `PopFont` has set the context's size for the font that is current again; the draw lists' copy
  // follows it.
  g.DrawListSharedData.FontSize = g.FontSize;
}

}  // namespace velmora_anime::ui
