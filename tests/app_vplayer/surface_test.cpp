// The built-in player's picture in a real SDL/ImGui window under X: a clip made by ffmpeg, opened
// through the App's bridge, shows in the page's video area, close to ffmpeg's own rendering of the
// same frame at the same size.

#include <gtest/gtest.h>

#include <SDL.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>

#include "app/vplayer_bridge.hpp"
#include "platform/audio_device.hpp"
#include "player_view/video_surface.hpp"
#include "support/files.hpp"
#include "support/gl_window.hpp"
#include "support/wait.hpp"
#include "ui/player_area.hpp"
#include "vplayer/media.hpp"
#include "vplayer/virtual_audio.hpp"

namespace {

using namespace std::chrono_literals;
using namespace velmora_anime;

// Peak signal-to-noise ratio in decibels: the mean squared difference per byte, set against the
// peak value 255. If each byte is off by 10, the mean is 100 and the result is 10 * log10(65025 /
// 100), about 28.1. Equal buffers give 99, which avoids a division by zero. The loop runs over the
// length of a, so b must be at least as long, and a must not be empty.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  const double mse = se / double(a.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(VideoSurface, AnOpenedClipShowsInThePlayerArea) {
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  vplayer_test::load_system_ffmpeg();
  auto layer = std::make_shared<vplayer_test::VirtualAudioLayer>(
      std::vector<vplayer_test::VirtualDeviceSpec>{{"Speakers", {2, 48000, vplayer_test::SampleFormat::f32}}}, "Speakers");
  // The virtual device is installed before the player view is made and taken away only after the
  // last stream has closed.
  platform::set_audio_layer(layer);
  test_support::TempDir dir("velmora-surface");
  const std::string clip = (dir / "clip.mkv").string();
  ASSERT_EQ(vplayer_test::run_program({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                       "testsrc2=size=320x180:rate=24:duration=2", "-c:v", "libx264", "-pix_fmt",
                                       "yuv420p", clip}),
            0);

  {
    velmora_anime::testing::GlWindow win(640, 480);
    ASSERT_TRUE(win.ok()) << SDL_GetError();
    player::PlayerViewHandle view = make_builtin_player_view({});
    // The clip opens paused at 0.0, so the picture stays on the first frame, the same one the
    // reference is made from.
    auto failed = view->with([&](player::BuiltinPlayerView& v) { return v.vp_ui_open_media(clip, 0.0, true); });
    ASSERT_FALSE(failed) << *failed;

    ImVec2 area_min, area_max;
    // Drawing has a side effect the rest relies on: the callback stores the area the page gave it,
    // from which the picture's rectangle is worked out later.
    auto body = [&] {
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("player", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      ui::player_video_area(true, false, "", [&](ImVec2 min, ImVec2 max) {
        area_min = min;
        area_max = max;
        view->with([&](player::BuiltinPlayerView& v) { v.video_surface(min.x, min.y, max.x, max.y); });
      });
      ImGui::End();
    };
    // The paused clip shows its first frame once it is decoded: wait for colour in the middle.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    velmora_anime::testing::Pixels px;
    vplayer::VideoRect r;
    // Works out r from the last drawn area and samples its middle pixel. A channel sum of 30 or
    // less counts as black. The comparison further down reuses r, so a frame has to be drawn
    // before this is called.
    auto shown = [&] {
      r = vplayer::vp_video_rect(area_min, area_max, 320, 180, 1, false);
      const auto c = px.at(int((r.min.x + r.max.x) / 2), int((r.min.y + r.max.y) / 2));
      return c[0] + c[1] + c[2] > 30;
    };
    // The frame is drawn before the test because px and the area hold nothing useful until then.
    do {
      px = win.draw(body, 1);
    } while (!shown() && std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(shown()) << "no picture in the player area within 20 s";
    px = win.draw(body, 2);
    velmora_anime::testing::save_png(px, "vplayer_surface_640");

    const int x0 = int(r.min.x), y0 = int(r.min.y), w = int(r.max.x - r.min.x), h = int(r.max.y - r.min.y);
    // Wider than the clip's own 320 pixels, so the picture is enlarged and the comparison covers
    // scaling too.
    ASSERT_GT(w, 320);
    const std::string ref = (dir / "ref.rgb").string();
    ASSERT_EQ(vplayer_test::run_program({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-i", clip, "-frames:v", "1", "-vf",
                                         "scale=" + std::to_string(w) + ":" + std::to_string(h) +
                                             ":flags=bicubic+full_chroma_int:param0=0.33333:param1=0.33333",
                                         "-pix_fmt", "rgb24", "-f", "rawvideo", ref}),
              0);
    std::ifstream in(ref, std::ios::binary);
    const std::vector<uint8_t> want{std::istreambuf_iterator<char>(in), {}};
    ASSERT_EQ(want.size(), size_t(w) * h * 3);
    std::vector<uint8_t> got;
    // Row by row from the top left, the order of raw rgb24, so got and want line up byte for byte.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const auto c = px.at(x0 + x, y0 + y);
        got.insert(got.end(), c.begin(), c.end());
      }
    EXPECT_GE(psnr(got, want), 28.0);
    // Two rows above the picture, clamped to row 0 so the sample stays inside the window.
    const auto bar = px.at(x0 + w / 2, std::max(y0 - 2, 0));
    EXPECT_LT(bar[0] + bar[1] + bar[2], 30) << "black around the picture";

    // With nothing left for the renderer to do (the other modes' programs warmed), the paused
    // picture is still painted in every repaint: the planes it was drawn from are the picture.
    ASSERT_TRUE(test_support::wait_until(
        [&] {
          // The poll itself draws, so repaints go on while the test waits for the renderer.
          px = win.draw(body, 1);
          return !view->with([](player::BuiltinPlayerView& v) { return v.renderer_busy(); });
        },
        60s, "the renderer to finish its work"));
    for (int repaint = 0; repaint < 4; ++repaint) {
      px = win.draw(body, 1);
      EXPECT_TRUE(shown()) << "repaint " << repaint << " after the warm-up";
    }
    // The view goes while the window still exists. Since body refers to view, nothing may be drawn
    // after this.
    view.reset();
  }
  // The streams may close a little after the view is gone, so the count is polled, not read once.
  EXPECT_TRUE(test_support::wait_until([&] { return layer->open_streams() == 0; }, 20s, "the device streams to close"));
  platform::set_audio_layer(nullptr);
}

}  // namespace
