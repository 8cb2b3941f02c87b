/*
 * Checks how a MasterClock turns a setting and an instant into a media time. Readings are taken at
 * explicit instants, so no test waits for real time to pass. The table replays short step lists on
 * fresh clocks and compares one reading per row, while the later tests follow a single clock
 * through several calls. Those look at its rate and running flag, and at how an epoch taken before
 * a seek keeps late audio from moving the clock.
 */
#include "vplayer/core/master_clock.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace velmora_anime::vplayer {
namespace {

using std::chrono::milliseconds;
// As the limit of a snap this leaves the clock uncapped, so those rows test the movement alone.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Every row starts from a clock set at t0 and runs its steps on explicit instants.
TEST(MasterClock, Table) {
  const Instant t0 = Instant(std::chrono::seconds(1000));
  struct Case {
    const char* what;
    std::function<void(MasterClock&)> steps;
    Instant read_at;
    double expect;
  };
  const std::vector<Case> cases = {
      {"stopped clock reads its base at any time",
       [&](MasterClock& c) { c.set_at(t0, 5.0, false, 1.0); }, t0 + std::chrono::seconds(9), 5.0},
      {"running clock advances at its rate",
       [&](MasterClock& c) { c.set_at(t0, 5.0, true, 1.5); }, t0 + std::chrono::seconds(2), 8.0},
      {"an instant before the anchor reads before the base",
       [&](MasterClock& c) { c.set_at(t0, 5.0, true, 1.0); }, t0 - milliseconds(500), 4.5},
      {"the limit caps a running clock",
       [&](MasterClock& c) {
         c.set_at(t0, 5.0, true, 1.0);
         // Uncapped, the reading 3 s later would be 8.0.
         c.set_limit(6.0);
       },
       t0 + std::chrono::seconds(3), 6.0},
      {"the limit also caps a stopped clock",
       [&](MasterClock& c) {
         c.set_at(t0, 5.0, false, 1.0);
         c.set_limit(4.0);
       },
       t0, 4.0},
      {"set_pts stops the clock and lifts the limit, keeping the rate",
       [&](MasterClock& c) {
         c.set_at(t0, 0.0, true, 2.0);
         c.set_limit(1.0);
         // Had the clock kept running it would read 7 + 5 x 2 = 17, and with the old limit kept it
         // would read 1.0.
         c.set_pts_at(t0, 7.0);
       },
       t0 + std::chrono::seconds(5), 7.0},
      {"set lifts the limit",
       [&](MasterClock& c) {
         // The limit comes first on purpose: if set_at kept it, the reading would be 1.0 and not 3
         // + 2 = 5.
         c.set_limit(1.0);
         c.set_at(t0, 3.0, true, 1.0);
       },
       t0 + std::chrono::seconds(2), 5.0},
      {"freeze keeps the limit and stops where the clock stood",
       [&](MasterClock& c) {
         c.set_at(t0, 0.0, true, 1.0);
         c.set_limit(0.4);
         // One second in, the uncapped value would be 1.0, so the clock stops at the capped 0.4.
         c.freeze_at(t0 + std::chrono::seconds(1));
       },
       t0 + std::chrono::seconds(3), 0.4},
      {"snap within 35 ms moves 6 % of the way (20 ms -> 1.2 ms)",
       [&](MasterClock& c) {
         c.set_at(t0, 10.0, true, 1.0);
         c.snap(10.020, t0, 1.0, kInf);
       },
       t0, 10.0012},
      {"snap 40 ms away jumps to the audio",
       [&](MasterClock& c) {
         c.set_at(t0, 10.0, true, 1.0);
         c.snap(10.040, t0, 1.0, kInf);
       },
       t0, 10.040},
      {"snap on a stopped clock re-anchors and starts it",
       [&](MasterClock& c) {
         c.set_at(t0, 10.0, false, 1.0);
         // A running clock would take only 6 % of this 1 ms. A stopped one takes it whole, then
         // runs for a second: 10.001 + 1.
         c.snap(10.001, t0, 1.0, kInf);
       },
       t0 + std::chrono::seconds(1), 11.001},
      {"snap with a new rate re-anchors hard at that rate",
       [&](MasterClock& c) {
         c.set_at(t0, 10.0, true, 1.0);
         // The new rate counts from the snapped position: 10.001 + 2 x 1.5 = 13.001.
         c.snap(10.001, t0, 1.5, kInf);
       },
       t0 + std::chrono::seconds(2), 13.001},
      {"snap sets the limit of the written audio",
       [&](MasterClock& c) {
         c.set_at(t0, 10.0, true, 1.0);
         c.snap(10.0, t0, 1.0, 10.5);
       },
       t0 + std::chrono::seconds(2), 10.5},
  };
  for (const auto& c : cases) {
    // A new clock per row keeps a limit or rate from leaking into the next one.
    MasterClock clock;
    c.steps(clock);
    EXPECT_NEAR(clock.now_at(c.read_at), c.expect, 1e-9) << c.what;
  }
}

TEST(MasterClock, SoftSnapsKeepRateAndRunning) {
  const Instant t0 = Instant(std::chrono::seconds(50));
  MasterClock c;
  c.set_at(t0, 1.0, true, 1.25);
  // 10 ms off at an unchanged rate is a soft snap: 6 % gives 1.0006, and 4 s at 1.25 add 5.0.
  c.snap(1.010, t0, 1.25, kInf);
  EXPECT_TRUE(c.is_running());
  EXPECT_DOUBLE_EQ(c.rate(), 1.25);
  EXPECT_NEAR(c.value_at(t0 + std::chrono::seconds(4)), 1.0006 + 5.0, 1e-9);
}

// A seek or a pause sets the clock while the audio output works on samples it took before: what
// it then hands back, a snap or an underrun's hold, leaves the new setting alone.
TEST(MasterClock, SettingsWinOverTheAudioOfBeforeThem) {
  const Instant t0 = Instant(std::chrono::seconds(50));
  MasterClock c;
  c.set_at(t0, 4.8, true, 1.0);
  // Must be read before the seek, because the seek is what makes this epoch outdated.
  const uint64_t before_seek = c.epoch();
  c.set_pts_at(t0, 0.0);
  c.snap(4.81, t0, 1.0, kInf, before_seek);
  c.set_pts_unless_set_since(before_seek, 4.82);
  EXPECT_DOUBLE_EQ(c.now_at(t0 + std::chrono::seconds(1)), 0.0);
  EXPECT_FALSE(c.is_running());
  // Samples taken after the seek move it.
  c.snap(0.0, t0, 1.0, kInf, c.epoch());
  EXPECT_TRUE(c.is_running());
}

}  // namespace
}  // namespace velmora_anime::vplayer
