// Rendering every frame (24 fps) of a 200-line typeset ASS script at 1920 x 1080 with our
// renderer beside libass rendering the same script with the same font, in one run, for three
// writing systems: Latin (DejaVu Sans) and Japanese (Noto Sans CJK), which our renderer draws a
// character at a time, and Arabic (Noto Sans Arabic), which it shapes and orders. The figure is
// frames per second ("fps"); the goal is at least 0.5 x libass's. Both draw into premultiplied
// RGBA: ours composites itself, libass's images are blended by the loop below, as a player would.
//
// VELMORA_BENCH_SMOKE=1: 20 lines, 640 x 360, two seconds.

#include <benchmark/benchmark.h>

#include "bench_main.hpp"
#include "support/files.hpp"
#include "vplayer/subtitles/sub_layout.hpp"

#include <ass/ass.h>

#include <stdexcept>
#include <string>

namespace {

namespace vp = velmora_anime::vplayer;

using velmora_bench::smoke;

int lines() { return smoke() ? 20 : 200; }
// The script's PlayRes stays 1920 x 1080 whatever this returns, so a smoke run scales the same
// positions and sizes to a third.
int width() { return smoke() ? 640 : 1920; }
int height() { return smoke() ? 360 : 1080; }
double seconds() { return smoke() ? 2 : 60; }

// The family name goes into the script's style and into libass's default font, while the file
// supplies the bytes both renderers are given, so the two must name the same face. The words are
// pasted raw into event text, so they must hold no braces.
struct Writing {
  const char* family;
  const char* file;
  const char* words;  // what the lines say, between their tags
};
const Writing kWritings[] = {
    {"DejaVu Sans", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "Dialogue line number"},
    {"Noto Sans CJK JP", "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", "\xE5\x8F\xB0\xE8\xA9\x9E\xE3\x81\xAE\xE8\xA1\x8C\xE7\x95\xAA\xE5\x8F\xB7"},
    {"Noto Sans Arabic", "/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf",
     "\xD8\xB3\xD8\xB7\xD8\xB1 \xD8\xA7\xD9\x84\xD8\xAD\xD9\x88\xD8\xA7\xD8\xB1 \xD8\xB1\xD9\x82\xD9\x85"},
};

// An empty result counts as a failure, so a missing font stops the benchmark instead of timing
// some other face.
std::string font_bytes(const Writing& w) {
  std::string bytes = test_support::read_file(w.file);
  if (bytes.empty()) throw std::runtime_error(std::string("cannot read the font ") + w.file);
  return bytes;
}

// Formats seconds as the H:MM:SS.cc of ASS, cutting to whole centiseconds: 75.5 becomes 7550 and
// prints as 0:01:15.50.
std::string ts(double s) {
  int cs = static_cast<int>(s * 100);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d:%02d:%02d.%02d", cs / 360000, cs / 6000 % 60, cs / 100 % 60, cs % 100);
  return buf;
}

// Dialogue at the bottom and typeset signs: positioned, moving, rotated, blurred, clipped,
// boxed and drawn, with several lines on screen at once.
std::vector<std::pair<std::string, std::string>> events(const Writing& w) {
  const std::string words = w.words;
  const std::string kinds[] = {
      words + " {n} " + words,
      "{\\an7\\pos(200,150)\\fs40\\bord3\\blur2}" + words + " {n}",
      "{\\an5\\move(300,500,1500,500)\\fs50\\bord2}" + words + " {n}",
      "{\\an5\\pos(960,300)\\frz15\\fs60\\3c&H402000&\\bord4}" + words + " {n}",
      "{\\an8\\pos(960,80)\\fs36\\clip(600,40,1300,140)\\fad(200,200)}" + words + " {n}",
      "{\\an1\\pos(100,1000)\\p1\\bord2\\blur1}m 0 0 l 300 0 300 80 0 80 b 150 120 100 40 0 0",
      "{\\an9\\pos(1800,200)\\fs30\\i1\\b1\\u1}" + words + " {n}",
  };
  std::vector<std::pair<std::string, std::string>> out;
  const int n = lines();
  const double span = seconds();
  for (int i = 0; i < n; ++i) {
    // Starts are spread evenly. In a full run they are 60 / 200 = 0.3 s apart and an event lasts
    // 1.8 + 1.5 = 3.3 s, so about eleven overlap; near the end they are cut at the script's
    // length.
    double start = span * i / n;
    double end = std::min(start + span * 6 / n + 1.5, span);
    std::string text = kinds[i % 7];
    // The drawing has no {n}, so the search can fail and its text is left as it is.
    if (auto at = text.find("{n}"); at != std::string::npos) text.replace(at, 3, std::to_string(i));
    // The two halves stay apart because libass reads them joined as a script line, while
    // BM_OurRenderer takes only the text and works out the times itself.
    out.push_back({"Dialogue: 0," + ts(start) + "," + ts(end) + ",Default,,0,0,0,,", text});
  }
  return out;
}

std::string script(const Writing& w) {
  std::string s =
      "[Script Info]\nScriptType: v4.00+\nPlayResX: 1920\nPlayResY: 1080\nScaledBorderAndShadow: yes\n\n"
      "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
      "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
      "MarginL, MarginR, MarginV, Encoding\n"
      "Style: Default," +
      std::string(w.family) +
      ",56,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,2.5,1.5,2,"
      "60,60,50,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  for (const auto& [head, text] : events(w)) s += head + text + "\n";
  return s;
}

// 1440 frames in a full run, 48 in a smoke run.
int frame_count() { return static_cast<int>(seconds() * 24); }

void BM_OurRenderer(benchmark::State& state) {
  const Writing& w = kWritings[state.range(0)];
  std::string fb = font_bytes(w);
  auto font = std::make_shared<const std::vector<uint8_t>>(fb.begin(), fb.end());
  vp::AssHeader header = vp::parse_ass_header(script(w));
  std::vector<vp::TimedAssEvent> all;
  int64_t order = 0;
  const double span = seconds();
  const int n = lines();
  for (const auto& [head, text] : events(w)) {
    // This is the form events have inside Matroska: read order, layer, style, name, margins,
    // effect, text. It carries no times, so they are added beside the parsed line below.
    auto line = vp::parse_ass_event_line(std::to_string(order) + ",0,Default,,0,0,0,," + text);
    if (!line) throw std::runtime_error("an event line did not parse: " + text);
    // Repeats the timing formula of events(); the two must change together, or the renderers would
    // draw different sets of lines.
    double start = span * order / n;
    all.push_back({std::make_shared<const vp::AssEventLine>(*line), start, std::min(start + span * 6 / n + 1.5, span)});
    ++order;
  }
  vp::FontTable fonts = vp::font_table_from_attachments({{"font", font}});
  // Only the attached face, as libass gets it.
  static const vp::SystemFontIndex none;
  // Static because the lambdas below capture nothing and hand out references, which must stay
  // valid for as long as the renderer may call them.
  static const std::vector<std::string> no_fallbacks;
  fonts.system_index = []() -> const vp::SystemFontIndex& { return none; };
  fonts.fallback_names = []() -> const std::vector<std::string>& { return no_fallbacks; };
  // Created once, outside the timed loop, so what it caches can carry over from frame to frame as
  // in playback.
  auto renderer = vp::sub_raster_caches_new(std::move(fonts));
  vp::RgbaCanvas target;
  int64_t frames = 0, drawn = 0;
  for (auto _ : state) {
    for (int f = 0; f < frame_count(); ++f) {
      double t = f / 24.0;
      std::vector<vp::TimedAssEvent> active;
      for (const auto& e : all) {
        // The end is exclusive: an event ending exactly at t is gone. Picking the active events is
        // part of the timed work.
        if (e.start <= t && t < e.end) active.push_back(e);
      }
      target.reset(width(), height());
      if (vp::ass_render_frame(*renderer, header, active, t, target, 1.0f)) ++drawn;
      ++frames;
    }
  }
  // Without this, a renderer that produced nothing would report a very high rate.
  if (drawn == 0) state.SkipWithError("no frame drew anything");
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_Libass(benchmark::State& state) {
  const Writing& w = kWritings[state.range(0)];
  std::string fb = font_bytes(w);
  ASS_Library* lib = ass_library_init();
  ass_set_message_cb(lib, [](int, const char*, va_list, void*) {}, nullptr);
  ass_add_font(lib, "font", fb.data(), static_cast<int>(fb.size()));
  ASS_Renderer* r = ass_renderer_init(lib);
  ass_set_frame_size(r, width(), height());
  ass_set_storage_size(r, width(), height());
  ass_set_shaper(r, ASS_SHAPING_COMPLEX);
  // No default font file and no system provider, so only the font added above is available.
  ass_set_fonts(r, nullptr, w.family, ASS_FONTPROVIDER_NONE, nullptr, 0);
  std::string text = script(w);
  ASS_Track* track = ass_read_memory(lib, text.data(), text.size(), nullptr);
  if (track == nullptr) throw std::runtime_error("libass did not read the script");
  std::vector<uint8_t> target;
  int64_t frames = 0, drawn = 0;
  for (auto _ : state) {
    for (int f = 0; f < frame_count(); ++f) {
      // Clearing the frame is timed here, as the canvas reset is for our renderer.
      target.assign(static_cast<size_t>(width()) * height() * 4, 0);
      int change = 0;
      // libass takes whole milliseconds, so frame 1 is asked for at 41 ms. The change flag is
      // ignored: an unchanged picture is blended again too.
      ASS_Image* images = ass_render_frame(r, track, f * 1000 / 24, &change);
      if (images != nullptr) ++drawn;
      for (ASS_Image* img = images; img != nullptr; img = img->next) {
        // The low byte of a libass colour is transparency, 0 being opaque, so it is inverted: 0x80
        // gives an opacity of 127.
        const uint32_t a0 = 255 - (img->color & 0xFF);
        const uint32_t cr = img->color >> 24, cg = (img->color >> 16) & 0xFF, cb = (img->color >> 8) & 0xFF;
        for (int y = 0; y < img->h; ++y) {
          // Nothing is clipped here; the loop relies on each image lying inside the frame.
          uint8_t* d = target.data() + (static_cast<size_t>(img->dst_y + y) * width() + img->dst_x) * 4;
          const uint8_t* m = img->bitmap + y * img->stride;
          for (int x = 0; x < img->w; ++x, d += 4) {
            // Coverage times opacity: a mask value of 128 at opacity 127 gives 16256 / 255 = 63.
            uint32_t a = m[x] * a0 / 255;
            if (a == 0) continue;
            uint32_t inv = 255 - a;
            // The image's colour is straight and is multiplied by alpha here; the target is
            // already premultiplied, so it is only scaled by what shows through. White at alpha 63
            // over an empty pixel gives 63 in all four channels.
            d[0] = static_cast<uint8_t>((cr * a + d[0] * inv) / 255);
            d[1] = static_cast<uint8_t>((cg * a + d[1] * inv) / 255);
            d[2] = static_cast<uint8_t>((cb * a + d[2] * inv) / 255);
            d[3] = static_cast<uint8_t>(a + d[3] * inv / 255);
          }
        }
      }
      // Nothing reads the blended pixels, so this keeps the compiler from dropping the work.
      benchmark::DoNotOptimize(target.data());
      ++frames;
    }
  }
  if (drawn == 0) state.SkipWithError("no frame drew anything");
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  // The track and the renderer were made from the library, so it is released last.
  ass_free_track(track);
  ass_renderer_done(r);
  ass_library_done(lib);
}

// 0 Latin, 1 Japanese, 2 Arabic.
BENCHMARK(BM_OurRenderer)->Unit(benchmark::kMillisecond)->Iterations(1)->DenseRange(0, 2);
BENCHMARK(BM_Libass)->Unit(benchmark::kMillisecond)->Iterations(1)->DenseRange(0, 2);

}  // namespace
