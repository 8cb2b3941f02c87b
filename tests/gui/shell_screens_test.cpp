// The shell in a real GL window at the layout's breakpoints: every page and both overlays are
// drawn, written to the build folder's screens/ as PNG files (page and width in points in the
// name), and checked at a few key pixels: the rail, the narrow navigation bar and the overlays.

#include "child_process.hpp"
#include "support/gl_window.hpp"
#include "ui/player_area.hpp"
#include "ui/shell.hpp"
#include "ui/theme.hpp"
#include "ui/widget_memory.hpp"

#include <SDL.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <stb_image_write.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora_anime::ui {
namespace {
namespace fs = std::filesystem;
using testing::GlWindow;
using testing::Pixels;

struct Screen {
  int w, h;  // window pixels
  int points;  // the screen width in points at the zoom these sizes give
};

struct PlainHost : ShellHost {
  std::optional<PageAction> draw_page(const Page& p) override {
    // The Player page while a show is being prepared for the built-in player.
    if (p.kind == Page::Kind::Player) video_area = player_video_area(false, true, "Finding sources for episode 7…", {});
    return draw_placeholder_page(p);
  }
  std::optional<Response> video_area;
  PaletteSources palette_sources() override {
    PaletteSources s;
    Anime a;
    a.id = 1;
    a.title.english = "Frieren: Beyond Journey's End";
    s.my_list.push_back(a);
    return s;
  }
};

void save(const Pixels& px, const std::string& name) {
  fs::path dir = testing::binary_dir() / "screens";
  fs::create_directories(dir);
  ASSERT_NE(stbi_write_png((dir / (name + ".png")).c_str(), px.w, px.h, 4, px.rgba.data(), px.w * 4), 0) << name;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c == ' ' ? '_' : std::tolower(static_cast<unsigned char>(c)));
  return s;
}

constexpr std::array<int, 3> kPanelDark{4, 4, 6};

// The waiting panel's fill inside its rounded corner, and a dot in the accent's red on the ring
// above the centre.
bool waiting_panel_seen(const Pixels& px, const Response& area, float zoom) {
  auto x0 = static_cast<int>(area.min.x);
  auto y0 = static_cast<int>(area.min.y);
  if (px.at(x0 + static_cast<int>(20 * zoom), y0 + static_cast<int>(20 * zoom)) != kPanelDark) return false;
  const float cx = (area.min.x + area.max.x) * 0.5f;
  const float cy = (area.min.y + area.max.y) * 0.5f - 18 * zoom;
  const float r = 20 * zoom;
  for (auto y = static_cast<int>(cy - r); y <= static_cast<int>(cy + r); ++y) {
    for (auto x = static_cast<int>(cx - r); x <= static_cast<int>(cx + r); ++x) {
      auto c = px.at(x, y);
      if (c[0] > 60 && c[1] < c[0] / 3 && c[2] < c[0] / 2) return true;
    }
  }
  return false;
}
constexpr std::array<int, 3> kBase{8, 8, 11};

TEST(ShellScreens, EveryPageAtTheBreakpoints) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  // 1400 points: the rail expanded; 1000: collapsed; 640: the narrow layout.
  for (const Screen& screen : {Screen{1400, 880, 1400}, Screen{800, 700, 1000}, Screen{512, 700, 640}}) {
    GlWindow win(screen.w, screen.h);
    ASSERT_TRUE(win.ok()) << SDL_GetError();
    const std::string suffix = "-" + std::to_string(screen.points);
    const bool narrow = screen.points < 720;
    for (Page::Kind kind : {Page::Kind::Home, Page::Kind::Discover, Page::Kind::Calendar, Page::Kind::MyList,
                            Page::Kind::Player, Page::Kind::Settings}) {
      ShellState s;
      s.my_list_len = 12;
      s.new_episode_count = kind == Page::Kind::MyList ? 3 : 0;
      s.deck = DeckState{"Frieren: Beyond Journey's End", 7, 3725.4, 1440 * 3, true};
      s.deck->status = "Streaming • 24 peers";
      s.player_connected = true;
      if (kind == Page::Kind::Settings) s.status = {std::string("Settings saved (English)"), false};
      s.nav.navigate_to(Page::of(kind));
      PlainHost host;
      Pixels px = win.draw([&] { draw_shell(s, host); });
      ASSERT_EQ(px.w, screen.w);
      save(px, lower(page_title(kind)) + suffix);
      SCOPED_TRACE(std::string(page_title(kind)) + suffix);
      // The rail's fill at the left edge, or the central panel where the rail is hidden.
      EXPECT_EQ(px.at(2, px.h / 2), narrow ? kBase : kPanelDark);
      // The bottom edge: the deck, or the narrow navigation bar (the deck is hidden there on the
      // Player page).
      EXPECT_EQ(px.at(px.w / 2 + 3, px.h - 2), kPanelDark);
      if (kind == Page::Kind::Player) {
        // The waiting panel's dark fill fills the video area's left part, inside its rounding.
        ASSERT_TRUE(host.video_area);
        EXPECT_TRUE(waiting_panel_seen(px, *host.video_area, static_cast<float>(screen.w) / static_cast<float>(screen.points)))
            << suffix;
      }
    }
    for (const char* overlay : {"palette", "shortcuts", "update_log"}) {
      ShellState s;
      if (std::string(overlay) == "palette") {
        s.overlays.toggle_palette();
      } else if (std::string(overlay) == "shortcuts") {
        s.overlays.sheet_open = true;
      } else {
        s.overlays.log_open = true;
      }
      PlainHost host;
      Pixels px = win.draw([&] { draw_shell(s, host); });
      save(px, std::string(overlay) + suffix);
      // The overlay's own fill just inside its top margin, over a darkened page (the update log is
      // centred, so its middle row is checked: a release-notes card or the window's own fill).
      const float zoom = static_cast<float>(screen.w) / static_cast<float>(screen.points);
      if (std::string(overlay) == "update_log") {
        // Three rows 12 pixels apart, as one may fall on a card's edge.
        bool filled = false;
        for (const int dy : {-12, 0, 12}) {
          const std::array<int, 3> c = px.at(px.w / 2, px.h / 2 + dy);
          filled = filled || c == std::array<int, 3>{13, 13, 17} || c == std::array<int, 3>{20, 20, 26};
        }
        EXPECT_TRUE(filled) << suffix;
        // A release-notes bullet in its sky blue, on its card's raised fill a few points to its left.
        bool bullet_on_card = false;
        for (int y = px.h / 4; y < px.h * 3 / 4 && !bullet_on_card; ++y) {
          for (int x = px.w / 8; x < px.w / 2 && !bullet_on_card; ++x) {
            // Small sizes blend even the glyph's middle with the fill: near the sky blue is enough.
            const std::array<int, 3> c = px.at(x, y);
            if (c[0] > 70 || c[1] < 120 || c[2] < 160) continue;
            bullet_on_card = px.at(x - static_cast<int>(6 * zoom), y) == std::array<int, 3>{20, 20, 26};
          }
        }
        EXPECT_TRUE(bullet_on_card) << suffix;
      } else {
        const float top = std::string(overlay) == "palette" ? 76 : 56;
        EXPECT_EQ(px.at(px.w / 2, static_cast<int>((top + 5) * zoom)), (std::array<int, 3>{13, 13, 17})) << overlay << suffix;
      }
      std::array<int, 3> dim = px.at(px.w - 3, px.h - 3);
      EXPECT_LT(dim[0], 8) << overlay << suffix;
    }
  }
  SDL_Quit();
}

}  // namespace
}  // namespace velmora_anime::ui
