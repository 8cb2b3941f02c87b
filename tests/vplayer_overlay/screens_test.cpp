// The player page in a real window under X (Mesa) with ffmpeg-made media: the paused picture
// with its disc and the controls, the failure card of a stream that cannot play, and the up-next
// card on both sides of its width limit. Each shot is written into the build folder's screens/.

#include "platform/gui_shell.hpp"
#include "player_view/overlay.hpp"
#include "support/files.hpp"
#include "support/gl_window.hpp"
#include "ui/theme.hpp"
#include "vplayer/media.hpp"
#include "vplayer/render/render_frame.hpp"
#include "vplayer/status.hpp"

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace {

using namespace std::chrono_literals;
namespace vp = velmora_anime::vplayer;
namespace platform = velmora_anime::platform;
using velmora_anime::testing::GlWindow;
using velmora_anime::testing::Pixels;

class NullWaker final : public platform::GuiWaker {
 public:
  void request_repaint() override {}
  void request_repaint_after(std::chrono::milliseconds) override {}
  void close() override {}
};

class Screens : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("VP_HEADLESS", "1", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    vplayer_test::load_system_ffmpeg();
  }

  // Draws the page over `width` points (the whole window when 0) and the window's height at its
  // top-left until `ready` holds (60 s at most), then a few frames more; the last frame's pixels.
  // A bound for a loaded machine: on two processors shared with a compiler and three other window
  // tests the paused clip's first picture took more than 20 s (0.3 s on an idle one).
  template <class Ready>
  Pixels draw_until(GlWindow& win, vp::PlayerView& v, float width, Ready&& ready) {
    platform::GuiContext ctx(ImGui::GetCurrentContext(), nullptr, std::make_shared<NullWaker>());
    auto body = [&] {
      const float z = velmora_anime::ui::current_zoom();
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      const ImVec2 d = ImGui::GetIO().DisplaySize;
      vp::vp_overlay(ctx, v, {0, 0}, {width > 0 ? width * z : d.x, d.y});
      ImGui::End();
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!ready() && std::chrono::steady_clock::now() < deadline) win.draw(body, 1);
    EXPECT_TRUE(ready()) << "the page did not reach the state to shoot within 60 s";
    return win.draw(body, 12);
  }

  static std::string clip() {
    static const std::string path = [] {
      static test_support::TempDir dir("velmora-overlay-screens");
      const std::string p = (dir / "clip.mkv").string();
      EXPECT_EQ(vplayer_test::run_program({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                           "testsrc2=size=640x360:rate=24:duration=3", "-c:v", "libx264", "-pix_fmt",
                                           "yuv420p", p}),
                0);
      return p;
    }();
    return path;
  }
};

int brightness(std::array<int, 3> c) { return c[0] + c[1] + c[2]; }

TEST_F(Screens, PausedPictureShowsTheDiscAndTheControls) {
  GlWindow win(1280, 720);
  ASSERT_TRUE(win.ok()) << SDL_GetError();
  vp::PlayerView v(vp::vplayer_new());
  v.title = "Screens";
  v.episode_label = "Episode 1";
  ASSERT_TRUE(vp::vp_open(v.player, clip(), 0, "Screens", std::nullopt, true));
  auto shown = [&] {
    std::lock_guard lock(v.player.renderer->mu);
    return v.player.session->opened.load() && v.player.renderer->r.gl && v.player.renderer->r.gl->paint.retained;
  };
  const Pixels px = draw_until(win, v, 0, shown);
  velmora_anime::testing::save_png(px, "player_overlay_paused_1280");
  // The play icon in the disc's middle is bright; the disc around it darkens the picture.
  EXPECT_GT(brightness(px.at(640 + 3, 360)), 600);
  EXPECT_LT(brightness(px.at(640 - 30, 360 - 20)), brightness(px.at(640 - 100, 360 - 100)) + 60);
  // The bottom shade under the controls is darker than the top of the picture.
  EXPECT_LT(brightness(px.at(640, 712)), 200);
  vp::vp_stop(v.player, true);
}

TEST_F(Screens, AStreamThatCannotPlayShowsTheFailureCard) {
  GlWindow win(800, 450);
  ASSERT_TRUE(win.ok()) << SDL_GetError();
  test_support::TempDir dir("velmora-overlay-damaged");
  const std::string damaged = (dir / "damaged.mkv").string();
  std::ofstream(damaged) << std::string(4096, 'x');
  vp::PlayerView v(vp::vplayer_new());
  auto opened = vp::vp_open(v.player, damaged, 0, "Damaged", std::nullopt, false);
  if (!opened) GTEST_SKIP() << "the player refused the file at once: " << opened.error().message;
  auto failed = [&] { return v.player.session && v.player.session->demux_failed.load(); };
  const Pixels px = draw_until(win, v, 0, failed);
  velmora_anime::testing::save_png(px, "player_overlay_failed_800");
  // The card's dark red fill at its middle row, left of the text.
  bool card = false;
  for (int x = 100; x < 400 && !card; ++x) {
    const auto c = px.at(x, 225);
    card = c[0] >= 35 && c[0] <= 45 && c[1] <= 15 && c[2] >= 12 && c[2] <= 20;
  }
  EXPECT_TRUE(card) << "no failure card fill found";
  vp::vp_stop(v.player, true);
}

TEST_F(Screens, UpNextCardFromThreeHundredEightyPoints) {
  for (float width : {379.0f, 380.0f}) {
    SCOPED_TRACE(width);
    GlWindow win(640, 400);
    ASSERT_TRUE(win.ok()) << SDL_GetError();
    vp::PlayerView v(vp::vplayer_new());
    ASSERT_TRUE(vp::vp_open(v.player, clip(), 0, "Screens", std::nullopt, true));
    v.episodes = {{"1", "First", 1, true}, {"2", "Second", 0, false}};
    // The card counts down 6 s from its start and then goes: on a loaded machine opening the clip
    // alone can take that long, so the countdown starts once the clip is open.
    v.upnext_started = vp::vp_now();
    int frames = 0;
    const Pixels px = draw_until(win, v, width, [&] {
      if (!v.player.session->opened.load()) {
        v.upnext_started = vp::vp_now();
        return false;
      }
      return ++frames > 3;
    });
    velmora_anime::testing::save_png(px, "player_overlay_upnext_" + std::to_string(int(width)));
    // The card (left edge 340 points left of the area's right edge, top 200 points above the
    // bottom; the window's zoom is 0.8) and its "Play now" chip in the accent colour.
    const float z = 0.8f;
    const int x0 = int((width - 340 + 14) * z), y0 = int(400 - (200 - 66) * z);
    bool accent = false;
    for (int dx = 0; dx < 40 && !accent; ++dx) {
      for (int dy = 0; dy < 20 && !accent; ++dy) {
        const auto c = px.at(x0 + dx, y0 + dy);
        accent = c[0] > 150 && c[1] < 60 && c[2] > 40 && c[2] < 100;
      }
    }
    EXPECT_EQ(accent, width >= 380) << "the card's Play now chip";
    v.upnext_started.reset();
    vp::vp_stop(v.player, true);
  }
}

TEST_F(Screens, FloatingSkipButtonFromThreeHundredFortyPoints) {
  for (float width : {339.0f, 340.0f}) {
    SCOPED_TRACE(width);
    GlWindow win(640, 400);
    ASSERT_TRUE(win.ok()) << SDL_GetError();
    vp::PlayerView v(vp::vplayer_new());
    ASSERT_TRUE(vp::vp_open(v.player, clip(), 0, "Screens", std::nullopt, true));
    v.skip_markers = {{"OP", 0, 3, {245, 180, 60, 255}}};
    int frames = 0;
    const Pixels px = draw_until(win, v, width, [&] { return v.player.session->opened.load() && ++frames > 3; });
    velmora_anime::testing::save_png(px, "player_overlay_skip_" + std::to_string(int(width)));
    // The button's outline in the marker's amber, 22 points left of the area's right edge and
    // 104 points above the bottom while the controls show (zoom 0.8).
    const float z = 0.8f;
    const int x = int((width - 22) * z) - 2, y0 = int(400 - 104 * z) - 30;
    bool amber = false;
    for (int y = y0; y < y0 + 30 && !amber; ++y) {
      const auto c = px.at(x, y);
      amber = c[0] > 180 && c[1] > 120 && c[1] < 200 && c[2] < 100;
    }
    EXPECT_EQ(amber, width >= 340) << "the skip button's outline";
    vp::vp_stop(v.player, true);
  }
}

}  // namespace
