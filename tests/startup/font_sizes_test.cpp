// Small text in the program's fonts, in a real shell: at the default window (1340 x 860, zoom 0.95)
// each family's smallest sizes keep their thin strokes (a hyphen and a minus are there, an "E" has
// its three bars where an "F" has two), the fonts are made again for the zoom of a larger window,
// and a second window that shared the atlas while that happened closes without taking the main
// window's text with it.

#include "platform/extra_windows.hpp"
#include "platform/gui_shell.hpp"
#include "support/gl_window.hpp"
#include "ui/font_bake.hpp"
#include "ui/theme.hpp"
#include "ui/zoom_fonts.hpp"

#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora_anime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Box {
  ImVec2 min, max;
};

// One glyph drawn alone, and the box its pixels fall in.
struct Probe {
  std::string what;
  int want_bars = 0;  // an "E" or "F": its bars, counted down a column; 0: a hyphen or a minus
  Box box;
  // A bar: the same glyph drawn large, and its area against the small one's.
  Box reference;
  float area = 0;
};

// Large enough for every stroke to be many pixels wide.
constexpr float kReferencePt = 40;

constexpr float kSizes[] = {10, 10.5f, 11, 11.5f, 12, 12.5f, 13};
struct Glyph {
  const char* text;
  int bars;  // 0: a single bar
};
constexpr Glyph kGlyphs[] = {{"-", 0}, {"\u2212", 0}, {"E", 3}, {"F", 2}};
const char* const kFamilyNames[] = {"proportional", "semibold", "bold", "monospace"};

// The box of `text`'s one glyph drawn by `font` at `px` with its top left at `pos`, as ImGui places it.
Box glyph_box(ImFont* font, float px, ImVec2 pos, const char* text) {
  unsigned int c = 0;
  ImTextCharFromUtf8(&c, text, nullptr);
  const ImFontGlyph* g = font->FindGlyph(static_cast<ImWchar>(c));
  const float s = px / font->FontSize;
  const float x = std::floor(pos.x), y = std::floor(pos.y);
  return {{x + g->X0 * s, y + g->Y0 * s}, {x + g->X1 * s, y + g->Y1 * s}};
}

// Draws `text` in a family at `size` points and says where its glyph fell.
Box draw_glyph(ImDrawList* dl, ui::Family f, float size, ImVec2 pos, const char* text) {
  ui::draw_text(dl, f, size, pos, ui::TEXT, text);
  return glyph_box(ui::family_font(f, size), ui::pt(size), pos, text);
}

// Draws every probe and says where each fell.
std::vector<Probe> draw_probes() {
  std::vector<Probe> out;
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::Begin("probes", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The references in a row of their own, below the small text.
  std::array<std::array<Box, std::size(kGlyphs)>, 4> reference;
  for (int f = 0; f < 4; ++f) {
    for (size_t g = 0; g < std::size(kGlyphs); ++g) {
      const ImVec2 pos(20 + (f * 4 + g) * 70.0f, 340);
      reference[f][g] = draw_glyph(dl, static_cast<ui::Family>(f), kReferencePt, pos, kGlyphs[g].text);
    }
  }
  auto probe = [&](std::string what, int f, size_t g, Box box, float px) {
    Probe p;
    p.what = std::move(what) + " \"" + kGlyphs[g].text + "\"";
    p.want_bars = kGlyphs[g].bars;
    p.box = box;
    p.reference = reference[f][g];
    p.area = px * px / (ui::pt(kReferencePt) * ui::pt(kReferencePt));
    out.push_back(p);
  };
  float y = 20;
  for (float size : kSizes) {
    float x = 20;
    for (int f = 0; f < 4; ++f) {
      for (size_t g = 0; g < std::size(kGlyphs); ++g) {
        const Box box = draw_glyph(dl, static_cast<ui::Family>(f), size, ImVec2(x, y), kGlyphs[g].text);
        probe(std::string(kFamilyNames[f]) + " " + std::to_string(size).substr(0, 4) + " pt", f, g, box, ui::pt(size));
        x += 40;
      }
      x += 20;
    }
    y += 32;
  }
  // ImGui's own text, as the subtitle popup's buttons and rows write it: the body size of the
  // proportional family.
  float x = 20;
  for (size_t g = 0; g < std::size(kGlyphs); ++g) {
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    ImGui::TextUnformatted(kGlyphs[g].text);
    const Box box = glyph_box(ImGui::GetFont(), ImGui::GetFontSize(), ImGui::GetItemRectMin(), kGlyphs[g].text);
    probe("toolkit text", 0, g, box, ImGui::GetFontSize());
    x += 40;
  }
  ImGui::End();
  return out;
}

int red(const platform::Screenshot& s, int x, int y) {
  if (x < 0 || y < 0 || x >= s.width || y >= s.height) return 0;
  return s.rgba[(static_cast<size_t>(y) * s.width + x) * 4];
}

// The light of a box and the pixel around it (text is light on black).
int ink(const platform::Screenshot& s, const Box& b) {
  int sum = 0;
  for (int y = static_cast<int>(std::floor(b.min.y)) - 1; y <= static_cast<int>(std::ceil(b.max.y)); ++y) {
    for (int x = static_cast<int>(std::floor(b.min.x)) - 1; x <= static_cast<int>(std::ceil(b.max.x)); ++x) {
      sum += red(s, x, y);
    }
  }
  return sum;
}

// What is wrong with the probe's pixels, or nothing.
std::string fault(const platform::Screenshot& s, const Probe& p) {
  if (p.want_bars == 0) {
    // A bar thinner than a pixel is grey, not gone: its light is its area, as drawn large.
    const float share = static_cast<float>(ink(s, p.box)) / (static_cast<float>(ink(s, p.reference)) * p.area);
    if (share < 0.75f) return "its bar has " + std::to_string(share).substr(0, 4) + " of its light";
    return {};
  }
  // Down a column right of the stem, the runs of rows lit at least half as bright as the
  // column's brightest.
  const int x = static_cast<int>(std::floor(p.box.min.x + 0.6f * (p.box.max.x - p.box.min.x)));
  const int y0 = static_cast<int>(std::floor(p.box.min.y)) - 1, y1 = static_cast<int>(std::ceil(p.box.max.y));
  int top = 0;
  for (int y = y0; y <= y1; ++y) top = std::max(top, red(s, x, y));
  int runs = 0;
  bool in = false;
  for (int y = y0; y <= y1; ++y) {
    const bool lit = red(s, x, y) * 2 >= top;
    runs += lit && !in ? 1 : 0;
    in = lit;
  }
  if (top < 64) return "its brightest bar is " + std::to_string(top);
  if (runs != p.want_bars) return std::to_string(runs) + " bars instead of " + std::to_string(p.want_bars);
  return {};
}

void expect_strokes(const platform::Screenshot& s, const std::vector<Probe>& probes, const std::string& when) {
  ASSERT_FALSE(probes.empty());
  int bad = 0;
  for (const Probe& p : probes) {
    const std::string f = fault(s, p);
    if (!f.empty()) {
      ++bad;
      ADD_FAILURE() << when << ": " << p.what << ": " << f;
    }
  }
  EXPECT_EQ(bad, 0) << when;
}

// Runs one step per frame: each returns true when done and the next may start.
class FontsApp final : public platform::GuiApp {
 public:
  using Step = std::function<bool(platform::GuiContext&, FontsApp&)>;
  explicit FontsApp(std::vector<std::pair<std::string, Step>> steps)
      : steps_(std::move(steps)), deadline_(Clock::now() + 60s) {}

  // As the program's shell does.
  void before_frame(platform::GuiContext& ctx) override {
    (void)fonts_.update([w = ctx.waker()] { w->request_repaint(); });
  }
  void update(platform::GuiContext& ctx) override {
    ui::ui_zoom_for_screen();
    probes = draw_probes();
    if (extra_shown) {
      platform::ExtraWindowOptions o;
      o.title = "fonts extra";
      o.width = 320;
      o.height = 120;
      o.x = 1500;
      o.y = 20;
      ctx.extra_windows()->show("fonts-extra", o, [](platform::GuiContext&) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::Begin("extra", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::TextUnformatted("Delay -100 ms");
        ImGui::End();
      });
    }
    for (auto& s : ctx.extra_windows()->take_screenshots()) shots.push_back(std::move(s));
    if (next_ < steps_.size() && steps_[next_].second(ctx, *this)) ++next_;
    if (next_ == steps_.size()) {
      ctx.close();
    } else if (Clock::now() > deadline_) {
      ADD_FAILURE() << "step \"" << steps_[next_].first << "\" did not finish in time";
      ctx.close();
    }
    ctx.request_repaint_after(10ms);
  }

  std::vector<Probe> probes;
  std::vector<platform::Screenshot> shots;
  bool extra_shown = true;

 private:
  ui::ZoomFonts fonts_;
  std::vector<std::pair<std::string, Step>> steps_;
  size_t next_ = 0;
  Clock::time_point deadline_;
};

// Whether the fonts the frame drew with are the ones made for its zoom and sizes.
bool fonts_fit(float zoom) {
  const auto installed = ui::installed_fonts();
  return installed && installed->zoom == zoom && ui::current_zoom() == zoom && *installed == ui::wanted_fonts();
}

// A step that takes a picture of the frame it runs in and checks the probes that frame drew.
FontsApp::Step check_strokes(std::string when, std::string name, std::vector<Probe>& kept) {
  return [when, name, &kept, asked = false](platform::GuiContext& ctx, FontsApp& app) mutable {
    if (!asked) {
      asked = true;
      app.shots.clear();
      kept = app.probes;
      ctx.extra_windows()->request_screenshot();
      return false;
    }
    if (app.shots.empty()) return false;
    const platform::Screenshot& shot = app.shots.back();
    testing::save_png({shot.width, shot.height, shot.rgba}, "font_sizes_" + std::to_string(shot.width) + "_" + name);
    expect_strokes(shot, kept, when);
    return true;
  };
}

TEST(FontSizes, SmallTextKeepsItsStrokesAtEveryZoom) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
  std::vector<Probe> kept;
  int closed_frames = 0;
  std::vector<std::pair<std::string, FontsApp::Step>> steps = {
      {"the complete fonts for zoom 0.95", [](platform::GuiContext&, FontsApp&) { return fonts_fit(0.95f); }},
      {"strokes at zoom 0.95", check_strokes("zoom 0.95", "default", kept)},
      {"a larger window",
       [](platform::GuiContext& ctx, FontsApp&) {
         SDL_SetWindowSize(ctx.window(), 1920, 1080);
         return true;
       }},
      {"the complete fonts for zoom 1.15",
       [](platform::GuiContext&, FontsApp&) { return fonts_fit(1.15f); }},
      {"strokes at zoom 1.15", check_strokes("zoom 1.15", "larger", kept)},
      {"the second window closes",
       [&](platform::GuiContext& ctx, FontsApp& app) {
         app.extra_shown = false;
         return ctx.extra_windows()->native("fonts-extra") == nullptr && ++closed_frames == 3;
       }},
      {"strokes once it closed", check_strokes("after the second window closed", "closed", kept)},
  };
  platform::WindowOptions o;
  o.title = "font sizes test";
  o.width = 1340;
  o.height = 860;
  o.position = {{0, 0}};
  auto st = platform::run_gui_shell("font sizes test", o, [&](platform::GuiContext&) {
    // As the program's creator does, before the window's first frame.
    ui::apply_theme();
    return std::make_unique<FontsApp>(steps);
  });
  ASSERT_TRUE(st) << st.error().message;
}

}  // namespace
}  // namespace velmora_anime
