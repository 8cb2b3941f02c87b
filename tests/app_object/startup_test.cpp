// What building the App starts and hands to its neighbours, and the watcher of player windows
// the user closed.

#include <gtest/gtest.h>

#include "app_fakes.hpp"

namespace app_test {
namespace {

TEST(StartUp, NeighboursAreSetUpInOrder) {
  AppConfig c;
  c.debrid_service = "TorBox";
  c.debrid_api_key = "k";
  c.download_dir = "/media/anime";
  Rig rig(c);
  const std::vector<std::string> expected = {
      "debrid settings 'TorBox' 'k'", "start settings",        "media keys started", "offline usage /media/anime",
      "watch player exits",           "warm up /media/anime", "refresh feeds",
  };
  EXPECT_EQ(rig.log->events(), expected);
}

TEST(StartUp, SavedPlayerSettingsAreCheckedBeforeUse) {
  struct Case {
    std::string preset;
    std::array<float, 4> rect;  // x, y, width, height as saved
    std::string stored_after;
    std::optional<std::string> mode;
    std::optional<std::array<float, 4>> applied;  // min and max corners
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {"mode max (ctrl+2)", {10, 20, 240, 135}, "Mode Max (Ctrl+2)", "2", std::array<float, 4>{10, 20, 250, 155}},
      {"Mode A+A (Ctrl+1)", {10, 20, 239, 135}, "Mode A+A (Ctrl+1)", "1", std::nullopt},
      {"medium", {nan, 20, 400, 300}, "medium", std::nullopt, std::nullopt},  // names no mode: kept
  };
  for (const auto& c : cases) {
    AppConfig config;
    config.anime4k_preset = c.preset;
    config.mini_rect = c.rect;
    config.saved_volume = 400;
    Rig rig(config);
    ASSERT_TRUE(rig.player->start_settings);
    const auto& s = *rig.player->start_settings;
    EXPECT_EQ(rig.app->config.anime4k_preset, c.stored_after) << c.preset;
    EXPECT_EQ(s.anime4k_mode, c.mode) << c.preset;
    EXPECT_EQ(s.mini_rect, c.applied) << c.preset;
    EXPECT_EQ(s.volume, 130.0);
  }
}

// An early release is kept at start for ten days after its last check, while its episode has
// not aired; a check time no clock can have reached drops it.
TEST(StartUp, EarlyReleasesAreKeptTenDaysAfterTheirLastCheck) {
  constexpr int64_t now = 1'763'000'000;  // the rig's clock
  auto release = [](uint32_t id, uint32_t max, int64_t checked) {
    PersistedEarlyRelease r;
    r.anime = show(id);
    r.anime.status = "RELEASING";
    r.max_episode = max;
    r.dropped_at = r.checked_unix = checked;
    return r;
  };
  AppStartData data;
  data.early_releases = {release(1, 5, now - 864'000), release(2, 5, now - 864'001), release(3, 0, now),
                         release(4, 5, now), release(5, 5, std::numeric_limits<int64_t>::min())};
  data.early_releases[3].anime.next_airing = AiringSchedule{6, now - 60, -60};  // episode 6 is out
  Rig rig({}, data);
  std::vector<uint32_t> kept;
  for (const auto& [id, r] : rig.app->early_releases) kept.push_back(id);
  EXPECT_EQ(kept, std::vector<uint32_t>{1});
  EXPECT_EQ(rig.app->known_episodes.at(1), 5u);
}

// The frame's paced steps count from the App's start, not from the clock's zero: the status poll
// waits 0.5 s, the live check of the openings 0.75 s and the airing scan 2 s.
TEST(StartUp, PacedStepsCountFromTheStart) {
  constexpr int64_t now = 1'763'000'000;  // the rig's clock
  Anime on_air = show(5);
  on_air.next_airing = AiringSchedule{4, now - 600, -600};
  AppStartData data;
  data.home_feeds = CachedHomeFeeds{{}, {}, {on_air}};
  Rig rig({}, data);
  App& app = *rig.app;
  app.player.connected = true;
  rig.player->builtin = rig.player->builtin_session = true;
  app.aniskip_segments = {player::SkipSegment{std::nullopt, 90, 180, player::SkipKind::Op}};
  rig.player->media_facts = BuiltinMediaFacts{1440.0, {}, false};
  rig.player->dialogue = {2, 5.0};  // too little speech to drop the opening

  rig.frame();  // the skip intervals are checked against the file here, once
  rig.frame();
  EXPECT_EQ(rig.log->count("poll "), 0u);
  EXPECT_EQ(rig.log->count("dialogue"), 1u) << "no live check yet";
  EXPECT_FALSE(app.aired_seen.contains(5));

  rig.advance(500ms);
  rig.frame();
  EXPECT_EQ(rig.log->count("poll "), 0u) << "the built-in player is polled every second";
  rig.advance(250ms);
  rig.frame();
  EXPECT_EQ(rig.log->count("dialogue"), 2u);
  rig.advance(250ms);
  rig.frame();
  EXPECT_EQ(rig.log->count("poll "), 1u);
  EXPECT_FALSE(app.aired_seen.contains(5));
  rig.advance(1s);
  rig.frame();
  EXPECT_TRUE(app.aired_seen.contains(5)) << "the airing scan, 2 s after the start";
}

// The program picks the backend once FFmpeg has loaded; a playback asked for before that picks it
// first, so that with the built-in player configured nothing goes to mpv.
TEST(StartUp, APlaybackAskedForBeforeTheBackendChoicePicksItFirst) {
  auto later = [](AppDeps& d) { d.choose_backend_later = true; };
  auto index_of = [](const std::vector<std::string>& events, const std::string& prefix) {
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].rfind(prefix, 0) == 0) return i;
    return events.size();
  };
  {
    Rig rig({}, {}, later);
    rig.player->can_run_builtin = true;
    EXPECT_EQ(rig.log->count("use builtin"), 0u) << "left for later";
    TorrentSource s;
    s.title = "[A] Show - 03";
    s.magnet = "magnet:?xt=urn:btih:" + std::string(40, 'a');
    set_player_sources(rig.app->player, {s});
    rig.app->launch_playback(0, false);
    rig.settle();
    const auto events = rig.log->events();
    EXPECT_LT(index_of(events, "use builtin true"), index_of(events, "play #0"));
    EXPECT_EQ(rig.app->player.subtitle, "Connecting to BitTorrent peers & launching player: [A] Show - 03");
  }
  {
    Rig rig({}, {}, later);
    rig.player->can_run_builtin = true;
    rig.app->open_local_video("/videos/ep1.mkv", std::string("Ep 1"), std::nullopt, 1);
    rig.settle();
    EXPECT_EQ(rig.log->count("launch "), 0u) << "a local file goes to the built-in player, not to mpv";
    EXPECT_EQ(rig.log->count("open builtin /videos/ep1.mkv"), 1u);
    EXPECT_TRUE(rig.app->player_backend_chosen());
  }
}

TEST(StartUp, TheWatcherOfClosedPlayersRunsAndItsReportEndsThePlayback) {
  Rig rig;
  App& app = *rig.app;
  EXPECT_EQ(rig.log->count("watch player exits"), 1u);
  app.player.connected = app.playback_active = true;
  app.player_epoch->store(4);
  // A report of an older player leaves the playback alone.
  app.ui_sender().send(msg::PlayerExited{3});
  rig.frame();
  EXPECT_TRUE(app.player.connected && app.playback_active);
  app.ui_sender().send(msg::PlayerExited{4});
  rig.frame();
  EXPECT_FALSE(app.player.connected || app.playback_active) << "the exit of the current player ends its playback";
}

TEST(StartUp, MediaKeysReachThePumpAndFollowTheConnection) {
  Rig rig;
  App& app = *rig.app;
  ASSERT_TRUE(rig.shell->media_keys);
  rig.frame();
  EXPECT_FALSE(app.media_keys_active);
  app.player.connected = true;
  app.player.playing = true;
  rig.frame();
  EXPECT_TRUE(app.media_keys_active);
  rig.log->clear();
  EXPECT_TRUE(rig.shell->media_keys(player::MediaKey::PlayPause));
  rig.frame();
  EXPECT_EQ(rig.log->count("toggle pause"), 1u);
  EXPECT_FALSE(app.player.playing);
}

}  // namespace
}  // namespace app_test
