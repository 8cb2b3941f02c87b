/*
 * Draws subtitle events onto an RGBA canvas and reports which rectangle of it was touched. For
 * each event, `ass_render_frame` tokenises the text, lays each hard line out as items, wraps and
 * trims the lines, places the block and turns the items into shapes, which `paint_event` then
 * paints. Layout works in script units, and painting works in output pixels through affine
 * transforms. The `AssRenderer` is the state shared by the steps: parsed faces, glyph ids,
 * metrics, outlines, strokes, finished pictures and one scratch canvas. Order matters in two
 * places: a face has to pass through `metrics_of` before `outline_of` can find it, and unused
 * pictures are dropped only after the last event is drawn.
 */
#include "vplayer/subtitles/sub_layout.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H
#include <hb.h>

#include "platform/siphash.hpp"
#include "vplayer/core/player_rules.hpp"
#include "vplayer/subtitles/sub_shape.hpp"

#include <rt/text.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <span>

namespace velmora_anime::vplayer {
namespace {

// `outline_of` empties its cache before an insertion that would bring the count to this number, so
// at most 4096 outlines are held. The stroke cache uses the same limit.
constexpr size_t kOutlineCacheLimit = 4097;
// A canvas whose buffer has grown past this is released at the end of the frame. 4 MiB holds 1024
// x 1024 RGBA pixels.
constexpr size_t kCanvasKeepBytes = 4194304;
// Finished event pictures kept for the next frame, in bytes of pixels.
constexpr size_t kPaintedKeepBytes = 64u << 20;

// A `space` item only takes up width; it has no glyph or path.
enum class ItemKind : uint8_t { glyph, drawing, space };

// One unit of a line: a glyph, a drawing or a gap. Lengths are in script units, while `hscale` and
// `vscale` turn font units (or a drawing's own units) into script units. `breakable` does three
// jobs: the line may wrap here, the item is trimmed at line ends, and its glyph is not drawn.
struct Item {
  ItemKind kind = ItemKind::glyph;
  FontFace face;
  std::shared_ptr<const VecPath> path;  // drawings, script units
  uint32_t run = 0;
  double x = 0, advance = 0;
  double dx = 0, dy = 0;  // a shaped glyph's place from the pen, script units, y down
  double hscale = 1, vscale = 1;
  double ascent = 0, descent = 0;
  uint32_t glyph = 0;
  uint32_t bidi_type = 0;  // shaped lines only, with the level
  uint8_t level = 0;       // bidi embedding level: odd is right to left
  bool breakable = false;
  bool faux_bold = false, faux_italic = false;
};

// A raw line has only its items; `wrap_lines` fills in the width and extents of the lines it
// returns.
struct Line {
  std::vector<Item> items;
  double width = 0, ascent = 0, descent = 0;
};

// A path with the transform that takes it to output pixels. A shared glyph outline stays in font
// units with `scale` pixels per unit; any other path is already in pixels, with an identity
// transform and scale 1.
struct Shape {
  std::shared_ptr<const VecPath> path;
  Affine transform;
  uint32_t run = 0;
  double scale = 1;
  bool faux_bold = false;
  // A path shared from the outline cache is named by its face and glyph; others by their points.
  std::optional<std::pair<uint64_t, uint32_t>> glyph;
};

// The filled background of one line, made only for border style 3. `run` selects the colours.
struct SubLayoutBox {
  VecPath path;  // output pixels
  uint32_t run = 0;
};

// A failed parse is stored as a null entry, so a broken font is tried once and not again for each
// character. The cache keeps ownership of the returned pointer.
ParsedFace* parsed_face(AssRenderer& r, const FontFace& face) {
  auto it = r.parsed.find(face.key);
  if (it == r.parsed.end()) {
    std::optional<ParsedFace> p = parse_font_face(face);
    it = r.parsed.emplace(face.key, p ? std::make_shared<ParsedFace>(std::move(*p)) : nullptr).first;
  }
  return it->second.get();
}

// Looks a character up once per face and remembers the answer, misses included. `mapped` is set
// only together with a non-zero glyph id.
const AssRenderer::Glyph& glyph_of(AssRenderer& r, const FontFace& face, char32_t c) {
  auto& per_face = r.glyphs[face.key];
  if (auto it = per_face.find(c); it != per_face.end()) return it->second;
  AssRenderer::Glyph g;
  if (ParsedFace* p = parsed_face(r, face)) {
    FT_Face f = p->get();
    for (int i = 0; i < f->num_charmaps; ++i) {
      if (f->charmaps[i]->encoding != FT_ENCODING_UNICODE) continue;
      // FreeType looks characters up in the face's active charmap, so each Unicode charmap has to
      // be selected before it is asked. A font may have several, and the first that knows the
      // character wins.
      FT_Set_Charmap(f, f->charmaps[i]);
      FT_UInt id = FT_Get_Char_Index(f, c);
      if (id == 0) continue;
      g.mapped = true;
      g.id = id;
      // Unscaled loading gives the advance in font units, so one cached value serves every font
      // size. If the load fails, the glyph still counts as mapped.
      if (FT_Load_Glyph(f, id, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) == 0) {
        g.advance = static_cast<int32_t>(f->glyph->metrics.horiAdvance);
      }
      break;
    }
  }
  return per_face.emplace(c, g).first->second;
}

// Besides measuring, this registers the face under its key. `outline_of` receives only the key and
// finds nothing for a face that has never been here; `glyph_item` makes the call for every glyph
// it builds.
const AssRenderer::Metrics& metrics_of(AssRenderer& r, const FontFace& face) {
  if (auto it = r.metrics.find(face.key); it != r.metrics.end()) return it->second;
  r.faces.emplace(face.key, face);
  AssRenderer::Metrics m;
  if (ParsedFace* p = parsed_face(r, face)) {
    FT_Face f = p->get();
    auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(f, FT_SFNT_OS2));
    auto* hhea = static_cast<TT_HoriHeader*>(FT_Get_Sfnt_Table(f, FT_SFNT_HHEA));
    // FreeType reports an absent OS/2 table with version 0xFFFF.
    bool os2_ok = os2 != nullptr && os2->version != 0xFFFF;
    double asc = 0, desc = 0;
    // Bit 7 of fsSelection is the font's request to use its typographic metrics. Without it the
    // hhea values come first, and the OS/2 values only replace zeros.
    if (os2_ok && (os2->fsSelection & (1u << 7)) != 0) {
      asc = os2->sTypoAscender;
      desc = os2->sTypoDescender;
    } else {
      asc = hhea != nullptr ? hhea->Ascender : f->ascender;
      desc = hhea != nullptr ? hhea->Descender : f->descender;
      if (asc == 0 && os2_ok) asc = os2->sTypoAscender != 0 ? os2->sTypoAscender : os2->usWinAscent;
      if (desc == 0 && os2_ok) desc = os2->sTypoDescender != 0 ? os2->sTypoDescender : os2->usWinDescent;
    }
    m.ascender = asc;
    // Descenders are negative in hhea and in the typographic fields but positive in usWinDescent;
    // the absolute value makes them one kind of number.
    m.descender = std::abs(desc);
    // A parsed face without usable heights gets 80% and 20% of its em, so that the size division
    // in `glyph_item` has a sensible base.
    if (m.ascender + m.descender <= 0) {
      m.ascender = 0.8 * f->units_per_EM;
      m.descender = 0.2 * f->units_per_EM;
    }
  }
  return r.metrics.emplace(face.key, m).first->second;
}

// Returns a glyph's outline in font units, or null when it has none, as for a blank or a bitmap
// glyph. That null is cached too; an unknown or unparsable face returns null without an entry.
std::shared_ptr<const VecPath> outline_of(AssRenderer& r, uint64_t face_key, uint32_t glyph) {
  auto& per_face = r.outlines[face_key];
  if (auto it = per_face.find(glyph); it != per_face.end()) return it->second;
  auto face = r.faces.find(face_key);
  if (face == r.faces.end()) return nullptr;
  ParsedFace* p = parsed_face(r, face->second);
  if (p == nullptr) return nullptr;
  std::shared_ptr<const VecPath> out;
  FT_Face f = p->get();
  if (FT_Load_Glyph(f, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) == 0 && f->glyph->format == FT_GLYPH_FORMAT_OUTLINE &&
      f->glyph->outline.n_points > 0) {
    VecPath path;
    FT_Outline_Funcs funcs{};
    // FreeType does not announce the end of a contour. The start of the next one closes the one
    // before, and the last is closed after the decomposition.
    funcs.move_to = [](const FT_Vector* to, void* u) {
      auto* pp = static_cast<VecPath*>(u);
      if (!pp->empty()) pp->close();
      pp->move_to(to->x, to->y);
      return 0;
    };
    funcs.line_to = [](const FT_Vector* to, void* u) {
      static_cast<VecPath*>(u)->line_to(to->x, to->y);
      return 0;
    };
    funcs.conic_to = [](const FT_Vector* c, const FT_Vector* to, void* u) {
      static_cast<VecPath*>(u)->quad_to(c->x, c->y, to->x, to->y);
      return 0;
    };
    funcs.cubic_to = [](const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* u) {
      static_cast<VecPath*>(u)->cubic_to(c1->x, c1->y, c2->x, c2->y, to->x, to->y);
      return 0;
    };
    if (FT_Outline_Decompose(&f->glyph->outline, &funcs, &path) == 0 && !path.empty()) {
      path.close();
      out = std::make_shared<const VecPath>(std::move(path));
    }
  }
  // The cache is emptied as a whole rather than by age. Shapes already collected keep their
  // outlines through their shared pointers. `per_face` refers into the emptied map, which is why
  // the insertion below looks the face up again.
  if (r.outline_count + 1 >= kOutlineCacheLimit) {
    r.outlines.clear();
    r.strokes.clear();
    r.outline_count = 0;
  }
  r.outlines[face_key].emplace(glyph, out);
  ++r.outline_count;
  return out;
}

// Converts a script path. The point index advances even when points are missing, so a verb without
// its full set is dropped instead of reading past the end: a cubic at point 4 of 6 needs points 4
// to 6 and is left out.
VecPath vec_path_of(const AssPath& p) {
  VecPath out;
  size_t k = 0;
  for (AssPath::Verb v : p.verbs) {
    switch (v) {
      case AssPath::Verb::Move:
        if (k < p.points.size()) out.move_to(p.points[k].x, p.points[k].y);
        k += 1;
        break;
      case AssPath::Verb::Line:
        if (k < p.points.size()) out.line_to(p.points[k].x, p.points[k].y);
        k += 1;
        break;
      case AssPath::Verb::Cubic:
        if (k + 2 < p.points.size()) {
          out.cubic_to(p.points[k].x, p.points[k].y, p.points[k + 1].x, p.points[k + 1].y, p.points[k + 2].x,
                       p.points[k + 2].y);
        }
        k += 3;
        break;
      case AssPath::Verb::Close:
        out.close();
        break;
    }
  }
  return out;
}

// The rectangle is transformed as a path, not as two corners, so it keeps its shape under
// rotation.
VecPath rect_path(double x0, double y0, double x1, double y1, const Affine& t) {
  return VecPath::rect(x0, y0, x1, y1).transformed(t);
}

// A drawing as an item of its line.
Item drawing_item(const AssTextItem& ti, const AssRunStyle& run) {
  // The advance and height come from the drawing's maximum coordinates, so anything left of or
  // above its origin takes no room. With `max_x` 50 and `scale_x` 200 the advance is 100. The
  // descent stays 0, which puts the drawing's lower edge on the baseline.
  Item it;
  it.run = ti.run;
  it.kind = ItemKind::drawing;
  it.path = std::make_shared<const VecPath>(vec_path_of(*ti.drawing));
  it.hscale = run.scale_x / 100.0;
  it.vscale = run.scale_y / 100.0;
  it.advance = std::max<double>(ti.drawing->max_x, 0) * it.hscale;
  it.ascent = std::max<double>(ti.drawing->max_y, 0) * it.vscale;
  return it;
}

// The gap of a white-space character that no face maps.
Item synthetic_space(uint32_t run_index, const AssRunStyle& run, double aspect) {
  // At font size 40 with 100% scales and aspect 1 the gap is 12 wide, with an ascent of 32 and a
  // descent of 8.
  Item it;
  it.run = run_index;
  it.kind = ItemKind::space;
  const double size = run.font_size;
  it.advance = 0.3 * size * run.scale_x / 100.0 * aspect;
  it.ascent = 0.8 * size * run.scale_y / 100.0;
  it.descent = 0.2 * size * run.scale_y / 100.0;
  it.breakable = true;
  return it;
}

// A glyph of `face` at the run's size; `advance` in font units, spacing added by the caller.
Item glyph_item(AssRenderer& r, const FontFace& face, uint32_t glyph, int32_t advance, uint32_t run_index,
                const AssRunStyle& run, double aspect) {
  const AssRenderer::Metrics& m = metrics_of(r, face);
  // The font size spans ascender plus descender, not the em square. With 1900 and 500 units, size
  // 48 gives k = 48 / 2400 = 0.02, and an advance of 1200 units becomes 24. The lower bound of 1
  // prevents a division by zero.
  const double k = run.font_size / std::max(m.ascender + m.descender, 1.0);
  Item it;
  it.run = run_index;
  it.kind = ItemKind::glyph;
  it.face = face;
  it.glyph = glyph;
  it.hscale = k * run.scale_x / 100.0 * aspect;
  it.vscale = k * run.scale_y / 100.0;
  it.advance = advance * it.hscale;
  it.ascent = m.ascender * it.vscale;
  it.descent = m.descender * it.vscale;
  // Bold and italic are imitated only when the run asks for them and the face found, possibly a
  // fallback, does not have them.
  it.faux_bold = run.bold && !face.bold;
  it.faux_italic = run.italic && !face.italic;
  return it;
}

// Spacing gets the same horizontal scaling as the glyph advances it is added to.
double spacing_of(const AssRunStyle& run, double aspect) { return run.spacing * run.scale_x / 100.0 * aspect; }

// An empty `face` means that neither the run's face nor a fallback has the character.
struct FoundGlyph {
  std::optional<FontFace> face;
  AssRenderer::Glyph glyph;
};

// The run's face when it maps the character (white space may map to glyph 0), else the first
// fallback face that maps it to a real glyph.
FoundGlyph find_glyph(AssRenderer& r, const std::optional<FontFace>& run_face, char32_t look, bool white) {
  if (run_face) {
    const auto& found = glyph_of(r, *run_face, look);
    if (found.mapped && (found.id != 0 || white)) return {run_face, found};
  }
  // The run's own face failed, so the fallbacks are asked in their fixed order. Each answer lands
  // in the glyph cache, so a rare character walks the fonts only once.
  for (const FontFace& f : font_fallback_families(r.fonts)) {
    const auto& found = glyph_of(r, f, look);
    if (found.mapped && found.id != 0) return {f, found};
  }
  return {};
}

// What the layout of a hard line reads from its event; it borrows both lists. An out-of-range run
// index is clamped to the last run, and a face index to entry 0, so neither list may be empty.
// `ass_render_frame` skips events without runs before it gets here.
struct EventText {
  const AssTokens& tok;
  const std::vector<std::optional<FontFace>>& run_faces;
  double aspect = 1;
  const AssRunStyle& run(uint32_t i) const { return tok.runs[std::min<size_t>(i, tok.runs.size() - 1)]; }
  const std::optional<FontFace>& face(uint32_t i) const { return run_faces[i < run_faces.size() ? i : 0]; }
};

// One character at a time, each its own glyph: the path of text that needs no shaping.
void lay_out_simple(AssRenderer& r, const EventText& ev, const std::vector<const AssTextItem*>& items, Line& line) {
  for (const AssTextItem* ti : items) {
    const AssRunStyle& run = ev.run(ti->run);
    if (ti->kind == AssTextItem::Kind::Drawing) {
      if (ti->drawing) line.items.push_back(drawing_item(*ti, run));
      continue;
    }
    const char32_t c = ti->ch;
    const bool white = rt::text::is_white_space(c);
    // A no-break space is looked up as an ordinary space, so it has a width even in fonts that
    // lack U+00A0.
    FoundGlyph found = find_glyph(r, ev.face(ti->run), c == 0xA0 ? U' ' : c, white);
    if (!found.face) {
      // White space that no face maps still needs its width. Any other unmapped character
      // disappears from the line.
      if (white) line.items.push_back(synthetic_space(ti->run, run, ev.aspect));
      continue;
    }
    Item it = glyph_item(r, *found.face, found.glyph.id, found.glyph.advance, ti->run, run, ev.aspect);
    it.advance += spacing_of(run, ev.aspect);
    // A no-break space is not breakable, so it neither wraps nor gets trimmed at the ends of a
    // line.
    it.breakable = white && c != 0xA0;
    line.items.push_back(std::move(it));
  }
}

// Marks and joiners belong with the letter before them: they stay in its face when it has them.
bool attaches_to_previous(char32_t c) {
  switch (hb_unicode_general_category(hb_unicode_funcs_get_default(), c)) {
    case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK:
      return true;
    default:
      // The zero-width non-joiner and joiner are format characters, not marks, so the categories
      // above miss them. The two ranges are the variation selectors.
      return c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
  }
}

// A line of complex text: faces per character, bidi levels over the whole line, then HarfBuzz over
// each run of one face, style, level and script, with the rest of the line as context. Items stay
// in text order (clusters whole) for wrapping; `wrap_lines` puts each finished line in visual order.
void lay_out_shaped(AssRenderer& r, const EventText& ev, const std::vector<const AssTextItem*>& items, Line& line) {
  // There is one text character per item, so the same index addresses `items`, `text`, `faces`,
  // the bidi levels and the scripts, and a glyph's cluster can be used in each of them.
  const size_t n = items.size();
  std::u32string text(n, U'\uFFFC');  // drawings stand as object replacement characters
  std::vector<std::optional<FontFace>> faces(n);
  for (size_t i = 0; i < n; ++i) {
    const AssTextItem* ti = items[i];
    if (ti->kind != AssTextItem::Kind::Char) continue;
    const char32_t c = ti->ch;
    text[i] = c;
    const char32_t look = c == 0xA0 ? U' ' : c;
    // Keeping a mark in its letter's face keeps both in one shaping run; in separate runs the
    // shaper could not position the mark on the letter. The rule stops at a run change, where size
    // or style may differ.
    if (i > 0 && faces[i - 1] && items[i - 1]->run == ti->run && attaches_to_previous(c) &&
        glyph_of(r, *faces[i - 1], look).mapped) {
      faces[i] = faces[i - 1];
      continue;
    }
    faces[i] = find_glyph(r, ev.face(ti->run), look, rt::text::is_white_space(c)).face;
  }
  // The levels are computed before wrapping, over the whole hard line, because a character's
  // direction can depend on text that ends up on another wrapped line.
  const BidiLevels bidi = sub_bidi_levels(text);
  // Common characters (spaces, digits, punctuation) take the script around them.
  std::vector<uint32_t> scripts(n, 0);
  // 0 stands for a common character. For a digit, a space and two Hebrew letters this loop gives
  // 0, 0, Hebrew, Hebrew, and the fill below turns the first two into Hebrew. A line without any
  // letters stays 0 throughout.
  uint32_t current = 0;
  for (size_t i = 0; i < n; ++i) {
    if (uint32_t s = sub_char_script(text[i]); s != 0) current = s;
    scripts[i] = current;
  }
  // Those before the first letter take the script that follows them.
  const auto first = std::find_if(scripts.begin(), scripts.end(), [](uint32_t s) { return s != 0; });
  if (first != scripts.end()) std::fill(scripts.begin(), first, *first);

  // The shaper is created by the first line that needs it, so plain text never pays for it.
  if (!r.shaper) r.shaper = std::make_unique<SubShaper>();
  std::vector<ShapedGlyph> glyphs;
  std::vector<size_t> cluster_ends;
  // Adds an item with the bidi level and type of text position `at`; `put_in_visual_order` later
  // needs both.
  auto place = [&](Item it, size_t at) {
    it.level = bidi.levels[at];
    it.bidi_type = bidi.types[at];
    line.items.push_back(std::move(it));
  };
  for (size_t i = 0; i < n;) {
    const AssTextItem* ti = items[i];
    const AssRunStyle& run = ev.run(ti->run);
    if (ti->kind == AssTextItem::Kind::Drawing) {
      if (ti->drawing) place(drawing_item(*ti, run), i);
      ++i;
      continue;
    }
    // As in the simple path: unmapped white space becomes a gap, and other unmapped characters are
    // left out.
    if (!faces[i]) {
      if (rt::text::is_white_space(ti->ch)) place(synthetic_space(ti->run, run, ev.aspect), i);
      ++i;
      continue;
    }
    // Extends the run [i, j) while face, style run, level and script stay the same. A drawing or a
    // character without a face ends it.
    size_t j = i + 1;
    while (j < n && faces[j] && items[j]->kind == AssTextItem::Kind::Char && faces[j]->key == faces[i]->key &&
           items[j]->run == ti->run && bidi.levels[j] == bidi.levels[i] && scripts[j] == scripts[i]) {
      ++j;
    }
    glyphs.clear();
    r.shaper->shape(*faces[i], text, i, j, (bidi.levels[i] & 1) != 0, scripts[i], glyphs);
    // Where each glyph's cluster ends in the text: the next cluster's start, or the run's end.
    cluster_ends.resize(glyphs.size());
    // Walks backwards so that each glyph knows the start of the cluster after its own, which
    // relies on the glyphs coming in text order. For the run [4, 9) with clusters 4, 4, 6 the ends
    // are 6, 6, 9.
    for (size_t k = glyphs.size(), end = j; k-- > 0;) {
      if (k + 1 < glyphs.size() && glyphs[k + 1].cluster != glyphs[k].cluster) end = glyphs[k + 1].cluster;
      cluster_ends[k] = end;
    }
    for (size_t k = 0; k < glyphs.size(); ++k) {
      const ShapedGlyph& g = glyphs[k];
      const size_t end = cluster_ends[k];
      // True when the cluster produced exactly one glyph. Together with the length test below,
      // only a cluster of a single white-space character becomes breakable; a space merged with
      // other characters must not be dropped at a wrap.
      const bool alone = g.cluster_start && (k + 1 == glyphs.size() || glyphs[k + 1].cluster != g.cluster);
      Item it = glyph_item(r, *faces[i], g.glyph, g.advance, ti->run, run, ev.aspect);
      it.dx = g.x_offset * it.hscale;
      // Font offsets point up and script coordinates point down, hence the sign.
      it.dy = -g.y_offset * it.vscale;
      // Letter spacing is added once per cluster, so a letter with marks on extra glyphs is not
      // spread further than a plain one.
      if (g.cluster_start) it.advance += spacing_of(run, ev.aspect);
      const char32_t c = text[g.cluster];
      it.breakable = alone && end == g.cluster + 1u && rt::text::is_white_space(c) && c != 0xA0;
      place(std::move(it), g.cluster);
    }
    i = j;
  }
}

// Lays out the items of one hard line into `line`, in text order.
void lay_out_hard_line(AssRenderer& r, const AssTokens& tok, const std::vector<std::optional<FontFace>>& run_faces,
                       double aspect, const std::vector<const AssTextItem*>& items, Line& line) {
  // One character that needs shaping sends the whole hard line through the shaper, since direction
  // and joining depend on the neighbours.
  const EventText ev{tok, run_faces, aspect};
  const bool complex = std::any_of(items.begin(), items.end(), [](const AssTextItem* ti) {
    return ti->kind == AssTextItem::Kind::Char && sub_needs_shaping(ti->ch);
  });
  if (complex) {
    lay_out_shaped(r, ev, items, line);
  } else {
    lay_out_simple(r, ev, items, line);
  }
}

// The items of a line of shaped text in the order they are drawn, left to right.
void put_in_visual_order(Line& l) {
  // Level 0 everywhere means that text order is already visual order; this includes lines from the
  // simple path, whose items keep the default level.
  if (std::none_of(l.items.begin(), l.items.end(), [](const Item& it) { return it.level > 0; })) return;
  std::vector<uint8_t> levels;
  std::vector<uint32_t> types;
  for (const Item& it : l.items) {
    levels.push_back(it.level);
    types.push_back(it.bidi_type);
  }
  std::vector<Item> visual;
  visual.reserve(l.items.size());
  // The items are moved out, so the order must name each index once.
  for (uint32_t i : sub_visual_order(std::move(levels), types)) visual.push_back(std::move(l.items[i]));
  l.items = std::move(visual);
}

// Lines after wrapping and trimming, with x, widths and extents set.
std::vector<Line> wrap_lines(std::vector<Line> raw, double width, int32_t wrap_style, double empty_h) {
  // Splits each hard line, trims it, orders it and measures it. Trimming comes before reordering,
  // because the spaces at a line's start and end are those in text order; x positions come last,
  // because they follow the visual order.
  std::vector<Line> out;
  for (Line& line : raw) {
    std::vector<size_t> breaks;
    if (line.items.size() > 1) {
      std::vector<double> adv;
      std::vector<bool> brk;
      for (const Item& it : line.items) {
        adv.push_back(it.advance);
        brk.push_back(it.breakable);
      }
      breaks = ass_wrap_breaks(adv, brk, width, wrap_style);
    }
    // The item at a break index is consumed by the break. Five items with a break at 2 become
    // items 0 to 1 and 3 to 4. The item count added as a final break closes the last line, and it
    // also makes an empty hard line yield one empty line.
    size_t from = 0;
    breaks.push_back(line.items.size());
    for (size_t b : breaks) {
      Line l;
      for (size_t i = from; i < b && i < line.items.size(); ++i) l.items.push_back(std::move(line.items[i]));
      from = b + 1;
      out.push_back(std::move(l));
    }
  }
  // Only breakable items are trimmed, so no-break spaces survive at both ends. A line of nothing
  // but spaces becomes empty here.
  for (Line& l : out) {
    while (!l.items.empty() && l.items.back().breakable) l.items.pop_back();
    size_t lead = 0;
    while (lead < l.items.size() && l.items[lead].breakable) ++lead;
    l.items.erase(l.items.begin(), l.items.begin() + static_cast<std::ptrdiff_t>(lead));
    put_in_visual_order(l);
    double x = 0;
    for (Item& it : l.items) {
      it.x = x;
      x += it.advance;
      l.ascent = std::max(l.ascent, it.ascent);
      l.descent = std::max(l.descent, it.descent);
    }
    l.width = x;
    // An empty line takes half the height of the event's first run: 40 gives an ascent of 16 and a
    // descent of 4.
    if (l.items.empty()) {
      l.ascent = 0.8 * 0.5 * empty_h;
      l.descent = 0.2 * 0.5 * empty_h;
    }
  }
  return out;
}

// True when the transform scales both axes alike, to within 0.1%, and keeps them perpendicular;
// mirroring and rotation are allowed. Only then does a stroke made in font units keep an even
// width in pixels. The 0.21 shear of an imitated italic on an even scale fails the perpendicular
// test.
bool uniform(const Affine& t) {
  double l1 = std::hypot(t.a, t.b), l2 = std::hypot(t.c, t.d);
  return l1 > 0.000001 && std::abs(l1 - l2) <= 0.001 * l1 && std::abs(t.a * t.c + t.b * t.d) <= 0.001 * l1 * l2;
}

// Everything needed to paint one event. `runs` and `clip` point into the event's tokens, which
// have to outlive the painting. `border_scale` turns border and shadow sizes into pixels, and `sx`
// and `sy` do so for clip coordinates.
struct EventPaint {
  std::vector<Shape> shapes;
  std::vector<SubLayoutBox> boxes;
  const std::vector<AssRunStyle>* runs = nullptr;
  int32_t border_style = 1;
  const AssClip* clip = nullptr;
  double opacity = 1, sx = 1, sy = 1, border_scale = 1;
};

// The shape's own transform applies first, then `t`, which carries the canvas offset and any
// shadow shift.
void fill_shape(RgbaCanvas& c, const Shape& s, const Affine& t, Paint p) { fill_path(c, *s.path, t * s.transform, p); }

void stroke_shape(AssRenderer& r, RgbaCanvas& c, const Shape& s, const Affine& t, double width_px, LineCap cap, Paint p) {
  if (p.a == 0) return;
  // Paths without a shared glyph are already in pixels, so they are stroked directly and not
  // cached.
  if (!s.glyph || !(s.scale > 0)) {
    stroke_path(c, *s.path, t * s.transform, StrokeStyle{width_px, 4, cap, LineJoin::round}, p);
    return;
  }
  // The shared path is in font units: so is its stroke's width.
  const StrokeStyle style{width_px / s.scale, 4, cap, LineJoin::round};
  // A glyph's stroke in font units is made once and drawn wherever the glyph moves.
  const AssRenderer::StrokeKey key{s.glyph->first, s.glyph->second, std::bit_cast<uint64_t>(style.width),
                                   cap == LineCap::round};
  // A 4-pixel stroke at scale 0.05 is cached as 80 font units wide, and the shape's transform
  // brings it back to 4 pixels. Position and rotation are not part of the key; a changed size or
  // border makes a new entry.
  auto it = r.strokes.find(key);
  if (it == r.strokes.end()) {
    if (r.strokes.size() >= kOutlineCacheLimit) r.strokes.clear();
    it = r.strokes.emplace(key, std::make_shared<const VecPath>(stroke_outline(*s.path, style))).first;
  }
  fill_path(c, *it->second, t * s.transform, p);
}

// Scales every pixel by the mask (of the canvas's size), rounding as the compositor does.
void apply_mask(RgbaCanvas& canvas, const CoverageMask& mask) {
  uint8_t* p = canvas.px.data();
  for (uint8_t k : mask.px) {
    // Full coverage leaves the pixel as it is, so the common case costs nothing.
    if (k != 255) {
      for (int ch = 0; ch < 4; ++ch) {
        uint32_t v = uint32_t{p[ch]} * k;
        // Division by 255 with rounding, without a divide: 200 under a mask of 128 gives v = 25600
        // and a result of 100.
        p[ch] = static_cast<uint8_t>((v + 128 + ((v + 128) >> 8)) >> 8);
      }
    }
    p += 4;
  }
}

// Hashes the elements as they lie in memory, so `T` must have no padding bytes; with them, equal
// lists could get different digests.
template <class T>
uint64_t digest_of(const std::vector<T>& v) {
  return siphash13(std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(T)));
}

// Everything the painting of one event reads, as words: equal signatures paint equal pictures.
void event_signature(std::vector<uint64_t>& sig, const EventPaint& ev, const RgbaCanvas& target) {
  // When `paint_event_canvas` starts to read another value, that value has to be added here, or a
  // stored picture will be shown for an event that now looks different.
  sig.clear();
  auto num = [&](double v) { sig.push_back(std::bit_cast<uint64_t>(v)); };
  auto path = [&](const VecPath& p) {
    sig.push_back(p.ops().size());
    sig.push_back(digest_of(p.ops()));
    sig.push_back(digest_of(p.points()));
  };
  // The target's size matters because the canvas is cut off at its edges.
  sig.push_back(static_cast<uint64_t>(target.width) << 32 | static_cast<uint32_t>(target.height));
  sig.push_back(static_cast<uint64_t>(static_cast<uint32_t>(ev.border_style)));
  for (double v : {ev.opacity, ev.sx, ev.sy, ev.border_scale}) num(v);
  // Only the run values that painting uses. Face, scales and spacing already show in the shapes'
  // glyphs and transforms.
  for (const AssRunStyle& run : *ev.runs) {
    sig.push_back(uint64_t{run.primary_colour} << 32 | run.outline_colour);
    sig.push_back(uint64_t{run.back_colour} << 32 | uint32_t{run.primary_alpha} << 16 | uint32_t{run.outline_alpha} << 8 |
                  run.back_alpha);
    sig.push_back(uint64_t{std::bit_cast<uint32_t>(run.font_size)} << 32 | std::bit_cast<uint32_t>(run.border));
    sig.push_back(uint64_t{std::bit_cast<uint32_t>(run.shadow)} << 32 | std::bit_cast<uint32_t>(run.blur));
  }
  // A leading word separates the cases: 0 for no clip, 1 for a rectangle and 2 for a path, with 2
  // added when the clip is inverse.
  if (ev.clip == nullptr || std::holds_alternative<std::monostate>(ev.clip->shape)) {
    sig.push_back(0);
  } else if (const auto* rc = std::get_if<AssClip::Rect>(&ev.clip->shape)) {
    sig.push_back(ev.clip->inverse ? 3 : 1);
    for (float v : {rc->x1, rc->y1, rc->x2, rc->y2}) num(v);
  } else if (const auto* dp = std::get_if<AssPath>(&ev.clip->shape)) {
    sig.push_back(ev.clip->inverse ? 4 : 2);
    sig.push_back(dp->verbs.size());
    sig.push_back(digest_of(dp->verbs));
    sig.push_back(digest_of(dp->points));
  }
  // A shared outline is named by face key and glyph id, which saves hashing its points on each
  // frame; other paths go in by their digests.
  for (const Shape& sh : ev.shapes) {
    if (sh.glyph) {
      sig.push_back(1);
      sig.push_back(sh.glyph->first);
      sig.push_back(sh.glyph->second);
    } else {
      sig.push_back(2);
      path(*sh.path);
    }
    for (double v : {sh.transform.a, sh.transform.b, sh.transform.c, sh.transform.d, sh.transform.e, sh.transform.f, sh.scale}) {
      num(v);
    }
    // The run index and the bold flag share a word: run 3 with imitated bold gives 7.
    sig.push_back(uint64_t{sh.run} << 1 | (sh.faux_bold ? 1 : 0));
  }
  for (const SubLayoutBox& b : ev.boxes) {
    sig.push_back(3);
    path(b.path);
    sig.push_back(b.run);
  }
}

// Paints the event into the renderer's canvas, clip applied; the canvas's place on the target.
std::optional<PixelRect> paint_event_canvas(AssRenderer& r, const EventPaint& ev, const RgbaCanvas& target) {
  // Paints back to front: shadows, then boxes and outlines, then the text itself, with the blur
  // before or after the text. The result stays in `r.canvas`; no value is returned, and the canvas
  // is left as it was, when nothing reaches the target.
  const auto& runs = *ev.runs;
  const double bs = ev.border_scale;
  // Bounds and padding.
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  auto include = [&](double x, double y) {
    x0 = std::min(x0, x);
    y0 = std::min(y0, y);
    x1 = std::max(x1, x);
    y1 = std::max(y1, y);
  };
  for (const Shape& s : ev.shapes) {
    auto b = s.path->bounds();
    if (!b) continue;
    // All four corners are transformed, because a rotated box is not spanned by two of them. The
    // result may be larger than the path but not smaller.
    for (auto [px, py] : {std::pair{b->x0, b->y0}, {b->x1, b->y0}, {b->x0, b->y1}, {b->x1, b->y1}}) {
      s.transform.apply(px, py);
      include(px, py);
    }
  }
  for (const SubLayoutBox& b : ev.boxes) {
    if (auto bb = b.path.bounds()) {
      include(bb->x0, bb->y0);
      include(bb->x1, bb->y1);
    }
  }
  // With no bounds at all the limits are still inverted. Written this way, the test also rejects
  // NaN.
  if (!(x0 <= x1) || !(y0 <= y1)) return std::nullopt;
  double extent = 0, blur = 0;
  bool has_border = ev.border_style == 3;
  for (const AssRunStyle& run : runs) {
    extent = std::max<double>(extent, std::max<double>(run.border, std::abs(run.shadow)));
    blur = std::max<double>(blur, run.blur);
    has_border = has_border || run.border > 0;
  }
  // A shadow with its outline reaches at most shadow plus border, which is no more than twice the
  // larger one; the rest is for the blur. Border 2, shadow 3 and blur 1 at scales of 2 give 12 + 6
  // + 4 = 22 pixels.
  double pad = extent * bs * 2 + 3 * (blur * ev.sy) + 4;
  // Only the part inside the target is painted, so a block far larger than the picture needs no
  // larger canvas.
  double left = std::max(std::floor(x0 - pad), 0.0), top = std::max(std::floor(y0 - pad), 0.0);
  double right = std::min(std::ceil(x1 + pad), static_cast<double>(target.width));
  double bottom = std::min(std::ceil(y1 + pad), static_cast<double>(target.height));
  if (!(left < right) || !(top < bottom)) return std::nullopt;
  RgbaCanvas& canvas = r.canvas;
  canvas.reset(static_cast<int>(right - left), static_cast<int>(bottom - top));
  // Shapes are placed in target pixels; this moves them to the canvas's own origin.
  const Affine ct = Affine::translate(-left, -top);
  auto run_of = [&](uint32_t i) -> const AssRunStyle& { return runs[std::min<size_t>(i, runs.size() - 1)]; };

  for (const SubLayoutBox& b : ev.boxes) {
    const AssRunStyle& run = run_of(b.run);
    if (run.shadow == 0) continue;
    double d = run.shadow * bs;
    fill_path(canvas, b.path, ct * Affine::translate(d, d), ass_solid_paint(run.back_colour, run.back_alpha, ev.opacity));
  }
  // In border style 3 the box carries the shadow and the outline colour, and the text gets
  // neither.
  if (ev.border_style != 3) {
    for (const Shape& s : ev.shapes) {
      const AssRunStyle& run = run_of(s.run);
      if (run.shadow == 0) continue;
      double d = run.shadow * bs;
      Paint p = ass_solid_paint(run.back_colour, run.back_alpha, ev.opacity);
      Affine t = ct * Affine::translate(d, d);
      fill_shape(canvas, s, t, p);
      // A stroke is centred on the outline, so twice the border width puts one full border outside
      // it.
      if (run.border > 0) stroke_shape(r, canvas, s, t, 2 * run.border * bs, LineCap::round, p);
    }
  }
  for (const SubLayoutBox& b : ev.boxes) {
    const AssRunStyle& run = run_of(b.run);
    fill_path(canvas, b.path, ct, ass_solid_paint(run.outline_colour, run.outline_alpha, ev.opacity));
  }
  if (ev.border_style != 3) {
    for (const Shape& s : ev.shapes) {
      const AssRunStyle& run = run_of(s.run);
      if (!(run.border > 0)) continue;
      Paint p = ass_solid_paint(run.outline_colour, run.outline_alpha, ev.opacity);
      stroke_shape(r, canvas, s, ct, 2 * run.border * bs, LineCap::round, p);
      // The inside is filled as well, so that the blur works on a solid silhouette and not on a
      // ring.
      fill_shape(canvas, s, ct, p);
    }
  }
  auto fill_pass = [&] {
    for (const Shape& s : ev.shapes) {
      const AssRunStyle& run = run_of(s.run);
      Paint p = ass_solid_paint(run.primary_colour, run.primary_alpha, ev.opacity);
      fill_shape(canvas, s, ct, p);
      // Imitated bold thickens the glyph with a stroke of 3.5% of the font size, at least 0.6
      // pixels. Size 60 at `sy` 1.5 gives 3.15 pixels, half of it outside the outline.
      if (s.faux_bold) stroke_shape(r, canvas, s, ct, std::max(run.font_size * ev.sy * 0.035, 0.6), LineCap::butt, p);
    }
  };
  // Without borders the text itself is blurred. With a border or a box, only what lies behind is
  // blurred and the text goes on top, sharp. The choice and the radius hold for the whole event:
  // one bordered run keeps every run's text sharp, and the largest blur applies.
  if (!has_border) fill_pass();
  if (int radius = blur_radius(blur * ev.sy); radius > 0) box_blur3(canvas, radius, r.blur_rows, r.blur_columns);
  if (has_border) fill_pass();
  // The clip, over the canvas only: the same coverage as a picture-sized mask at an offset.
  if (ev.clip != nullptr && !std::holds_alternative<std::monostate>(ev.clip->shape)) {
    // The clip comes after the blur, so its edge stays crisp. Its coordinates are in script units,
    // and the event's rotation does not apply to them.
    r.clip_mask.reset(canvas.width, canvas.height);
    Affine to_px = ct * Affine::scale(ev.sx, ev.sy);
    if (const auto* rc = std::get_if<AssClip::Rect>(&ev.clip->shape)) {
      // Clip corners may come in either order; minimum and maximum sort them.
      fill_mask(r.clip_mask, rect_path(std::min(rc->x1, rc->x2), std::min(rc->y1, rc->y2), std::max(rc->x1, rc->x2),
                                       std::max(rc->y1, rc->y2), Affine{}),
                to_px);
    } else if (const auto* dp = std::get_if<AssPath>(&ev.clip->shape)) {
      fill_mask(r.clip_mask, vec_path_of(*dp), to_px);
    }
    if (ev.clip->inverse) {
      for (uint8_t& v : r.clip_mask.px) v = static_cast<uint8_t>(255 - v);
    }
    apply_mask(canvas, r.clip_mask);
  }
  return PixelRect{static_cast<uint32_t>(left), static_cast<uint32_t>(top), static_cast<uint32_t>(right),
                   static_cast<uint32_t>(bottom)};
}

// Leaves the painted picture in `r.canvas`, from which `paint_event` takes its copy.
std::optional<PixelRect> paint_and_draw(AssRenderer& r, const EventPaint& ev, RgbaCanvas& target) {
  std::optional<PixelRect> rect = paint_event_canvas(r, ev, target);
  if (rect) draw_canvas(target, r.canvas, static_cast<int>(rect->left), static_cast<int>(rect->top));
  return rect;
}

// An event's picture passes through three stages. The first sight stores the signature, the second
// stores the pixels, and from the third on the stored pixels are drawn without painting. The key
// is only a hash, so the full signature is compared before an entry is used.
std::optional<PixelRect> paint_event(AssRenderer& r, const EventPaint& ev, RgbaCanvas& target) {
  if (ev.shapes.empty() && ev.boxes.empty()) return std::nullopt;
  event_signature(r.signature, ev, target);
  const uint64_t key = digest_of(r.signature);
  auto it = r.painted.find(key);
  if (it != r.painted.end() && it->second.signature != r.signature) return paint_and_draw(r, ev, target);  // a collision
  if (it != r.painted.end() && it->second.painted) {
    AssRenderer::PaintedEvent& hit = it->second;
    // Marks the entry as used in this frame; `drop_unused_events` removes those whose mark is
    // older.
    hit.used = r.calls;
    if (hit.rect) draw_canvas_spans(target, hit.pixels, static_cast<int>(hit.rect->left), static_cast<int>(hit.rect->top), hit.spans);
    return hit.rect;
  }
  std::optional<PixelRect> rect = paint_and_draw(r, ev, target);
  if (it == r.painted.end()) {
    // First sight: only the signature, so that an animated event costs no copy.
    r.painted.emplace(key, AssRenderer::PaintedEvent{r.signature, false, {}, {}, rect, r.calls});
    return rect;
  }
  AssRenderer::PaintedEvent& seen = it->second;
  seen.used = r.calls;
  const size_t bytes = rect ? r.canvas.px.size() : 0;
  // When the budget is full the entry stays unpainted. The event is then painted anew each frame
  // and tries again, since dropped pictures may have freed room.
  if (r.painted_bytes + bytes <= kPaintedKeepBytes) {
    // Set even when there is no rectangle, so an event that lies outside the target is also
    // remembered and skipped cheaply.
    seen.painted = true;
    seen.rect = rect;
    if (rect) {
      seen.pixels = r.canvas;
      seen.spans = ink_spans(seen.pixels);
    }
    r.painted_bytes += bytes;
  }
  return rect;
}

// Forgets the pictures of events that the last call did not draw.
void drop_unused_events(AssRenderer& r) {
  // The byte count goes down by what the entry held, which is nothing for one that has only a
  // signature.
  std::erase_if(r.painted, [&](const auto& kv) {
    if (kv.second.used == r.calls) return false;
    r.painted_bytes -= kv.second.pixels.px.size();
    return true;
  });
}

}  // namespace

AssRenderer::AssRenderer(FontTable f) : fonts(std::move(f)) {}
AssRenderer::~AssRenderer() = default;

std::unique_ptr<AssRenderer> sub_raster_caches_new(FontTable fonts) {
  return std::make_unique<AssRenderer>(std::move(fonts));
}

// Opacity from 0 to 1, with times in milliseconds. A simple fade takes precedence over a complex
// one. With 200 in and 300 out over 1000, it is 0.25 at 50 and 0.5 at 850; where the two fades
// overlap, the lower value counts.
double ass_event_opacity(const AssEventSettings& s, double elapsed, double duration) {
  if (s.fade) {
    double o = 1;
    double tin = s.fade->fade_in_ms, tout = s.fade->fade_out_ms;
    if (tin > 0 && elapsed < tin) o = std::clamp(elapsed / tin, 0.0, 1.0);
    if (tout > 0 && elapsed > duration - tout) o = std::min(o, std::clamp((duration - elapsed) / tout, 0.0, 1.0));
    return o;
  }
  // The three levels are transparencies, 0 opaque and 255 invisible, hence the inversion at the
  // end. Going from 255 to 0 between 0 and 500, the value at 250 is 127.5 and the opacity 0.5.
  if (s.complex_fade) {
    const AssComplexFade& f = *s.complex_fade;
    double a = 0;
    if (elapsed < f.t1) {
      a = f.a1;
    } else if (elapsed < f.t2) {
      a = f.a1 + (elapsed - f.t1) / std::max<double>(f.t2 - f.t1, 1) * (f.a2 - f.a1);
    } else if (elapsed < f.t3) {
      a = f.a2;
    } else if (elapsed < f.t4) {
      a = f.a2 + (elapsed - f.t3) / std::max<double>(f.t4 - f.t3, 1) * (f.a3 - f.a2);
    } else {
      a = f.a3;
    }
    return 1 - std::clamp(a / 255.0, 0.0, 1.0);
  }
  return 1;
}

namespace {

// Returns the indices of the items at which lines end; those items are swallowed by the break.
// Widths 10, 10, 5, 10, 10, 5, 10 with the fives breakable and a limit of 30 give 2 and 5: item 3
// brings the sum to 35, so the line breaks back at 2 and restarts with 10.
std::vector<size_t> greedy_breaks(const std::vector<double>& w, const std::vector<bool>& brk, double limit) {
  std::vector<size_t> out;
  double sum = 0;
  std::ptrdiff_t last_break = -1, candidate = -1;
  for (size_t i = 0; i < w.size(); ++i) {
    sum += w[i];
    // A breakable item at the very start of a line is no candidate, as breaking there would give
    // an empty line.
    bool is_candidate = brk[i] && static_cast<std::ptrdiff_t>(i) != last_break + 1;
    std::ptrdiff_t at = -1;
    if (is_candidate && sum > limit) {
      at = static_cast<std::ptrdiff_t>(i);
    } else if (!is_candidate && sum > limit && candidate >= 0) {
      at = candidate;
    } else if (is_candidate) {
      candidate = static_cast<std::ptrdiff_t>(i);
    }
    if (at >= 0) {
      out.push_back(static_cast<size_t>(at));
      sum = 0;
      // The items after the break, up to the current one, already belong to the new line.
      for (size_t k = static_cast<size_t>(at) + 1; k <= i; ++k) sum += w[k];
      last_break = at;
      candidate = -1;
    }
  }
  return out;
}

}  // namespace

std::vector<size_t> ass_wrap_breaks(const std::vector<double>& w, const std::vector<bool>& brk, double width,
                                    int32_t wrap_style) {
  double total = 0;
  for (double a : w) total += a;
  // Wrap style 2 breaks only at hard line breaks.
  if (wrap_style == 2 || total <= width || w.size() <= 1) return {};
  std::vector<size_t> first = greedy_breaks(w, brk, width);
  // Styles 0 and 3 even the lines out by a second pass with a tighter limit, kept only if it needs
  // no more or fewer breaks. A total of 300 in a width of 200 breaks once; the new limit is 150 *
  // 1.04 = 156, provided the widest unbreakable part is not wider than 150.
  if ((wrap_style == 0 || wrap_style == 3) && !first.empty()) {
    std::vector<std::pair<float, bool>> glyphs;
    glyphs.reserve(w.size());
    for (size_t i = 0; i < w.size(); ++i) glyphs.emplace_back(static_cast<float>(w[i]), brk[i]);
    const double widest = ass_widest_line(glyphs, 0);
    double n = static_cast<double>(first.size());
    double target = std::min(width, std::max(total / (n + 1), widest) * 1.04);
    std::vector<size_t> second = greedy_breaks(w, brk, target);
    if (second.size() == first.size()) return second;
  }
  return first;
}

// Alignment follows the numeric keypad: row 0 is the bottom, row 2 the top. 8 gives column 1 and
// row 2, the top centre. An explicit position or movement bypasses the margins and the collision
// test, and is not recorded for later blocks.
Placement ass_place_block(const PlacementInput& in, std::vector<PlacedBlock>& placed) {
  int32_t a = std::clamp(in.alignment, 1, 9);
  int col = (a - 1) % 3, row = (a - 1) / 3;
  const double B = in.block_width, H = in.block_height;
  Placement p;
  if (in.position || in.movement) {
    double x = 0, y = 0;
    if (in.movement) {
      const AssMove& m = *in.movement;
      double t1 = m.t1_ms, t2 = m.t2_ms;
      // A movement without times lasts as long as the event.
      if (t1 == 0 && t2 == 0) t2 = in.duration_ms;
      // Progress is held at 0 before the movement and at 1 after it. From 100 to 300, an elapsed
      // time of 200 gives 0.5.
      double prog = in.elapsed_ms <= t1 ? 0 : in.elapsed_ms >= t2 ? 1 : (in.elapsed_ms - t1) / std::max(t2 - t1, 1.0);
      x = m.x1 + prog * (m.x2 - m.x1);
      y = m.y1 + prog * (m.y2 - m.y1);
    } else {
      x = in.position->x;
      y = in.position->y;
    }
    p.anchor_x = x;
    p.anchor_y = y;
    // The given point is the block's corner, edge middle or centre that the alignment names, not
    // its top left.
    p.left = col == 0 ? x : col == 1 ? x - B / 2 : x - B;
    p.top = row == 2 ? y : row == 1 ? y - H / 2 : y - H;
    return p;
  }
  // Centring is between the margins: a width of 1920 with margins 100 and 20 has its centre at
  // 1000, so a block 400 wide starts at 800.
  p.left = col == 0 ? in.margin_l : col == 1 ? (in.play_res_x + in.margin_l - in.margin_r) * 0.5 - B * 0.5
                                             : in.play_res_x - in.margin_r - B;
  p.top = row == 0 ? in.play_res_y - in.margin_v - H : row == 1 ? (in.play_res_y - H) * 0.5 : in.margin_v;
  // Blocks in the middle row and rotated blocks neither move aside nor are recorded, so others may
  // overlap them.
  if (row != 1 && in.angle == 0) {
    // Each move clears one block and may run into another; the limit ends the search, and the
    // block then stays where the last move put it.
    for (int moves = 0; moves < 31; ++moves) {
      const PlacedBlock* hit = nullptr;
      for (const PlacedBlock& o : placed) {
        if (o.row != row || o.layer != in.layer) continue;
        // Strict comparisons let blocks touch. A moved block ends exactly at its neighbour's edge
        // and would otherwise collide with it again.
        if (p.left < o.right && o.left < p.left + B && p.top < o.bottom && o.top < p.top + H) {
          hit = &o;
          break;
        }
      }
      if (hit == nullptr) break;
      // Bottom blocks stack upwards and top blocks downwards. With a height of 60, a second block
      // that hits one at 980 moves to 920.
      p.top = row == 0 ? hit->top - H : hit->bottom;
    }
    placed.push_back(PlacedBlock{row, p.left, p.top, p.left + B, p.top + H, in.layer});
  }
  // The anchor is taken after any move, so it always belongs to the final place.
  p.anchor_x = p.left + (col == 0 ? 0 : col == 1 ? B / 2 : B);
  p.anchor_y = p.top + (row == 0 ? H : row == 1 ? H / 2 : 0);
  return p;
}

std::optional<PixelRect> ass_render_frame(AssRenderer& r, const AssHeader& header,
                                          const std::vector<TimedAssEvent>& events, double time, RgbaCanvas& target,
                                          float scale) {
  const double sx = target.width / static_cast<double>(header.play_res_x);
  const double sy = target.height / static_cast<double>(header.play_res_y);
  // Makes up for a script grid and a target of different proportions. With `sx` 0.75 and `sy` 1
  // the aspect is 1.33, so glyphs are laid out wider and come out undistorted after scaling.
  const double aspect = sx > 0 ? sy / sx : 1;
  // Without scaled borders, a border or shadow size is taken directly as output pixels.
  const double border_scale = header.scaled_border_and_shadow ? sy : 1;
  std::vector<const TimedAssEvent*> order;
  // The events given are taken as those to show: `time` is not compared with their start and end,
  // and serves only fades and movements.
  for (const TimedAssEvent& e : events) {
    if (e.line) order.push_back(&e);
  }
  // Lower layers are painted first. The same order decides collisions, so within a layer the event
  // read earlier keeps its place.
  std::stable_sort(order.begin(), order.end(), [](const TimedAssEvent* x, const TimedAssEvent* y) {
    if (x->line->layer != y->line->layer) return x->line->layer < y->line->layer;
    return x->line->read_order < y->line->read_order;
  });
  std::vector<PlacedBlock> placed;
  std::optional<PixelRect> changed;
  // The new number must be set before any event is painted, since it marks the pictures that this
  // frame uses.
  ++r.calls;
  for (const TimedAssEvent* e : order) {
    const AssEventLine& line = *e->line;
    const AssStyle& style = ass_event_style(header, line);
    AssTokens tok = ass_tokenise(line.text, style, header, scale);
    // The layout relies on at least one run, as does the height of empty lines below.
    if (tok.runs.empty()) continue;
    const double elapsed = (time - e->start) * 1000, duration = (e->end - e->start) * 1000;
    const double opacity = ass_event_opacity(tok.settings, elapsed, duration);
    // An event that is faded out is skipped before placement, so it does not push others aside.
    if (opacity <= 0.001) continue;
    std::vector<std::optional<FontFace>> run_faces;
    for (const AssRunStyle& run : tok.runs) run_faces.push_back(resolve_font_face(r.fonts, run.font_name, run.bold, run.italic));

    std::vector<Line> raw(1);
    std::vector<const AssTextItem*> hard_line;  // the items since the last hard break
    // Items are gathered up to the hard break before layout, since shaping and bidi need the
    // complete line. A trailing break leaves one more empty line, which still has a height.
    for (const AssTextItem& ti : tok.items) {
      if (ti.kind == AssTextItem::Kind::LineBreak) {
        lay_out_hard_line(r, tok, run_faces, aspect, hard_line, raw.back());
        hard_line.clear();
        raw.emplace_back();
        continue;
      }
      hard_line.push_back(&ti);
    }
    lay_out_hard_line(r, tok, run_faces, aspect, hard_line, raw.back());

    // A margin of 0 on the event means the style's own margin.
    const double ml = line.margin_l > 0 ? line.margin_l : style.margin_l;
    const double mr = line.margin_r > 0 ? line.margin_r : style.margin_r;
    const double mv = line.margin_v > 0 ? line.margin_v : style.margin_v;
    // Huge margins still leave a fifth of the width: 1920 with 900 on each side would leave 120,
    // and gets 384.
    const double wrap_w = std::max<double>(header.play_res_x - ml - mr, 0.2 * header.play_res_x);
    const double empty_h = tok.runs[0].font_size * tok.runs[0].scale_y / 100.0;
    std::vector<Line> lines = wrap_lines(std::move(raw), wrap_w, tok.settings.wrap_style, empty_h);
    double B = 0, H = 0;
    bool any = false;
    for (const Line& l : lines) {
      B = std::max(B, l.width);
      H += l.ascent + l.descent;
      any = any || l.width > 0;
    }
    // An event without any width draws nothing, so it must not occupy a place in `placed`.
    if (!any) continue;

    PlacementInput pin;
    pin.alignment = tok.settings.alignment;
    pin.block_width = B;
    pin.block_height = H;
    pin.margin_l = ml;
    pin.margin_r = mr;
    pin.margin_v = mv;
    pin.play_res_x = header.play_res_x;
    pin.play_res_y = header.play_res_y;
    pin.position = tok.settings.position;
    pin.movement = tok.settings.movement;
    pin.angle = tok.settings.angle;
    pin.layer = line.layer;
    pin.elapsed_ms = elapsed;
    pin.duration_ms = duration;
    Placement pl = ass_place_block(pin, placed);

    Affine out = Affine::scale(sx, sy);
    // Applied from right to left: scale to pixels, move the origin to zero, rotate, move back.
    // Rotating after the scaling keeps the text rigid even when `sx` and `sy` differ.
    if (tok.settings.angle != 0) {
      double ox = tok.settings.origin ? tok.settings.origin->x : pl.anchor_x;
      double oy = tok.settings.origin ? tok.settings.origin->y : pl.anchor_y;
      ox *= sx;
      oy *= sy;
      out = Affine::translate(ox, oy) * Affine::rotate_degrees(tok.settings.angle) * Affine::translate(-ox, -oy) * out;
    }
    const int col = (std::clamp(tok.settings.alignment, 1, 9) - 1) % 3;
    EventPaint ev;
    ev.runs = &tok.runs;
    ev.border_style = tok.settings.border_style;
    ev.clip = &tok.settings.clip;
    ev.opacity = opacity;
    ev.sx = sx;
    ev.sy = sy;
    ev.border_scale = border_scale;
    double line_top = pl.top;
    for (const Line& l : lines) {
      const double baseline = line_top + l.ascent;
      // Aligns the line inside the block, whose width is that of its widest line.
      const double line_left = pl.left + (B - l.width) * (col == 0 ? 0 : col == 1 ? 0.5 : 1);
      // Each line with a width gets its own box; padding and colours come from the leftmost item's
      // run.
      if (tok.settings.border_style == 3 && l.width > 0) {
        // The box's padding is in script units, scaled borders or not.
        const double b = tok.runs[std::min<size_t>(l.items.front().run, tok.runs.size() - 1)].border;
        ev.boxes.push_back(SubLayoutBox{rect_path(line_left - b, line_top - b, line_left + l.width + b, baseline + l.descent + b, out),
                                        l.items.front().run});
      }
      for (const Item& it : l.items) {
        const double left = line_left + it.x;
        const AssRunStyle& run = tok.runs[std::min<size_t>(it.run, tok.runs.size() - 1)];
        if (it.kind == ItemKind::drawing) {
          // The drawing's origin goes to the top of its own height, so that its lower edge rests
          // on the baseline.
          Affine t = out * Affine::translate(left, baseline - it.ascent) * Affine::scale(it.hscale, it.vscale);
          ev.shapes.push_back(Shape{std::make_shared<const VecPath>(it.path->transformed(t)), Affine{}, it.run, 1, false});
          continue;
        }
        // Glyph 0 is what a shaped run gets for a character its face lacks: nothing to draw.
        if (it.kind == ItemKind::glyph && !it.breakable && it.glyph != 0) {
          if (auto path = outline_of(r, it.face.key, it.glyph)) {
            // The negative vertical scale turns the font's upward y into the downward y of the
            // picture.
            Affine t = out * Affine::translate(left + it.dx, baseline + it.dy) * Affine::scale(it.hscale, -it.vscale);
            // The slant applies in font units, where y points up: a point 1000 units above the
            // baseline moves 210 to the right.
            if (it.faux_italic) t = t * Affine{1, 0, 0.21, 1, 0, 0};
            // An evenly scaled glyph keeps the shared outline, so its stroke can come from the
            // cache. Otherwise the outline is converted to pixels first, so that the border is
            // equally thick in each direction.
            if (uniform(t)) {
              ev.shapes.push_back(Shape{path, t, it.run, std::hypot(t.a, t.b), it.faux_bold, std::pair{it.face.key, it.glyph}});
            } else {
              ev.shapes.push_back(Shape{std::make_shared<const VecPath>(path->transformed(t)), Affine{}, it.run, 1, it.faux_bold});
            }
          }
        }
        // Underline and strikeout are drawn per item, spaces included, and neighbouring pieces
        // join because each is as wide as its advance. A height of 50 gives a thickness of 2.75
        // and an underline 4 below the baseline. Drawings have left the loop body before this.
        const double h = it.ascent + it.descent;
        const double thick = std::max(0.5, h * 0.055);
        if (run.underline) {
          double y = baseline + h * 0.08;
          ev.shapes.push_back(Shape{std::make_shared<const VecPath>(rect_path(left, y, left + it.advance, y + thick, out)),
                                    Affine{}, it.run, 1, false});
        }
        if (run.strikeout) {
          double y = baseline - it.ascent * 0.32;
          ev.shapes.push_back(Shape{std::make_shared<const VecPath>(rect_path(left, y, left + it.advance, y + thick, out)),
                                    Affine{}, it.run, 1, false});
        }
      }
      line_top += l.ascent + l.descent;
    }
    if (auto drawn = paint_event(r, ev, target)) {
      // The result grows into one rectangle around all that was drawn, and stays empty when no
      // event reached the target.
      if (!changed) {
        changed = drawn;
      } else {
        changed->left = std::min(changed->left, drawn->left);
        changed->top = std::min(changed->top, drawn->top);
        changed->right = std::max(changed->right, drawn->right);
        changed->bottom = std::max(changed->bottom, drawn->bottom);
      }
    }
  }
  // Has to follow the last event: earlier, it would discard pictures that are still to be drawn in
  // this frame.
  drop_unused_events(r);
  // Assigning a new vector gives the memory back; clearing the old one would keep its capacity.
  if (r.canvas.px.capacity() > kCanvasKeepBytes) r.canvas.px = std::vector<uint8_t>();
  return changed;
}

}  // namespace velmora_anime::vplayer
