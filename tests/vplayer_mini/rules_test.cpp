// The mini player's pure rules, the drawer's and popup rows' texts, the test window's script and
// size parsing, and the PNG writer checked byte by byte and through an independent decoder.

#include "player_view/drawer.hpp"
#include "player_view/mini_player.hpp"
#include "player_view/png_writer.hpp"
#include "player_view/popup_rows.hpp"
#include "player_view/test_script.hpp"
#include "platform/window_manager.hpp"
#include "ui/window_readers.hpp"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <cmath>

namespace velmora_anime::vplayer {
namespace {

TEST(TestScript, EntriesParsedInTextOrder) {
  auto cmds = parse_test_script("1.5 info|5shot:x|5 shot:|x2 pause|3 seek:end-8|2 open:a b c||7 |0.5 mini:on");
  struct Want {
    double at;
    const char* text;
  };
  const Want want[] = {{1.5, "info"}, {5, "shot:"}, {3, "seek:end-8"}, {2, "open:a b c"}, {7, ""}, {0.5, "mini:on"}};
  ASSERT_EQ(cmds.size(), std::size(want));
  for (size_t i = 0; i < cmds.size(); ++i) {
    EXPECT_DOUBLE_EQ(cmds[i].at, want[i].at) << i;
    EXPECT_EQ(cmds[i].text, want[i].text) << i;
  }
  // The default script parses whole: 44 entries, the last one quits.
  auto def = parse_test_script(kDefaultTestScript);
  ASSERT_EQ(def.size(), 44u);
  EXPECT_EQ(def.back().text, "quit");
  EXPECT_DOUBLE_EQ(def.back().at, 50);
}

TEST(TestScript, ShotNamesStayInTheFolder) {
  const std::filesystem::path dir = "/shots";
  EXPECT_EQ(test_shot_path(dir, "01_start"), dir / "01_start.png");
  EXPECT_EQ(test_shot_path(dir, ""), dir / ".png");
  EXPECT_EQ(test_shot_path(dir, ".."), dir / "...png");
  for (std::string_view bad : {std::string_view("../x"), std::string_view("a/b"), std::string_view("/etc/x"),
                               std::string_view("x\0y", 3)}) {
    EXPECT_FALSE(test_shot_path(dir, bad)) << bad;
  }
}

TEST(TestScript, WindowSizeFromVariable) {
  struct Case {
    const char* value;
    float w, h;
  } cases[] = {
      {"800x600", 800, 600}, {"800", 1280, 760},  {"axb", 1280, 760},   {nullptr, 1280, 760},
      {"800x", 1280, 760},   {"x600", 1280, 760}, {"1e3x2.5", 1000, 2.5}, {"800X600", 1280, 760},
  };
  for (const auto& c : cases) {
    auto [w, h] = parse_test_window_size(c.value);
    EXPECT_EQ(w, c.w) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(h, c.h) << (c.value ? c.value : "(unset)");
  }
}

// The zlib stream inside the IDAT chunk of a PNG from png_encode.
std::vector<uint8_t> idat_of(const std::vector<uint8_t>& png) {
  size_t at = 8;
  while (at + 8 <= png.size()) {
    uint32_t len = (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
    std::string type(png.begin() + static_cast<ptrdiff_t>(at + 4), png.begin() + static_cast<ptrdiff_t>(at + 8));
    if (type == "IDAT") {
      return {png.begin() + static_cast<ptrdiff_t>(at + 8), png.begin() + static_cast<ptrdiff_t>(at + 8 + len)};
    }
    at += 12 + len;
  }
  return {};
}

TEST(PngWriter, OnePixelIsOneStoredBlockOfFiveBytes) {
  LinearImage img{1, 1, {0.5f * 0.5f, 0.0f, 0.5f, 0.5f}};  // premultiplied: straight (0.5, 0, 1, 0.5)
  auto png = png_encode(img);
  auto z = idat_of(png);
  ASSERT_EQ(z.size(), 2u + 5u + 5u + 4u);
  EXPECT_EQ(z[0], 0x78);
  EXPECT_EQ(z[1], 0x01);
  EXPECT_EQ(z[2], 1);  // last block, stored
  EXPECT_EQ(z[3] | (z[4] << 8), 5);
  EXPECT_EQ(z[5] | (z[6] << 8), 0xFFFF ^ 5);
  EXPECT_EQ(z[7], 0);  // filter byte
  EXPECT_EQ(z[8], 188);  // sRGB of linear 0.5
  EXPECT_EQ(z[9], 0);
  EXPECT_EQ(z[10], 255);
  EXPECT_EQ(z[11], 128);

  int w = 0, h = 0, n = 0;
  stbi_uc* px = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &n, 4);
  ASSERT_NE(px, nullptr) << stbi_failure_reason();
  EXPECT_EQ(w, 1);
  EXPECT_EQ(h, 1);
  EXPECT_EQ(px[0], 188);
  EXPECT_EQ(px[3], 128);
  stbi_image_free(px);
}

TEST(PngWriter, LargeImageSplitsIntoBlocksAndRoundTrips) {
  // 300 x 80: 80 rows of 1201 bytes = 96,080 bytes, two stored blocks.
  const uint32_t W = 300, H = 80;
  std::vector<uint8_t> srgb(W * H * 4);
  for (size_t i = 0; i < srgb.size(); ++i) srgb[i] = static_cast<uint8_t>((i * 7 + i / 1200) & 0xFF);
  for (size_t i = 3; i < srgb.size(); i += 4) srgb[i] = 255;
  auto png = png_encode(linear_from_srgb8(W, H, srgb));
  auto z = idat_of(png);
  EXPECT_EQ(z[2], 0);  // a first block that is not the last
  EXPECT_EQ(z[3] | (z[4] << 8), 65535);

  int w = 0, h = 0, n = 0;
  stbi_uc* px = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &n, 4);
  ASSERT_NE(px, nullptr) << stbi_failure_reason();
  ASSERT_EQ(w, static_cast<int>(W));
  ASSERT_EQ(h, static_cast<int>(H));
  size_t differ = 0;
  for (size_t i = 0; i < srgb.size(); ++i) differ += px[i] != srgb[i];
  EXPECT_EQ(differ, 0u) << "an sRGB image read back and written again keeps its bytes";
  stbi_image_free(px);
}

TEST(PngWriter, TransferFunctionEnds) {
  EXPECT_EQ(srgb_encode(-1.0f), 0);
  EXPECT_EQ(srgb_encode(NAN), 0);
  EXPECT_EQ(srgb_encode(0.003f), 10);  // the linear segment: round(3294.6 x)
  EXPECT_EQ(srgb_encode(1.0f), 255);
  EXPECT_EQ(srgb_encode(7.0f), 255);
}

TEST(DrawerRows, StatusLineAndBar) {
  const Rgba accent{200, 100, 20, 255};
  const Rgba muted{108, 110, 124, 255};
  struct Case {
    float progress;
    bool current;
    const char* text;
    bool bar;
  } cases[] = {
      {0.85f, false, "Watched", true}, {1.0f, false, "Watched", true}, {0.5f, false, "50% watched", true},
      {0.005f, false, "", false},      {0.0f, false, "", false},       {0.4f, true, "Now playing", false},
  };
  for (const auto& c : cases) {
    EpisodeEntry e{"3", "", c.progress, c.current};
    EpisodeRowStatus s = vp_episode_row_status(e, accent);
    EXPECT_EQ(s.text, c.text) << c.progress;
    EXPECT_EQ(s.bar, c.bar) << c.progress;
    EXPECT_EQ(s.color, c.current ? (Rgba{255, 140, 28, 255}) : muted) << c.progress;
  }
}

TEST(DrawerRows, ChapterActiveAndHeaderTitle) {
  EXPECT_TRUE(vp_chapter_active({"a", 10, 20}, 10));
  EXPECT_FALSE(vp_chapter_active({"a", 10, 20}, 20));
  EXPECT_FALSE(vp_chapter_active({"a", 10, 20}, 9.99));
  // An end not after the start lasts to the end of the file.
  EXPECT_TRUE(vp_chapter_active({"b", 10, 10}, 5000));
  EXPECT_TRUE(vp_chapter_active({"b", 10, 0}, 11));

  EXPECT_EQ(vp_drawer_title(12, false, 0), "Episodes");
  EXPECT_EQ(vp_drawer_title(12, true, 0), std::nullopt);  // two chips instead
  EXPECT_EQ(vp_drawer_title(0, true, 0), "Chapters");      // whatever the tab holds
  EXPECT_EQ(vp_drawer_title(0, false, 0), "Chapters");
}

TEST(PopupRows, ValueLabels) {
  EXPECT_EQ(vp_delay_label(0.0), "Delay +0 ms");
  EXPECT_EQ(vp_delay_label(-0.05), "Delay -50 ms");
  EXPECT_EQ(vp_delay_label(0.1), "Delay +100 ms");
  // A delay stepped up and back down is a rounding error away from zero, and still reads +0.
  EXPECT_EQ(vp_delay_label(0.1 - 0.05 - 0.05 - 1e-17), "Delay +0 ms");
  EXPECT_EQ(vp_size_label(1.25), "Size 125%");
  EXPECT_EQ(vp_size_label(1.0), "Size 100%");
}

TEST(MiniWindow, DefaultPlaceResizeAndTitle) {
  platform::Rect r = ui::mini_player_default_rect(std::pair{1920.0f, 1080.0f});
  EXPECT_EQ(r.x, 1412);
  EXPECT_EQ(r.y, 734);
  EXPECT_EQ(r.w, 480);
  EXPECT_EQ(r.h, 270);
  platform::Rect u = ui::mini_player_default_rect(std::nullopt);
  EXPECT_EQ(u.x, 1412);
  EXPECT_EQ(u.y, 734);

  // Where no window manager runs the shell drags the window itself. South-east grows to the right
  // and down; north-west keeps the bottom-right corner; a move keeps the size.
  auto resized = [](const platform::Rect& s, int ex, int ey, float dx, float dy) {
    return platform::dragged_window_rect(s, ex, ey, dx, dy, kMiniMinWidth, kMiniMinHeight);
  };
  const platform::Rect s{100, 100, 480, 270};
  platform::Rect se = resized(s, 1, 1, 160, 90);
  EXPECT_EQ(se.x, 100);
  EXPECT_EQ(se.w, 640);
  EXPECT_EQ(se.h, 360);
  platform::Rect nw = resized(s, -1, -1, 400, 400);
  EXPECT_EQ(nw.w, kMiniMinWidth);
  EXPECT_EQ(nw.h, kMiniMinHeight);
  EXPECT_EQ(nw.x + nw.w, 580);
  EXPECT_EQ(nw.y + nw.h, 370);
  platform::Rect n = resized(s, 0, -1, 50, 10);
  EXPECT_EQ(n.w, 480);
  EXPECT_EQ(n.y, 110);
  platform::Rect moved = resized(s, 0, 0, -30, 40);
  EXPECT_EQ(moved.x, 70);
  EXPECT_EQ(moved.y, 140);
  EXPECT_EQ(moved.w, 480);
  EXPECT_EQ(moved.h, 270);

  EXPECT_EQ(vp_mini_title("Show", "Ep 3"), "Show · Ep 3");
  EXPECT_EQ(vp_mini_title("Show", ""), "Show");
}

}  // namespace
}  // namespace velmora_anime::vplayer
