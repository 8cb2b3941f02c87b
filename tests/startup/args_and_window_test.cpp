/*
 * Table-driven checks of three startup helpers: the scan of the command line for the test player
 * switches, the step from saved configuration to window options, and the decoding of the embedded
 * icon. Each row feeds its input to the helper and compares the whole result or its separate
 * fields. The tests share no state, so they can run in any order.
 */
#include "app/app_shell.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora_anime {
namespace {

// Without "--test-player" the result is empty, whatever other switches are present. With it, the
// other switches count anywhere in the list, even before it. In the row where "--script" follows
// directly, that one argument serves twice: as the media path and as the script flag.
TEST(ArgumentScan, TestPlayerSwitches) {
  struct Case {
    std::vector<std::string> args;
    std::optional<TestPlayerArgs> expected;
  };
  const std::vector<Case> cases = {
      {{"velmora"}, std::nullopt},
      {{"velmora", "--TEST-PLAYER"}, std::nullopt},  // case-sensitive
      {{"velmora", "--script", "--shots", "/s"}, std::nullopt},
      // Last argument: empty media path, the window still opens.
      {{"velmora", "--test-player"}, TestPlayerArgs{"", false, std::nullopt}},
      // The next argument is the media path whatever it holds.
      {{"velmora", "--test-player", "--script"}, TestPlayerArgs{"--script", true, std::nullopt}},
      {{"velmora", "--test-player", "a.mkv", "--shots", "/tmp/s", "--script"},
       TestPlayerArgs{"a.mkv", true, "/tmp/s"}},
      // "--shots" as the last argument gives no folder; only the first "--shots" counts.
      {{"velmora", "--test-player", "a.mkv", "--shots"}, TestPlayerArgs{"a.mkv", false, std::nullopt}},
      {{"velmora", "--shots", "one", "--test-player", "m", "--shots", "two"},
       TestPlayerArgs{"m", false, "one"}},
      // Any position, the first included.
      {{"--test-player", "x"}, TestPlayerArgs{"x", false, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan_test_player_args(c.args), c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST(WindowOptions, SavedGeometryRule) {
  using Pair = std::optional<std::array<float, 2>>;
  // Every comparison with NaN is false, so a check written as "too small or too large" would let
  // it through, and converting NaN or infinity to int is undefined behavior. Such values must be
  // dropped like any out-of-range one.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    Pair size, pos;
    int w, h;
    std::optional<std::pair<int, int>> at;
  };
  // Size and position are judged separately, but each stands or falls as a pair: 1000 x 4321 gives
  // 1340 x 860, not 1000 x 860. The limits themselves are accepted, as 360 x 560 and 7680 x 4320
  // show. Fractions round to the nearest integer, so 1200.4 x 700.6 becomes 1200 x 701.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 1340, 860, std::nullopt},
      {{{359, 900}}, std::nullopt, 1340, 860, std::nullopt},   // not clamped to 360
      {{{360, 560}}, std::nullopt, 360, 560, std::nullopt},
      {{{7680, 4320}}, std::nullopt, 7680, 4320, std::nullopt},
      {{{7681, 900}}, std::nullopt, 1340, 860, std::nullopt},
      {{{1000, 4321}}, std::nullopt, 1340, 860, std::nullopt},
      {{{nan, 700}}, std::nullopt, 1340, 860, std::nullopt},
      {{{1200.4f, 700.6f}}, {{-3840, -100}}, 1200, 701, {{-3840, -100}}},
      {std::nullopt, {{7680, 4320}}, 1340, 860, {{7680, 4320}}},
      {std::nullopt, {{-3841, 0}}, 1340, 860, std::nullopt},
      {std::nullopt, {{0, -101}}, 1340, 860, std::nullopt},
      {std::nullopt, {{7681, 0}}, 1340, 860, std::nullopt},
      {std::nullopt, {{0, 4321}}, 1340, 860, std::nullopt},
      {std::nullopt, {{inf, 0}}, 1340, 860, std::nullopt},
      {std::nullopt, {{10, nan}}, 1340, 860, std::nullopt},
  };
  for (const auto& c : cases) {
    AppConfig cfg;
    cfg.window_size = c.size;
    cfg.window_pos = c.pos;
    auto o = window_options(cfg, false);
    // An absent pair prints as -1, since reading an empty optional would be undefined.
    SCOPED_TRACE(::testing::Message() << "size " << (c.size ? (*c.size)[0] : -1) << "x"
                                      << (c.size ? (*c.size)[1] : -1) << " pos "
                                      << (c.pos ? (*c.pos)[0] : -1) << "," << (c.pos ? (*c.pos)[1] : -1));
    EXPECT_EQ(o.width, c.w);
    EXPECT_EQ(o.height, c.h);
    EXPECT_EQ(o.position, c.at);
    EXPECT_EQ(o.title, "Velmora Anime v2");
    // The minimum equals the smallest saved size that is accepted, so a restored window never
    // starts below it.
    EXPECT_EQ(o.min_width, 360);
    EXPECT_EQ(o.min_height, 560);
    EXPECT_TRUE(o.vsync);
    EXPECT_TRUE(o.focus_on_create);
    EXPECT_FALSE(o.skip_taskbar);
  }
}

TEST(WindowOptions, MaximizedAndHiddenMode) {
  AppConfig cfg;
  cfg.window_size = {{1000, 700}};
  cfg.window_pos = {{100, 100}};
  cfg.window_maximized = true;
  EXPECT_TRUE(window_options(cfg, false).maximized);

  auto hidden = window_options(cfg, true);
  // The saved 100,100 is ignored in hidden mode. The replacement lies beyond the -3840 and -100
  // limits for saved positions, so a saved position cannot produce it.
  EXPECT_EQ(hidden.position, (std::optional<std::pair<int, int>>{{-6000, -5000}}));
  // The same configuration gave a maximized window above, so hidden mode overrides the saved flag.
  EXPECT_FALSE(hidden.maximized);
  EXPECT_FALSE(hidden.focus_on_create);
  EXPECT_TRUE(hidden.skip_taskbar);
  EXPECT_FALSE(hidden.vsync);
  EXPECT_EQ(hidden.width, 1000);  // the saved size still applies
  EXPECT_EQ(hidden.height, 700);
}

TEST(WindowOptions, EmbeddedIconDecodes) {
  auto icon = decode_window_icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 128u);
  EXPECT_EQ(icon->height, 128u);
  // Four bytes per pixel with no row padding, 65536 bytes in all.
  EXPECT_EQ(icon->rgba.size(), 128u * 128u * 4u);
}

}  // namespace
}  // namespace velmora_anime
