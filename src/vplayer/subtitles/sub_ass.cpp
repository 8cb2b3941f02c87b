/*
 * Turns ASS/SSA script text into plain values. The header parser walks the lines section by
 * section, reading each Style line against the latest Format list, and then settles the script
 * resolution and the default style. Event lines are parsed separately and find their style through
 * the same lower-cased key. The helpers for colours, numbers, bracketed arguments and drawings
 * also serve the tokeniser of event text. Nothing here keeps state between calls, and a value that
 * does not read gets a fallback instead of stopping the parse.
 */
#include "vplayer/subtitles/sub_ass.hpp"

#include "vplayer/core/player_rules.hpp"
#include "vplayer/subtitles/sub_text.hpp"

#include <rt/text.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace velmora_anime::vplayer {
namespace {
using rt::text::trim;

// Applied to the names in Style lines and in events alike, so "*Default" in either one meets
// "Default" in the other.
std::string_view strip_asterisks(std::string_view s) {
  while (!s.empty() && s.front() == '*') s.remove_prefix(1);
  return s;
}

enum class StyleField {
  none, name, font_name, font_size, primary, secondary, outline_colour, back, bold, italic, underline, strikeout,
  scale_x, scale_y, spacing, angle, border_style, outline, shadow, alignment, margin_l, margin_r, margin_v, alpha_level
};

// The table is lower-case, so the key must be too. A column that is not listed gives none and is
// skipped, but still takes up its place in the line.
StyleField style_field(std::string_view key) {
  static constexpr std::pair<std::string_view, StyleField> kFields[] = {
      {"name", StyleField::name},
      {"fontname", StyleField::font_name},
      {"fontsize", StyleField::font_size},
      {"primarycolour", StyleField::primary},
      {"secondarycolour", StyleField::secondary},
      {"outlinecolour", StyleField::outline_colour},
      {"tertiarycolour", StyleField::outline_colour},
      {"backcolour", StyleField::back},
      {"bold", StyleField::bold},
      {"italic", StyleField::italic},
      {"underline", StyleField::underline},
      {"strikeout", StyleField::strikeout},
      {"scalex", StyleField::scale_x},
      {"scaley", StyleField::scale_y},
      {"spacing", StyleField::spacing},
      {"angle", StyleField::angle},
      {"borderstyle", StyleField::border_style},
      {"outline", StyleField::outline},
      {"shadow", StyleField::shadow},
      {"alignment", StyleField::alignment},
      {"marginl", StyleField::margin_l},
      {"marginr", StyleField::margin_r},
      {"marginv", StyleField::margin_v},
      {"alphalevel", StyleField::alpha_level},
  };
  for (const auto& [k, f] : kFields) {
    if (k == key) return f;
  }
  return StyleField::none;
}

float f32_or(std::string_view s, float fallback) { return parse_f32(s).value_or(fallback); }

// Reads one "Style:" value against the Format list; returns the name and the style.
std::pair<std::string, AssStyle> parse_style_line(std::string_view value, const std::vector<std::string>& format,
                                                  bool legacy) {
  // The Format list sets the number of pieces, and the last piece keeps any further commas.
  // Without a Format list no column is read, and the result is the built-in style under the name
  // "Default".
  auto pieces = rt::text::split(value, ',', std::max<size_t>(format.size(), 1));
  AssStyle st = ass_default_style();
  std::string name = "Default";
  std::optional<uint32_t> alpha_level;
  // A line shorter than its Format list leaves the remaining fields at the built-in defaults.
  const size_t n = std::min(format.size(), pieces.size());
  for (size_t i = 0; i < n; ++i) {
    std::string_view p = trim(pieces[i]);
    switch (style_field(format[i])) {
      case StyleField::none: break;
      case StyleField::name: name = std::string(strip_asterisks(p)); break;
      case StyleField::font_name: st.font_name = std::string(p.substr(0, kMaxFontName)); break;
      // The fallbacks apply to a column that is present but unreadable and are not always the
      // struct's defaults: an unreadable margin becomes 0, while an absent one stays 20.
      case StyleField::font_size: st.font_size = f32_or(p, 18); break;
      case StyleField::primary: st.primary_colour = ass_parse_colour(p); break;
      case StyleField::secondary: st.secondary_colour = ass_parse_colour(p); break;
      case StyleField::outline_colour: st.outline_colour = ass_parse_colour(p); break;
      case StyleField::back: st.back_colour = ass_parse_colour(p); break;
      case StyleField::bold: st.bold = ass_parse_bool(p); break;
      case StyleField::italic: st.italic = ass_parse_bool(p); break;
      case StyleField::underline: st.underline = ass_parse_bool(p); break;
      case StyleField::strikeout: st.strikeout = ass_parse_bool(p); break;
      case StyleField::scale_x: st.scale_x = f32_or(p, 100); break;
      case StyleField::scale_y: st.scale_y = f32_or(p, 100); break;
      case StyleField::spacing: st.spacing = f32_or(p, 0); break;
      case StyleField::angle: st.angle = f32_or(p, 0); break;
      case StyleField::border_style: st.border_style = parse_i32(p).value_or(1); break;
      case StyleField::outline: st.outline = f32_or(p, 2); break;
      case StyleField::shadow: st.shadow = f32_or(p, 0); break;
      case StyleField::alignment: {
        int32_t a = parse_i32(p).value_or(2);
        // Legacy numbers are converted to numpad positions; the others are only clamped, so 12
        // becomes 9.
        st.alignment = legacy ? ssa_alignment_to_an(a) : std::clamp(a, 1, 9);
        break;
      }
      case StyleField::margin_l: st.margin_l = f32_or(p, 0); break;
      case StyleField::margin_r: st.margin_r = f32_or(p, 0); break;
      case StyleField::margin_v: st.margin_v = f32_or(p, 0); break;
      case StyleField::alpha_level:
        if (auto v = parse_u32(p)) alpha_level = *v;
        break;
    }
  }
  // Done after the loop because the colour columns may come after the alpha column. The level
  // replaces the top byte of all four colours: 128 turns 0x00FFFFFF into 0x80FFFFFF.
  if (alpha_level) {
    const uint32_t top = (*alpha_level & 0xFF) << 24;
    for (uint32_t* c : {&st.primary_colour, &st.secondary_colour, &st.outline_colour, &st.back_colour}) {
      *c = (*c & 0x00FFFFFF) | top;
    }
  }
  return {std::move(name), std::move(st)};
}

}  // namespace

AssStyle ass_default_style() { return AssStyle{}; }

AssHeader parse_ass_header(std::string_view text) {
  AssHeader h;
  // Zero marks the resolution as unset; the struct's own 384x288 would hide which of the two lines
  // the script lacks.
  h.play_res_x = 0;
  h.play_res_y = 0;
  std::string section;
  std::vector<std::string> format;
  for (std::string_view raw : rt::text::split(text, '\n')) {
    std::string_view line = trim(raw);
    if (line.starts_with('[')) {
      section = rt::text::unicode_lower(line);
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = rt::text::unicode_lower(trim(line.substr(0, colon)));
    const std::string_view value = trim(line.substr(colon + 1));
    if (section.find("script info") != std::string::npos) {
      if (key == "playresx") {
        h.play_res_x = parse_f32(value).value_or(0);
      } else if (key == "playresy") {
        h.play_res_y = parse_f32(value).value_or(0);
      } else if (key == "wrapstyle") {
        h.wrap_style = parse_i32(value).value_or(0);
      } else if (key == "scaledborderandshadow") {
        h.scaled_border_and_shadow = value == "1" || rt::text::unicode_lower(value) == "yes";
      }
    } else if (section.find("styles") != std::string::npos) {
      if (key == "format") {
        // Must come before the Style lines it describes, since each of them is read against the
        // list held at that moment.
        format = ass_format_fields(value, ',');
      } else if (key == "style") {
        // Only a plain "[V4 Styles]" section uses the old alignment numbers; "[V4+ Styles]"
        // already has numpad ones.
        const bool legacy = section.find("v4 styles") != std::string::npos && section.find("v4+") == std::string::npos;
        auto [name, st] = parse_style_line(value, format, legacy);
        h.styles.insert_or_assign(rt::text::unicode_lower(name), std::move(st));
      }
    }
  }
  // NaN and negative values count as unset.
  const bool has_x = h.play_res_x > 0;
  const bool has_y = h.play_res_y > 0;
  // A single given side yields the other at 4:3, so a width of 640 gives a height of 480 and a
  // height of 720 gives a width of 960. The pair 1280 and 1024 is the exception, in both
  // directions.
  if (has_x && !has_y) {
    h.play_res_y = h.play_res_x == 1280 ? 1024 : h.play_res_x * 3 * 0.25f;
  } else if (has_y && !has_x) {
    h.play_res_x = h.play_res_y == 1024 ? 1280 : 4 * h.play_res_y / 3;
  } else if (!has_x && !has_y) {
    h.play_res_x = 384;
    h.play_res_y = 288;
  }
  // Looked up after the last line, so when the script defines the style more than once the final
  // definition is the one copied.
  if (auto it = h.styles.find("default"); it != h.styles.end()) h.default_style = it->second;
  return h;
}

// An ampersand at either end or a leading H means hexadecimal: "&H0000FF&" gives 0x0000FF, which
// is red. Anything else is read as decimal, as older scripts write it. Unreadable text gives 0.
uint32_t ass_parse_colour(std::string_view text) {
  std::string_view t = trim(text);
  const bool hex = !t.empty() && (t.front() == '&' || t.front() == 'H' || t.front() == 'h' || t.back() == '&');
  while (!t.empty() && (t.front() == '&' || t.front() == 'H' || t.front() == 'h')) t.remove_prefix(1);
  while (!t.empty() && t.back() == '&') t.remove_suffix(1);
  size_t n = 0;
  while (n < t.size() && (std::isxdigit(static_cast<unsigned char>(t[n])) != 0 || t[n] == '-')) ++n;
  const std::string_view run = t.substr(0, n);
  if (hex) return parse_u32_hex(run).value_or(0);
  // Goes through 64 bits so that negative decimals wrap to their bit pattern: -1 becomes
  // 0xFFFFFFFF.
  if (auto v = parse_i64(run)) return static_cast<uint32_t>(static_cast<uint64_t>(*v));
  return 0;
}

// Each nonzero number is true, which covers the -1 that styles commonly use; unreadable text is
// false.
bool ass_parse_bool(std::string_view text) {
  auto v = parse_f64(trim(text));
  return v && *v != 0;
}

// Takes an optional sign, digits and dots, and ignores what follows: "12.5px" reads as 12.5.
// Exponents are not part of the prefix, so "1e5" reads as 1.
std::optional<float> parse_number_prefix(std::string_view text) {
  std::string_view t = trim(text);
  size_t n = 0;
  if (n < t.size() && (t[n] == '+' || t[n] == '-')) ++n;
  while (n < t.size() && ((t[n] >= '0' && t[n] <= '9') || t[n] == '.')) ++n;
  return parse_f32(t.substr(0, n));
}

// The low two bits pick the column, with 0 counting as centre; bit 4 moves it to the top row and
// otherwise bit 8 to the middle. So 5 gives 1 + 6 = 7 and 10 gives 2 + 3 = 5. The result is within
// 1..9 for every input.
int32_t ssa_alignment_to_an(int32_t value) {
  static constexpr std::array<int32_t, 4> kColumn = {2, 1, 2, 3};
  int32_t an = kColumn[static_cast<uint32_t>(value) & 3];
  if ((value & 4) != 0) {
    an += 6;
  } else if ((value & 8) != 0) {
    an += 3;
  }
  return an;
}

// The order is read order, layer, style, name, three margins, effect, text; name and effect are
// not kept. Splitting stops at nine pieces so that commas in the text survive:
// "3,0,*Default,,0,0,0,,Hi, you" yields the text "Hi, you".
std::optional<AssEventLine> parse_ass_event_line(std::string_view line) {
  auto f = rt::text::split(line, ',', 9);
  if (f.size() < 9) return std::nullopt;
  AssEventLine ev;
  ev.read_order = parse_i64(trim(f[0])).value_or(0);
  ev.layer = parse_i32(trim(f[1])).value_or(0);
  ev.style = std::string(strip_asterisks(trim(f[2])));
  ev.style_key = rt::text::unicode_lower(ev.style);
  ev.margin_l = parse_f32(trim(f[4])).value_or(0);
  ev.margin_r = parse_f32(trim(f[5])).value_or(0);
  ev.margin_v = parse_f32(trim(f[6])).value_or(0);
  std::string_view text = f[8];
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  ev.text = std::string(text);
  ev.animated = ass_text_animated(ev.text);
  return ev;
}

bool ass_text_animated(std::string_view text) {
  return text.find("\\fad") != std::string_view::npos || text.find("\\move") != std::string_view::npos;
}

// The reference points into the header, which must outlive its use.
const AssStyle& ass_event_style(const AssHeader& header, const AssEventLine& event) {
  auto it = header.styles.find(event.style_key);
  return it != header.styles.end() ? it->second : header.default_style;
}

// Splits each 0xAABBGGRR colour into 24 bits of colour and an alpha byte: 0x80000000 becomes
// colour 0 with alpha 128. Only the font size takes the subtitle scale; border, shadow and spacing
// stay as authored.
AssRunStyle ass_run_style(const AssStyle& style, float scale) {
  AssRunStyle r;
  r.font_name = style.font_name.substr(0, kMaxFontName);
  r.primary_colour = style.primary_colour & 0xFFFFFF;
  r.secondary_colour = style.secondary_colour & 0xFFFFFF;
  r.outline_colour = style.outline_colour & 0xFFFFFF;
  r.back_colour = style.back_colour & 0xFFFFFF;
  r.primary_alpha = static_cast<uint8_t>(style.primary_colour >> 24);
  r.secondary_alpha = static_cast<uint8_t>(style.secondary_colour >> 24);
  r.outline_alpha = static_cast<uint8_t>(style.outline_colour >> 24);
  r.back_alpha = static_cast<uint8_t>(style.back_colour >> 24);
  r.font_size = style.font_size * scale;
  r.scale_x = style.scale_x;
  r.scale_y = style.scale_y;
  r.spacing = style.spacing;
  r.border = style.outline;
  r.shadow = style.shadow;
  r.blur = 0;
  r.bold = style.bold;
  r.italic = style.italic;
  r.underline = style.underline;
  r.strikeout = style.strikeout;
  return r;
}

// The outer brackets are optional, so an unclosed "(1,2" still gives two arguments. Commas inside
// nested brackets do not split.
std::vector<std::string> ass_parse_paren_args(std::string_view text) {
  std::string_view t = trim(text);
  if (t.starts_with('(')) t.remove_prefix(1);
  if (t.ends_with(')')) t.remove_suffix(1);
  std::vector<std::string> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '(') {
      ++depth;
    } else if (t[i] == ')') {
      depth = std::max(depth - 1, 0);
    } else if (t[i] == ',' && depth == 0) {
      out.emplace_back(trim(t.substr(start, i - start)));
      start = i + 1;
    }
  }
  std::string_view last = trim(t.substr(start));
  // An empty last argument counts only after a comma: "()" gives none, "(5,)" gives "5" and an
  // empty one.
  if (!last.empty() || !out.empty()) out.emplace_back(last);
  return out;
}

// A letter sets the command, and numbers gather until it has enough, so one command can serve
// several points. With factor 0.5, "m 0 0 l 10 0 10 10" becomes a move to (0,0) and lines to (5,0)
// and (5,5).
std::optional<AssPath> ass_parse_drawing(std::string_view text, float factor) {
  AssPath path;
  bool drew = false;
  char cmd = 'm';
  std::vector<float> pending;
  auto add = [&](AssPath::Verb verb, std::initializer_list<float> xy) {
    path.verbs.push_back(verb);
    const float* v = xy.begin();
    for (size_t i = 0; i + 1 < xy.size(); i += 2) path.points.push_back({v[i], v[i + 1]});
  };
  for_each_word(text, [&](std::string_view tok) {
    if (tok.size() == 1 && std::isalpha(static_cast<unsigned char>(tok[0])) != 0) {
      cmd = rt::text::ascii_lower(tok[0]);
      pending.clear();
      // Closes only when there is something to close, so a leading or repeated "c" adds no verb.
      if (cmd == 'c' && !path.verbs.empty() && path.verbs.back() != AssPath::Verb::Close) {
        path.verbs.push_back(AssPath::Verb::Close);
      }
      return;
    }
    auto v = parse_number_prefix(tok);
    if (!v) return;
    pending.push_back(*v * factor);
    const auto& p = pending;
    if ((cmd == 'm' || cmd == 'n') && p.size() == 2) {
      add(AssPath::Verb::Move, {p[0], p[1]});
    } else if (cmd == 'l' && p.size() == 2) {
      add(AssPath::Verb::Line, {p[0], p[1]});
      drew = true;
    } else if ((cmd == 'b' || cmd == 'p' || cmd == 's') && p.size() == 6) {
      add(AssPath::Verb::Cubic, {p[0], p[1], p[2], p[3], p[4], p[5]});
      drew = true;
    } else {
      // Leaves without clearing, so a half-read point waits for its next number. Under a command
      // not handled here the numbers pile up until the next letter discards them.
      return;
    }
    pending.clear();
  });
  // A path that drew has at least one point, which front() below relies on. The box also covers
  // control points and bare moves, so it can be larger than the visible shape.
  if (!drew) return std::nullopt;
  path.min_x = path.max_x = path.points.front().x;
  path.min_y = path.max_y = path.points.front().y;
  for (const AssPoint& pt : path.points) {
    path.min_x = std::min(path.min_x, pt.x);
    path.max_x = std::max(path.max_x, pt.x);
    path.min_y = std::min(path.min_y, pt.y);
    path.max_y = std::max(path.max_y, pt.y);
  }
  return path;
}

}  // namespace velmora_anime::vplayer
