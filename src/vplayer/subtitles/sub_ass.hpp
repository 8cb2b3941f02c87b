#pragma once
// The parsed ASS/SSA model: the script header with its styles, event lines, and the tokens of an
// event's text (runs of equal style, characters, breaks and drawings, and the settings that apply to
// the whole event). Parsing never fails: what does not read keeps its default, and what cannot be
// drawn is skipped. Everything here is a plain value; headers and event lines are shared read-only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora_anime::vplayer {

// Colours keep the ASS layout 0xAABBGGRR: red in the lowest byte, transparency (0 opaque, 255
// invisible) in the top byte.
struct AssStyle {
  std::string font_name = "Arial";
  float font_size = 18;
  uint32_t primary_colour = 0x00FFFFFF;
  uint32_t secondary_colour = 0x0000FFFF;  // kept, never drawn
  uint32_t outline_colour = 0;
  uint32_t back_colour = 0x80000000;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strikeout = false;
  float scale_x = 100;  // percent
  float scale_y = 100;
  float spacing = 0;
  float angle = 0;  // degrees
  int32_t border_style = 1;
  float outline = 2;
  float shadow = 1;
  int32_t alignment = 2;  // numpad 1..9
  float margin_l = 20;
  float margin_r = 20;
  float margin_v = 20;
};

struct AssHeader {
  float play_res_x = 384;
  float play_res_y = 288;
  int32_t wrap_style = 0;  // as read, not clamped
  bool scaled_border_and_shadow = true;
  std::map<std::string, AssStyle> styles;  // keyed by the lower-cased name; the later one wins
  AssStyle default_style;                  // the "default" style when the script has one
};

struct AssEventLine {
  std::string style;      // trimmed, leading asterisks removed
  std::string style_key;  // lower-cased style
  std::string text;       // trailing CR/LF removed, nothing else trimmed
  int64_t read_order = 0;
  int32_t layer = 0;
  float margin_l = 0;  // 0 or less: the style's margin applies
  float margin_r = 0;
  float margin_v = 0;
  bool animated = false;  // the text holds "\fad" or "\move"
};

// The style of one run of an event's text. Colours are 24-bit 0xBBGGRR; alphas 0 opaque..255.
struct AssRunStyle {
  std::string font_name;
  uint32_t primary_colour = 0;
  uint32_t secondary_colour = 0;
  uint32_t outline_colour = 0;
  uint32_t back_colour = 0;
  uint8_t primary_alpha = 0;
  uint8_t secondary_alpha = 0;
  uint8_t outline_alpha = 0;
  uint8_t back_alpha = 0;
  float font_size = 0;  // script units, subtitle scale applied
  float scale_x = 100;
  float scale_y = 100;
  float spacing = 0;
  float border = 0;
  float shadow = 0;  // negative allowed
  float blur = 0;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strikeout = false;
};

struct AssPoint {
  float x = 0;
  float y = 0;
};

// A vector path in script units: verbs with their points (Move and Line take one, Cubic three
// (two controls, then the end), Close none) and the bounding box of all points.
struct AssPath {
  enum class Verb : uint8_t { Move, Line, Cubic, Close };
  std::vector<Verb> verbs;
  std::vector<AssPoint> points;
  float min_x = 0;
  float min_y = 0;
  float max_x = 0;
  float max_y = 0;
};

struct AssClip {
  struct Rect {
    float x1 = 0;
    float y1 = 0;
    float x2 = 0;
    float y2 = 0;
  };
  std::variant<std::monostate, Rect, AssPath> shape;  // monostate: no clip
  bool inverse = false;                               // iclip: keep everything outside
};

struct AssSimpleFade {
  float fade_in_ms = 0;
  float fade_out_ms = 0;
};

struct AssComplexFade {
  float a1 = 0;
  float a2 = 0;
  float a3 = 0;
  float t1 = 0;
  float t2 = 0;
  float t3 = 0;
  float t4 = 0;
};

struct AssMove {
  float x1 = 0;
  float y1 = 0;
  float x2 = 0;
  float y2 = 0;
  float t1_ms = 0;  // both 0 when not given: the whole event
  float t2_ms = 0;
};

// Settings for the whole event, one set per draw.
struct AssEventSettings {
  int32_t alignment = 2;
  bool alignment_set = false;  // the first alignment tag wins
  int32_t wrap_style = 0;
  float angle = 0;  // degrees
  int32_t border_style = 1;
  std::optional<AssSimpleFade> fade;
  std::optional<AssComplexFade> complex_fade;
  std::optional<AssPoint> position;
  std::optional<AssMove> movement;
  std::optional<AssPoint> origin;
  AssClip clip;
};

// One item of an event's text, in text order, with the index of its run.
struct AssTextItem {
  enum class Kind : uint8_t { Char, LineBreak, Drawing };
  Kind kind = Kind::Char;
  uint32_t run = 0;
  char32_t ch = 0;                // Char
  std::optional<AssPath> drawing; // Drawing
};

struct AssTokens {
  std::vector<AssRunStyle> runs;  // never empty: the first is built from the event's style
  std::vector<AssTextItem> items;
  AssEventSettings settings;
};

// Never fails. A script without a ScaledBorderAndShadow line scales its borders and shadows.
AssHeader parse_ass_header(std::string_view text);
AssStyle ass_default_style();
uint32_t ass_parse_colour(std::string_view text);
bool ass_parse_bool(std::string_view text);
std::optional<float> parse_number_prefix(std::string_view text);
int32_t ssa_alignment_to_an(int32_t value);

// Nothing when the line has fewer than nine comma-separated fields.
std::optional<AssEventLine> parse_ass_event_line(std::string_view line);
// The text holds "\fad" or "\move" (the fade tag included).
bool ass_text_animated(std::string_view text);
// The style an event draws with: the header's style of its key, else the header's default style.
const AssStyle& ass_event_style(const AssHeader& header, const AssEventLine& event);
// Splits the event text into runs, items and the event settings. `scale` is the user's subtitle
// size multiplier (1 = as authored).
AssTokens ass_tokenise(std::string_view text, const AssStyle& style, const AssHeader& header, float scale);
AssRunStyle ass_run_style(const AssStyle& style, float scale);
std::vector<std::string> ass_parse_paren_args(std::string_view text);
// Nothing when the text draws no line or curve.
std::optional<AssPath> ass_parse_drawing(std::string_view text, float factor);

}  // namespace velmora_anime::vplayer
