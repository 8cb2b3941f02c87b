// The bootstrap card in a real GL window: each state drawn, written to the build folder's screens/
// and checked at a few pixels (the card's fill, the bar's track and its red share).

#include "updater/bootstrap_card.hpp"

#include "support/gl_window.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace velmora_anime {
namespace {

namespace bs = bootstrap_status;
using testing::GlWindow;
using testing::Pixels;

TEST(BootstrapCardScreens, EachStateOnTheDarkPanel) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  GlWindow win(900, 600);
  ASSERT_TRUE(win.ok()) << SDL_GetError();
  struct Shot {
    const char* name;
    BootstrapStatus status;
  } shots[] = {
      {"checking", bs::Checking{}},
      {"first_run_setup", bs::FirstRunSetup{3670016, 10485760}},
      {"failed", bs::Failed{"First-time setup requires internet (Update check failed: could not resolve host: "
                            "Could not resolve host: releases.velmora-anime.app)"}},
      {"failed_two_lines", bs::Failed{"Runtime verification failed: the downloaded archive's sha256 digest differs from the one the manifest gives"}},
      {"failed_long", bs::Failed{"Auto-update download failed: the release site closed the connection after "
                                 "1048576 of 73400320 bytes; the partial file was deleted and nothing was "
                                 "installed. Retry to download it again, or continue with the video engine "
                                 "missing: playback will not work until it is installed. The release site answered "
                                 "from a mirror whose certificate names another host, and the second attempt "
                                 "timed out after sixty seconds without a single byte of the archive."}},
  };
  for (const auto& shot : shots) {
    Pixels px = win.draw([&] { draw_bootstrap_card(shot.status, {}); });
    testing::save_png(px, std::string("bootstrap_") + shot.name);
    SCOPED_TRACE(shot.name);
    const float zoom = ui::current_zoom();
    const int cx = px.w / 2;
    const int cy = px.h / 2;
    EXPECT_EQ(px.at(4, 4), (std::array<int, 3>{4, 4, 6}));                              // the panel
    EXPECT_EQ(px.at(cx - static_cast<int>(200 * zoom), cy), (std::array<int, 3>{13, 13, 17}));  // inside the card
    // The bar's row: 28 + name, version and status lines and gaps below the card's top; found by
    // its track colour or red along the card's inner left edge.
    const int left = cx - static_cast<int>(192 * zoom);
    int bar_y = -1;
    for (int y = cy - static_cast<int>(115 * zoom); y < cy + static_cast<int>(115 * zoom) && bar_y < 0; ++y) {
      auto c = px.at(left + static_cast<int>(6 * zoom), y);
      if (c == std::array<int, 3>{20, 20, 26} || c == std::array<int, 3>{225, 29, 72}) bar_y = y + static_cast<int>(3 * zoom);
    }
    if (std::holds_alternative<bs::Failed>(shot.status)) {
      EXPECT_EQ(bar_y, -1) << "no bar on a failure";
      // The message is read whole: it wraps onto further lines rather than being cut to one.
      int top = -1, bottom = -1;
      for (int y = 0; y < px.h; ++y) {
        for (int x = cx - static_cast<int>(200 * zoom); x < cx + static_cast<int>(200 * zoom); ++x) {
          const auto c = px.at(x, y);
          // The message's light red, not the Retry button's deep red.
          if (c[0] > 150 && c[1] >= 80 && c[1] < 130 && c[2] >= 80 && c[2] < 130) {
            if (top < 0) top = y;
            bottom = y;
          }
        }
      }
      if (std::string_view(shot.name) != "failed_two_lines") {
        EXPECT_GT(bottom - top, static_cast<int>(2 * 13.5f * zoom)) << "the failure is on one line";
      }
      // Two lines fit in the card as it is; a longer message makes it taller.
      const int above_top = cy - static_cast<int>(115 * zoom) - static_cast<int>(4 * zoom);
      const auto edge = px.at(cx, above_top);
      if (std::string_view(shot.name) == "failed_long") {
        EXPECT_EQ(edge, (std::array<int, 3>{13, 13, 17})) << "the card did not grow";
      } else if (std::string_view(shot.name) == "failed_two_lines") {
        EXPECT_EQ(edge, (std::array<int, 3>{4, 4, 6})) << "the card grew for two lines";
      }
      continue;
    }
    ASSERT_GE(bar_y, 0) << "no bar";
    if (std::holds_alternative<bs::FirstRunSetup>(shot.status)) {
      const float width = 384 * zoom;
      EXPECT_EQ(px.at(left + static_cast<int>(0.30f * width), bar_y), (std::array<int, 3>{225, 29, 72}));
      EXPECT_EQ(px.at(left + static_cast<int>(0.40f * width), bar_y), (std::array<int, 3>{20, 20, 26}));
    }
  }
}

}  // namespace
}  // namespace velmora_anime
