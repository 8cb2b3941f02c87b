// Watch progress: the 85 % mark, the AniList sync once per episode, the guards against wiping
// real values, the history cap and the 5 s write throttle; the resume rule.

#include <gtest/gtest.h>

#include "app_fakes.hpp"

namespace app_test {
namespace {

// The token has blanks around it on purpose: the tests expect the saved line to hold "tok", so it
// must be trimmed before use.
AppConfig syncing() {
  AppConfig c;
  c.anilist_auto_sync = true;
  c.anilist_token = "  tok  ";
  return c;
}

// Puts the App in mid-playback without launching anything. It touches neither the history nor the
// sync records, so a test can call it again on the same rig to move to another episode or replay
// one.
void progress_play(App& app, uint32_t id, uint32_t episode, double position, double duration) {
  app.playback_active = true;
  app.player.anime = show(id);
  app.player.episode = episode;
  app.player.position = position;
  app.player.duration = duration;
}

TEST(Progress, CompletionAndSyncThresholds) {
  struct Row {
    double position;
    double duration;
    bool completed;
  };
  // 85 % of 1440 s is exactly 1224, so the mark itself counts and 1223 does not. A 50 s stream is
  // not completed even at its end, while 52 of 61 s is, as 85 % of 61 is 51.85.
  const std::vector<Row> rows = {{1223, 1440, false}, {1224, 1440, true}, {50, 50, false}, {52, 61, true}};
  for (const auto& r : rows) {
    Rig rig(syncing());
    progress_play(*rig.app, 7, 3, r.position, r.duration);
    rig.app->record_playback_progress(false);
    rig.settle();
    ASSERT_EQ(rig.app->history.size(), 1u);
    EXPECT_EQ(rig.app->history[0].completed, r.completed) << r.position << " of " << r.duration;
    // The sync follows the completed mark: the rows that are not completed send nothing.
    EXPECT_EQ(rig.log->count("save progress tok 7 3"), r.completed ? 1u : 0u) << r.position << " of " << r.duration;
  }
}

TEST(Progress, SyncsOncePerEpisodeAndRetriesAfterAFailure) {
  Rig rig(syncing());
  App& app = *rig.app;
  progress_play(app, 7, 3, 1300, 1440);
  app.record_playback_progress(false);
  // The second call comes before any answer. The episode has to be marked as synced when the
  // request is made, or both calls would write.
  app.record_playback_progress(false);
  rig.settle();
  EXPECT_EQ(rig.log->count("save progress"), 1u);
  // A reply with an error text takes that mark away again, which lets the next recording write
  // once more.
  rig.send(msg::ProgressSynced{7, 3, "AniList HTTP 500: oops"});
  rig.frame();
  app.record_playback_progress(false);
  rig.settle();
  EXPECT_EQ(rig.log->count("save progress"), 2u) << "a failed write is tried again";

  // The marks are kept apart from the history, so replaying the episode after a clear adds a fresh
  // entry without a third write.
  app.clear_watch_history();
  progress_play(app, 7, 3, 1300, 1440);
  app.record_playback_progress(false);
  rig.settle();
  EXPECT_EQ(rig.log->count("save progress"), 2u) << "clearing the history does not forget the sync";

  Rig off;
  progress_play(*off.app, 7, 3, 1300, 1440);
  off.app->config.anilist_token = "   ";
  off.app->record_playback_progress(false);
  off.settle();
  EXPECT_EQ(off.log->count("save progress"), 0u) << "a blank token never syncs";
}

TEST(Progress, RecordingKeepsRealValuesAndTheCap) {
  Rig rig;
  App& app = *rig.app;
  app.history = {WatchProgress{7, 3, 600, 1420, false, 1, show(7), std::nullopt}};
  // Fills the list to the cap of 500 with ids 100 to 598. Show 598 comes last, which makes it the
  // one to go when an entry is added.
  for (uint32_t i = 0; i < 499; ++i) app.history.push_back(WatchProgress{100 + i, 1, 10, 1420, false, 1000 - i, {}, {}});
  // Both numbers are worse than the stored ones. The entry is found by show and episode and
  // updated, so the list stays at 500 and nothing has to be dropped.
  progress_play(app, 7, 3, 0.4, 1440.0);
  app.record_playback_progress(false);
  ASSERT_EQ(app.history.size(), 500u);
  EXPECT_EQ(app.history[0].anime_id, 7u) << "the recorded entry moved to the front";
  EXPECT_EQ(app.history[0].position_secs, 600) << "a starting stream's 0.4 s keeps 600 s";
  EXPECT_EQ(app.history[0].duration_secs, 1420) << "the placeholder length keeps the real one";

  progress_play(app, 8, 1, 30, 1400);
  app.record_playback_progress(false);
  EXPECT_EQ(app.history.size(), 500u);
  EXPECT_EQ(app.history[0].anime_id, 8u);
  EXPECT_EQ(app.history[1].anime_id, 7u);
  EXPECT_TRUE(std::none_of(app.history.begin(), app.history.end(), [](const WatchProgress& h) { return h.anime_id == 598; }))
      << "the oldest went";

  progress_play(app, 9, 1, 30, 1400);
  // With a seek parked the recording is skipped whole: show 9 gets no entry and show 8 stays in
  // front.
  app.pending_seek = 100.0;
  app.record_playback_progress(false);
  EXPECT_EQ(app.history[0].anime_id, 8u) << "nothing while a seek waits";
}

TEST(Progress, UnforcedWritesAtMostEveryFiveSecondsForcedAtOnce) {
  Rig rig;
  App& app = *rig.app;
  progress_play(app, 7, 3, 100, 1440);
  // Recording comes before the clock moves, so the calls fall at 0 to 11 s. The one at 0 writes
  // nothing because the interval counts from construction, and a third write would not be due
  // before 15 s.
  for (int s = 0; s < 12; ++s) {
    app.player.position += 1;
    app.record_playback_progress(false);
    rig.settle();
    rig.advance(1s);
  }
  // Written at 5 s and 10 s after construction.
  ASSERT_TRUE(rig.log->wait_count("save history", 2)) << "background history writes did not finish";
  // The wait above proves that at least two writes came; this proves that there were no more.
  EXPECT_EQ(rig.log->count("save history"), 2u);
  // Only 2 s after the last write, so the interval would have held it back. No settle follows,
  // hence the write must be finished when the call returns.
  app.record_playback_progress(true);
  EXPECT_EQ(rig.log->count("save history"), 3u) << "a forced write is made at once, on this thread";
}

TEST(Progress, ResumeRule) {
  Rig rig;
  App& app = *rig.app;
  app.history = {
      WatchProgress{1, 1, 5.0, 1400, false, 0, {}, {}},   WatchProgress{1, 2, 5.1, 1400, false, 0, {}, {}},
      WatchProgress{1, 3, 1385, 1400, false, 0, {}, {}},  WatchProgress{1, 4, 1384.9, 1400, false, 0, {}, {}},
      WatchProgress{1, 5, 45, 50, false, 0, {}, {}},      WatchProgress{1, 6, 700, 1400, true, 0, {}, {}},
  };
  // The start rule is strict: 5.0 s is too little, 5.1 s is enough.
  EXPECT_EQ(app.has_resume_point(1, 1), std::nullopt);
  EXPECT_EQ(app.has_resume_point(1, 2), 5.1);
  // The last 15 s do not resume: 1400 - 15 is 1385, which is already too late, while 1384.9 still
  // counts.
  EXPECT_EQ(app.has_resume_point(1, 3), std::nullopt);
  EXPECT_EQ(app.has_resume_point(1, 4), 1384.9);
  // 45 of 50 s lies inside those 15 s too, but a short stream is exempt from the end rule.
  EXPECT_EQ(app.has_resume_point(1, 5), 45.0) << "a short clip resumes near its end";
  EXPECT_EQ(app.has_resume_point(1, 6), std::nullopt) << "watched";
  EXPECT_EQ(app.has_resume_point(1, 7), std::nullopt);
}

TEST(Progress, WatchedMarks) {
  Rig rig(syncing());
  App& app = *rig.app;
  // Adds one entry for each episode up to 3, the highest in front.
  app.mark_watched_through(show(4), 3);
  rig.settle();
  ASSERT_EQ(app.history.size(), 3u);
  EXPECT_EQ(app.history[0].episode, 3u);
  EXPECT_EQ(app.history[2].episode, 1u);
  EXPECT_EQ(app.status_text, "Marked Episodes 1\u20133 as watched");
  // One write with the highest episode is enough, as the AniList progress is a single number for
  // the show.
  EXPECT_EQ(rig.log->count("save progress tok 4 3"), 1u);
  // Episode 9 has no entry, so taking its mark away must not create one; the status text and the
  // save come all the same.
  app.toggle_episode_watched(show(4), 9, false);
  EXPECT_EQ(app.history.size(), 3u);
  EXPECT_EQ(app.status_text, "Marked Episode 9 as unwatched");
  EXPECT_EQ(rig.log->count("save history"), 2u) << "written even when nothing changed";
}

}  // namespace
}  // namespace app_test
