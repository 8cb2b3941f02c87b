// The header parser and the ASS file loader against libass reading the same scripts: the script
// space, the styles (libass keeps colours as RGBA and alignment in the legacy layout) and the events.
#include "vplayer/subtitles/sub_file.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <memory>
#include <string>

extern "C" {
#include <ass/ass.h>
}

namespace {
namespace vp = velmora_anime::vplayer;

// Runs the same script text through libass and through the project's own parser and loader, then
// compares the results with libass as the reference. Lib owns the library handle and silences its
// messages; each test creates it before the track, so the track is freed while the library still
// exists. Where the two sides store a value differently, the test converts one of them first:
// colour byte order, alignment numbering, scale as a factor or a percentage, times in milliseconds
// or seconds.
struct Lib {
  ASS_Library* lib = ass_library_init();
  Lib() {
    ass_set_message_cb(lib, [](int, const char*, va_list, void*) {}, nullptr);
  }
  ~Lib() { ass_library_done(lib); }
};

struct TrackFree {
  void operator()(ASS_Track* t) const { ass_free_track(t); }
};
using TrackPtr = std::unique_ptr<ASS_Track, TrackFree>;

// The script is taken by value because ass_read_memory wants a writable buffer. The result can be
// null, so callers assert on it before use.
TrackPtr read(Lib& lib, std::string script) {
  return TrackPtr(ass_read_memory(lib.lib, script.data(), script.size(), nullptr));
}

// Ours 0xAABBGGRR, libass 0xRRGGBBAA.
uint32_t to_rgba(uint32_t c) {
  // For example 0x4000FFFF becomes 0xFFFF0040: red and green FF, blue 00, and the alpha 40 moved
  // to the end without being inverted.
  return ((c & 0xFF) << 24) | (((c >> 8) & 0xFF) << 16) | (((c >> 16) & 0xFF) << 8) | (c >> 24);
}

TEST(LibassOracle, PlayResMatchesForEveryDerivation) {
  Lib lib;
  for (const char* info : {"PlayResX: 1280", "PlayResX: 1920", "PlayResY: 720", "PlayResY: 1024", "",
                           "PlayResX: 640\nPlayResY: 360"}) {
    const std::string script = std::string("[Script Info]\nScriptType: v4.00+\n") + info +
                               "\n[Events]\nFormat: Layer, Start, End, Style, Text\nDialogue: 0,0:00:00.00,0:00:01.00,Default,x\n";
    auto t = read(lib, script);
    ASSERT_NE(t, nullptr);
    // libass settles the script space when it first renders; a tiny frame is enough.
    ASS_Renderer* r = ass_renderer_init(lib.lib);
    ass_set_frame_size(r, 16, 16);
    ass_set_fonts(r, nullptr, nullptr, ASS_FONTPROVIDER_NONE, nullptr, 0);
    int change = 0;
    // 500 ms lies inside the event's 0 to 1 s. The settled size is kept in the track, so it can
    // still be read after the renderer is freed.
    ass_render_frame(r, t.get(), 500, &change);
    ass_renderer_done(r);
    const auto h = vp::parse_ass_header(script);
    EXPECT_EQ(h.play_res_x, t->PlayResX) << info;
    EXPECT_EQ(h.play_res_y, t->PlayResY) << info;
  }
}

// The events stand in order of start time. The index-by-index comparison below relies on that,
// because the store sorts by start while libass keeps the file's order. Top gives its primary
// colour in decimal: 16777215 is 0xFFFFFF.
constexpr const char* kScript =
    "[Script Info]\n"
    "ScriptType: v4.00+\n"
    "PlayResX: 1920\nPlayResY: 1080\nWrapStyle: 2\nScaledBorderAndShadow: no\n\n"
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\n"
    "Style: Default,Noto Sans,52,&H00FFFFFF,&H000000FF,&H00101010,&H80000000,-1,0,0,0,100,100,0,0,1,2.5,1,2,60,60,"
    "40,1\n"
    "Style: *Sign,DejaVu Serif,36.5,&H4000FFFF,&HFF0000FF,&H00FF0000,&HA0000000,0,-1,1,1,95,105,1.5,12,3,0,3,7,10,"
    "20,30,1\n"
    "Style: Top,Arial,30,16777215,&H0,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,8,0,0,0,1\n\n"
    "[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:01.00,0:00:03.50,Default,,0,0,0,,Hello, {\\i1}world{\\i0}\n"
    "Dialogue: 3,0:00:02.25,0:00:02.75,Sign,,12,13,14,,{\\pos(960,100)\\fad(100,200)}Sign text\n"
    "Dialogue: 1,0:01:00.99,1:00:00.00,Top,,0,0,0,,Top\\Nline\n";

TEST(LibassOracle, StylesAndEventsMatch) {
  Lib lib;
  auto t = read(lib, kScript);
  ASSERT_NE(t, nullptr);
  const auto h = vp::parse_ass_header(kScript);
  EXPECT_EQ(h.wrap_style, t->WrapStyle);
  EXPECT_EQ(h.scaled_border_and_shadow, t->ScaledBorderAndShadow != 0);
  ASSERT_EQ(h.styles.size(), 3u);
  int compared = 0;
  for (int i = 0; i < t->n_styles; ++i) {
    const ASS_Style& ls = t->styles[i];
    // The parser keys its styles by lower-case name without leading stars, so *Sign is looked up
    // as sign.
    std::string key = ls.Name;
    while (!key.empty() && key.front() == '*') key.erase(0, 1);
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = h.styles.find(key);
    if (it == h.styles.end() || i == 0) continue;  // libass's own built-in Default sits at index 0
    const vp::AssStyle& s = it->second;
    SCOPED_TRACE(key);
    EXPECT_EQ(s.font_name, ls.FontName);
    EXPECT_FLOAT_EQ(s.font_size, static_cast<float>(ls.FontSize));
    EXPECT_EQ(to_rgba(s.primary_colour), ls.PrimaryColour);
    EXPECT_EQ(to_rgba(s.secondary_colour), ls.SecondaryColour);
    EXPECT_EQ(to_rgba(s.outline_colour), ls.OutlineColour);
    EXPECT_EQ(to_rgba(s.back_colour), ls.BackColour);
    EXPECT_EQ(s.bold, ls.Bold != 0);
    EXPECT_EQ(s.italic, ls.Italic != 0);
    EXPECT_EQ(s.underline, ls.Underline != 0);
    EXPECT_EQ(s.strikeout, ls.StrikeOut != 0);
    // libass holds the scale as a factor, so 95 is compared as 0.95.
    EXPECT_FLOAT_EQ(s.scale_x / 100, static_cast<float>(ls.ScaleX));
    EXPECT_FLOAT_EQ(s.scale_y / 100, static_cast<float>(ls.ScaleY));
    EXPECT_FLOAT_EQ(s.spacing, static_cast<float>(ls.Spacing));
    EXPECT_FLOAT_EQ(s.angle, static_cast<float>(ls.Angle));
    EXPECT_EQ(s.border_style, ls.BorderStyle);
    EXPECT_FLOAT_EQ(s.outline, static_cast<float>(ls.Outline));
    EXPECT_FLOAT_EQ(s.shadow, static_cast<float>(ls.Shadow));
    // Sign's alignment 7, top left on the numeric keypad, is 5 in libass: 4 for top plus 1 for
    // left.
    EXPECT_EQ(s.alignment, vp::ssa_alignment_to_an(ls.Alignment));
    EXPECT_EQ(s.margin_l, ls.MarginL);
    EXPECT_EQ(s.margin_r, ls.MarginR);
    EXPECT_EQ(s.margin_v, ls.MarginV);
    ++compared;
  }
  // The loop skips a style whose name it can't find, so without this count a failed lookup would
  // go unnoticed.
  EXPECT_EQ(compared, 3);

  vp::SubCueStore store;
  ASSERT_TRUE(vp::load_subtitle_text(store, 10000, kScript, true));
  const auto& events = store.tracks.at(10000).events;
  ASSERT_EQ(static_cast<int>(events.size()), t->n_events);
  for (int i = 0; i < t->n_events; ++i) {
    const ASS_Event& le = t->events[i];
    const vp::SubEvent& e = events[static_cast<size_t>(i)];
    SCOPED_TRACE(le.Text);
    // Rounded, not truncated: 60.99 has no exact double, and its product with 1000 could fall just
    // below 60990.
    EXPECT_EQ(std::llround(e.start * 1000), le.Start);
    EXPECT_EQ(std::llround((e.end - e.start) * 1000), le.Duration);
    EXPECT_EQ(e.text->layer, le.Layer);
    EXPECT_EQ(e.text->text, le.Text);
    EXPECT_EQ(e.text->margin_l, le.MarginL);
    EXPECT_EQ(e.text->margin_v, le.MarginV);
    std::string style = t->styles[le.Style].Name;
    while (!style.empty() && style.front() == '*') style.erase(0, 1);
    EXPECT_EQ(e.text->style, style);
  }
}

TEST(LibassOracle, LegacyAlignmentMatches) {
  Lib lib;
  std::string script =
      "[Script Info]\nScriptType: v4.00\n\n[V4 Styles]\n"
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, TertiaryColour, BackColour, Bold, Italic, "
      "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, AlphaLevel, Encoding\n";
  // The valid legacy values (bit values 1-2 choose the column, 4 top, 8 middle).
  for (int a : {1, 2, 3, 5, 6, 7, 9, 10, 11}) {
    // 4 and 8 are not in the list because they give a row but no column.
    script += "Style: A" + std::to_string(a) + ",Arial,20,16777215,65535,0,0,0,0,1,2,0," + std::to_string(a) +
              ",10,10,10,0,0\n";
  }
  auto t = read(lib, script);
  ASSERT_NE(t, nullptr);
  const auto h = vp::parse_ass_header(script);
  for (int i = 1; i < t->n_styles; ++i) {
    std::string key = t->styles[i].Name;
    // Lower-cases the one letter in the name, so A10 is looked up as a10.
    key[0] = 'a';
    ASSERT_EQ(h.styles.count(key), 1u) << key;
    // For example 10 is middle (8) plus centre (2), which is 5 on the keypad.
    EXPECT_EQ(h.styles.at(key).alignment, vp::ssa_alignment_to_an(t->styles[i].Alignment)) << key;
  }
}

}  // namespace
