// Subtitle tracks in the player's own picture, in a real window under X: a Matroska file with an
// ASS track (and its font attached), an SRT track and a DVD bitmap track, opened paused through
// the facade and painted by the renderer. Each step changes the track or the position and then
// paints once the raster worker has answered; the screenshots go to the build folder's screens/.
#include "vplayer/commands.hpp"
#include "vplayer/rig.hpp"
#include "vplayer/subtitles/sub_worker.hpp"
#include "vplayer/tick.hpp"
#include "vplayer_subs/dvd_track.hpp"

#include "vplayer/render/render_frame.hpp"

#include "support/files.hpp"
#include "support/gl_window.hpp"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>

namespace vplayer_test {
namespace {

namespace fs = std::filesystem;
constexpr int kW = 640, kH = 360;

// Yellow text early at the top left, later at the top right; both in the attached font.
constexpr const char* kAss =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\n\n[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\n"
    "Style: Default,DejaVu Sans,48,&H0000FFFF,&H000000FF,&H00000000,&H00000000,-1,0,0,0,100,100,0,0,1,0,0,7,20,"
    "20,20,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:00.00,0:00:03.00,Default,,0,0,0,,{\\pos(20,20)}EARLY\n"
    "Dialogue: 0,0:00:03.00,0:00:06.00,Default,,0,0,0,,{\\an9\\pos(620,20)}LATE\n";
constexpr const char* kSrt = "1\n00:00:00,000 --> 00:00:06,000\nWHITE LINE\n";

fs::path make_media(const test_support::TempDir& dir) {
  test_support::write_file(dir / "a.ass", kAss);
  test_support::write_file(dir / "b.srt", kSrt);
  make_dvd_mkv(dir / "dvd.mkv", true);
  const fs::path out = dir / "subs.mkv";
  // Streams: 0 video, 1 ASS, 2 SRT, 3 DVD, then the font.
  EXPECT_EQ(run_program({"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                         "-i", "color=c=black:s=640x360:r=24:d=6", "-i", (dir / "a.ass").string(), "-i",
                         (dir / "b.srt").string(), "-i", (dir / "dvd.mkv").string(), "-map", "0", "-map", "1", "-map",
                         "2", "-map", "3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:s:0", "ass", "-c:s:1", "srt",
                         "-c:s:2", "copy", "-attach", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                         "-metadata:s:t", "mimetype=application/x-truetype-font", out.string()}),
            0);
  return out;
}

void paint(const ImDrawList*, const ImDrawCmd* cmd) {
  vp::vp_paint_callback(*static_cast<vp::RendererHandle*>(cmd->UserCallbackData), {0, 0, kW, kH}, {0, 0, kW, kH});
}

struct Region {
  int x0, y0, x1, y1;
};
constexpr Region kTopLeft{0, 0, 320, 100}, kTopRight{320, 0, 640, 100}, kBottom{120, 290, 520, 360};
constexpr Region kDvdFirst{36, 300, 60, 306}, kDvdSecond{90, 225, 113, 231};

// Pixels of the region that are yellow, or white (or half-transparent white over black).
int yellow(const velmora_anime::testing::Pixels& px, Region r) {
  int n = 0;
  for (int y = r.y0; y < r.y1; ++y)
    for (int x = r.x0; x < r.x1; ++x) {
      auto [red, green, blue] = px.at(x, y);
      n += red > 200 && green > 200 && blue < 60;
    }
  return n;
}
int white(const velmora_anime::testing::Pixels& px, Region r, int at_least = 200) {
  int n = 0;
  for (int y = r.y0; y < r.y1; ++y)
    for (int x = r.x0; x < r.x1; ++x) {
      auto [red, green, blue] = px.at(x, y);
      n += red >= at_least && green >= at_least && blue >= at_least;
    }
  return n;
}

class SubtitleScreen : public ::testing::Test {
 protected:
  // Ticks until `ready` holds in the session and the worker's answer to the newest request is
  // taken; then paints one frame and reads it back.
  velmora_anime::testing::Pixels settle_and_paint(const std::function<bool()>& ready, const std::string& shot) {
    auto answered = [&] {
      vp::vp_tick(rig.player, kW, kH);
      if (!ready()) return false;
      std::lock_guard lock(rig.player.sub_slot->mu);
      const vp::SubRenderRequester& r = *rig.player.sub_slot->requester;
      return r.shown == r.sequence && r.last_hash != 2;
    };
    EXPECT_TRUE(test_support::wait_until(answered, 20s, "the subtitle picture for " + shot));
    auto px = win->draw([&] { ImGui::GetBackgroundDrawList()->AddCallback(paint, rig.player.renderer.get()); }, 1);
    velmora_anime::testing::save_png(px, shot);
    return px;
  }

  // The stream holds an event active at `time`.
  bool has_cue(int32_t stream, double time) {
    auto& store = *rig.s().subtitle_store;
    std::lock_guard lock(store.tracks_mu);
    auto t = store.tracks.find(stream);
    if (t == store.tracks.end()) return false;
    return std::any_of(t->second.events.begin(), t->second.events.end(),
                       [&](const vp::SubEvent& e) { return e.start <= time && time < e.end; });
  }
  bool settled_at(double time) {
    return !rig.s().seek_pending.load() && std::abs(rig.s().clock.now() - time) < 0.05 && rig.player.renderer &&
           [&] {
             std::lock_guard lock(rig.player.renderer->mu);
             return rig.player.renderer->r.pending_frame != nullptr;
           }();
  }

  void SetUp() override {
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    win.emplace(kW, kH);
    ASSERT_TRUE(win->ok()) << SDL_GetError();
  }

  test_support::TempDir dir{"velmora-sub-screen"};
  std::optional<velmora_anime::testing::GlWindow> win;
  PlayerRig rig;
};

TEST_F(SubtitleScreen, TracksShowInThePictureAndFollowSwitchesAndSeeks) {
  const fs::path media = make_media(dir);
  rig.open(media.string(), 1.5, /*paused=*/true);
  ASSERT_TRUE(test_support::wait_until([&] { return rig.s().opened.load(); }, 20s, "the file to open"));
  {
    auto& store = *rig.s().subtitle_store;
    ASSERT_TRUE(test_support::wait_until(
        [&] {
          std::lock_guard lock(store.attachments_mu);
          return store.attachments.size() == 1;
        },
        20s, "the attached font"));
  }

  vp::vp_select_subtitle_track(rig.player, 1);
  auto px = settle_and_paint([&] { return settled_at(1.5) && has_cue(1, 1.5); }, "vplayer_subs_ass_early");
  EXPECT_GT(yellow(px, kTopLeft), 200) << "the early ASS line at the top left";
  EXPECT_EQ(yellow(px, kTopRight), 0);
  EXPECT_EQ(white(px, kBottom), 0) << "no SRT line while the ASS track is chosen";

  vp::vp_seek(rig.player, 4.5);
  px = settle_and_paint([&] { return settled_at(4.5) && has_cue(1, 4.5); }, "vplayer_subs_ass_late");
  EXPECT_EQ(yellow(px, kTopLeft), 0) << "the early line is gone after the seek";
  EXPECT_GT(yellow(px, kTopRight), 200) << "the late ASS line at the top right";

  vp::vp_select_subtitle_track(rig.player, 2);
  px = settle_and_paint([&] { return has_cue(2, 4.5); }, "vplayer_subs_srt");
  EXPECT_EQ(yellow(px, kTopLeft) + yellow(px, kTopRight), 0) << "no ASS line after the switch";
  EXPECT_GT(white(px, kBottom), 100) << "the SRT line at the bottom";

  // Bitmap pictures are decoded only while their track is chosen: the seek reads them again.
  vp::vp_select_subtitle_track(rig.player, 3);
  vp::vp_seek(rig.player, 4.5);
  px = settle_and_paint([&] { return settled_at(4.5) && has_cue(3, 4.5); }, "vplayer_subs_dvd");
  EXPECT_EQ(white(px, kBottom), 0) << "no SRT line after the switch";
  EXPECT_GT(white(px, kDvdSecond, 240), 40) << "the opaque half of the picture shown from 4 s";
  EXPECT_EQ(white(px, kDvdFirst, 60), 0) << "the picture from 1 s ended when the next one came";
  EXPECT_EQ(white(px, {300, 100, 640, 220}, 60), 0) << "nothing elsewhere";

  vp::vp_select_subtitle_track(rig.player, -1);
  px = settle_and_paint([] { return true; }, "vplayer_subs_none");
  EXPECT_EQ(white(px, {0, 0, kW, kH}, 60) + yellow(px, {0, 0, kW, kH}), 0) << "subtitles off: the black picture";
}

}  // namespace
}  // namespace vplayer_test
