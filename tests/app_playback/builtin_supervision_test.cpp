// The built-in player's supervision per frame on the virtual clock: a pause in the middle of an
// episode never parks, the end of an episode parks after 1.5 s (at once when minimised) and the
// parking task pauses the torrents; restoring the window wakes the player only once its renderer
// is idle; the presence follows; a well-stocked player rides out a stalled swarm.

#include <gtest/gtest.h>

#include <algorithm>

#include "app_object/app_fakes.hpp"

namespace app_test {
namespace {

// A built-in player with an open, playing session of episode 4 of show 3, on the Player page.
void builtin_supervision_playing(Rig& rig) {
  App& app = *rig.app;
  rig.player->builtin = true;
  rig.player->snapshot = BuiltinSnapshot{true, true, false};
  app.player.anime = show(3, "Show");
  app.player.episode = 4;
  app.player.connected = true;
  app.navigate_to(Page::of(Page::Kind::Player));
  rig.frame();
}

FrameInput minimized() {
  FrameInput f;
  f.minimized = true;
  return f;
}

TEST(BuiltinSupervision, APauseMidEpisodeRecordsOnceAndNeverParks) {
  Rig rig;
  App& app = *rig.app;
  builtin_supervision_playing(rig);
  EXPECT_TRUE(app.player.playing);
  rig.player->snapshot.paused = true;
  rig.player->snapshot.session_hibernated = true;  // asleep from an earlier end
  rig.log->clear();
  rig.frame();
  EXPECT_FALSE(app.player.playing);
  EXPECT_EQ(rig.log->count("builtin wake"), 1u);
  EXPECT_EQ(std::count(rig.shell->repaints_after.begin(), rig.shell->repaints_after.end(), 1500ms), 1);
  EXPECT_FALSE(app.playback.pause_recorded);
  rig.advance(1500ms);
  rig.frame();
  EXPECT_TRUE(app.playback.pause_recorded);
  EXPECT_EQ(rig.log->count("presence update Paused \u00b7 Episode 4"), 1u);
  rig.frame();
  EXPECT_EQ(rig.log->count("presence update Paused \u00b7 Episode 4"), 1u) << "once per pause";
  rig.advance(10s);
  rig.frame();
  EXPECT_FALSE(app.hibernated);
  EXPECT_EQ(rig.log->count("builtin hibernate"), 0u);
}

TEST(BuiltinSupervision, TheEndParksAfterASecondAndAHalfAndTheCountdownKeepsItRunning) {
  Rig rig;
  App& app = *rig.app;
  builtin_supervision_playing(rig);
  rig.player->snapshot.ended = true;
  app.auto_next_deadline = rig.runtime->clock().now() + 10s;
  rig.frame();
  rig.advance(3s);
  rig.frame();
  EXPECT_FALSE(app.hibernated) << "the countdown to the next episode runs";

  app.auto_next_deadline.reset();
  rig.player->snapshot.wants_repaint = true;
  rig.frame();
  rig.advance(2s);
  rig.shell->repaints_after.clear();
  rig.frame();
  EXPECT_EQ(std::count(rig.shell->repaints_after.begin(), rig.shell->repaints_after.end(), 150ms), 1)
      << "frames are still wanted";
  EXPECT_FALSE(app.hibernated);
  rig.player->snapshot.wants_repaint = false;
  rig.log->clear();
  rig.frame();
  EXPECT_TRUE(app.hibernated);
  EXPECT_TRUE(app.hibernated_flag->load());
  EXPECT_EQ(rig.log->count("builtin hibernate full=false"), 1u) << "on the Player page the frame stays";
  EXPECT_EQ(rig.log->count("pause torrents"), 1u);
  EXPECT_EQ(rig.log->count("clear reply cache"), 1u);
  rig.frame();
  rig.frame();
  EXPECT_EQ(rig.log->count("builtin hibernate"), 1u);
  EXPECT_TRUE(app.trim_in_flight->load());

  // A session that woke by itself (a seek, say) wakes the parking.
  rig.player->snapshot.session_hibernated = false;
  rig.frame();
  EXPECT_FALSE(app.hibernated);
  EXPECT_EQ(rig.log->count("resume engine"), 1u);
}

TEST(BuiltinSupervision, MinimisedAtTheEndParksAtOnceAndRestoringWakesAnIdleRenderer) {
  for (bool busy : {true, false}) {
    AppConfig config;
    config.auto_pause_on_minimize = true;
    Rig rig(config);
    App& app = *rig.app;
    builtin_supervision_playing(rig);
    rig.player->snapshot.ended = true;
    rig.player->snapshot.paused = true;
    rig.frame(minimized());
    EXPECT_TRUE(app.hibernated);
    EXPECT_EQ(rig.log->count("builtin hibernate full=true"), 1u);
    rig.player->snapshot.renderer_busy = busy;
    rig.log->clear();
    rig.frame();
    EXPECT_EQ(rig.log->count("builtin wake"), busy ? 0u : 1u);
    EXPECT_EQ(app.hibernated, busy);
  }
}

TEST(BuiltinSupervision, TheMiniPlayerKeepsPlayingWhenTheWindowIsMinimised) {
  AppConfig config;
  config.auto_pause_on_minimize = true;
  for (bool mini : {false, true}) {
    Rig rig(config);
    builtin_supervision_playing(rig);
    rig.player->snapshot.mini_active = mini;
    rig.log->clear();
    rig.frame(minimized());
    EXPECT_EQ(rig.log->count("pause true"), mini ? 0u : 1u);
  }
}

TEST(BuiltinSupervision, ThePresenceIsRefreshedEveryFourSeconds) {
  for (bool wanted : {true, false}) {
    AppConfig config;
    config.discord_rpc = wanted;
    Rig rig(config);
    App& app = *rig.app;
    builtin_supervision_playing(rig);
    app.player.position = 100.4;
    app.player.duration = 1440.0;
    rig.advance(4s);
    rig.frame();
    app.player.connected = false;
    rig.player->snapshot = BuiltinSnapshot{};
    rig.frame();
    rig.advance(4s);
    rig.frame();
    if (!wanted) {
      EXPECT_TRUE(rig.presence->updates.empty());
      continue;
    }
    ASSERT_EQ(rig.presence->updates.size(), 3u);
    const auto& watching = rig.presence->updates[1];
    EXPECT_EQ(watching.details, "Show");
    EXPECT_EQ(watching.state, "Watching Episode 4");
    ASSERT_TRUE(watching.timestamps);
    EXPECT_EQ(watching.timestamps->second - watching.timestamps->first, 1440);
    const auto unix = std::chrono::duration_cast<std::chrono::seconds>(rig.runtime->clock().system_now().time_since_epoch()).count();
    EXPECT_EQ(watching.timestamps->first, unix - 4 - 100);
    EXPECT_EQ(rig.presence->updates[2].state, "Browsing anime") << "the player went away";
  }
}

// Source A of two (B has more seeders) launched through the built-in player and started 30 s ago
// with nothing downloaded since: a stalled swarm.
void stalled_for_30s(Rig& rig) {
  App& app = *rig.app;
  rig.player->builtin = true;
  app.find_episode_sources(show(7), 3, false, false, std::nullopt);
  TorrentSource a, b;
  a.title = "[A] Show - 03";
  a.magnet = "magnet:?xt=urn:btih:" + std::string(40, 'a');
  a.seeders = 3;
  b.title = "[B] Show - 03";
  b.magnet = "magnet:?xt=urn:btih:" + std::string(40, 'b');
  b.seeders = 9;
  rig.send(msg::SourcesFound{{a, b}, app.playback_generation, 3, false});
  rig.frame();
  app.launch_playback(0, false);
  rig.send(msg::PlaybackStarted{"http://127.0.0.1:9/stream", "A", app.playback_generation, 0, true, false});
  rig.frame();
  rig.advance(30s);
}

// A tick of the stalled swarm, with a torrent error when `error` is given.
msg::PlayerStatus stalled_tick(const App& app, std::optional<std::string> error = std::nullopt) {
  msg::PlayerStatus s;
  s.position = 0.0;  // nothing moved since the launch
  s.duration = 1440;
  s.generation = app.playback_generation;
  s.connected = s.loaded = true;
  s.paused = false;
  s.stats = StreamStats{"live", std::nullopt, std::move(error), 0.0, 0.0, 0, 0};
  return s;
}

TEST(BuiltinSupervision, MediaInHandRidesOutAStallButNotAnError) {
  for (bool error : {false, true}) {
    Rig rig;
    App& app = *rig.app;
    rig.player->buffer_ahead = 5.0;
    stalled_for_30s(rig);
    rig.send(stalled_tick(app, error ? std::optional<std::string>("tracker gone") : std::nullopt));
    rig.frame();
    EXPECT_EQ(app.player.source_index, error ? 1u : 0u) << (error ? "an error fails over" : "five seconds ahead carry on");
    if (error) continue;
    // The media in hand ran out: the swarm has been stalled all along.
    rig.player->buffer_ahead.reset();
    rig.send(stalled_tick(app));
    rig.frame();
    EXPECT_EQ(app.player.source_index, 1u) << "the stall counts from the last progress, not from the last full buffer";
  }
}

// A session the player put to sleep counts as parked: its swarm stalls no failover.
TEST(BuiltinSupervision, ASleepingSessionNeverFailsOver) {
  Rig rig;
  App& app = *rig.app;
  rig.player->snapshot = BuiltinSnapshot{.has_session = true, .opened = true, .paused = true};
  stalled_for_30s(rig);
  rig.player->snapshot.session_hibernated = true;  // asleep when the tick comes
  rig.send(stalled_tick(app));
  rig.frame();
  EXPECT_EQ(app.player.source_index, 0u);
}

// The end of an episode reaches the next-episode logic only through a status poll, and parking
// stops the polls: with the poll of the last second still out when the picture ends, the player
// must not park before a poll has reported the end (or the wait runs out).
TEST(BuiltinSupervision, TheEndParksOnlyAfterAPollReportedIt) {
  for (bool reported : {true, false}) {
    Rig rig;
    App& app = *rig.app;
    builtin_supervision_playing(rig);
    app.playback_active = true;
    app.player.stream_url = "http://127.0.0.1:9/stream";
    app.status_poll_busy->store(true);  // a poll still out
    rig.player->snapshot.ended = true;
    rig.frame();
    rig.advance(2s);
    rig.frame();
    EXPECT_FALSE(app.hibernated) << "parked before the end was reported";
    app.status_poll_busy->store(false);
    rig.log->clear();
    rig.advance(1s);
    rig.frame();
    EXPECT_EQ(rig.log->count("poll gen"), 1u) << "the polls go on at the end";
    if (reported) {
      msg::PlayerStatus st;
      st.generation = app.playback_generation;
      st.connected = st.loaded = st.eof = true;
      st.paused = false;
      rig.send(st);
      rig.frame();
    } else {
      rig.advance(4s);
      rig.frame();
    }
    rig.frame();
    EXPECT_TRUE(app.hibernated) << (reported ? "reported" : "the wait for the report is bounded");
  }
}

}  // namespace
}  // namespace app_test

namespace app_test {
namespace {

// The App's question whether the built-in player's playback is paused: an open session that is
// paused, or parked, says yes; a playing one, one still opening and none say no.
TEST(BuiltinSupervision, APausedOrParkedSessionCountsAsPaused) {
  struct Case {
    const char* what;
    BuiltinSnapshot snapshot;
    bool paused;
  };
  const std::vector<Case> cases = {
      {"playing", {.has_session = true, .opened = true, .paused = false}, false},
      {"paused", {.has_session = true, .opened = true, .paused = true}, true},
      {"parked at the end", {.has_session = true, .opened = true, .paused = false, .session_hibernated = true, .ended = true}, true},
      {"still opening", {.has_session = true, .opened = false, .paused = true}, false},
      {"no session", {}, false},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.player->builtin = true;
    rig.player->snapshot = c.snapshot;
    EXPECT_EQ(rig.app->is_playback_paused(), c.paused) << c.what;
  }
}

}  // namespace
}  // namespace app_test

namespace app_test {
namespace {

// The media keys are polled while the built-in player has a session or a player is connected.
TEST(BuiltinSupervision, TheMediaKeysFollowASessionOrAConnectedPlayer) {
  struct Case {
    const char* what;
    bool builtin, session, connected, active;
  };
  const std::vector<Case> cases = {
      {"mpv connected", false, false, true, true},
      {"mpv not connected", false, false, false, false},
      {"built-in with a session", true, true, false, true},
      {"built-in answering without a session", true, false, true, true},
      {"built-in idle", true, false, false, false},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.player->builtin = c.builtin;
    rig.player->builtin_session = c.session;
    rig.app->player.connected = c.connected;
    rig.frame();
    EXPECT_EQ(rig.app->media_keys_active, c.active) << c.what;
  }
}

}  // namespace
}  // namespace app_test
