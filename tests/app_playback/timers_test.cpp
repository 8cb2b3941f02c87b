// The frame's clocks on the virtual clock: the sleep timer, the status poll's gating and its
// track-list cadence, and the two-second airing scan.

#include <gtest/gtest.h>

#include "app_object/app_fakes.hpp"

namespace app_test {
namespace {

// These tests move a virtual clock with rig.advance and then draw a frame, since the app looks at
// its timers during frames. They cover the sleep countdown, the spacing and content of status
// polls, and the scan for episodes that have just aired. The fake player's log and the App's own
// fields show the outcome. A poll stays in flight until the test clears poll_busy, so that must
// happen before another can start.
int64_t unix_of(Rig& rig) {
  return std::chrono::duration_cast<std::chrono::seconds>(rig.runtime->clock().system_now().time_since_epoch()).count();
}

TEST(Timers, SleepTimerCountsDownAndPauses) {
  Rig rig;
  App& app = *rig.app;
  app.player.playing = true;
  app.player.sleep_timer = 1;
  // 61 s shows as 2m because minutes round up. Two seconds later 59 s are left and the label turns
  // to seconds; another 59 s reach the deadline exactly, which already counts as finished.
  app.sleep_deadline = rig.runtime->clock().now() + std::chrono::seconds(61);
  rig.frame();
  EXPECT_EQ(app.player.sleep_label, "Sleep: 2m");
  rig.advance(2s);
  rig.frame();
  EXPECT_EQ(app.player.sleep_label, "Sleep: 59s");
  rig.log->clear();
  rig.advance(59s);
  rig.frame();
  EXPECT_FALSE(app.sleep_deadline);
  EXPECT_FALSE(app.player.sleep_label);
  EXPECT_FALSE(app.player.sleep_timer);
  EXPECT_FALSE(app.player.playing);
  EXPECT_EQ(app.status_text, "Sleep Timer finished \u2014 playback paused");
  EXPECT_EQ(rig.log->count("pause true"), 1u);
}

TEST(Timers, StatusPollRunsOneAtATimeAsksForTracksUntilKnownAndTheLengthEveryTenth) {
  Rig rig;
  App& app = *rig.app;
  rig.advance(1s);
  rig.frame();
  EXPECT_EQ(rig.log->count("poll"), 0u) << "nothing plays: no poll";

  app.player.connected = true;
  app.playback_generation = 4;
  rig.frame();
  ASSERT_EQ(rig.log->count("poll gen 4 duration=true tracks=true"), 1u) << "no track list yet";
  // 600 ms is more than the half second between polls, so only the unfinished poll holds the next
  // one back.
  rig.advance(600ms);
  rig.frame();
  EXPECT_EQ(rig.log->count("poll"), 1u) << "the first poll is still running";

  app.player.tracks = {{"audio", "jpn", std::nullopt, 1, true}};
  app.player.duration = 1300;
  rig.player->poll_busy->store(false);
  rig.frame();
  EXPECT_EQ(rig.log->count("poll gen 4 duration=false tracks=false"), 1u);
  // Two polls have run by now. Each round adds one after 200 + 300 ms, which brings the count to
  // ten.
  for (int i = 3; i <= 10; ++i) {
    rig.player->poll_busy->store(false);
    rig.advance(200ms);
    rig.frame();  // too early: half a second between polls of mpv
    rig.advance(300ms);
    rig.frame();
  }
  EXPECT_EQ(app.status_poll_count, 10u);
  EXPECT_EQ(rig.log->count("poll gen 4 duration=true tracks=false"), 1u) << "the tenth poll asks the length again";

  // The next poll is the eleventh, so the length is asked for because of its value and not by the
  // count of ten.
  app.player.duration = 1440;  // still the placeholder length
  rig.player->poll_busy->store(false);
  rig.advance(500ms);
  rig.frame();
  EXPECT_EQ(rig.log->count("poll gen 4 duration=true tracks=false"), 2u);
  EXPECT_EQ(rig.log->count("poll gen 4 duration=true tracks=true"), 1u) << "the tracks are known";

  app.player.duration = 1440.005;  // a real length beside the placeholder's
  // Earlier polls logged this same event, so the check compares with the count so far.
  const size_t known = rig.log->count("poll gen 4 duration=false tracks=false");
  rig.player->poll_busy->store(false);
  rig.advance(500ms);
  rig.frame();
  EXPECT_EQ(rig.log->count("poll gen 4 duration=false tracks=false"), known + 1) << "only exactly 1440 s is the placeholder";
}

TEST(Timers, AiringScanAnnouncesAnEpisodeOnce) {
  Rig rig;
  App& app = *rig.app;
  auto airing_show = [&](uint32_t id, std::string title, uint32_t episode, int64_t ago) {
    Anime a = show(id, std::move(title));
    a.next_airing = AiringSchedule{episode, unix_of(rig) - ago, -ago};
    return a;
  };
  // The first aired 600 s ago, the second 3660 s ago, just past the hour within which an episode
  // is announced.
  app.airing = {airing_show(1, "Fresh", 5, 600), airing_show(2, "Stale", 9, 61 * 60)};
  rig.advance(2s);
  rig.frame();
  EXPECT_EQ(app.status_text, "New episode dropped: Fresh Ep 5!");
  EXPECT_EQ(app.known_episodes[1], 5u);
  EXPECT_FALSE(app.known_episodes.count(2)) << "aired over an hour ago";
  EXPECT_EQ(rig.log->count("latest releases"), 1u) << "an episode just aired: the Home page refreshes";

  // The text is cleared so that a second announcement would show.
  app.status_text.reset();
  rig.advance(2s);
  rig.frame();
  EXPECT_FALSE(app.status_text) << "told once";
}

}  // namespace
}  // namespace app_test
