/*
 * Checks the card's pure calculations without a window: the text line and bar fraction that a
 * status gives, then the moving segment shown while no fraction is known. Statuses go in as plain
 * values, so the tests share no state and need no order.
 */
#include "updater/bootstrap_card.hpp"

#include <gtest/gtest.h>

namespace velmora_anime {
namespace {

namespace bs = bootstrap_status;

TEST(BootstrapCard, StatusLineAndBarOfEachState) {
  struct Case {
    BootstrapStatus status;
    std::string line;
    // No value means no measured bar. Otherwise the fraction stays within 0 to 1: 3 MB done of 2
    // MB gives 1.0, not 1.5.
    std::optional<float> bar;
  } cases[] = {
      {bs::Checking{}, "Checking for updates & runtime…", std::nullopt},
      {bs::FirstRunSetup{3670016, 10485760}, "First-time setup: video engine & shaders… 3.5 / 10.0 MB", 0.35f},
      {bs::FirstRunSetup{0, 0}, "First-time setup: video engine & shaders… 0.0 / 0.0 MB", 0.0f},
      {bs::FirstRunSetup{5, 0}, "First-time setup: video engine & shaders… 0.0 / 0.0 MB", 1.0f},
      {bs::Updating{"2.4.0", 3 << 20, 2 << 20}, "Updating to v2.4.0… 3.0 / 2.0 MB", 1.0f},
      {bs::Extracting{}, "Extracting video engine & shaders…", 1.0f},
      {bs::Applying{}, "Applying update & restarting…", 1.0f},
      {bs::Launching{}, "Launching…", 1.0f},
      {bs::Failed{"Runtime download is not a zip archive"}, "Runtime download is not a zip archive", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bootstrap_status_line(c.status), c.line);
    auto bar = bootstrap_bar_fraction(c.status);
    ASSERT_EQ(bar.has_value(), c.bar.has_value()) << c.line;
    if (bar) {
      EXPECT_NEAR(*bar, *c.bar, 1e-6) << c.line;
    }
  }
}

TEST(BootstrapCard, CheckingSegmentSweepsAndIsClamped) {
  // Width 100: the segment is 30 wide and enters from the left edge.
  auto [s0, e0] = checking_segment(10, 100, 0.0);
  // Unclamped, the segment would span -20 to 10, so its start is held at the left edge.
  EXPECT_FLOAT_EQ(s0, 10);
  EXPECT_FLOAT_EQ(e0, 10);
  auto [s1, e1] = checking_segment(10, 100, 0.5 / 0.85);  // half a sweep: start = 10 + 65 - 30
  EXPECT_FLOAT_EQ(s1, 45);
  EXPECT_FLOAT_EQ(e1, 75);
  auto [s2, e2] = checking_segment(10, 100, 0.95 / 0.85);  // the next sweep, near its end
  // The start is 10 + 123.5 - 30 = 103.5; the end, 133.5 unclamped, stops at 110.
  EXPECT_NEAR(s2, 10 + 0.95f * 130 - 30, 1e-3);
  EXPECT_FLOAT_EQ(e2, 110);
}

}  // namespace
}  // namespace velmora_anime
