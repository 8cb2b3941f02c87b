#pragma once
// Complex text for the ASS renderer: which characters need shaping, the bidirectional levels of a
// line (FriBidi), HarfBuzz shaping of one run, and the visual order of a finished line. Text that needs none of this (Latin, Greek,
// Cyrillic, CJK, Hangul syllables) keeps the renderer's per-character path.
// A SubShaper belongs to one renderer and is used on its thread only.

#include "vplayer/subtitles/sub_font.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

typedef struct hb_font_t hb_font_t;
typedef struct hb_buffer_t hb_buffer_t;

namespace velmora_anime::vplayer {

// Marks, joiners, bidi controls, and the scripts whose letters change shape, join, reorder or run
// right to left (Hebrew, Arabic, Syriac, Indic, Thai, Lao, Tibetan, Myanmar, Khmer, Mongolian …).
bool sub_needs_shaping(char32_t c);

struct BidiLevels {
  std::vector<uint8_t> levels;  // per character; odd runs right to left
  std::vector<uint32_t> types;  // FriBidi's bidi type per character
};
// The embedding levels of one paragraph of text (a hard line). The paragraph runs left to right,
// as VSFilter and libass lay out ASS (in a style of the usual encodings): right-to-left runs are
// reversed inside it, and neutral characters between such a run and the paragraph's ends take
// the paragraph's direction.
BidiLevels sub_bidi_levels(const std::u32string& text);

// The order in which to draw a line's items, given each item's level and bidi type in text order:
// trailing white space goes to the paragraph's level, then every run at or above each odd level is
// reversed (the bidi algorithm's rules L1 and L2). Returns the item indexes left to right.
std::vector<uint32_t> sub_visual_order(std::vector<uint8_t> levels, const std::vector<uint32_t>& types);

// The script of a character as HarfBuzz tags it; 0 for Common and Inherited, which take the
// script of the text around them.
uint32_t sub_char_script(char32_t c);

struct ShapedGlyph {
  uint32_t cluster = 0;      // index in the text of the cluster's first character
  uint32_t glyph = 0;        // 0: the face lacks it (nothing to draw)
  int32_t advance = 0;       // font units
  int32_t x_offset = 0;      // font units, from the pen
  int32_t y_offset = 0;      // font units, y up
  bool cluster_start = false;  // the cluster's first glyph in text order
};

class SubShaper {
 public:
  SubShaper();
  ~SubShaper();
  SubShaper(const SubShaper&) = delete;
  SubShaper& operator=(const SubShaper&) = delete;

  // Shapes text[from, to) with `face`, the rest of `text` given as context (so that letters join
  // across run boundaries); right to left when `rtl`. The glyphs are appended in text order of
  // their clusters; inside a cluster they stay in the font's order for the run's direction, so
  // that a line put into visual order (`sub_visual_order`) shows them as the font placed them.
  void shape(const FontFace& face, const std::u32string& text, size_t from, size_t to, bool rtl, uint32_t script,
             std::vector<ShapedGlyph>& out);

 private:
  hb_font_t* font_of(const FontFace& face);

  std::unordered_map<uint64_t, hb_font_t*> fonts_;  // by face key; each keeps its bytes alive
  hb_buffer_t* buffer_ = nullptr;
};

}  // namespace velmora_anime::vplayer
