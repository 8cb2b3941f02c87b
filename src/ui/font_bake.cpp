#include "ui/font_bake.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace velmora_anime::ui {
namespace {

// Text of 16 points and more is rasterised on this ladder (16, 20, 25, 31.25…).
constexpr float kLadderFrom = 16.0f;
constexpr float kLadderStep = 1.25f;
constexpr float kLadderTop = 39.0625f;  // its fifth step
// The Japanese face's glyphs are rasterised on a ladder of their own, in pixels (8, 12, 18, 27…).
constexpr float kJapaneseFromPx = 8.0f;
constexpr float kJapaneseStep = 1.5f;

// A texture side every GPU that runs GL 3.3, the program's least, takes.
constexpr int kMaxTexturePx = 8192;

// The smallest step of the ladder at or above `x`; the tolerance keeps a step from rounding up.
float ladder_step(float x, float from, float step) {
  const float steps = std::ceil(std::log(x / from) / std::log(step) - 1e-3f);
  return from * std::pow(step, std::max(steps, 0.0f));
}

// Light text on the dark theme, blended by its coverage, looks thinner than it is: a stem under a
// pixel wide never lights a pixel fully. Small text is drawn a quarter brighter, large text as it
// is, and the sizes between on a ramp (12 to 20 pixels), so that no size stands out.
float small_text_light(float px) { return 1.0f + 0.25f * std::clamp((20.0f - px) / 8.0f, 0.0f, 1.0f); }

// Every range the text faces are asked for; Japanese only when a Japanese face is present.
const ImWchar* text_ranges() {
  static const ImWchar r[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000, 0x206F,
                              0x20A0, 0x20CF, 0x2100, 0x215F, 0x2190, 0x21FF, 0x2200, 0x22FF,
                              0x2300, 0x23FF, 0x2460, 0x24FF, 0x2500, 0x27BF, 0xFFFD, 0xFFFD, 0};
  return r;
}

size_t index_of(Family f) { return static_cast<size_t>(f); }

// The faces' bytes, each file read once per set.
using FaceBytes = std::map<std::pair<std::string, int>, std::optional<std::vector<unsigned char>>>;

const std::vector<unsigned char>* face_bytes(FaceBytes& read, const platform::FontFile& f) {
  auto key = std::make_pair(f.path.string(), f.index);
  auto it = read.find(key);
  if (it == read.end()) it = read.emplace(key, load_font_file(f.path, f.index)).first;
  return it->second ? &*it->second : nullptr;
}

struct Faces {
  std::map<std::string, const platform::FontFile*> files;
  std::map<std::string, const std::vector<unsigned char>*> bytes;  // null: did not load
};

// One family at `px` pixels: its faces merged in order, the first that has a glyph drawing it.
ImFont* bake_family(ImFontAtlas& atlas, const std::vector<std::string>& keys, const Faces& faces, float px,
                    const ImWchar* text) {
  ImFont* font = nullptr;
  for (const auto& key : keys) {
    ImFontConfig cfg;
    cfg.MergeMode = font != nullptr;
    cfg.SizePixels = px;
    cfg.OversampleH = 2;
    cfg.OversampleV = 1;
    cfg.PixelSnapH = false;
    cfg.RasterizerMultiply = small_text_light(px);
    // Our own faces sit a little high, as their metrics put the text low in a line. By whole
    // pixels: a glyph set between two pixel rows loses up to half of its light, and a hyphen one
    // pixel thin all but goes.
    bool ours = key == kFaceRegular || key == kFaceSemibold || key == kFaceBold;
    if (ours) cfg.GlyphOffset.y = -std::round(0.04f * px);
    std::snprintf(cfg.Name, sizeof cfg.Name, "%s %.1fpx", key.c_str(), static_cast<double>(px));
    ImFont* got = nullptr;
    if (key == kFaceToolkit) {
      got = atlas.AddFontDefault(&cfg);
    } else if (auto b = faces.bytes.find(key); b != faces.bytes.end() && b->second != nullptr) {
      cfg.FontNo = faces.files.at(key)->index;
      const ImWchar* ranges = text;
      if (key == kFaceJapanese) {
        ranges = atlas.GetGlyphRangesJapanese();
        cfg.OversampleH = 1;
      }
      // The atlas copies a face it does not own, once per font that uses it (dozens of copies of
      // a Japanese face of twenty megabytes). It is handed the set's bytes as if it owned them,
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

// Gives `font` the glyphs of `from` that it lacks, scaled to its size and set on its baseline, as
// if `from`'s face had been merged into it last. They share `from`'s pixels.
void graft_glyphs(ImFont& font, const ImFont& from) {
  const float s = font.FontSize / from.FontSize;
  const float from_base = std::round(from.Ascent), base = std::round(font.Ascent);
  for (const ImFontGlyph& g : from.Glyphs) {
    const auto c = static_cast<ImWchar>(g.Codepoint);
    if (font.FindGlyphNoFallback(c) != nullptr) continue;
    font.AddGlyph(nullptr, c, g.X0 * s, (g.Y0 - from_base) * s + base, g.X1 * s, (g.Y1 - from_base) * s + base, g.U0,
                  g.V0, g.U1, g.V1, g.AdvanceX * s);
  }
  font.BuildLookupTable();
}

}  // namespace

bool FontSizes::holds(Family f, float baked) const {
  const auto& v = points[index_of(f)];
  return std::binary_search(v.begin(), v.end(), baked);
}

bool FontSizes::add(Family f, float baked) {
  auto& v = points[index_of(f)];
  auto at = std::lower_bound(v.begin(), v.end(), baked);
  if (at != v.end() && *at == baked) return false;
  v.insert(at, baked);
  return true;
}

FontSizes FontSizes::merged(const FontSizes& other) const {
  FontSizes out = *this;
  for (int f = 0; f < kFamilyCount; ++f) {
    for (float p : other.points[f]) out.add(static_cast<Family>(f), p);
  }
  return out;
}

float baked_points(float points) {
  if (!(points > 0)) return 1.0f;
  if (points < kLadderFrom) return std::max(std::round(points * 10.0f) / 10.0f, 1.0f);
  // Nothing is drawn larger than about 40 points; what would be is drawn from that size, scaled.
  return std::min(ladder_step(points, kLadderFrom, kLadderStep), kLadderTop);
}

FontSizes text_style_sizes() {
  FontSizes s;
  s.add(Family::Proportional, baked_points(11));
  s.add(Family::Proportional, baked_points(13));
  s.add(Family::Semibold, baked_points(13));
  s.add(Family::Bold, baked_points(13));
  s.add(Family::Bold, baked_points(22));
  s.add(Family::Monospace, baked_points(12.5f));
  return s;
}

ImFont* FontSet::exact(Family f, float baked) const {
  for (const BakedFont& b : fonts[index_of(f)]) {
    if (b.points == baked) return b.font;
  }
  return nullptr;
}

ImFont* FontSet::nearest(Family f, float pixels) const {
  ImFont* best = nullptr;
  float best_off = 0;
  for (const BakedFont& b : fonts[index_of(f)]) {
    const float off = std::fabs(std::log(b.font->FontSize / std::max(pixels, 0.01f)));
    if (best == nullptr || off < best_off || (off == best_off && b.font->FontSize > best->FontSize)) {
      best = b.font;
      best_off = off;
    }
  }
  return best;
}

FontSet bake_fonts(ImFontAtlas& atlas, const platform::FontFiles& found, const FontRequest& request) {
  const ImWchar* text = text_ranges();
  Faces faces;
  auto add = [&](std::string_view key, const std::optional<platform::FontFile>& f) {
    if (f) faces.files.emplace(std::string(key), &*f);
  };
  add(kFaceRegular, found.regular);
  add(kFaceSemibold, found.semibold);
  add(kFaceBold, found.bold);
  add(kFaceSymbols, found.symbols);
  add(kFaceJapanese, found.japanese);
  add(kFaceMono, found.monospace);
  add(kFaceEmoji, found.emoji);
  FaceBytes read;
  for (auto& [key, f] : faces.files) faces.bytes[key] = face_bytes(read, *f);
  auto have = [&](std::string_view k) {
    auto it = faces.bytes.find(std::string(k));
    return it != faces.bytes.end() && it->second != nullptr;
  };
  const LoadedFaces loaded{have(kFaceRegular), have(kFaceSemibold), have(kFaceBold), have(kFaceSymbols),
                           have(kFaceJapanese)};
  FontSet set;
  set.made_for = request;
  set.found = found;
  set.families = build_font_families(default_font_families(), loaded);
  // Thousands of glyphs in every font of every size would make the Japanese face most of the
  // texture and of the time to make it, so it is rasterised on a ladder of its own and each font
  // takes its glyphs from the nearest step, drawn at most a fifth larger or smaller. It stands
  // before the emoji face in the lists, but no other face of a list has a glyph in its ranges past
  // Latin-1, so taking its glyphs last draws the same faces.
  const bool japanese = have(kFaceJapanese);
  auto without_japanese = [&](std::vector<std::string> keys) {
    keys.erase(std::remove(keys.begin(), keys.end(), kFaceJapanese), keys.end());
    return keys;
  };
  const std::array<std::vector<std::string>, kFamilyCount> keys = {
      without_japanese(set.families.proportional), without_japanese(set.families.semibold),
      without_japanese(set.families.bold), without_japanese(set.families.monospace)};
  const float scale = std::max(request.zoom, 0.01f) * std::max(request.native, 0.01f);
  // By the pixels asked for: a font has its size only once the atlas is built.
  auto japanese_px = [](float px) {
    const float steps = std::round(std::log(std::max(px, kJapaneseFromPx) / kJapaneseFromPx) / std::log(kJapaneseStep));
    return kJapaneseFromPx * std::pow(kJapaneseStep, steps);
  };
  std::vector<std::pair<ImFont*, float>> pixels;  // each font made, with its size in pixels
  std::map<float, ImFont*> japanese_steps;
  // Every font of `sizes` added to the cleared atlas, which is then built `width` pixels wide (0:
  // as ImGui chooses).
  auto lay_out = [&](int width, const FontSizes& sizes) {
    atlas.Clear();
    set.fonts = {};
    pixels.clear();
    japanese_steps.clear();
    // The texture is as tall as the glyphs need, not rounded up to a power of two: the driver
    // keeps every row of it.
    atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    atlas.TexDesiredWidth = width;
    // Families of the same faces share their fonts: without a semibold face, semibold is the
    // proportional family.
    std::map<std::pair<std::vector<std::string>, float>, ImFont*> made;
    auto font_for = [&](size_t f, float points) {
      auto [it, fresh] = made.try_emplace({keys[f], points}, nullptr);
      if (fresh) {
        it->second = bake_family(atlas, keys[f], faces, points * scale, text);
        pixels.emplace_back(it->second, points * scale);
      }
      set.fonts[f].push_back({points, it->second});
    };
    // The body font first: a context that shares the atlas without the set draws with Fonts[0].
    const float body = baked_points(13);
    if (sizes.holds(Family::Proportional, body)) font_for(index_of(Family::Proportional), body);
    for (size_t f = 0; f < kFamilyCount; ++f) {
      for (float points : sizes.points[f]) {
        if (f != index_of(Family::Proportional) || points != body) font_for(f, points);
      }
      std::sort(set.fonts[f].begin(), set.fonts[f].end(),
                [](const BakedFont& a, const BakedFont& b) { return a.points < b.points; });
    }
    if (japanese) {
      for (const auto& [font, px] : pixels) japanese_steps.emplace(japanese_px(px), nullptr);
      const std::vector<std::string> only = {std::string(kFaceJapanese)};
      for (auto& [px, font] : japanese_steps) font = bake_family(atlas, only, faces, px, text);
    }
    atlas.Build();
  };
  lay_out(0, request.sizes);
  // ImGui makes the texture 4096 pixels wide at most and as tall as it must be; past the side a
  // driver takes there would be no text at all. Wider then, and when even that cannot hold it (a
  // high system scale at a high zoom), only the text styles, the rest drawn from them scaled.
  if (atlas.TexHeight > kMaxTexturePx) {
    const double area = static_cast<double>(atlas.TexWidth) * atlas.TexHeight;
    const bool fits_wider = area < 0.9 * kMaxTexturePx * kMaxTexturePx;
    if (fits_wider) lay_out(kMaxTexturePx, request.sizes);
    if (!fits_wider || atlas.TexHeight > kMaxTexturePx) lay_out(0, text_style_sizes());
  }
  if (japanese) {
    for (const auto& [font, px] : pixels) graft_glyphs(*font, *japanese_steps.at(japanese_px(px)));
  }
  atlas.ClearInputData();
  return set;
}

void swap_atlas_contents(ImFontAtlas& into, ImFontAtlas& from) {
  IM_ASSERT(!into.Locked && !from.Locked && "The fonts change only between frames");
  std::swap(into.Flags, from.Flags);
  std::swap(into.TexID, from.TexID);
  std::swap(into.TexDesiredWidth, from.TexDesiredWidth);
  std::swap(into.TexGlyphPadding, from.TexGlyphPadding);
  std::swap(into.TexReady, from.TexReady);
  std::swap(into.TexPixelsUseColors, from.TexPixelsUseColors);
  std::swap(into.TexPixelsAlpha8, from.TexPixelsAlpha8);
  std::swap(into.TexPixelsRGBA32, from.TexPixelsRGBA32);
  std::swap(into.TexWidth, from.TexWidth);
  std::swap(into.TexHeight, from.TexHeight);
  std::swap(into.TexUvScale, from.TexUvScale);
  std::swap(into.TexUvWhitePixel, from.TexUvWhitePixel);
  into.Fonts.swap(from.Fonts);
  into.CustomRects.swap(from.CustomRects);
  into.ConfigData.swap(from.ConfigData);
  std::swap(into.TexUvLines, from.TexUvLines);
  std::swap(into.FontBuilderIO, from.FontBuilderIO);
  std::swap(into.FontBuilderFlags, from.FontBuilderFlags);
  std::swap(into.PackIdMouseCursors, from.PackIdMouseCursors);
  std::swap(into.PackIdLines, from.PackIdLines);
  // A font draws with its atlas's texture.
  for (ImFont* f : into.Fonts) f->ContainerAtlas = &into;
  for (ImFont* f : from.Fonts) f->ContainerAtlas = &from;
}

}  // namespace velmora_anime::ui
