// The self-test script's log lines and schedule.

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/files.hpp"
#include "tasks/autotest.hpp"

namespace {

using namespace velmora_anime::tasks;

// The clock is right-aligned in six columns with two decimals, so 5.03 gets two leading spaces and
// 123.456, rounded to 123.46, fills the field.
TEST(Autotest, LogLines) {
  EXPECT_EQ(autotest_line(5.03f, "state"), "[  5.03] state\n");
  EXPECT_EQ(autotest_line(0.0f, "start builtin=true file=/m.mkv"), "[  0.00] start builtin=true file=/m.mkv\n");
  EXPECT_EQ(autotest_line(123.456f, "x"), "[123.46] x\n");

  test_support::TempDir dir;
  const auto log = dir / "autotest.log";
  // The path is looked up on every call, which lets one process go from no log to a good path to a
  // bad one.
  unsetenv("VP_AUTOTEST_LOG");
  autotest_log_line(1.0f, "dropped");
  setenv("VP_AUTOTEST_LOG", log.c_str(), 1);
  autotest_log_line(1.0f, "one");
  autotest_log_line(2.5f, "two");
  setenv("VP_AUTOTEST_LOG", (dir / "missing" / "x.log").c_str(), 1);
  autotest_log_line(3.0f, "unwritable");  // its folder is missing: ignored
  unsetenv("VP_AUTOTEST_LOG");
  // Both lines are there, so the second call appended to the file instead of replacing it.
  EXPECT_EQ(test_support::read_file(log), "[  1.00] one\n[  2.50] two\n");
}

// The steps a script takes at each clock reading, one per frame, with and without holding the
// paused picture.
TEST(Autotest, Schedule) {
  using S = AutotestStep;
  struct Frame {
    float clock;
    bool held;
    std::optional<S> step;
  };
  // The reading 12.5 is late for two steps; they come out on successive frames, never together.
  // Here the held flag at 13.9 does not bring the pause step forward.
  const std::vector<Frame> plain{{0.0f, false, S::start}, {0.1f, false, {}},           {4.9f, false, {}},
                                 {5.0f, false, S::probe}, {12.5f, false, S::player_page}, {12.6f, false, S::seek_pause},
                                 {13.9f, true, {}},       {14.0f, false, S::paused},    {15.4f, false, {}},
                                 {15.5f, false, S::finish}, {30.0f, false, {}}};
  AutotestSchedule s(false);
  for (const auto& f : plain) EXPECT_EQ(s.next(f.clock, f.held), f.step) << f.clock;
  EXPECT_TRUE(s.done());
  EXPECT_TRUE(s.wants_frames());

  // When holding, time alone is not enough: 14.0 and 20.0 give nothing until the picture is held
  // at 20.1. That step is the last, with no finish after it.
  const std::vector<Frame> holding{{0.0f, false, S::start},      {5.0f, false, S::probe},  {9.0f, false, S::player_page},
                                   {12.0f, false, S::seek_pause}, {14.0f, false, {}},        {20.0f, false, {}},
                                   {20.1f, true, S::paused},      {40.0f, true, {}}};
  AutotestSchedule h(true);
  for (const auto& f : holding) {
    // Checked before the step is taken, so the frame at 20.1 is still wanted and the one at 40.0
    // is not.
    EXPECT_EQ(h.wants_frames(), !h.done()) << f.clock;
    EXPECT_EQ(h.next(f.clock, f.held), f.step) << f.clock;
  }
  EXPECT_TRUE(h.done());
  EXPECT_FALSE(h.wants_frames());
}

}  // namespace
