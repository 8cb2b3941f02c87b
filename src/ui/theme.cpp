#include "ui/theme.hpp"

#include "platform/font_files.hpp"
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

constexpr float kBakePx = 30.0f;      // text faces are baked once at this size and scaled
constexpr float kMonoBakePx = 18.0f;
constexpr float kBodyPt = 13.0f;      // ImGui's own text: the body style

struct FontSet {
  ImFont* fonts[4] = {nullptr, nullptr, nullptr, nullptr};
  FontFamilies families;
};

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

void remove_key(std::vector<std::string>& list, std::string_view key) {
  list.erase(std::remove(list.begin(), list.end(), key), list.end());
}

bool holds(const std::vector<std::string>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// Puts each name the list lacks directly before the emoji face (at the end without one).
void insert_before_emoji(std::vector<std::string>& list, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (holds(list, n)) continue;
    auto at = std::find(list.begin(), list.end(), kFaceEmoji);
    list.insert(at, n);
  }
}

std::vector<std::string> led_by(std::vector<std::string> list, std::optional<std::string_view> lead) {
  if (lead) {
    remove_key(list, *lead);
    list.insert(list.begin(), std::string(*lead));
  }
  return list;
}

// The style in points, before the zoom.
ImGuiStyle base_style() {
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

void install_style(float zoom) {
  ImGuiStyle s = base_style();
  s.ScaleAllSizes(zoom);
  // ImGui leaves outlines at their width in pixels; ours are in points like every other size.
  for (float* w : {&s.WindowBorderSize, &s.ChildBorderSize, &s.PopupBorderSize, &s.FrameBorderSize, &s.TabBorderSize}) {
    *w *= zoom;
  }
  ImGui::GetStyle() = s;
  ImGui::GetIO().FontGlobalScale = kBodyPt * zoom / kBakePx;
}

// Every range the text faces are asked for; Japanese only when a Japanese face is present.
const ImWchar* text_ranges() {
  static const ImWchar r[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000, 0x206F,
                              0x20A0, 0x20CF, 0x2100, 0x215F, 0x2190, 0x21FF, 0x2200, 0x22FF,
                              0x2300, 0x23FF, 0x2460, 0x24FF, 0x2500, 0x27BF, 0xFFFD, 0xFFFD, 0};
  return r;
}

// The faces' bytes, each file read once per build.
using FaceBytes = std::map<std::pair<std::string, int>, std::optional<std::vector<unsigned char>>>;

const std::vector<unsigned char>* face_bytes(FaceBytes& read, const platform::FontFile& f) {
  auto key = std::make_pair(f.path.string(), f.index);
  auto it = read.find(key);
  if (it == read.end()) it = read.emplace(key, load_font_file(f.path, f.index)).first;
  return it->second ? &*it->second : nullptr;
}

ImFont* build_family(ImFontAtlas& atlas, const std::vector<std::string>& keys,
                     const std::map<std::string, const platform::FontFile*>& files,
                     const std::map<std::string, const std::vector<unsigned char>*>& bytes,
                     float px, const ImWchar* text) {
  ImFont* font = nullptr;
  for (const auto& key : keys) {
    ImFontConfig cfg;
    cfg.MergeMode = font != nullptr;
    cfg.SizePixels = px;
    cfg.OversampleH = 2;
    cfg.OversampleV = 1;
    cfg.PixelSnapH = false;
    // Our own faces sit a little high, as their metrics put the text low in a line.
    bool ours = key == kFaceRegular || key == kFaceSemibold || key == kFaceBold;
    if (ours) cfg.GlyphOffset.y = -0.04f * px;
    std::snprintf(cfg.Name, sizeof cfg.Name, "%s", key.c_str());
    ImFont* got = nullptr;
    if (key == kFaceToolkit) {
      got = atlas.AddFontDefault(&cfg);
    } else if (auto b = bytes.find(key); b != bytes.end() && b->second != nullptr) {
      cfg.FontNo = files.at(key)->index;
      const ImWchar* ranges = text;
      if (key == kFaceJapanese) {
        ranges = atlas.GetGlyphRangesJapanese();
        cfg.OversampleH = 1;
      }
      // The atlas copies a face it does not own, once per family that uses it (four copies of a
      // Japanese face of twenty megabytes). It is handed the build's bytes as if it owned them,
      // which it does not copy, and then told it does not, so that it never frees them.
      cfg.FontDataOwnedByAtlas = true;
      got = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(b->second->data()),
                                       static_cast<int>(b->second->size()), px, &cfg, ranges);
      if (got != nullptr) atlas.ConfigData.back().FontDataOwnedByAtlas = false;
    }
    if (font == nullptr) font = got;
  }
  if (font == nullptr) {
    ImFontConfig cfg;
    cfg.SizePixels = px;
    font = atlas.AddFontDefault(&cfg);
  }
  return font;
}

// The families' fonts built into `atlas` (cleared first) from the faces found. The atlas keeps its
// glyphs and pixels but not the faces (the Japanese one alone is twenty megabytes), so it cannot be
// built again.
FontSet build_font_set(ImFontAtlas& atlas, const platform::FontFiles& found) {
  const ImWchar* text = text_ranges();
  std::map<std::string, const platform::FontFile*> files;
  auto add = [&](std::string_view key, const std::optional<platform::FontFile>& f) {
    if (f) files.emplace(std::string(key), &*f);
  };
  add(kFaceRegular, found.regular);
  add(kFaceSemibold, found.semibold);
  add(kFaceBold, found.bold);
  add(kFaceSymbols, found.symbols);
  add(kFaceJapanese, found.japanese);
  add(kFaceMono, found.monospace);
  add(kFaceEmoji, found.emoji);
  FaceBytes read;
  std::map<std::string, const std::vector<unsigned char>*> bytes;
  for (auto& [key, f] : files) bytes[key] = face_bytes(read, *f);
  auto have = [&](std::string_view k) {
    auto it = bytes.find(std::string(k));
    return it != bytes.end() && it->second != nullptr;
  };
  LoadedFaces loaded{have(kFaceRegular), have(kFaceSemibold), have(kFaceBold), have(kFaceSymbols),
                     have(kFaceJapanese)};
  FontSet set;
  set.families = build_font_families(default_font_families(), loaded);
  atlas.Clear();
  // The texture is as tall as the glyphs need, not rounded up to a power of two: the complete set
  // fills a little over half of a 4096-row texture, and the driver keeps every row of it.
  atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  set.fonts[0] = build_family(atlas, set.families.proportional, files, bytes, kBakePx, text);
  set.fonts[1] = build_family(atlas, set.families.semibold, files, bytes, kBakePx, text);
  set.fonts[2] = build_family(atlas, set.families.bold, files, bytes, kBakePx, text);
  set.fonts[3] = build_family(atlas, set.families.monospace, files, bytes, kMonoBakePx, text);
  atlas.Build();
  atlas.ClearInputData();
  return set;
}

// Makes `set` (of the current context's atlas) the families the interface draws with.
void install_font_set(const FontSet& set) {
  ImGui::GetIO().FontDefault = set.fonts[0];
  semibold_font_family().font.store(set.fonts[1]);
  bold_font_family().font.store(set.fonts[2]);
  memory_put(font_set_id(), set);
  memory_put(fonts_flag_id(), true);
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
  if (!(w >= 64.0f) || !(h >= 64.0f)) return std::nullopt;
  native = native > 0 ? std::max(native, 0.25f) : 1.0f;
  float rw = w * ppp / native / 1400.0f;
  float rh = h * ppp / native / 880.0f;
  float s = std::isnan(rh) ? rw : std::min(rw, rh);
  float z = std::clamp(std::pow(std::max(s, 0.1f), 0.7f), 0.8f, 1.45f);
  z = std::round(z * 20.0f) / 20.0f;
  if (std::fabs(current - z) <= 0.004f) return std::nullopt;
  return z;
}

float current_zoom() {
  const float* z = memory_find<float>(zoom_id());
  return z != nullptr ? *z : 1.0f;
}

ImVec2 screen_points() {
  ImVec2 d = ImGui::GetIO().DisplaySize;
  float z = current_zoom();
  return {d.x / z, d.y / z};
}

void ui_zoom_for_screen() {
  ImGuiIO& io = ImGui::GetIO();
  float zoom = current_zoom();
  float native = io.DisplayFramebufferScale.x;
  ImVec2 pts = screen_points();
  if (auto z = zoom_for_screen(pts.x, pts.y, native * zoom, native, zoom)) {
    memory_put(zoom_id(), *z);
    install_style(*z);
  }
}

FontFamilies default_font_families() {
  FontFamilies d;
  d.proportional = {std::string(kFaceToolkit), std::string(kFaceMono), std::string(kFaceEmoji)};
  d.monospace = {std::string(kFaceMono), std::string(kFaceToolkit), std::string(kFaceEmoji)};
  return d;
}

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
  out.semibold = led_by(base, semibold ? semibold : regular);
  out.bold = led_by(base, bold ? bold : semibold ? semibold : regular);
  out.monospace = defaults.monospace;
  if (!out.monospace.empty()) {
    std::vector<std::string> extra = fallbacks;
    if (regular) extra.emplace_back(*regular);
    insert_before_emoji(out.monospace, extra);
  }
  return out;
}

std::optional<std::vector<unsigned char>> load_font_file(const std::filesystem::path& path, int index) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  // In one read: the Japanese faces run to tens of megabytes.
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  std::vector<unsigned char> bytes(static_cast<size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return std::nullopt;
  if (bytes.size() < 12) return std::nullopt;
  int offset = stbtt_GetFontOffsetForIndex(bytes.data(), index);
  if (offset < 0 || static_cast<size_t>(offset) >= bytes.size()) return std::nullopt;
  stbtt_fontinfo info;
  if (!stbtt_InitFont(&info, bytes.data(), offset)) return std::nullopt;
  return bytes;
}

void set_up_fonts(const std::optional<std::filesystem::path>& fonts_folder) {
  if (memory_get<bool>(fonts_flag_id()).value_or(false)) return;
  install_font_set(build_font_set(*ImGui::GetIO().Fonts, platform::find_font_files(fonts_folder)));
}

void apply_theme(const std::optional<std::filesystem::path>& fonts_folder) {
  install_style_and_zoom();
  set_up_fonts(fonts_folder);
}

FontFamilies installed_font_families() {
  const FontSet* s = memory_find<FontSet>(font_set_id());
  return s != nullptr ? s->families : FontFamilies{};
}

ImFont* family_font(Family f) {
  const FontSet* s = memory_find<FontSet>(font_set_id());
  ImFont* font = s ? s->fonts[static_cast<int>(f)] : nullptr;
  return font != nullptr ? font : ImGui::GetFont();
}

ImVec2 text_size(Family f, float size, std::string_view text) {
  ImFont* font = family_font(f);
  return font->CalcTextSizeA(pt(size), FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

void draw_text(ImDrawList* dl, Family f, float size, ImVec2 pos, Rgba col, std::string_view text) {
  if (text.empty()) return;
  dl->AddText(family_font(f), pt(size), pos, col.u32(), text.data(), text.data() + text.size());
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
    const char* next = p + std::max(n, 1);
    glyph(p, next, x);
    x += font->CalcTextSizeA(px, FLT_MAX, 0.0f, p, next).x;
    if (next < end) x += pt(spacing);
    p = next;
  }
  return x;
}

}  // namespace

ImVec2 text_size_spaced(Family f, float size, std::string_view text, float spacing) {
  ImFont* font = family_font(f);
  const float w = each_spaced_char(font, pt(size), text, spacing, [](const char*, const char*, float) {});
  return {w, text_size(f, size, text).y};
}

void draw_text_spaced(ImDrawList* dl, Family f, float size, ImVec2 pos, Rgba col, std::string_view text,
                      float spacing) {
  ImFont* font = family_font(f);
  each_spaced_char(font, pt(size), text, spacing, [&](const char* a, const char* b, float x) {
    dl->AddText(font, pt(size), ImVec2(pos.x + x, pos.y), col.u32(), a, b);
  });
}

ScopedFont::ScopedFont(Family f, float size) {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  saved_size_ = g.FontSize;
  ImGui::PushFont(family_font(f));
  g.FontSize = pt(size);
  g.DrawListSharedData.FontSize = g.FontSize;
}

ScopedFont::~ScopedFont() {
  ImGui::PopFont();
  ImGuiContext& g = *ImGui::GetCurrentContext();
  (void)saved_size_;
  g.DrawListSharedData.FontSize = g.FontSize;
}

}  // namespace velmora_anime::ui
