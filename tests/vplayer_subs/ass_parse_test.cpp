// The ASS parsers: header and styles, value readers, event lines, the tokeniser's tag table,
// argument lists and drawings; and bounds on hostile text.
#include "vplayer/subtitles/sub_ass.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {
namespace vp = velmora_anime::vplayer;

// Puts the given lines into a script info section with CRLF line ends, so these tests also cover
// carriage returns.
vp::AssHeader header(const std::string& script_info, const std::string& styles = "") {
  return vp::parse_ass_header("[Script Info]\r\n" + script_info + "\r\n" + styles);
}

TEST(AssHeader, PlayResDerivation) {
  // One missing size is derived from the other at 4:3: 1920 gives 1440, and 720 gives 960. The
  // pair 1280 and 1024 is the exception in both directions. With neither given the size is 384 by
  // 288, and a value that is not a number counts as missing.
  struct Case {
    const char* info;
    float x, y;
  } cases[] = {
      {"PlayResX: 1280", 1280, 1024}, {"PlayResX: 1920", 1920, 1440},         {"PlayResY: 720", 960, 720},
      {"PlayResY: 1024", 1280, 1024}, {"", 384, 288},                         {"PlayResX: wide\nPlayResY: 720", 960, 720},
      {"PlayResX: 640\nPlayResY: 480", 640, 480},
  };
  for (const auto& c : cases) {
    auto h = header(c.info);
    EXPECT_EQ(h.play_res_x, c.x) << c.info;
    EXPECT_EQ(h.play_res_y, c.y) << c.info;
  }
}

TEST(AssHeader, ScaledBorderAndWrapStyle) {
  EXPECT_FALSE(header("").scaled_border_and_shadow);
  EXPECT_TRUE(header("ScaledBorderAndShadow: YES").scaled_border_and_shadow);
  // Keys match in any case, and the space after the colon is optional.
  EXPECT_TRUE(header("scaledborderandshadow:1").scaled_border_and_shadow);
  EXPECT_FALSE(header("ScaledBorderAndShadow: no").scaled_border_and_shadow);
  // Only "yes" and 1 switch this on. The -1 that means true in a style's bold field does not count
  // here.
  EXPECT_FALSE(header("ScaledBorderAndShadow: -1").scaled_border_and_shadow);
  EXPECT_FALSE(header("ScaledBorderAndShadow: true").scaled_border_and_shadow);
  // The number is taken as it stands, with no check that such a wrap style exists.
  EXPECT_EQ(header("WrapStyle: 7").wrap_style, 7);
  EXPECT_EQ(header("WrapStyle: x").wrap_style, 0);
  // Keys of other sections do not count.
  EXPECT_EQ(vp::parse_ass_header("[V4+ Styles]\nPlayResX: 1280").play_res_x, 384);
}

constexpr const char* kFormat =
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\n";

TEST(AssHeader, StylesReadEveryFieldAndKeepDefaultsForMissingOnes) {
  // Three styles under one Format line of 23 columns: a complete one, one that ends after three
  // fields, and one with unreadable and surplus fields.
  auto h = vp::parse_ass_header(std::string("[V4+ Styles]\n") + kFormat +
                                "Style: *Main,Noto Sans,42,&H00112233,&H000000FF,&H80445566,&H40000000,-1,0,1,0,"
                                "90,110,1.5,5,3,2.5,1,7,11,12,13,1\n"
                                "Style: Short,Arial,30\n"
                                "Style: Long,Arial,30,bogus,&HZZ&,1,2,yes,1,0,0,100,100,0,0,1,2,2,0,10,10,10,1,a,b\n");
  // Styles are stored under their name in lower case without the leading asterisk, so "*Main" is
  // found as "main".
  ASSERT_EQ(h.styles.count("main"), 1u);
  const auto& m = h.styles.at("main");
  EXPECT_EQ(m.font_name, "Noto Sans");
  EXPECT_EQ(m.font_size, 42);
  EXPECT_EQ(m.primary_colour, 0x00112233u);
  EXPECT_EQ(m.outline_colour, 0x80445566u);
  EXPECT_EQ(m.back_colour, 0x40000000u);
  EXPECT_TRUE(m.bold);
  EXPECT_FALSE(m.italic);
  EXPECT_TRUE(m.underline);
  EXPECT_EQ(m.scale_x, 90);
  EXPECT_EQ(m.scale_y, 110);
  EXPECT_EQ(m.spacing, 1.5f);
  EXPECT_EQ(m.angle, 5);
  EXPECT_EQ(m.border_style, 3);
  EXPECT_EQ(m.outline, 2.5f);
  EXPECT_EQ(m.alignment, 7);
  EXPECT_EQ(m.margin_l, 11);
  EXPECT_EQ(m.margin_v, 13);

  // Only name, font and size are given. All the other columns keep the built-in values, such as
  // white text, margins of 20 and a shadow of 1.
  const auto& s = h.styles.at("short");
  EXPECT_EQ(s.font_size, 30);
  EXPECT_EQ(s.primary_colour, 0x00FFFFFFu);
  EXPECT_EQ(s.margin_l, 20);
  EXPECT_EQ(s.shadow, 1);

  // Pieces that do not read: colours 0, bold "yes" false; the surplus stays in the last field.
  const auto& l = h.styles.at("long");
  EXPECT_EQ(l.primary_colour, 0u);
  EXPECT_EQ(l.secondary_colour, 0u);
  EXPECT_FALSE(l.bold);
  // The fields after the unreadable ones still land in their own columns; a bad value does not
  // shift the rest.
  EXPECT_EQ(l.shadow, 2);
  EXPECT_EQ(l.alignment, 1) << "0 clamps to 1 outside legacy sections";
  EXPECT_EQ(h.default_style.font_name, "Arial");
  EXPECT_EQ(h.default_style.font_size, 18) << "no Default style: the built-in one";
}

TEST(AssHeader, StyleKeysAlignmentAndAlphaLevel) {
  // The same parser reads both kinds of style section, but alignment and AlphaLevel follow the
  // older rules under [V4 Styles].
  auto h = vp::parse_ass_header(
      "[V4 Styles]\n"
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, TertiaryColour, BackColour, Alignment, "
      "AlphaLevel\n"
      "Style: Legacy,Arial,20,&HFFFFFF,&HFFFF,&H0,&H0,10,128\n"
      "Style: Legacy0,Arial,20,&HFFFFFF,&HFFFF,&H0,&H0,0,x\n"
      "[V4+ Styles]\n"
      "Format: Name, Alignment, Fontsize\n"
      "Style: Low,0,1\n"
      "Style: High,12,2\n"
      "Style: Default,5,3\n"
      "Style: DEFAULT,5,4\n"
      "[Events]\n"
      "Style: Ignored,1,1\n");
  // The legacy number 10 means middle centre, which is 5 in numpad order.
  EXPECT_EQ(h.styles.at("legacy").alignment, 5);
  // AlphaLevel 128 is 0x80 and goes into the top byte of the style's colours: &HFFFFFF becomes
  // 0x80FFFFFF, and black becomes 0x80000000.
  EXPECT_EQ(h.styles.at("legacy").primary_colour, 0x80FFFFFFu);
  EXPECT_EQ(h.styles.at("legacy").back_colour, 0x80000000u);
  EXPECT_EQ(h.styles.at("legacy0").alignment, 2);
  EXPECT_EQ(h.styles.at("legacy0").primary_colour, 0x00FFFFFFu) << "an AlphaLevel that does not read changes nothing";
  // The newer section already uses numpad numbers, so values are only clamped to 1..9: 0 becomes 1
  // and 12 becomes 9.
  EXPECT_EQ(h.styles.at("low").alignment, 1);
  EXPECT_EQ(h.styles.at("high").alignment, 9);
  EXPECT_EQ(h.styles.count("ignored"), 0u);
  // Seven Style lines leave five entries: the one under [Events] is not read, and Default and
  // DEFAULT share one key.
  EXPECT_EQ(h.styles.size(), 5u);
  EXPECT_EQ(h.default_style.font_size, 4) << "the later of Default and DEFAULT wins";
}

TEST(AssHeader, StyleBeforeFormatAndUnicodeNames) {
  auto h = vp::parse_ass_header("[V4+ Styles]\nStyle: Whatever,Comic,99\nFormat: Name\nStyle: ÉTÉ\n");
  // Before a Format line no columns are known, so neither the name nor the size 99 is taken up.
  // What is found is a "default" entry with the built-in size 18.
  EXPECT_EQ(h.styles.count("default"), 1u);
  EXPECT_EQ(h.styles.at("default").font_size, 18);
  // Lowering the case covers letters beyond ASCII, so the key is "été".
  EXPECT_EQ(h.styles.count("été"), 1u);
}

TEST(AssValues, ColourBoolNumberAndAlignment) {
  // The "&H" or a bare "H" marks hexadecimal, and anything else is read as decimal. -1 wraps to
  // all bits set. A value over 32 bits, a sign behind the prefix, a leading plus or trailing
  // letters make the whole text 0 instead of a partial number.
  struct Colour {
    const char* text;
    uint32_t want;
  } colours[] = {{"&H00FFFFFF&", 0x00FFFFFF}, {"&H80&", 0x80},    {"16777215", 0x00FFFFFF}, {"-1", 0xFFFFFFFF},
                 {"&HZZ&", 0},               {"", 0},            {"  &hff  ", 0xFF},       {"&H1FFFFFFFF", 0},
                 {"&H-1", 0},                {"12ab", 0},        {"H0000FF", 0xFF},        {"+5", 0}};
  for (const auto& c : colours) EXPECT_EQ(vp::ass_parse_colour(c.text), c.want) << c.text;

  EXPECT_TRUE(vp::ass_parse_bool("-1"));
  EXPECT_TRUE(vp::ass_parse_bool(" 1 "));
  EXPECT_FALSE(vp::ass_parse_bool("0"));
  EXPECT_FALSE(vp::ass_parse_bool("yes"));

  // The number ends at the first character that cannot belong to it, so "12px" is 12 and "1e5" is
  // 1. A second dot still belongs to the piece, which then does not read as a whole: "1.2.3" gives
  // nothing, not 1.2.
  struct Number {
    const char* text;
    std::optional<float> want;
  } numbers[] = {{"12px", 12}, {"-3.5abc", -3.5f}, {"1e5", 1}, {".", std::nullopt}, {"1.2.3", std::nullopt},
                 {"", std::nullopt}, {"+4", 4}, {" 7 ", 7}, {"-", std::nullopt}, {"+-1", std::nullopt}};
  for (const auto& n : numbers) EXPECT_EQ(vp::parse_number_prefix(n.text), n.want) << n.text;

  // In the legacy numbers 1 to 3 are the bottom row, adding 4 means top and adding 8 means middle.
  // So 6 = 4 + 2 is top centre, numpad 8, and 10 = 8 + 2 is the centre, 5. 0 falls back to bottom
  // centre.
  const int32_t an[][2] = {{1, 1}, {2, 2}, {3, 3}, {5, 7}, {6, 8}, {7, 9}, {9, 4}, {10, 5}, {11, 6}, {0, 2}};
  for (const auto& [in, want] : an) EXPECT_EQ(vp::ssa_alignment_to_an(in), want) << in;
}

TEST(AssEvent, LineFields) {
  // This line has eight fields and ends before the text, so there is no event.
  EXPECT_FALSE(vp::parse_ass_event_line("1,0,Default,,0,0,0,"));
  // Only the first eight commas separate fields; the text after them keeps its own, as in "Hello,
  // world". The line end is cut off.
  auto e = vp::parse_ass_event_line("7, 2 , *Default ,Bob,10,x,3.5,fx,Hello, world {\\fad(1,2)}\r\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->read_order, 7);
  EXPECT_EQ(e->layer, 2);
  EXPECT_EQ(e->style, "Default");
  EXPECT_EQ(e->style_key, "default");
  EXPECT_EQ(e->margin_l, 10);
  // A margin that is not a number reads as 0 and does not reject the line.
  EXPECT_EQ(e->margin_r, 0);
  EXPECT_EQ(e->margin_v, 3.5f);
  EXPECT_EQ(e->text, "Hello, world {\\fad(1,2)}");
  EXPECT_TRUE(e->animated);
  // Unreadable order, layer and margins do not reject the event either. With no animating tag in
  // the text it is not marked as animated.
  EXPECT_FALSE(vp::parse_ass_event_line("x,y,S,,a,b,c,,  plain  ")->animated);
  EXPECT_EQ(vp::parse_ass_event_line("x,y,S,,a,b,c,,  plain  ")->text, "  plain  ");
}

// The values that an empty tag must return to are chosen to differ from the defaults: size 20,
// colour 0xA0B0C0 and alpha 0x40 in the top byte.
vp::AssStyle base_style() {
  vp::AssStyle s;
  s.font_size = 20;
  s.primary_colour = 0x40A0B0C0;
  return s;
}

// Tokenises with the style above. Without further arguments the header is the default one and the
// scale 1.
vp::AssTokens tok(std::string_view text, float scale = 1, const vp::AssHeader& h = vp::AssHeader{}) {
  return vp::ass_tokenise(text, base_style(), h, scale);
}

// Flattens the items to one string with "|" for a line break. Drawings are left out, so they need
// checks of their own.
std::u32string chars(const vp::AssTokens& t) {
  std::u32string out;
  for (const auto& i : t.items) {
    if (i.kind == vp::AssTextItem::Kind::Char) out += i.ch;
    if (i.kind == vp::AssTextItem::Kind::LineBreak) out += U'|';
  }
  return out;
}

TEST(AssTokens, EscapesAndBlocks) {
  EXPECT_EQ(chars(tok("a\\Nb")), U"a|b");
  // "\n" is a space under the default wrap style and a break only under style 2, while "\N" breaks
  // in any case.
  EXPECT_EQ(chars(tok("a\\nb")), U"a b");
  vp::AssHeader wrap2;
  wrap2.wrap_style = 2;
  EXPECT_EQ(chars(tok("a\\nb", 1, wrap2)), U"a|b");
  EXPECT_EQ(chars(tok("{\\q2}a\\nb")), U"a|b") << "the event's own wrap style counts";
  EXPECT_EQ(chars(tok("a\\hb")), U"a\u00A0b");
  // An unknown escape and a backslash at the very end both stay in the text as they are.
  EXPECT_EQ(chars(tok("a\\xb\\")), U"a\\xb\\");
  EXPECT_EQ(chars(tok("a\r\nb")), U"ab");
  // A block that is never closed hides everything up to the end of the event.
  EXPECT_EQ(chars(tok("ab{\\i1 hidden")), U"ab");
  // A byte that is not valid UTF-8 becomes one replacement character, and reading goes on with the
  // next byte.
  EXPECT_EQ(chars(tok("é\xFFz")), U"é\uFFFDz");
  EXPECT_EQ(tok("{\\xyz}a").runs.size(), 1u) << "no recognised tag: no run";
  // The \fs40 inside \t is part of an animation and must not change the size of the run itself.
  // The block still starts a second run, because it holds tags that are known.
  auto t = tok("a{\\frx30\\t(0,500,\\fs40)\\k20}b");
  ASSERT_EQ(t.runs.size(), 2u);
  EXPECT_EQ(t.runs[1].font_size, t.runs[0].font_size);
  EXPECT_EQ(t.items[1].run, 1u);
}

TEST(AssTokens, TagTable) {
  // Gives the formatting in force at the end of the text, after all the tags of the block have
  // been applied in order.
  auto last = [](std::string_view text, float scale = 1) { return tok(text, scale).runs.back(); };
  // A signed size is relative to the current one: (20 + 4) times the scale 2 gives 48.
  EXPECT_EQ(last("{\\fs+4}", 2).font_size, 48);
  EXPECT_EQ(last("{\\fs-100}").font_size, 1);
  // \fs0 goes back to the style's 20, not to the 30 set just before it.
  EXPECT_EQ(last("{\\fs30\\fs0}").font_size, 20);
  EXPECT_EQ(last("{\\fs15}", 2).font_size, 30);
  EXPECT_TRUE(last("{\\b700}").bold);
  // The value is a font weight, with 1 as the plain "on": 700 is bold, 2 is not.
  EXPECT_FALSE(last("{\\b2}").bold);
  EXPECT_TRUE(last("{\\b1}").bold);
  // Colour and alpha are kept apart in a run, so \c sets the three colour bytes alone.
  EXPECT_EQ(last("{\\c&H0000FF&}").primary_colour, 0x0000FFu);
  EXPECT_EQ(last("{\\c&H0000FF&\\c}").primary_colour, 0xA0B0C0u);
  EXPECT_EQ(last("{\\1a&HFF&}").primary_alpha, 0xFF);
  // Without a value the tag restores the style's alpha, the 0x40 from the top byte of its colour.
  EXPECT_EQ(last("{\\1a&HFF&\\1a}").primary_alpha, 0x40);
  EXPECT_EQ(last("{\\alpha&H80&}").outline_alpha, 0x80);
  EXPECT_EQ(last("{\\3c&H123456&}").outline_colour, 0x123456u);
  EXPECT_EQ(last("{\\bord-3}").border, 0);
  EXPECT_EQ(last("{\\bord}").border, 2);
  // The shadow may be negative, unlike the border above, which stops at 0.
  EXPECT_EQ(last("{\\shad-2}").shadow, -2);
  EXPECT_EQ(last("{\\be2}").blur, 1.2f);
  EXPECT_EQ(last("{\\blur3\\blur}").blur, 0);
  EXPECT_EQ(last("{\\fscx50\\fscy}").scale_x, 50);
  EXPECT_EQ(last("{\\fnComic Sans }").font_name, "Comic Sans");
  EXPECT_EQ(last("{\\fnX\\fn}").font_name, "Arial");
  EXPECT_TRUE(last("{\\i1\\u1\\s1}").strikeout);

  auto set = [](std::string_view text) { return tok(text).settings; };
  // For alignment the first valid tag of an event wins, unlike the run formatting above, where the
  // last one does.
  EXPECT_EQ(set("{\\an8\\an2}").alignment, 8);
  EXPECT_EQ(set("{\\an0\\an3}").alignment, 3) << "an out-of-range \\an does not count as applied";
  // \a uses the legacy numbers, so 6 is top centre and becomes 8.
  EXPECT_EQ(set("{\\a6}").alignment, 8);
  // Position and movement exclude each other, and whichever comes first counts. The second case
  // below checks the opposite order.
  auto pm = set("{\\pos(10,20)\\move(0,0,50,50)}");
  ASSERT_TRUE(pm.position);
  EXPECT_EQ(pm.position->x, 10);
  EXPECT_FALSE(pm.movement);
  auto mv = set("{\\move(1,2,3,4,100,200)\\pos(5,5)}");
  ASSERT_TRUE(mv.movement);
  EXPECT_EQ(mv.movement->t2_ms, 200);
  EXPECT_FALSE(mv.position);
  EXPECT_EQ(set("{\\move(1,2,3,4)}").movement->t1_ms, 0);
  EXPECT_EQ(set("{\\frz45}").angle, 45);
  // The first origin wins, whereas the last of several \fad tags counts.
  EXPECT_EQ(set("{\\org(1,2)\\org(3,4)}").origin->x, 1);
  EXPECT_EQ(set("{\\fad(100,200)\\fad(1,2)}").fade->fade_out_ms, 2);
  // The long form needs all seven arguments; with six the tag is ignored.
  EXPECT_FALSE(set("{\\fade(1,2,3,4,5,6)}").complex_fade);
  EXPECT_EQ(set("{\\fade(255,0,255,1000,2000,3000,4000)}").complex_fade->t4, 4000);
}

TEST(AssTokens, ResetTagUsesTheNamedStyle) {
  vp::AssHeader h;
  vp::AssStyle sign;
  sign.font_name = "Sign Font";
  h.styles["sign"] = sign;
  auto t = tok("{\\b1\\fs50}a{\\r Sign}b{\\rnone}c{\\r}d", 1, h);
  // The first run is the style before any tag, and each of the four blocks adds one. Run 2 is
  // therefore the reset to Sign, whose name is found without its leading space and in any case.
  ASSERT_EQ(t.runs.size(), 5u);
  EXPECT_EQ(t.runs[2].font_name, "Sign Font");
  EXPECT_FALSE(t.runs[2].bold);
  EXPECT_EQ(t.runs[3].font_size, 20) << "an unknown style resets to the event's";
  EXPECT_EQ(t.runs[4].font_name, "Arial");
}

TEST(AssTokens, ClipsAndDrawings) {
  auto rect = tok("{\\clip(0,0,100,50)}").settings.clip;
  ASSERT_TRUE(std::holds_alternative<vp::AssClip::Rect>(rect.shape));
  EXPECT_EQ(std::get<vp::AssClip::Rect>(rect.shape).x2, 100);
  EXPECT_FALSE(rect.inverse);
  EXPECT_TRUE(tok("{\\iclip(0,0,100,50)}").settings.clip.inverse);
  // Four arguments that are not numbers make neither a rectangle nor a path, so there is no clip
  // at all.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(tok("{\\clip(a,b,c,d)}").settings.clip.shape));
  auto shape = tok("{\\clip(m 0 0 l 10 0 10 10)}").settings.clip;
  ASSERT_TRUE(std::holds_alternative<vp::AssPath>(shape.shape));
  auto scaled = tok("{\\iclip(2,m 0 0 l 10 0 10 10)}").settings.clip;
  // The leading 2 is a scale exponent that divides the coordinates by 2^(2 - 1), so 10 becomes 5.
  EXPECT_EQ(std::get<vp::AssPath>(scaled.shape).max_x, 5);
  EXPECT_TRUE(scaled.inverse);

  auto square = tok("{\\p1}m 0 0 l 100 0 100 100 0 100{\\p0}x");
  // A whole drawing is one item, so with the "x" after \p0 there are two.
  ASSERT_EQ(square.items.size(), 2u);
  ASSERT_EQ(square.items[0].kind, vp::AssTextItem::Kind::Drawing);
  const auto& path = *square.items[0].drawing;
  // One move and three lines; the last side back to the start is not added as a verb.
  EXPECT_EQ(path.verbs.size(), 4u);
  EXPECT_EQ(path.max_x, 100);
  EXPECT_EQ(path.max_y, 100);
  EXPECT_EQ(square.items[1].ch, U'x');
  EXPECT_EQ(tok("{\\p2}m 0 0 l 100 0 100 100").items[0].drawing->max_x, 50);
}

TEST(AssTokens, ArgumentListsAndDrawingCommands) {
  using V = std::vector<std::string>;
  // Empty parentheses mean no arguments, while a trailing comma does leave an empty one. Commas
  // inside inner parentheses do not split, and text without parentheses is a single argument.
  EXPECT_EQ(vp::ass_parse_paren_args("()"), V{});
  EXPECT_EQ(vp::ass_parse_paren_args("(5,)"), (V{"5", ""}));
  EXPECT_EQ(vp::ass_parse_paren_args(" ( 1 , (2,3) , x ) "), (V{"1", "(2,3)", "x"}));
  EXPECT_EQ(vp::ass_parse_paren_args("7"), V{"7"});

  EXPECT_FALSE(vp::ass_parse_drawing("m 0 0 m 5 5", 1)) << "moves alone draw nothing";
  EXPECT_FALSE(vp::ass_parse_drawing("", 1));
  // The unknown "x" is dropped together with its numbers, and a command letter may be a capital.
  // The 2 multiplies each coordinate, so the last point (4, 4) ends at 8 and the largest y is 10 *
  // 2 = 20.
  auto p = vp::ass_parse_drawing("m 0 0 b 0 0 10 0 10 10 x 1 2 3 L 4 4 c", 2);
  ASSERT_TRUE(p);
  using Verb = vp::AssPath::Verb;
  EXPECT_EQ(p->verbs, (std::vector<Verb>{Verb::Move, Verb::Cubic, Verb::Line, Verb::Close}));
  EXPECT_EQ(p->points.back().x, 8);
  EXPECT_EQ(p->max_y, 20);
}

// Hostile lines: huge values parse, deep \t nesting is one piece, a long run of blocks after a huge
// font name does not copy the name per block (quadratic memory before the cap). The test's time
// limit catches a pass that is not linear.
TEST(AssTokens, HostileTextIsBounded) {
  std::string deep = "{";
  for (int i = 0; i < 100000; ++i) deep += "\\t(";
  deep += "}x";
  std::string names = "{\\fn" + std::string(1 << 20, 'N') + "}";
  for (int i = 0; i < 100000; ++i) names += "{\\b1}";
  std::string huge = "{\\fs1e300\\blur99999999999999999999999999999999999999999999\\fscx-1e39}a";

  EXPECT_EQ(chars(tok(deep)), U"x");
  auto n = tok(names);
  // Each of the 100000 blocks may start a run with its own font name. At a full 2^20 characters
  // apiece that would be about 100 GB, so the name is cut to at most 256.
  EXPECT_LE(n.runs.back().font_name.size(), 256u);
  auto h = tok(huge);
  EXPECT_EQ(h.runs.back().font_size, 1) << "the exponent is not part of the number";
  // The digits exceed the largest float, about 3.4e38, and give infinity instead of an error; code
  // that uses the blur has to expect that.
  EXPECT_TRUE(std::isinf(h.runs.back().blur));
  // A coordinate of about a million digits is still read as one number, and the drawing remains a
  // single item.
  auto d = tok("{\\p1}m " + std::string(1 << 20, '9') + " 0 l 1 1");
  EXPECT_EQ(d.items.size(), 1u);
}

}  // namespace
