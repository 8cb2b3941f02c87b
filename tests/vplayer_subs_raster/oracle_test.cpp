// Our renderer against libass on the same script, font file and frame size. Pixels differ
// (outline rasterisers, box versus gaussian blur, shaping), so each case compares where ink is:
// the bounding box of the alpha above a quarter, and the overlap of the two inked areas
// (intersection over union). Measured agreement is 0.94 to 1.0 with boxes within a pixel; the
// limits (2 px, 0.9) leave room for rasteriser rounding while a misplaced line, a glyph off by
// two pixels, a missing border or an inverted clip all fall far below them. The blur is a box
// filter here and a gaussian there, so its case allows 3 px and 0.85.

#include "vplayer/subtitles/sub_file.hpp"
#include "vplayer/subtitles/sub_layout.hpp"

#include "support/files.hpp"

#include <ass/ass.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace velmora_anime::vplayer {
namespace {

constexpr int kW = 640, kH = 360;
const char* const kOracleFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

constexpr const char* kTenFields = "Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text";

// `info` holds the [Script Info] lines after the script space; `events` the events Format line's
// fields (the Dialogue line gives the usual ten whatever they are).
std::string script(const std::string& style_extra, const std::string& text,
                   const std::string& info = "ScaledBorderAndShadow: yes\nWrapStyle: 0\n",
                   const std::string& events = kTenFields) {
  return "[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 180\n" + info +
         "\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, "
         "OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
         "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
         "Style: Default,DejaVu Sans,24,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0," +
         style_extra +
         ",10,10,10,1\n\n[Events]\nFormat: " + events + "\nDialogue: 0,0:00:00.00,0:00:10.00,Default,,0,0,0,," + text +
         "\n";
}

// Alpha of a picture: 0..255 per pixel.
using Alpha = std::vector<uint8_t>;

Alpha libass_alpha(const std::string& text, const std::string& font) {
  ASS_Library* lib = ass_library_init();
  ass_add_font(lib, "DejaVuSans.ttf", font.data(), static_cast<int>(font.size()));
  ASS_Renderer* r = ass_renderer_init(lib);
  ass_set_frame_size(r, kW, kH);
  ass_set_storage_size(r, kW, kH);
  ass_set_fonts(r, nullptr, "DejaVu Sans", ASS_FONTPROVIDER_NONE, nullptr, 0);
  std::string buf = text;
  ASS_Track* track = ass_read_memory(lib, buf.data(), buf.size(), nullptr);
  Alpha out(kW * kH, 0);
  int change = 0;
  for (ASS_Image* img = ::ass_render_frame(r, track, 1000, &change); img != nullptr; img = img->next) {
    uint32_t opacity = 255 - (img->color & 0xFF);
    for (int y = 0; y < img->h; ++y) {
      for (int x = 0; x < img->w; ++x) {
        uint32_t a = img->bitmap[y * img->stride + x] * opacity / 255;
        uint8_t& d = out[(img->dst_y + y) * kW + img->dst_x + x];
        d = static_cast<uint8_t>(a + d * (255 - a) / 255);
      }
    }
  }
  ass_free_track(track);
  ass_renderer_done(r);
  ass_library_done(lib);
  return out;
}

struct Ours {
  Alpha alpha;
  RgbaCanvas picture;
  std::optional<PixelRect> changed;
};

Ours our_render(const std::string& text, const FontBytes& font) {
  AssHeader header = parse_ass_header(text);
  std::vector<TimedAssEvent> events;
  // Read as the external file loader reads the script.
  SubCueStore store;
  EXPECT_TRUE(load_subtitle_text(store, 10000, text, true));
  for (const SubEvent& e : store.tracks.at(10000).events) events.push_back({e.text, e.start, e.end});
  FontTable table = font_table_from_attachments({FontAttachment{"dejavusans.ttf", font}});
  SystemFontIndex none;
  table.system_index = [&]() -> const SystemFontIndex& { return none; };
  auto renderer = sub_raster_caches_new(std::move(table));
  Ours o;
  o.picture.reset(kW, kH);
  o.changed = ass_render_frame(*renderer, header, events, 1.0, o.picture, 1.0f);
  o.alpha.resize(kW * kH);
  for (int i = 0; i < kW * kH; ++i) o.alpha[i] = o.picture.px[i * 4 + 3];
  return o;
}

struct Ink {
  int x0 = kW, y0 = kH, x1 = -1, y1 = -1;
  bool empty() const { return x1 < 0; }
};
Ink ink_of(const Alpha& a) {
  Ink b;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      if (a[y * kW + x] < 64) continue;
      b.x0 = std::min(b.x0, x);
      b.y0 = std::min(b.y0, y);
      b.x1 = std::max(b.x1, x);
      b.y1 = std::max(b.y1, y);
    }
  }
  return b;
}
double iou(const Alpha& a, const Alpha& b) {
  size_t both = 0, any = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    bool x = a[i] >= 64, y = b[i] >= 64;
    both += x && y;
    any += x || y;
  }
  return any == 0 ? 1 : static_cast<double>(both) / any;
}

TEST(AgainstLibass, InkWhereLibassPutsIt) {
  std::string font_bytes = test_support::read_file(kOracleFontPath);
  auto font = std::make_shared<const std::vector<uint8_t>>(font_bytes.begin(), font_bytes.end());
  struct Case {
    const char* name;
    std::string script;
    int box_tolerance;
    double min_iou;
    std::string libass_script = {};  // libass's copy, where it reads the script otherwise
  } cases[] = {
      {"plain, bottom centre", script("1,0,0,2", "Velmora subtitles"), 2, 0.9},
      {"border 2 scaled", script("1,2,0,2", "Outline"), 2, 0.9},
      {"border 2 unscaled", script("1,2,0,2", "Outline", "ScaledBorderAndShadow: no\n"), 2, 0.9},
      // Borders wide enough that scaling them (by 2 here) moves the ink well past the tolerance. A
      // script without the key scales them; libass reads it as unscaled, so its copy says yes.
      {"border 6 without the key", script("1,6,0,2", "Outline", "WrapStyle: 0\n"), 2, 0.9,
       script("1,6,0,2", "Outline", "ScaledBorderAndShadow: yes\nWrapStyle: 0\n")},
      // Events of another Format line (libass scales these too).
      {"border 6, SSA events format",
       script("1,6,0,2", "Outline", "", "Marked, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text"), 2,
       0.9},
      {"opaque box 6 scaled", script("3,6,0,2", "Boxed line"), 2, 0.9},
      {"shadow 3", script("1,0,3,2", "Shadow"), 2, 0.9},
      {"opaque box", script("3,2,0,2", "Boxed line"), 2, 0.9},
      {"top left at a position", script("1,0,0,2", "{\\an7\\pos(20,30)}Placed"), 2, 0.9},
      {"centred at a position", script("1,0,0,2", "{\\an5\\pos(160,90)\\fs40}Middle"), 2, 0.9},
      {"rotated about the anchor", script("1,0,0,2", "{\\an5\\pos(160,90)\\frz90}Turn"), 2, 0.9},
      {"rotated about the origin", script("1,0,0,2", "{\\an7\\pos(100,20)\\org(100,20)\\frz-30}Turn"), 2, 0.9},
      {"rect clip", script("1,0,0,2", "{\\an5\\pos(160,90)\\fs60\\clip(100,60,160,120)}Clipped"), 2, 0.9},
      {"inverse rect clip", script("1,0,0,2", "{\\an5\\pos(160,90)\\fs60\\iclip(100,60,160,120)}Clipped"), 2, 0.9},
      {"drawing", script("1,0,0,2", "{\\an7\\pos(40,40)\\p1}m 0 0 l 100 0 100 50 0 50{\\p0}"), 2, 0.95},
      {"drawing clip", script("1,0,0,2", "{\\an5\\pos(160,90)\\fs60\\clip(m 100 60 l 200 60 100 120)}Clipped"), 2, 0.9},
      {"wrapped", script("1,0,0,2", "A line long enough that it has to wrap onto a second line somewhere"), 2, 0.9},
      {"blurred border", script("1,2,0,2", "{\\blur2}Soft"), 3, 0.85},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Alpha ref = libass_alpha(c.libass_script.empty() ? c.script : c.libass_script, font_bytes);
    Ours ours = our_render(c.script, font);
    Ink a = ink_of(ref), b = ink_of(ours.alpha);
    EXPECT_FALSE(a.empty());
    EXPECT_FALSE(b.empty());
    EXPECT_NEAR(b.x0, a.x0, c.box_tolerance);
    EXPECT_NEAR(b.y0, a.y0, c.box_tolerance);
    EXPECT_NEAR(b.x1, a.x1, c.box_tolerance);
    EXPECT_NEAR(b.y1, a.y1, c.box_tolerance);
    EXPECT_GE(iou(ref, ours.alpha), c.min_iou);
    ASSERT_TRUE(ours.changed);
    EXPECT_LE(ours.changed->left, static_cast<uint32_t>(b.x0));
    EXPECT_GT(ours.changed->right, static_cast<uint32_t>(b.x1));
  }
}

// Cases libass does not share (it keeps shadows at 0 or more) or that need no oracle.
TEST(OwnRenderer, ShadowBlurFadeAndEmptyEvents) {
  std::string font_bytes = test_support::read_file(kOracleFontPath);
  auto font = std::make_shared<const std::vector<uint8_t>>(font_bytes.begin(), font_bytes.end());
  auto ink = [&](const std::string& text) { return ink_of(our_render(script("1,0,0,2", text), font).alpha); };
  Ink plain = ink("{\\an7\\pos(20,20)}Shade");
  Ink down = ink("{\\an7\\pos(20,20)\\shad3}Shade");
  Ink up = ink("{\\an7\\pos(20,20)\\shad-3}Shade");
  // The shadow moves 3 x the border scale (2 here) pixels.
  EXPECT_EQ(down.x1 - plain.x1, 6);
  EXPECT_EQ(down.y1 - plain.y1, 6);
  EXPECT_EQ(plain.x0 - up.x0, 6);
  EXPECT_EQ(plain.y0 - up.y0, 6);

  // A blur whose deviation (0.1 x sy = 0.2 pixels) stays at most 0.3 changes nothing.
  Ours sharp = our_render(script("1,0,0,2", "{\\an7\\pos(20,20)}Shade"), font);
  Ours faint = our_render(script("1,0,0,2", "{\\an7\\pos(20,20)\\blur0.1}Shade"), font);
  EXPECT_EQ(sharp.alpha, faint.alpha);
  // Without border or shadow the changed rectangle is the shape's bounds plus 4 pixels.
  ASSERT_TRUE(sharp.changed);
  Ink s = ink_of(sharp.alpha);
  EXPECT_NEAR(static_cast<int>(sharp.changed->left), s.x0 - 4, 1);
  EXPECT_NEAR(static_cast<int>(sharp.changed->bottom), s.y1 + 1 + 4, 2);

  // Half way into a 500 ms fade-in (the frame is drawn 1 s in) the text draws at half alpha.
  Ours fading = our_render(script("1,0,0,2", "{\\an7\\pos(20,20)\\fad(2000,0)}Shade"), font);
  uint8_t full = *std::max_element(sharp.alpha.begin(), sharp.alpha.end());
  uint8_t half = *std::max_element(fading.alpha.begin(), fading.alpha.end());
  EXPECT_EQ(full, 255);
  EXPECT_NEAR(half, 127, 1);

  // A blurred fill without border is soft; with a border the fill stays sharp.
  Ours soft = our_render(script("1,0,0,2", "{\\an7\\pos(20,20)\\blur3}Shade"), font);
  EXPECT_LT(*std::max_element(soft.alpha.begin(), soft.alpha.end()), 255);
  Ours edged = our_render(script("1,1,0,2", "{\\an7\\pos(20,20)\\blur3}Shade"), font);
  size_t white = 0;
  for (size_t i = 0; i < edged.alpha.size(); ++i) {
    const uint8_t* p = edged.picture.px.data() + i * 4;
    white += p[0] == 255 && p[3] == 255;
  }
  EXPECT_GT(white, 100u);

  // Nothing to draw: a lone line break, an event off the picture, a fully faded event.
  for (const char* text : {"\\N", "{\\an7\\pos(400,400)}Gone", "{\\fade(255,255,255,0,0,0,0)}Hidden"}) {
    SCOPED_TRACE(text);
    Ours none = our_render(script("1,0,0,2", text), font);
    EXPECT_FALSE(none.changed);
    EXPECT_TRUE(ink_of(none.alpha).empty());
  }
}

// The opaque box of border style 3 is padded by the border width in script units whether
// borders scale or not (libass pads by output pixels when they do not, so no oracle here).
TEST(OwnRenderer, AnOpaqueBoxIsPaddedInScriptUnits) {
  std::string font_bytes = test_support::read_file(kOracleFontPath);
  auto font = std::make_shared<const std::vector<uint8_t>>(font_bytes.begin(), font_bytes.end());
  const Ink scaled = ink_of(our_render(script("3,6,0,2", "Boxed line"), font).alpha);
  const Ink unscaled = ink_of(our_render(script("3,6,0,2", "Boxed line", "ScaledBorderAndShadow: no\n"), font).alpha);
  const Ink bare = ink_of(our_render(script("3,0,0,2", "Boxed line"), font).alpha);
  EXPECT_EQ(unscaled.x0, scaled.x0);
  EXPECT_EQ(unscaled.y0, scaled.y0);
  EXPECT_EQ(unscaled.x1, scaled.x1);
  EXPECT_EQ(unscaled.y1, scaled.y1);
  EXPECT_NEAR(bare.x0 - unscaled.x0, 12, 1) << "6 script units are 12 pixels at 640 x 360";
  EXPECT_NEAR(unscaled.y1 - bare.y1, 12, 1);
}

// Hostile values stay bounded: sizes, borders, blurs and scales far beyond any picture.
TEST(OwnRenderer, HostileValuesDrawWithinThePicture) {
  std::string font_bytes = test_support::read_file(kOracleFontPath);
  auto font = std::make_shared<const std::vector<uint8_t>>(font_bytes.begin(), font_bytes.end());
  std::string many = "{\\an7\\pos(0,0)\\p1}m 0 0";
  for (int i = 0; i < 200000; ++i) many += i % 2 ? " l 300 " + std::to_string(i % 170) : " l 0 " + std::to_string(i % 170);
  for (const std::string& text : {std::string("{\\fs1e9}Huge text"), std::string("{\\bord1e9}Border"),
                                  std::string("{\\blur1e9\\be1e9}Blur"), std::string("{\\fscx1e9\\fscy1e9}Wide"),
                                  std::string("{\\fsp1e9}Spaced out"), std::string("{\\shad-1e9}Shadow"), many}) {
    SCOPED_TRACE(text.substr(0, 30));
    Ours o = our_render(script("1,0,0,2", text), font);
    if (o.changed) {
      EXPECT_LE(o.changed->right, static_cast<uint32_t>(kW));
      EXPECT_LE(o.changed->bottom, static_cast<uint32_t>(kH));
    }
  }
}

// Pictures kept from earlier frames must equal fresh renders: a still event is reused, while
// movement, fades, transforms, karaoke, clips and a changed scale or size draw anew.
TEST(OwnRenderer, FramesFromKeptPicturesMatchFreshRenders) {
  std::string font_bytes = test_support::read_file(kOracleFontPath);
  auto font = std::make_shared<const std::vector<uint8_t>>(font_bytes.begin(), font_bytes.end());
  AssHeader header = parse_ass_header(script("1,1,1,2", "x"));
  std::vector<TimedAssEvent> events;
  int64_t order = 0;
  for (const char* text : {"Still {\\b1}line",
                           "{\\an7\\pos(10,10)\\clip(10,10,60,30)\\blur1}Clipped",
                           "{\\an7\\pos(10,40)\\iclip(m 10 40 l 60 40 60 60)}Inverse",
                           "{\\move(20,100,300,100,200,1800)}Moving",
                           "{\\an8\\fad(600,0)}Fading in",
                           "{\\an5\\pos(160,90)\\t(0,2000,\\frz40\\1c&H0000FF&)}Turning",
                           "{\\an9\\k50}Ka{\\k50}ra{\\k50}oke"}) {
    auto line = parse_ass_event_line(std::to_string(order++) + ",0,Default,,0,0,0,," + text);
    ASSERT_TRUE(line);
    events.push_back({std::make_shared<const AssEventLine>(*line), 0, 10});
  }
  auto table = [&] {
    FontTable t = font_table_from_attachments({FontAttachment{"dejavusans.ttf", font}});
    t.system_index = []() -> const SystemFontIndex& {
      static const SystemFontIndex none;
      return none;
    };
    return t;
  };
  auto kept = sub_raster_caches_new(table());
  struct Frame {
    double time;
    int w, h;
    float scale;
  } frames[] = {{0.2, kW, kH, 1}, {0.3, kW, kH, 1}, {0.3, kW, kH, 1}, {2.5, kW, kH, 1}, {2.6, kW, kH, 1},
                {2.6, kW, kH, 1.5f}, {2.6, 320, 180, 1.5f}, {2.6, kW, kH, 1}, {0.2, kW, kH, 1}};
  for (const Frame& f : frames) {
    SCOPED_TRACE(testing::Message() << f.time << " s " << f.w << "x" << f.h << " scale " << f.scale);
    auto fresh = sub_raster_caches_new(table());
    RgbaCanvas a, b;
    a.reset(f.w, f.h);
    b.reset(f.w, f.h);
    auto ra = ass_render_frame(*kept, header, events, f.time, a, f.scale);
    auto rb = ass_render_frame(*fresh, header, events, f.time, b, f.scale);
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(std::tie(ra->left, ra->top, ra->right, ra->bottom), std::tie(rb->left, rb->top, rb->right, rb->bottom));
    EXPECT_TRUE(a.px == b.px);
  }
}

}  // namespace
}  // namespace velmora_anime::vplayer
