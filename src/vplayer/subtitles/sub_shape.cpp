#include "vplayer/subtitles/sub_shape.hpp"

#include <fribidi.h>
#include <hb-ot.h>
#include <hb.h>

#include <algorithm>
#include <numeric>

namespace velmora_anime::vplayer {
namespace {

struct Range {
  char32_t lo, hi;
};

// Sorted, disjoint.
constexpr Range kShapedRanges[] = {
    {0x0300, 0x036F},    // combining diacritical marks
    {0x0483, 0x0489},    // Cyrillic combining marks
    {0x0590, 0x08FF},    // Hebrew, Arabic, Syriac, Thaana, NKo, Samaritan, Mandaic
    {0x0900, 0x0DFF},    // Devanagari … Sinhala
    {0x0E00, 0x0FFF},    // Thai, Lao, Tibetan
    {0x1000, 0x109F},    // Myanmar
    {0x1100, 0x11FF},    // conjoining Hangul jamo
    {0x1700, 0x1CFF},    // Philippine scripts, Khmer, Mongolian, Balinese, Vedic …
    {0x1DC0, 0x1DFF},    // combining marks supplement
    {0x200C, 0x200F},    // ZWNJ, ZWJ, LRM, RLM
    {0x202A, 0x202E},    // bidi embeddings and overrides
    {0x2066, 0x2069},    // bidi isolates
    {0x20D0, 0x20FF},    // combining marks for symbols
    {0xA800, 0xABFF},    // Syloti Nagri … Meetei Mayek
    {0xFB1D, 0xFDFF},    // Hebrew and Arabic presentation forms
    {0xFE00, 0xFE0F},    // variation selectors
    {0xFE20, 0xFE2F},    // combining half marks
    {0xFE70, 0xFEFF},    // Arabic presentation forms B
    {0x10800, 0x10FFF},  // right-to-left scripts of the supplementary plane
    {0x11000, 0x11FFF},  // Brahmi and the other Indic scripts there
    {0x1E800, 0x1EFFF},  // Adlam, Mende Kikakui, Arabic mathematical letters
    {0xE0100, 0xE01EF},  // variation selectors supplement
};

void destroy_bytes(void* p) { delete static_cast<FontBytes*>(p); }

}  // namespace

bool sub_needs_shaping(char32_t c) {
  if (c < 0x0300) return false;
  const Range* end = std::end(kShapedRanges);
  const Range* it = std::upper_bound(std::begin(kShapedRanges), end, c, [](char32_t v, const Range& r) { return v < r.lo; });
  return it != std::begin(kShapedRanges) && c <= (it - 1)->hi;
}

BidiLevels sub_bidi_levels(const std::u32string& text) {
  BidiLevels out;
  const auto n = static_cast<FriBidiStrIndex>(text.size());
  std::vector<FriBidiCharType> types(text.size());
  std::vector<FriBidiBracketType> brackets(text.size());
  std::vector<FriBidiLevel> levels(text.size());
  static_assert(sizeof(FriBidiChar) == sizeof(char32_t));
  const auto* chars = reinterpret_cast<const FriBidiChar*>(text.data());
  fribidi_get_bidi_types(chars, n, types.data());
  fribidi_get_bracket_types(chars, n, types.data(), brackets.data());
  FriBidiParType base = FRIBIDI_PAR_LTR;
  if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), n, &base, levels.data()) == 0) {
    std::fill(levels.begin(), levels.end(), 0);  // out of memory: in text order
  }
  out.levels.assign(levels.begin(), levels.end());
  out.types.assign(types.begin(), types.end());
  return out;
}

std::vector<uint32_t> sub_visual_order(std::vector<uint8_t> levels, const std::vector<uint32_t>& types) {
  std::vector<uint32_t> map(levels.size());
  std::iota(map.begin(), map.end(), 0u);
  if (levels.empty()) return map;
  std::vector<FriBidiCharType> t(types.begin(), types.end());
  std::vector<FriBidiLevel> l(levels.begin(), levels.end());
  std::vector<FriBidiStrIndex> m(map.begin(), map.end());
  // No FRIBIDI_FLAG_REORDER_NSM: marks are glyphs the font already placed on their base.
  if (fribidi_reorder_line(0, t.data(), static_cast<FriBidiStrIndex>(t.size()), 0, FRIBIDI_PAR_LTR, l.data(), nullptr,
                           m.data()) == 0) {
    return map;  // out of memory: text order
  }
  map.assign(m.begin(), m.end());
  return map;
}

uint32_t sub_char_script(char32_t c) {
  const hb_script_t s = hb_unicode_script(hb_unicode_funcs_get_default(), c);
  return s == HB_SCRIPT_COMMON || s == HB_SCRIPT_INHERITED || s == HB_SCRIPT_UNKNOWN ? 0 : static_cast<uint32_t>(s);
}

SubShaper::SubShaper() : buffer_(hb_buffer_create()) {}

SubShaper::~SubShaper() {
  for (auto& [key, font] : fonts_) hb_font_destroy(font);
  hb_buffer_destroy(buffer_);
}

hb_font_t* SubShaper::font_of(const FontFace& face) {
  if (auto it = fonts_.find(face.key); it != fonts_.end()) return it->second;
  hb_font_t* font = nullptr;
  if (face.data && !face.data->empty() && face.face_index >= 0) {
    // The blob holds a reference to the bytes for as long as HarfBuzz keeps the face.
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(face.data->data()),
                                     static_cast<unsigned>(face.data->size()), HB_MEMORY_MODE_READONLY,
                                     new FontBytes(face.data), &destroy_bytes);
    hb_face_t* hb_face = hb_face_create(blob, static_cast<unsigned>(face.face_index));
    hb_blob_destroy(blob);
    font = hb_font_create(hb_face);
    hb_face_destroy(hb_face);
    hb_ot_font_set_funcs(font);
    // Positions in font units, as the renderer's advances and outlines are.
    const auto upem = static_cast<int>(hb_face_get_upem(hb_font_get_face(font)));
    hb_font_set_scale(font, upem, upem);
  }
  return fonts_.emplace(face.key, font).first->second;
}

void SubShaper::shape(const FontFace& face, const std::u32string& text, size_t from, size_t to, bool rtl,
                      uint32_t script, std::vector<ShapedGlyph>& out) {
  hb_font_t* font = font_of(face);
  if (font == nullptr || from >= to || to > text.size()) return;
  hb_buffer_clear_contents(buffer_);
  hb_buffer_add_utf32(buffer_, reinterpret_cast<const uint32_t*>(text.data()), static_cast<int>(text.size()),
                      static_cast<unsigned>(from), static_cast<int>(to - from));
  hb_buffer_set_direction(buffer_, rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
  if (script != 0) hb_buffer_set_script(buffer_, static_cast<hb_script_t>(script));
  hb_buffer_guess_segment_properties(buffer_);
  hb_shape(font, buffer_, nullptr, 0);

  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer_, &count);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer_, &count);
  const size_t first = out.size();
  // HarfBuzz gives a right-to-left run in visual order: walk it backwards for text order. A
  // cluster of several glyphs then reads reversed, and reverses back with the line.
  for (unsigned k = 0; k < count; ++k) {
    const unsigned i = rtl ? count - 1 - k : k;
    ShapedGlyph g;
    g.cluster = info[i].cluster;
    g.glyph = info[i].codepoint;
    g.advance = pos[i].x_advance;
    g.x_offset = pos[i].x_offset;
    g.y_offset = pos[i].y_offset;
    g.cluster_start = out.size() == first || out.back().cluster != g.cluster;
    out.push_back(g);
  }
}

}  // namespace velmora_anime::vplayer
