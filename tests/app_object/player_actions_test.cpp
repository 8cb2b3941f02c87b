// Player actions: subtitle delay, tracks, auto-next, backend choice, reloading the stream, the
// release group, the now-playing labels and which episodes exist.

#include <gtest/gtest.h>

#include "app/track_languages.hpp"
#include "app_fakes.hpp"
#include "support/log_capture.hpp"

namespace app_test {
namespace {

// Each delay goes through set_sub_delay, which rounds and clamps it before storing it and sending
// it to the player. The first half has no show playing, so there is nowhere to remember the value;
// the second half repeats the call with a show and expects one save.
TEST(PlayerActions, SubtitleDelaySnapsClampsAndIsRememberedPerShow) {
  Rig rig;
  App& app = *rig.app;
  // Pairs of delay asked for and delay kept, in seconds. Values go to the nearest tenth with
  // halves away from zero, so 0.25 gives 0.3 and -0.25 gives -0.3, while 1.04 falls to 1.0. Beyond
  // the ends, 75 and -61 stop at 60 and -60.
  const std::vector<std::pair<double, double>> cases = {{0.25, 0.3}, {-0.25, -0.3}, {75, 60}, {-61, -60}, {1.04, 1.0}};
  for (auto [in, out] : cases) {
    app.set_sub_delay(in);
    EXPECT_DOUBLE_EQ(app.player.sub_delay, out) << in;
  }
  rig.settle();
  EXPECT_TRUE(app.config.series_prefs.empty()) << "nothing playing: nothing remembered";
  EXPECT_EQ(rig.log->count("save config"), 0u);
  // One command for each call: a clamped delay reaches the player too.
  EXPECT_EQ(rig.log->count("sub delay"), cases.size());

  app.player.anime = show(4);
  // The rounded 2.1 is what gets stored under the show's id, not the 2.06 passed in, so the next
  // playback starts from the value the user saw.
  app.set_sub_delay(2.06);
  rig.settle();
  EXPECT_DOUBLE_EQ(app.config.series_prefs[4].sub_delay_secs, 2.1);
  EXPECT_TRUE(app.player.series_delay);
  EXPECT_EQ(rig.log->count("save config"), 1u) << "written at once";
}

TEST(PlayerActions, TrackChoiceMarksOnlyItsKind) {
  Rig rig;
  App& app = *rig.app;
  // Track ids count separately for each kind: there is an audio track 1 and a subtitle track 1. A
  // choice therefore has to match kind and id together.
  app.player.tracks = {{"audio", "jpn", {}, 1, true}, {"audio", "eng", {}, 2, false},
                       {"sub", "eng", {}, 1, false},  {"sub", "spa", {}, 2, true}};
  rig.log->clear();
  app.select_subtitle_track(1);
  EXPECT_TRUE(app.player.tracks[2].selected);
  EXPECT_FALSE(app.player.tracks[3].selected);
  EXPECT_TRUE(app.player.tracks[0].selected) << "audio marks untouched by a subtitle choice";
  // No id means subtitles off: both subtitle marks go and the player is told "off" rather than
  // given a number.
  app.select_subtitle_track(std::nullopt);
  EXPECT_FALSE(app.player.tracks[2].selected || app.player.tracks[3].selected);
  app.select_audio_track(2);
  EXPECT_FALSE(app.player.tracks[0].selected);
  EXPECT_TRUE(app.player.tracks[1].selected);
  rig.settle();
  // The whole log is compared, so each choice must send exactly one command, in the order made.
  // This is why the log is cleared after the rig is built.
  EXPECT_EQ(rig.log->events(), (std::vector<std::string>{"sub track 1", "sub track off", "audio track 2"}));
}

TEST(PlayerActions, CancellingAutoNextHoldsForThisPlaybackOnly) {
  Rig rig;
  App& app = *rig.app;
  // The cancellation is stored as this generation number, not as a plain flag. A later playback
  // has another number, so its auto-next is not held back.
  app.playback_generation = 7;
  app.auto_next_deadline = rig.runtime->clock().now();
  app.up_next_osd_second = 3;
  app.player.up_next = std::make_pair(5u, 3.0f);
  app.cancel_auto_next();
  rig.settle();
  // The deadline, the last second shown and the up-next pair describe one countdown and have to go
  // together; one left behind would keep part of it alive.
  EXPECT_FALSE(app.auto_next_deadline || app.up_next_osd_second || app.player.up_next);
  EXPECT_EQ(app.auto_next_cancelled_for, 7u);
  EXPECT_EQ(rig.log->count("osd Auto-Next cancelled for 1500 ms"), 1u);
}

// Play and pause flip the App's playing flag only while a player has something open: with nothing
// open (no source found, nothing launched) the controls go on saying that nothing plays.
TEST(PlayerActions, ThePlayToggleClaimsNothingWithNothingOpen) {
  // For mpv the connection decides whether something is open. For the built-in player the session
  // does: the last row is connected but has no session, so it must not claim to play. The playing
  // flag starts false, so true afterwards means it was flipped.
  struct Case {
    const char* what;
    bool builtin, session, connected;
    bool playing_after;
  };
  const std::vector<Case> cases = {
      {"mpv connected", false, false, true, true},
      {"mpv not running", false, false, false, false},
      {"built-in player with a session", true, true, true, true},
      {"built-in player answering without a session", true, false, true, false},
  };
  for (const auto& c : cases) {
    Rig rig;
    App& app = *rig.app;
    rig.player->builtin = c.builtin;
    rig.player->builtin_session = c.session;
    app.player.connected = c.connected;
    app.toggle_play_pause();
    rig.settle();
    EXPECT_EQ(app.player.playing, c.playing_after) << c.what;
    EXPECT_EQ(rig.log->count("toggle pause"), 1u) << c.what << ": the player is asked all the same";
  }
}

TEST(PlayerActions, BackendChoiceTable) {
  // The built-in player is wanted when the setting is not "mpv" and the player can run. Commands
  // are sent when that differs from in_use; otherwise the event list stays empty. "anything" shows
  // that an unknown setting counts as built-in.
  struct Case {
    std::string setting;
    bool in_use, can_run;
    std::vector<std::string> events;
    bool builtin_after;
  };
  const std::vector<Case> cases = {
      {"mpv", false, true, {}, false},                                   // already mpv
      {"mpv", true, true, {"use builtin false"}, false},                 // leave the built-in player
      {"builtin", false, true, {"use builtin true", "quit mpv"}, true},  // quit mpv, hand over
      {"anything", true, true, {}, true},                                // already built-in
      {"builtin", false, false, {}, false},                              // cannot run: stays mpv
      {"builtin", true, false, {"use builtin false"}, false},            // cannot run any more
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.player->builtin = c.in_use;
    rig.player->can_run_builtin = c.can_run;
    rig.app->config.player_backend = c.setting;
    // Drops what construction logged, because the full event list is compared below and not a
    // count.
    rig.log->clear();
    rig.app->set_player_backend();
    rig.settle();
    EXPECT_EQ(rig.log->events(), c.events) << c.setting << " in_use=" << c.in_use << " can_run=" << c.can_run;
    EXPECT_EQ(rig.player->builtin, c.builtin_after) << c.setting;
  }
}

TEST(PlayerActions, ReopenResumesOnlyAWorthwhilePosition) {
  Rig rig;
  App& app = *rig.app;
  app.player.stream_url = "http://127.0.0.1:1/stream";
  app.player.position = 1.5;
  app.player.tracks = {{"sub", "eng", {}, 1, true}};
  app.tracks_applied = app.media_title_sent = true;
  // Read before the reopen so that the step of one can be checked. An exit message carries the
  // epoch of its player, and one with an older number is ignored.
  const uint64_t epoch = app.player_epoch->load();
  app.reopen_in_mpv();
  rig.settle();
  EXPECT_EQ(app.player_epoch->load(), epoch + 1) << "the old player's exit is recognised as old";
  // 1.5 s in is too near the start to be worth a seek, so nothing is parked and the launch below
  // carries start=none.
  EXPECT_FALSE(app.pending_seek);
  EXPECT_TRUE(app.player.tracks.empty());
  // Both flags describe what the old player had been given. They fall back to false so that the
  // new one counts as not yet set up.
  EXPECT_FALSE(app.tracks_applied || app.media_title_sent);
  EXPECT_EQ(rig.log->count("launch http://127.0.0.1:1/stream start=none"), 1u);

  // Before the player reported a position, a parked resume point is kept.
  app.player.position = 0;
  // With the position at 0 there is nothing newer to resume from, so 310.5 moves from
  // pending_resume to pending_seek and into the launch's start value.
  app.pending_resume = 310.5;
  app.player.connected = true;
  // Connected but not playing is a paused player. The reopened one has to start paused as well,
  // hence paused=true in the launch.
  app.player.playing = false;
  app.playback_active = true;
  app.reopen_in_mpv();
  rig.settle();
  EXPECT_EQ(app.pending_seek, 310.5);
  EXPECT_EQ(rig.log->count("launch http://127.0.0.1:1/stream start=310.5 paused=true"), 1u);
}

// Before the stream plays a seek waits, logged with its target to one decimal; once it plays the
// seek goes to the player, a relative one by the offset as given.
TEST(PlayerActions, ASeekBeforeTheStreamPlaysWaitsForIt) {
  Rig rig;
  App& app = *rig.app;
  // The length gives absolute seeks their upper end: 754.31 lies inside it, while the 5000 further
  // down is cut to 1420.
  app.player.duration = 1420;
  // This captures the application's own log text; rig.log records the calls that reach the fakes.
  // The deferral shows up in the first, the missing seek in the second.
  test_support::LogCapture log(rt::log::Level::info);
  app.seek_to(754.31);
  rig.settle();
  EXPECT_EQ(log.count("Seek to 754.3s deferred until stream is playing"), 1u) << log.text();
  EXPECT_EQ(app.pending_seek, 754.31);
  EXPECT_EQ(app.pending_resume, 754.31);
  // The position moves at once although the player has not been asked yet. The three fields keep
  // 754.31 in full; the rounding to 754.3 is for the log line alone.
  EXPECT_EQ(app.player.position, 754.31);
  EXPECT_EQ(rig.log->count("seek"), 0u);

  app.pending_seek.reset();
  app.playback_active = app.playback_loaded = true;
  // From 754.31 this would land below zero, yet the offset goes out unchanged as -800. The
  // absolute seek after it is the one limited on this side.
  app.seek_by(-800);
  app.seek_to(5000);
  rig.settle();
  EXPECT_EQ(rig.log->count("seek by -800"), 1u);
  EXPECT_EQ(rig.log->count("seek to 1420"), 1u);
  // Set by the seek itself, without waiting for the player to report where it is.
  EXPECT_EQ(app.player.position, 1420);
}

TEST(PlayerActions, ReleaseGroupIsRemembered) {
  Rig rig;
  App& app = *rig.app;
  TorrentSource s;
  s.title = "[SubsPlease] Show - 05 (1080p)";
  s.info_hash = "abc";
  app.remember_release_group(8, s);
  // The group is the text in brackets that opens the title; the "(1080p)" at the end plays no
  // part.
  EXPECT_EQ(app.config.series_prefs[8].preferred_group, "SubsPlease");
  EXPECT_EQ(app.config.series_prefs[8].preferred_info_hash, "abc");
  // No leading group keeps the stored one; an empty hash clears it.
  s.title = "Show - 06 [Other]";
  s.info_hash = "";
  app.remember_release_group(8, s);
  EXPECT_EQ(app.config.series_prefs[8].preferred_group, "SubsPlease");
  EXPECT_FALSE(app.config.series_prefs[8].preferred_info_hash);
  // The flag is raised although no delay was ever set: it says that preferences are remembered for
  // the show, whichever they are.
  EXPECT_TRUE(app.player.series_delay);
  rig.settle();
  // One save for each call, including the second, which left the group as it was.
  EXPECT_EQ(rig.log->count("save config"), 2u);
}

TEST(PlayerActions, NowPlayingLabels) {
  Rig rig;
  App& app = *rig.app;
  // Without a show the labels are built from the player's own title and episode number, and there
  // is no total to print.
  app.player.title = "Clip";
  app.player.episode = 2;
  auto plain = app.now_playing_labels("", std::nullopt);
  EXPECT_EQ(plain.heading, "Clip \u2014 Episode 2");
  EXPECT_EQ(plain.detail, "Clip\nEpisode 2");

  Anime a = show(1, "Frieren");
  a.episodes = 28;
  a.season = "FALL";
  a.season_year = 2023;
  // The heading is the short form (Ep 5/28) and leaves out status and score; the detail spells the
  // episode out and has both. "FALL" becomes "Fall", and the underscores in the status become
  // spaces.
  a.format = "TV";
  a.status = "NOT_YET_RELEASED";
  a.average_score = 91;
  app.player.anime = a;
  app.player.episode = 5;
  // Longer than the label allows: the detail ends in the first 48 characters, with no mark for the
  // cut.
  const std::string long_title(60, 'x');
  auto l = app.now_playing_labels(long_title, std::string("1080p"));
  EXPECT_EQ(l.heading, "Frieren \u2014 Ep 5/28 \u2022 Fall 2023 \u2022 TV \u2022 1080p");
  // The expected languages are read from the same config the labels use, so a changed default does
  // not break this test.
  const auto [audio, subs] = std::make_pair(track_language_prefs(app.config, 1), app.config.default_subtitle_language);
  EXPECT_EQ(l.detail, fmt::format("Frieren\nEpisode 5 of 28 \u2022 Fall 2023 \u2022 TV \u2022 NOT YET RELEASED \u2022 91%\n"
                                  "Audio: {} \u2022 Subs: {} \u2022 1080p \u2022 {}",
                                  audio, subs, std::string(48, 'x')));

  a.episodes.reset();
  a.season.reset();
  a.season_year.reset();
  a.format.reset();
  a.status.reset();
  a.average_score.reset();
  app.player.anime = a;
  // A title of blanks counts as none. Each missing field also takes its separator with it, so no
  // stray bullet remains.
  l = app.now_playing_labels("  ", std::nullopt);
  EXPECT_EQ(l.heading, "Frieren \u2014 Ep 5");
  EXPECT_EQ(l.detail, fmt::format("Frieren\nEpisode 5\nAudio: {} \u2022 Subs: {}", audio, subs));
}

TEST(PlayerActions, EpisodeAvailability) {
  Rig rig;
  App& app = *rig.app;
  Anime finished = show(1);
  finished.status = "FINISHED";
  finished.episodes = 12;
  // The number passed has to be below the episode count: of 12 episodes, 11 is available and 12 is
  // not.
  EXPECT_FALSE(app.episode_is_available(finished, 12));
  EXPECT_TRUE(app.episode_is_available(finished, 11));
  Anime unknown = show(2);
  unknown.status = "RELEASING";
  EXPECT_TRUE(app.episode_is_available(unknown, 40)) << "count unknown, nothing aired on record";
  // An early release on record decides.
  app.early_releases[2] = EarlyRelease{unknown, {}, 0, 0, 6};
  // The 6 in the record works as the limit in the same way: 5 is below it, 6 is not. It replaces
  // the open answer that let 40 through just before.
  EXPECT_TRUE(app.episode_is_available(unknown, 5));
  EXPECT_FALSE(app.episode_is_available(unknown, 6));
}

}  // namespace
}  // namespace app_test
