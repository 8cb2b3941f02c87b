// Whole pictures of short scripts in several writing systems, ours against libass with its complex
// shaper, both given the same font files at 1280 x 720. libass runs with whole-text layout and
// bracket pairing, the way our renderer lays out a line: bidi over the whole line and shaping
// across override tags (its default splits a line at every override tag, unjoining the letters
// there and putting the pieces left to right). Each picture is composed over grey and
// compared by SSIM (luma, 11 x 11 Gaussian windows) over the box either renderer inked, so that
// the empty rest of the frame does not flatter the figure. The rasterisers differ (and libass
// kerns Latin text, which our per-character path does not), so no script reaches 1; a script
// whose letters stand unjoined or in the wrong order falls far below the others.
// The pictures, ours left of libass's, go to the build folder's screens/.

#include "vplayer/subtitles/sub_layout.hpp"

#include "support/files.hpp"

#include <ass/ass.h>
#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// A namespace of its own: the test files of this program share unity batches.
// The build folder, whose screens/ the pictures go to (velmora_path_constant).
extern const char* const velmora_built_in;

namespace velmora_anime::vplayer::script_pictures {
namespace {

namespace fs = std::filesystem;

constexpr int kW = 1280, kH = 720;
constexpr double kGrey = 128;
const fs::path kNoto = "/usr/share/fonts/truetype/noto";
const fs::path kCjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

const std::vector<fs::path>& font_files() {
  static const std::vector<fs::path> files = {kNoto / "NotoSans-Regular.ttf",        kNoto / "NotoSansArabic-Regular.ttf",
                                              kNoto / "NotoSansDevanagari-Regular.ttf", kNoto / "NotoSansHebrew-Regular.ttf",
                                              kNoto / "NotoSansThai-Regular.ttf",      kCjk};
  return files;
}

std::string script(const std::string& text, const std::string& style_font = "Noto Sans") {
  return "[Script Info]\nScriptType: v4.00+\nPlayResX: 1280\nPlayResY: 720\nScaledBorderAndShadow: yes\nWrapStyle: 0\n\n"
         "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
         "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
         "MarginL, MarginR, MarginV, Encoding\n"
         "Style: Default," + style_font + ",52,&H00FFFFFF,&H0000FFFF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,2.5,1,2,40,40,"
         "40,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
         "Dialogue: 0,0:00:00.00,0:00:10.00,Default,,0,0,0,," +
         text + "\n";
}

// RGB over grey, 3 bytes a pixel.
using Picture = std::vector<uint8_t>;

Picture libass_picture(const std::string& text, const std::string& style_font = "") {
  const bool system = !style_font.empty();
  ASS_Library* lib = ass_library_init();
  ass_set_message_cb(lib, [](int, const char*, va_list, void*) {}, nullptr);
  if (!system) {
    for (const fs::path& f : font_files()) {
      std::string bytes = test_support::read_file(f);
      ass_add_font(lib, f.filename().c_str(), bytes.data(), static_cast<int>(bytes.size()));
    }
  }
  ASS_Renderer* r = ass_renderer_init(lib);
  ass_set_frame_size(r, kW, kH);
  ass_set_storage_size(r, kW, kH);
  ass_set_shaper(r, ASS_SHAPING_COMPLEX);
  if (system) {
    ass_set_fonts(r, nullptr, "sans-serif", ASS_FONTPROVIDER_FONTCONFIG, nullptr, 1);
  } else {
    ass_set_fonts(r, nullptr, "Noto Sans", ASS_FONTPROVIDER_NONE, nullptr, 0);
  }
  std::string buf = system ? script(text, style_font) : script(text);
  ASS_Track* track = ass_read_memory(lib, buf.data(), buf.size(), nullptr);
  ass_track_set_feature(track, ASS_FEATURE_WHOLE_TEXT_LAYOUT, 1);
  ass_track_set_feature(track, ASS_FEATURE_BIDI_BRACKETS, 1);
  Picture out(static_cast<size_t>(kW) * kH * 3, static_cast<uint8_t>(kGrey));
  int change = 0;
  for (ASS_Image* img = ::ass_render_frame(r, track, 5000, &change); img != nullptr; img = img->next) {
    const double opacity = (255 - (img->color & 0xFF)) / 255.0;
    const double rgb[3] = {static_cast<double>(img->color >> 24), static_cast<double>((img->color >> 16) & 0xFF),
                           static_cast<double>((img->color >> 8) & 0xFF)};
    for (int y = 0; y < img->h; ++y) {
      for (int x = 0; x < img->w; ++x) {
        const double a = img->bitmap[y * img->stride + x] / 255.0 * opacity;
        uint8_t* d = &out[(static_cast<size_t>(img->dst_y + y) * kW + img->dst_x + x) * 3];
        for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>(std::lround(d[c] * (1 - a) + rgb[c] * a));
      }
    }
  }
  ass_free_track(track);
  ass_renderer_done(r);
  ass_library_done(lib);
  return out;
}

// The system's font folders, indexed without an index file (which would land in the user's data
// folder).
const SystemFontIndex& system_fonts() {
  static const SystemFontIndex index = [] {
    std::vector<fs::path> folders = {"/usr/share/fonts"};
    std::error_code ec;
    for (fs::recursive_directory_iterator it("/usr/share/fonts", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory()) folders.push_back(it->path());
    }
    return build_font_index_in(folders, std::nullopt).index;
  }();
  return index;
}

Picture our_picture(const std::string& text, const std::string& style_font = "") {
  const bool system = !style_font.empty();
  const std::string s = system ? script(text, style_font) : script(text);
  AssHeader header = parse_ass_header(s);
  size_t at = s.find("Dialogue:");
  for (int i = 0; i < 3; ++i) at = s.find(',', at) + 1;
  auto line = parse_ass_event_line("0,0," + s.substr(at));
  EXPECT_TRUE(line);
  std::vector<FontAttachment> fonts;
  for (const fs::path& f : font_files()) {
    std::string bytes = test_support::read_file(f);
    fonts.push_back({f.filename().string(), std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end())});
  }
  if (system) fonts.clear();
  FontTable table = font_table_from_attachments(fonts);
  static const SystemFontIndex none;
  // libass falls back on its default family, given as Noto Sans.
  static const std::vector<std::string> fallbacks = {"noto sans"};
  if (system) {
    table.system_index = system_fonts;
  } else {
    table.system_index = []() -> const SystemFontIndex& { return none; };
    table.fallback_names = []() -> const std::vector<std::string>& { return fallbacks; };
  }
  auto renderer = sub_raster_caches_new(std::move(table));
  RgbaCanvas canvas;
  canvas.reset(kW, kH);
  ass_render_frame(*renderer, header, {{std::make_shared<const AssEventLine>(*line), 0, 10}}, 5.0, canvas, 1.0f);
  Picture out(static_cast<size_t>(kW) * kH * 3);
  for (size_t i = 0; i < static_cast<size_t>(kW) * kH; ++i) {
    const uint8_t* p = &canvas.px[i * 4];
    for (int c = 0; c < 3; ++c) out[i * 3 + c] = static_cast<uint8_t>(std::lround(p[c] + kGrey * (255 - p[3]) / 255.0));
  }
  return out;
}

struct Box {
  int x0 = kW, y0 = kH, x1 = 0, y1 = 0;  // right and bottom exclusive
  bool empty() const { return x1 <= x0; }
};

// Where either picture differs from the grey, padded by 8 pixels.
Box ink_box(const Picture& a, const Picture& b) {
  Box box;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const size_t i = (static_cast<size_t>(y) * kW + x) * 3;
      bool ink = false;
      for (int c = 0; c < 3; ++c) ink = ink || a[i + c] != kGrey || b[i + c] != kGrey;
      if (!ink) continue;
      box.x0 = std::min(box.x0, x);
      box.y0 = std::min(box.y0, y);
      box.x1 = std::max(box.x1, x + 1);
      box.y1 = std::max(box.y1, y + 1);
    }
  }
  if (box.empty()) return box;
  return {std::max(box.x0 - 8, 0), std::max(box.y0 - 8, 0), std::min(box.x1 + 8, kW), std::min(box.y1 + 8, kH)};
}

std::vector<double> luma(const Picture& p, const Box& b) {
  std::vector<double> out;
  for (int y = b.y0; y < b.y1; ++y) {
    for (int x = b.x0; x < b.x1; ++x) {
      const uint8_t* q = &p[(static_cast<size_t>(y) * kW + x) * 3];
      out.push_back(0.299 * q[0] + 0.587 * q[1] + 0.114 * q[2]);
    }
  }
  return out;
}

// Mean SSIM with an 11 x 11 Gaussian window (sigma 1.5), windows wholly inside the box.
double ssim(const std::vector<double>& a, const std::vector<double>& b, int w, int h) {
  constexpr int kR = 5;
  double g[2 * kR + 1], sum = 0;
  for (int i = -kR; i <= kR; ++i) sum += g[i + kR] = std::exp(-(i * i) / (2 * 1.5 * 1.5));
  for (double& v : g) v /= sum;
  const double c1 = std::pow(0.01 * 255, 2), c2 = std::pow(0.03 * 255, 2);
  // Separable blur of a, b, a², b², ab.
  auto blur = [&](const std::vector<double>& src) {
    std::vector<double> rows(src.size(), 0), out(src.size(), 0);
    for (int y = 0; y < h; ++y) {
      for (int x = kR; x < w - kR; ++x) {
        double v = 0;
        for (int k = -kR; k <= kR; ++k) v += g[k + kR] * src[y * w + x + k];
        rows[y * w + x] = v;
      }
    }
    for (int y = kR; y < h - kR; ++y) {
      for (int x = kR; x < w - kR; ++x) {
        double v = 0;
        for (int k = -kR; k <= kR; ++k) v += g[k + kR] * rows[(y + k) * w + x];
        out[y * w + x] = v;
      }
    }
    return out;
  };
  std::vector<double> aa(a.size()), bb(a.size()), ab(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    aa[i] = a[i] * a[i];
    bb[i] = b[i] * b[i];
    ab[i] = a[i] * b[i];
  }
  const auto ma = blur(a), mb = blur(b), saa = blur(aa), sbb = blur(bb), sab = blur(ab);
  double total = 0;
  size_t n = 0;
  for (int y = kR; y < h - kR; ++y) {
    for (int x = kR; x < w - kR; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      const double va = saa[i] - ma[i] * ma[i], vb = sbb[i] - mb[i] * mb[i], cov = sab[i] - ma[i] * mb[i];
      total += ((2 * ma[i] * mb[i] + c1) * (2 * cov + c2)) / ((ma[i] * ma[i] + mb[i] * mb[i] + c1) * (va + vb + c2));
      ++n;
    }
  }
  return n == 0 ? 0 : total / n;
}

double psnr(const std::vector<double>& a, const std::vector<double>& b) {
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (a[i] - b[i]) * (a[i] - b[i]);
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (se / a.size()));
}

void save_pair(const std::string& name, const Picture& ours, const Picture& ref, const Box& b) {
  constexpr int kGap = 4;  // black
  const int w = b.x1 - b.x0, h = b.y1 - b.y0, row = (2 * w + kGap) * 3;
  std::vector<uint8_t> px(static_cast<size_t>(row) * h, 0);
  for (int y = 0; y < h; ++y) {
    const size_t from = (static_cast<size_t>(b.y0 + y) * kW + b.x0) * 3;
    std::copy_n(&ours[from], w * 3, &px[static_cast<size_t>(y) * row]);
    std::copy_n(&ref[from], w * 3, &px[static_cast<size_t>(y) * row + (w + kGap) * 3]);
  }
  const fs::path dir = fs::path(velmora_built_in) / "screens";
  std::error_code ec;
  fs::create_directories(dir, ec);
  stbi_write_png((dir / ("subs_" + name + ".png")).c_str(), 2 * w + kGap, h, 3, px.data(), row);
}

TEST(ScriptsAgainstLibass, EveryWritingSystemIsShapedAndOrdered) {
  for (const fs::path& f : font_files()) {
    if (!fs::exists(f)) GTEST_SKIP() << "missing font " << f;
  }
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"latin_dialogue", "Where are you going at this hour?\\NThe last train left ten minutes ago."},
      // Drawn after its last syllable, when libass too shows every syllable in the primary colour.
      {"karaoke", "{\\k40}Ka{\\k30}ra{\\k50}o{\\k40}ke {\\k60}sing{\\k40}ing {\\kf80}a{\\ko50}long"},
      {"typeset_signs", "{\\an7\\pos(160,120)\\frz8\\fs72\\bord4\\c&H2020F0&\\3c&HFFFFFF&}CLOSED FOR REPAIRS"},
      {"cjk", "{\\fnNoto Sans CJK JP}今日はいい天気ですね。\\N明日も晴れるといいな。"},
      {"arabic", "{\\fnNoto Sans Arabic}مرحبا بكم في المحطة\\Nالقطار الأخير غادر قبل عشر دقائق"},
      {"arabic_wrapped",
       "{\\fnNoto Sans Arabic\\fs96}وصل القطار الأخير إلى المحطة بعد منتصف الليل ولم يكن هناك أحد على الرصيف ينتظره"},
      {"hindi", "{\\fnNoto Sans Devanagari}नमस्ते, आप कहाँ जा रहे हैं?\\Nकिताब मेरी है और क्षमा करें"},
      {"hebrew", "{\\fnNoto Sans Hebrew}שלום, מה שלומך היום?"},
      {"thai", "{\\fnNoto Sans Thai}สวัสดีครับ ยินดีที่ได้รู้จัก"},
      // Right to left around a left-to-right word and numbers; the Latin letters come from the fallback.
      {"mixed_direction", "{\\fnNoto Sans Arabic}الرصيف 3 (Platform 3) في 9:30 مساءً"},
      // Override tags inside words: the letters still join across them and the styled pieces
      // keep the line's right-to-left order.
      {"arabic_styled", "{\\fnNoto Sans Arabic}مرح{\\c&H0000FF&}با بك{\\c&H00FFFF&}م في{\\fs70} المحطة"},
  };
  // Measured 0.97 to 0.99 for every script, 0.92 for the long wrapped Arabic line, whose pen
  // positions drift a pixel from libass's (its advances are rounded per glyph). With letters
  // unjoined and in text order, Arabic gave 0.46, Hindi 0.40, Hebrew 0.44, mixed directions 0.39.
  // The styled Arabic line gives 0.91; laid out piece by piece, as libass does by default, 0.35.
  constexpr double kMinSsim = 0.88;
  std::map<std::string, double> figures;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Picture ref = libass_picture(c.text);
    const Picture ours = our_picture(c.text);
    const Box box = ink_box(ours, ref);
    ASSERT_FALSE(box.empty());
    const auto a = luma(ours, box), b = luma(ref, box);
    const double s = ssim(a, b, box.x1 - box.x0, box.y1 - box.y0);
    std::printf("[subs] %-15s SSIM %.3f  PSNR %.1f dB  (%dx%d)\n", c.name, s, psnr(a, b), box.x1 - box.x0, box.y1 - box.y0);
    figures[c.name] = s;
    save_pair(c.name, ours, ref, box);
    EXPECT_GE(s, kMinSsim);
  }
  // No script far below the Latin dialogue.
  for (const auto& [name, s] : figures) EXPECT_GE(s, figures["latin_dialogue"] - 0.08) << name;
}

// As the player runs: the style names a font the system lacks, so every face comes from the
// system's fallbacks, ours from its font index and fontconfig's choices per language, libass's
// from fontconfig. A script drawn from the wrong face (or none) falls far below.
TEST(ScriptsAgainstLibass, SystemFallbackFacesAgree) {
  for (const fs::path& f : font_files()) {
    if (!fs::exists(f)) GTEST_SKIP() << "missing font " << f;
  }
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"latin", "Where are you going at this hour?"},
      {"cjk", "今日はいい天気ですね。"},
      {"arabic", "مرحبا بكم في المحطة"},
      {"hindi", "किताब मेरी है। और क्षमा करें॥ 12"},
      {"hebrew", "שלום, מה שלומך היום?"},
      {"thai", "สวัสดีครับ ยินดีที่ได้รู้จัก"},
      {"mixed_direction", "الرصيف 3 (Platform 3) في 9:30 مساءً"},
  };
  // Measured 0.98 to 1.0.
  constexpr double kMinSsim = 0.9;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Picture ref = libass_picture(c.text, "Velmora Missing Face");
    const Picture ours = our_picture(c.text, "Velmora Missing Face");
    const Box box = ink_box(ours, ref);
    ASSERT_FALSE(box.empty());
    const auto a = luma(ours, box), b = luma(ref, box);
    const double s = ssim(a, b, box.x1 - box.x0, box.y1 - box.y0);
    std::printf("[subs] system %-15s SSIM %.3f  PSNR %.1f dB  (%dx%d)\n", c.name, s, psnr(a, b), box.x1 - box.x0,
                box.y1 - box.y0);
    save_pair(std::string("system_") + c.name, ours, ref, box);
    EXPECT_GE(s, kMinSsim);
  }
}

}  // namespace
}  // namespace velmora_anime::vplayer::script_pictures
