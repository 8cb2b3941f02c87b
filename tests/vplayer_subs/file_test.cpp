// External subtitle files: timestamps, SRT and WebVTT cues with their markup, ASS scripts, the
// format choice by extension, errors and loading twice.
#include "vplayer/subtitles/sub_file.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>

namespace {
namespace vp = velmora_anime::vplayer;

// Feeds subtitle text to the loaders, as a string or through a file in a temporary folder, and
// checks what lands in a SubCueStore. cues() flattens one stream into Cue values, so that times
// and text compare in a single EXPECT_EQ with exact doubles; style, layer and margins are read
// from the event's text line instead. Streams are told apart by integer keys. A load returns the
// number of cues it read or an error with a message.
struct Cue {
  double start, end;
  std::string text;
  bool operator==(const Cue&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Cue& c) { return o << c.start << "-" << c.end << " " << c.text; }

// Holds tracks_mu for the whole copy. The stream must be registered, because at() throws
// otherwise, and must hold text events, because e.text is dereferenced without a check.
std::vector<Cue> cues(const vp::SubCueStore& store, int32_t stream) {
  std::lock_guard lock(store.tracks_mu);
  std::vector<Cue> out;
  for (const auto& e : store.tracks.at(stream).events) out.push_back({e.start, e.end, e.text->text});
  return out;
}

// A time has two or three fields, with a comma or a point before the fraction. The leading field
// may have a fraction too: 1.5:00 is 1.5 * 60 + 0 = 90. A lone number, a fourth field and values
// that are not finite are refused, including 1e400, which overflows a double.
TEST(SubFile, Timestamps) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {{"00:01:02,500", 62.5}, {"01:02.5", 62.5}, {" 1:00:00 ", 3600}, {"62", std::nullopt},
               {"1:2:3:4", std::nullopt}, {"a:00", std::nullopt}, {"1.5:00", 90}, {"00:00:01.123456", 1.123456},
               {"00:nan", std::nullopt}, {"inf:00", std::nullopt}, {"00:00:1e400", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(vp::parse_sub_timestamp(c.text), c.want) << c.text;
}

TEST(SubFile, SrtAndWebVttCues) {
  vp::SubCueStore store;
  const std::string vtt =
      "\xEF\xBB\xBFWEBVTT\n\nNOTE a comment --- not a cue\n\n"
      "intro\n00:01.000 --> 00:02.500 align:start position:10%\nFirst <v Bob>line</v>\nsecond 1 > 0\n\n"
      "00:05.000 --> 00:04.000\nbackwards\n\n"
      "00:06.000 --> \nno end\n\n"
      "00:07.000 --> 00:08.000\n\n"
      "00:09.000 --> 00:10.000\n<i>it</i> <b>bo</b> <font color=\"#ff0000\">red</font> <u>u</u> <I>x</I> <unclosed\n";
  auto n = vp::load_subtitle_text(store, 10000, vtt, false);
  ASSERT_TRUE(n) << n.error().message;
  // The cues at 1, 5 and 9 s count; the one without an end time and the one without text are
  // dropped.
  EXPECT_EQ(*n, 3u);
  // An end before the start is replaced by start + 0.05, so 5 to 4 becomes 5 to 5.05. Italic and
  // bold tags become ASS overrides, other tags vanish but keep their text, and the lone > is
  // dropped, which leaves two spaces before the 0.
  EXPECT_EQ(cues(store, 10000), (std::vector<Cue>{
                                    {1, 2.5, "First line\\Nsecond 1  0"},
                                    {5, 5.05, "backwards"},
                                    {9, 10, "{\\i1}it{\\i0} {\\b1}bo{\\b0} red u {\\i1}x{\\i0} "},
                                }));
  const auto& ev = *store.tracks.at(10000).events[0].text;
  EXPECT_EQ(ev.style, "Default");
  EXPECT_EQ(ev.style_key, "default");
  EXPECT_TRUE(store.tracks.at(10000).header->scaled_border_and_shadow) << "as FFmpeg's converted cues";

  const std::string srt = "1\r\n00:00:01,000 --> 00:00:02,000\r\nHello\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\n"
                          "W\xFFrld\r\n";
  ASSERT_TRUE(vp::load_subtitle_text(store, 10001, srt, false));
  // The byte FF is not valid UTF-8 and becomes U+FFFD instead of failing the file.
  EXPECT_EQ(cues(store, 10001), (std::vector<Cue>{{1, 2, "Hello"}, {3, 4, "W\uFFFDrld"}}));
}

// Dialogue fields stand at their ten fixed places whatever the [Events] Format line says; the
// tenth keeps further commas, and a line of fewer than ten fields is skipped.
TEST(SubFile, AssEventsSplitIntoTenFields) {
  struct Case {
    const char* name;
    std::string events;
    std::vector<Cue> want;
    // The layer is the first field and margin_v the eighth, so a split that slips by one place
    // shows even where the text looks right.
    int32_t layer;
    float margin_v;
  } cases[] = {
      {"format ending in a comma",
       "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text,\n"
       "Dialogue: 3,0:00:01.00,0:00:02.00,Sign,,0,0,12,,No comma here",
       {{1, 2, "No comma here"}}, 3, 12},
      {"commas in the text",
       "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text,\n"
       "Dialogue: 0,0:00:01.00,0:00:02.00,Sign,,0,0,0,,Hi, all, again",
       {{1, 2, "Hi, all, again"}}, 0, 0},
      {"short format read by position",
       "Format: Layer, Start, End, Style, Text\n"
       "Dialogue: 1,0:00:01.00,0:00:02.00,Sign,,0,0,4,,Usual\n"
       "Dialogue: 1,0:00:03.00,0:00:04.00,Sign,Short",
       {{1, 2, "Usual"}}, 1, 4},
      {"SSA", "Format: Marked, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
              "Dialogue: Marked=0,0:00:01.00,0:00:02.00,Sign,,0,0,12,,Old",
       {{1, 2, "Old"}}, 0, 12},
      {"no format line", "Dialogue: 1,0:00:01.00,0:00:02.00,Sign,,0,0,4,,Usual", {{1, 2, "Usual"}}, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vp::SubCueStore store;
    const std::string script = "[V4+ Styles]\nFormat: Name, Fontsize\nStyle: Sign,40\n\n[Events]\n" + c.events + "\n";
    auto n = vp::load_subtitle_text(store, 10000, script, true);
    ASSERT_TRUE(n) << n.error().message;
    ASSERT_EQ(cues(store, 10000), c.want);
    const auto& ev = *store.tracks.at(10000).events[0].text;
    EXPECT_EQ(ev.layer, c.layer);
    EXPECT_EQ(ev.margin_v, c.margin_v);
  }
}

TEST(SubFile, AssScriptsAndErrors) {
  test_support::TempDir dir;
  const std::string script =
      "[Script Info]\nPlayResX: 1280\n\n[V4+ Styles]\nFormat: Name, Fontsize\nStyle: Sign,40\n\n[Events]\n"
      "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
      "Comment: 0,0:00:00.00,0:00:09.00,Sign,,0,0,0,,not shown\n"
      "Dialogue: 2,0:00:01.00,0:00:03.50,*Sign,Bob,5,6,7,fx,{\\move(0,0,1,1)}Hi, there\r\n"
      "dialogue:0,0:00:04.00,0:00:04.00,Default,,0,0,0,,zero length\n"
      "DIALOGUE: 0,0:00:05.00,0:00:06.00,Default,,0,0,0,,wrong case\n"
      "Dialogue: 0,0:00:05.00,0:00:06.00,Default,,0,0,0\n";
  test_support::write_file(dir / "show.ASS", script);
  vp::SubCueStore store;
  auto n = vp::load_subtitle_file(store, 10000, dir / "show.ASS");
  ASSERT_TRUE(n) << n.error().message;
  // The lower-case dialogue: line is accepted but DIALOGUE: is not. The last line has eight fields
  // where ten are needed.
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(cues(store, 10000), (std::vector<Cue>{{1, 3.5, "{\\move(0,0,1,1)}Hi, there"}, {4, 4.05, "zero length"}}));
  const auto& track = store.tracks.at(10000);
  // PlayResX 1280 alone gives a height of 1024, not the 960 of a 4:3 ratio.
  EXPECT_EQ(track.header->play_res_y, 1024);
  EXPECT_EQ(track.header->styles.at("sign").font_size, 40);
  const auto& ev = *track.events[0].text;
  EXPECT_EQ(ev.style, "Sign");
  EXPECT_EQ(ev.layer, 2);
  // Counted from zero with blank lines included: [Script Info] is 0, [Events] 7, Comment 9 and
  // this Dialogue 10.
  EXPECT_EQ(ev.read_order, 10) << "the line's number in the file";
  EXPECT_EQ(ev.margin_v, 7);
  EXPECT_TRUE(ev.animated);

  // Loaded again under the same key: all duplicates, still counted; under another key: its own.
  EXPECT_EQ(*vp::load_subtitle_file(store, 10000, dir / "show.ASS"), 2u);
  // The load returns the cues it read, while this counts the cues stored.
  EXPECT_EQ(vp::subs_event_count(store, 10000), 2u);
  EXPECT_EQ(*vp::load_subtitle_file(store, 10001, dir / "show.ASS"), 2u);
  EXPECT_EQ(vp::subs_event_count(store, 10001), 2u);

  // The extension decides: the same script named .srt has no "-->" cues.
  test_support::write_file(dir / "script.srt", script);
  EXPECT_EQ(vp::load_subtitle_file(store, 10002, dir / "script.srt").error().message,
            "No subtitle cues found in file");

  test_support::write_file(dir / "untimed.ssa", "[V4+ Styles]\nFormat: Name\nStyle: Kept\n[Events]\n"
                                                "Dialogue: 0,soon,later,Kept,,0,0,0,,x\n");
  // Neither time parses, so there is no cue, but the header was already stored by the time the
  // load fails.
  EXPECT_EQ(vp::load_subtitle_file(store, 10003, dir / "untimed.ssa").error().message,
            "No subtitle cues found in file");
  EXPECT_EQ(store.tracks.at(10003).header->styles.count("kept"), 1u) << "the stream stays registered";

  EXPECT_EQ(vp::load_subtitle_file(store, 10004, dir / "missing.vtt").error().message,
            "Failed to read subtitle file: No such file or directory");
  EXPECT_EQ(vp::load_subtitle_file(store, 10004, dir.path).error().message,
            "Failed to read subtitle file: Is a directory");
  // A file that can't be read fails before its stream is registered.
  EXPECT_EQ(store.tracks.count(10004), 0u);
}

}  // namespace
