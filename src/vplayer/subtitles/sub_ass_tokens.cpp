// Splitting an event's text into runs, items and event settings: escapes, override blocks, the tag
// table, drawings and clips. Linear in the text: a hostile line costs time in proportion to its size.

#include "vplayer/core/player_rules.hpp"
#include "vplayer/subtitles/sub_ass.hpp"
#include "vplayer/subtitles/sub_text.hpp"

#include <rt/text.hpp>

#include <algorithm>
#include <cmath>

namespace velmora_anime::vplayer {
namespace {
using rt::text::trim;


// Each name in kTags has its own value here, and apply decides which of them share an effect.
enum class Tag {
  fscx, fscy, fsp, fs, fn, frz, frx, fry, fr, fax, fay, fade, fad, fe, xbord, ybord, bord, xshad, yshad, shad,
  blur, be, b, iclip, clip, i, u, s, c1, c2, c3, c4, c, a1, a2, a3, a4, alpha, an, a, pos, move, org, pbo, p, q,
  r, kf, ko, k, K, t
};

// Longer names that share a beginning come first: the first name a piece starts with wins.
constexpr std::pair<std::string_view, Tag> kTags[] = {
    {"fscx", Tag::fscx}, {"fscy", Tag::fscy}, {"fsp", Tag::fsp},     {"fs", Tag::fs},       {"fn", Tag::fn},
    {"frz", Tag::frz},   {"frx", Tag::frx},   {"fry", Tag::fry},     {"fr", Tag::fr},       {"fax", Tag::fax},
    {"fay", Tag::fay},   {"fade", Tag::fade}, {"fad", Tag::fad},     {"fe", Tag::fe},       {"xbord", Tag::xbord},
    {"ybord", Tag::ybord}, {"bord", Tag::bord}, {"xshad", Tag::xshad}, {"yshad", Tag::yshad}, {"shad", Tag::shad},
    {"blur", Tag::blur}, {"be", Tag::be},     {"b", Tag::b},         {"iclip", Tag::iclip}, {"clip", Tag::clip},
    {"i", Tag::i},       {"u", Tag::u},       {"s", Tag::s},         {"1c", Tag::c1},       {"2c", Tag::c2},
    {"3c", Tag::c3},     {"4c", Tag::c4},     {"c", Tag::c},         {"1a", Tag::a1},       {"2a", Tag::a2},
    {"3a", Tag::a3},     {"4a", Tag::a4},     {"alpha", Tag::alpha}, {"an", Tag::an},       {"a", Tag::a},
    {"pos", Tag::pos},   {"move", Tag::move}, {"org", Tag::org},     {"pbo", Tag::pbo},     {"p", Tag::p},
    {"q", Tag::q},       {"r", Tag::r},       {"kf", Tag::kf},       {"ko", Tag::ko},       {"k", Tag::k},
    {"K", Tag::K},       {"t", Tag::t},
};
// One row for each value of Tag. A new tag needs both, and its row must stand before any shorter
// name that begins it.
static_assert(std::size(kTags) == 52);

// Bracketed arguments as numbers. The callers check the count before indexing, so a tag with too
// few arguments changes nothing.
std::vector<float> number_args(std::string_view arg) {
  return parse_number_prefixes(ass_parse_paren_args(arg), parse_number_prefix);
}

// 1 / 2^(scale - 1) for a drawing scale of at least 1.
float drawing_factor(int32_t scale) { return std::ldexp(1.0f, -(std::max(scale, 1) - 1)); }

// Serves a single event: run moves the result out at the end. Character style lives in the runs,
// while settings for the whole event and the drawing mode sit beside them and carry on from block
// to block.
class Tokeniser {
 public:
  Tokeniser(const AssStyle& style, const AssHeader& header, float scale)
      : style_(style), header_(header), scale_(scale) {
    // The first run must exist before any text is read, because current_run and block both rely on
    // the list not being empty.
    out_.runs.push_back(ass_run_style(style, scale));
    auto& s = out_.settings;
    s.alignment = style.alignment;
    s.wrap_style = header.wrap_style;
    s.angle = style.angle;
    s.border_style = style.border_style;
  }

  // Alternates between plain text and override blocks. In "ab{\b1}cd" the letters a and b belong
  // to run 0, the block adds run 1, and c and d belong to run 1. A brace that is never closed
  // makes the rest of the text a block.
  AssTokens run(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
      if (text[i] == '{') {
        const size_t close = text.find('}', i + 1);
        const size_t end = close == std::string_view::npos ? text.size() : close;
        block(text.substr(i + 1, end - i - 1));
        i = close == std::string_view::npos ? text.size() : close + 1;
        continue;
      }
      const size_t next = std::min(text.find('{', i), text.size());
      segment(text.substr(i, next - i));
      i = next;
    }
    return std::move(out_);
  }

 private:
  uint32_t current_run() const { return static_cast<uint32_t>(out_.runs.size() - 1); }

  void push_char(char32_t ch) { out_.items.push_back({AssTextItem::Kind::Char, current_run(), ch, std::nullopt}); }
  void push_break() { out_.items.push_back({AssTextItem::Kind::LineBreak, current_run(), 0, std::nullopt}); }

  // In drawing mode the whole stretch is read as path commands, and none of it appears as text
  // even when it draws nothing.
  void segment(std::string_view seg) {
    if (drawing_scale_ > 0) {
      if (auto path = ass_parse_drawing(seg, drawing_factor(drawing_scale_))) {
        out_.items.push_back({AssTextItem::Kind::Drawing, current_run(), 0, std::move(path)});
      }
      return;
    }
    size_t i = 0;
    while (i < seg.size()) {
      const char c = seg[i];
      if (c == '\r' || c == '\n') {
        ++i;
        continue;
      }
      // Only N, n and h are escapes here; any other backslash, including one at the very end, is
      // kept as a character.
      if (c == '\\' && i + 1 < seg.size()) {
        const char e = seg[i + 1];
        if (e == 'N' || e == 'n' || e == 'h') {
          if (e == 'h') {
            push_char(U'\u00A0');
          } else if (e == 'N' || out_.settings.wrap_style == 2) {
            // "\n" breaks the line only under wrap style 2 and is otherwise a space. The style in
            // force at this point counts, so a later \q does not change earlier items.
            push_break();
          } else {
            push_char(U' ');
          }
          i += 2;
          continue;
        }
      }
      const auto d = rt::text::decode_utf8(seg.substr(i));
      push_char(d.code_point);
      i += d.length;
    }
  }

  // All tags of a block work on one copy of the last run, which is added once if any tag was
  // recognised: "{\b1\i1}" adds one run, "{note}" none. Backslashes inside brackets do not split,
  // so "\t(0,500,\fs40)\b1" gives two pieces, and the \fs40 is never applied on its own.
  void block(std::string_view body) {
    AssRunStyle run = out_.runs.back();
    bool matched = false;
    int depth = 0;
    size_t piece_start = std::string_view::npos;  // the text before the first backslash is ignored
    // Runs one step past the end so that the last piece is handed over too.
    for (size_t i = 0; i <= body.size(); ++i) {
      const bool end = i == body.size();
      if (!end && body[i] == '(') ++depth;
      if (!end && body[i] == ')') depth = std::max(depth - 1, 0);
      if (end || (body[i] == '\\' && depth == 0)) {
        // The tag call must run for each piece; a short-circuiting "or" would skip all those after
        // the first match.
        if (piece_start != std::string_view::npos) matched |= tag(body.substr(piece_start, i - piece_start), run);
        piece_start = i + 1;
      }
    }
    if (matched) out_.runs.push_back(std::move(run));
  }

  // The order of the table matters: were "fs" tried before "fscx", the piece "fscx120" would
  // become a font size with the argument "cx120". True means the name was known, even if its
  // argument is then ignored.
  bool tag(std::string_view piece, AssRunStyle& run) {
    for (const auto& [name, t] : kTags) {
      if (piece.starts_with(name)) {
        apply(t, piece.substr(name.size()), run);
        return true;
      }
    }
    return false;
  }

  // Without an argument the colour returns to that of the event's style. The top byte is dropped,
  // since alpha is held separately.
  void set_colour(uint32_t& colour, std::string_view arg, uint32_t style_colour) {
    colour = (trim(arg).empty() ? style_colour : ass_parse_colour(arg)) & 0xFFFFFF;
  }
  // A tag gives its alpha in the lowest byte, as in "&H80&", whereas a style colour holds it in
  // the top byte; hence the shift on one side only.
  void set_alpha(uint8_t& alpha, std::string_view arg, uint32_t style_colour) {
    alpha = static_cast<uint8_t>(trim(arg).empty() ? style_colour >> 24 : ass_parse_colour(arg) & 0xFF);
  }

  // Four arguments are a rectangle, one is a drawing, and otherwise the first is a scale and the
  // second the drawing. A clip that does not read leaves the earlier one in place; a valid one
  // replaces it.
  void clip(std::string_view arg, bool inverse) {
    const auto args = ass_parse_paren_args(arg);
    auto& c = out_.settings.clip;
    if (args.empty()) return;
    if (args.size() == 4) {
      auto x1 = parse_number_prefix(args[0]);
      auto y1 = parse_number_prefix(args[1]);
      auto x2 = parse_number_prefix(args[2]);
      auto y2 = parse_number_prefix(args[3]);
      if (x1 && y1 && x2 && y2) c = AssClip{AssClip::Rect{*x1, *y1, *x2, *y2}, inverse};
      return;
    }
    float factor = 1;
    std::string_view drawing = args[0];
    if (args.size() != 1) {
      // The scale halves the coordinates for each step above 1, so 3 gives a factor of 0.25.
      const float s = std::clamp(parse_number_prefix(args[0]).value_or(1.0f), 1.0f, 20.0f);
      factor = drawing_factor(static_cast<int32_t>(s));
      drawing = args[1];
    }
    if (auto path = ass_parse_drawing(drawing, factor)) c = AssClip{std::move(*path), inverse};
  }

  void apply(Tag t, std::string_view arg, AssRunStyle& run) {
    // Empty when the argument does not start with a number, which most cases below take as a
    // return to the event's style.
    const std::optional<float> v = parse_number_prefix(arg);
    auto& set = out_.settings;
    const AssStyle& st = style_;
    switch (t) {
      // A sign makes the size relative. With a style size of 20 and a scale of 1.5 the run starts
      // at 30; "\fs+4" makes it 36, "\fs-40" stops at 1, and "\fs0" returns to 30.
      case Tag::fs: {
        const std::string_view a = trim(arg);
        if (v && (a.starts_with('+') || a.starts_with('-'))) {
          run.font_size = std::max(run.font_size + *v * scale_, 1.0f);
        } else if (v && *v > 0) {
          run.font_size = *v * scale_;
        } else {
          run.font_size = st.font_size * scale_;
        }
        break;
      }
      case Tag::fn: {
        const std::string_view a = trim(arg);
        run.font_name = a.empty() ? st.font_name.substr(0, kMaxFontName) : std::string(a.substr(0, kMaxFontName));
        break;
      }
      case Tag::fscx: run.scale_x = v.value_or(st.scale_x); break;
      case Tag::fscy: run.scale_y = v.value_or(st.scale_y); break;
      case Tag::fsp: run.spacing = v.value_or(st.spacing); break;
      case Tag::frz:
      // The angle belongs to the event, so the last such tag turns all of its text, including what
      // came before.
      case Tag::fr: set.angle = v.value_or(st.angle); break;
      case Tag::bord:
      case Tag::xbord:
      // There is one border width for both axes, so the x and y forms overwrite each other.
      case Tag::ybord: run.border = v ? std::max(*v, 0.0f) : st.outline; break;
      case Tag::shad:
      case Tag::xshad:
      case Tag::yshad: run.shadow = v.value_or(st.shadow); break;
      case Tag::blur: run.blur = v ? std::max(*v, 0.0f) : 0.0f; break;
      case Tag::be: run.blur = v ? std::max(*v * 0.6f, 0.0f) : 0.0f; break;
      case Tag::b:
        if (!v) {
          run.bold = st.bold;
        } else if (*v == 0 || *v == 1) {
          run.bold = *v == 1;
        } else {
          // Other values are font weights: 700 is bold, 400 is not.
          run.bold = *v >= 600;
        }
        break;
      case Tag::i: run.italic = v ? *v != 0 : st.italic; break;
      case Tag::u: run.underline = v ? *v != 0 : st.underline; break;
      case Tag::s: run.strikeout = v ? *v != 0 : st.strikeout; break;
      case Tag::c:
      case Tag::c1: set_colour(run.primary_colour, arg, st.primary_colour); break;
      case Tag::c2: set_colour(run.secondary_colour, arg, st.secondary_colour); break;
      case Tag::c3: set_colour(run.outline_colour, arg, st.outline_colour); break;
      case Tag::c4: set_colour(run.back_colour, arg, st.back_colour); break;
      case Tag::a1: set_alpha(run.primary_alpha, arg, st.primary_colour); break;
      case Tag::a2: set_alpha(run.secondary_alpha, arg, st.secondary_colour); break;
      case Tag::a3: set_alpha(run.outline_alpha, arg, st.outline_colour); break;
      case Tag::a4: set_alpha(run.back_alpha, arg, st.back_colour); break;
      case Tag::alpha:
        set_alpha(run.primary_alpha, arg, st.primary_colour);
        set_alpha(run.secondary_alpha, arg, st.secondary_colour);
        set_alpha(run.outline_alpha, arg, st.outline_colour);
        set_alpha(run.back_alpha, arg, st.back_colour);
        break;
      case Tag::an:
        // An invalid number does not use up the first-wins rule: after "\an12" a later "\an8"
        // still applies.
        if (!set.alignment_set && v && *v >= 1 && *v <= 9) {
          set.alignment = trunc_i32(*v);
          set.alignment_set = true;
        }
        break;
      case Tag::a:
        if (!set.alignment_set && v) {
          // Needs no range check, as the conversion yields 1..9 for any number; 6 becomes 8, top
          // centre. It shares the flag with \an, so whichever comes first wins.
          set.alignment = ssa_alignment_to_an(trunc_i32(*v));
          set.alignment_set = true;
        }
        break;
      case Tag::pos: {
        const auto n = number_args(arg);
        // Position and movement exclude each other, and the first valid one of either kind stands.
        if (n.size() >= 2 && !set.position && !set.movement) set.position = AssPoint{n[0], n[1]};
        break;
      }
      case Tag::move: {
        const auto n = number_args(arg);
        if (n.size() >= 4 && !set.position && !set.movement) {
          AssMove m{n[0], n[1], n[2], n[3], 0, 0};
          // The times count only as a pair; with five arguments the fifth is ignored.
          if (n.size() >= 6) {
            m.t1_ms = n[4];
            m.t2_ms = n[5];
          }
          set.movement = m;
        }
        break;
      }
      case Tag::org: {
        const auto n = number_args(arg);
        if (n.size() >= 2 && !set.origin) set.origin = AssPoint{n[0], n[1]};
        break;
      }
      case Tag::fad: {
        const auto n = number_args(arg);
        // Unlike the position, a later fade replaces an earlier one of its kind.
        if (n.size() >= 2) set.fade = AssSimpleFade{n[0], n[1]};
        break;
      }
      case Tag::fade: {
        const auto n = number_args(arg);
        if (n.size() >= 7) set.complex_fade = AssComplexFade{n[0], n[1], n[2], n[3], n[4], n[5], n[6]};
        break;
      }
      case Tag::clip: clip(arg, false); break;
      case Tag::iclip: clip(arg, true); break;
      // Takes effect with the text after this block and lasts until another \p; \r does not end
      // it, because the mode is not part of the run.
      case Tag::p: drawing_scale_ = v ? trunc_i32(std::clamp(*v, 0.0f, 20.0f)) : 0; break;
      case Tag::q: set.wrap_style = v ? trunc_i32(*v) : header_.wrap_style; break;
      // Undoes what earlier tags of the same block did to the run, while later ones build on the
      // new style. An unknown name falls back to the event's style, and event settings stay
      // untouched.
      case Tag::r: {
        const std::string key = rt::text::unicode_lower(trim(arg));
        auto it = header_.styles.find(key);
        run = ass_run_style(it != header_.styles.end() ? it->second : style_, scale_);
        break;
      }
      // Recognised without any effect of their own. Their rows in the table still matter: without
      // "frx", the piece "frx30" would match "fr" and reset the angle.
      case Tag::frx:
      case Tag::fry:
      case Tag::fax:
      case Tag::fay:
      case Tag::fe:
      case Tag::pbo:
      case Tag::kf:
      case Tag::ko:
      case Tag::k:
      case Tag::K:
      case Tag::t: break;
    }
  }

  // Held by reference, so the style and the header must outlive the tokeniser.
  const AssStyle& style_;
  const AssHeader& header_;
  float scale_;
  // 0 reads text; 1 and up reads drawings at that scale.
  int32_t drawing_scale_ = 0;
  AssTokens out_;
};

}  // namespace

// A new tokeniser for each call keeps drawing mode and alignment from leaking into the next event.
AssTokens ass_tokenise(std::string_view text, const AssStyle& style, const AssHeader& header, float scale) {
  return Tokeniser(style, header, scale).run(text);
}

}  // namespace velmora_anime::vplayer
