// The App and the built-in player's page: the fields it writes every frame (written again only
// when they change) and the actions it drains and applies.

#include <gtest/gtest.h>

#include "app_object/app_fakes.hpp"

namespace app_test {
namespace {

namespace act = vplayer::action;

player::SkipSegment player_view_sync_seg(double start, double end, player::SkipKind kind) { return player::SkipSegment{std::nullopt, start, end, kind}; }

struct PageRig : Rig {
  PageRig() {
    player->builtin = true;
    player->builtin_session = true;
    Anime a = show(3, "Show");
    a.episodes = 12;
    app->player.anime = a;
    app->player.title = "Show";
    app->player.episode = 4;
    app->playback_generation = 2;
  }
};

TEST(PlayerPageSync, FieldsAreWrittenAndRebuiltOnlyOnChange) {
  PageRig rig;
  App& app = *rig.app;
  app.config.auto_skip_ed = true;
  app.player.skip_segments = {player_view_sync_seg(0, 30, player::SkipKind::Recap), player_view_sync_seg(90, 180, player::SkipKind::MixedOp),
                              player_view_sync_seg(1300, 1390, player::SkipKind::Ed)};
  app.player.up_next = std::make_pair(5u, 4.0f);
  app.player.sleep_label = "Sleep 30m";
  rig.frame();
  ASSERT_TRUE(rig.player->overlay);
  OverlaySync s = *rig.player->overlay;
  EXPECT_TRUE(s.has_prev);
  EXPECT_TRUE(s.has_next);
  EXPECT_FALSE(s.auto_skip_op);
  EXPECT_TRUE(s.auto_skip_ed);
  EXPECT_EQ(s.next_notice, "Episode 5");
  EXPECT_FLOAT_EQ(s.next_notice_total, 4.0f);
  EXPECT_EQ(s.badge, std::optional<std::string>("Sleep 30m"));
  ASSERT_TRUE(s.markers);
  const std::vector<vplayer::SkipMarker> want = {{"Recap", 0, 30, vplayer::kMarkerRecap},
                                                 {"OP", 90, 180, vplayer::kMarkerOpening},
                                                 {"ED", 1300, 1390, vplayer::kMarkerEnding}};
  EXPECT_EQ(*s.markers, want);

  // The countdown's total is the largest value seen; unchanged lists are not sent again.
  app.player.up_next = std::make_pair(5u, 3.0f);
  rig.frame();
  s = *rig.player->overlay;
  EXPECT_FLOAT_EQ(s.next_notice_remaining, 3.0f);
  EXPECT_FLOAT_EQ(s.next_notice_total, 4.0f);
  EXPECT_FALSE(s.markers);
  EXPECT_FALSE(s.badge);

  app.player.skip_segments.pop_back();
  app.player.up_next.reset();
  app.player.episode = 1;
  app.player.sleep_label.reset();
  rig.frame();
  s = *rig.player->overlay;
  EXPECT_FALSE(s.has_prev);
  EXPECT_FALSE(s.next_notice);
  ASSERT_TRUE(s.markers);
  EXPECT_EQ(s.markers->size(), 2u);
  ASSERT_TRUE(s.badge);
  EXPECT_FALSE(*s.badge);

  // The mini window's rectangle goes into the settings without marking them dirty.
  rig.player->rect = std::array<float, 4>{10, 20, 490, 290};
  rig.frame();
  EXPECT_EQ(app.config.mini_rect, (std::array<float, 4>{10, 20, 480, 270}));
  EXPECT_FALSE(app.config_dirty_since);
}

// Leaving the Player page asks for the mini player (only with the setting on), coming back asks to
// leave it, and a closed mini window brings the user back without asking again.
TEST(PlayerPageSync, AutoMiniFollowsThePlayerPage) {
  using AM = OverlaySync::AutoMini;
  PageRig rig;
  App& app = *rig.app;
  auto frame_on = [&](Page::Kind kind) {
    app.navigate_to(Page::of(kind));
    rig.frame();
    return rig.player->overlay->auto_mini;
  };
  EXPECT_EQ(frame_on(Page::Kind::Player), AM::leave);
  EXPECT_EQ(frame_on(Page::Kind::Player), AM::none);
  EXPECT_EQ(frame_on(Page::Kind::Home), AM::none);  // the setting is off

  app.config.auto_mini_on_tab_switch = true;
  EXPECT_EQ(frame_on(Page::Kind::Player), AM::leave);
  EXPECT_EQ(frame_on(Page::Kind::Home), AM::enter_if_playing);
  EXPECT_EQ(frame_on(Page::Kind::Home), AM::none);

  rig.player->page_actions = {act::MiniChanged{false}};
  rig.frame();
  EXPECT_EQ(app.shell.nav.current().kind, Page::Kind::Player);
  rig.frame();
  EXPECT_EQ(rig.player->overlay->auto_mini, AM::none);
}

// The mini window closing (its own "back" button, or its playback ended) while the main window
// is minimised brings the main window back with the Player page: nothing of the program would
// show otherwise. With the main window in view nothing else happens.
TEST(PlayerPageSync, TheMiniWindowClosingRestoresAMinimisedMainWindow) {
  for (bool minimised : {true, false}) {
    PageRig rig;
    App& app = *rig.app;
    app.navigate_to(Page::of(Page::Kind::Home));
    rig.frame(FrameInput{.minimized = minimised});
    rig.player->page_actions = {act::MiniChanged{false}};
    rig.frame(FrameInput{.minimized = minimised});
    EXPECT_EQ(app.nav.current().kind, Page::Kind::Player);
    EXPECT_EQ(rig.log->count("restore window"), minimised ? 1u : 0u) << (minimised ? "minimised" : "in view");
  }
}

// Each frame draws the mini window before it takes the page's actions, so what the mini window
// queued in that frame is applied in it.
TEST(PlayerPageSync, TheMiniWindowIsDrawnBeforeTheActionsAreTaken) {
  PageRig rig;
  rig.frame();
  rig.frame();
  const std::vector<std::string> two = {"hold", "mini window", "take actions", "hold", "mini window", "take actions"};
  EXPECT_EQ(rig.player->bridge_calls, two);
}

// The App's fullscreen key reaches the page's copy once, so the player's own key turns the window
// back instead of setting it again (it took two presses to leave fullscreen).
TEST(PlayerPageSync, TheAppsFullscreenToggleReachesThePage) {
  PageRig rig;
  App& app = *rig.app;
  rig.frame();
  EXPECT_FALSE(rig.player->overlay->fullscreen);
  app.toggle_fullscreen();
  rig.frame();
  EXPECT_EQ(rig.player->overlay->fullscreen, std::optional<bool>(true));
  rig.frame();
  EXPECT_FALSE(rig.player->overlay->fullscreen) << "written once";
  rig.player->page_actions = {act::Fullscreen{false}};  // the player's own key
  rig.frame();
  EXPECT_FALSE(app.player.fullscreen);
  app.toggle_fullscreen();
  rig.frame();
  EXPECT_EQ(rig.player->overlay->fullscreen, std::optional<bool>(true));
}

TEST(PlayerPageSync, ActionsAreAppliedInOrder) {
  struct Case {
    const char* name;
    std::vector<vplayer::PlayerAction> actions;
    std::function<void(PageRig&)> check;
  };
  const Case cases[] = {
      {"fullscreen flags, last wins", {act::Fullscreen{true}, act::Fullscreen{false}, act::Fullscreen{true}},
       [](PageRig& r) { EXPECT_TRUE(r.app->player.fullscreen); }},
      {"auto-skip switches are stored", {act::AutoSkipChanged{true, false}},
       [](PageRig& r) {
         EXPECT_TRUE(r.app->config.auto_skip_op);
         EXPECT_FALSE(r.app->config.auto_skip_ed);
         EXPECT_TRUE(r.app->config_dirty_since);
       }},
      {"track preferences go to the series",
       {act::TrackPrefsChanged{std::string("jpn"), std::string("off"), 0.3, -0.1}},
       [](PageRig& r) {
         const SeriesPrefs& p = r.app->config.series_prefs.at(3);
         EXPECT_EQ(p.audio_track_lang, "jpn");
         EXPECT_EQ(p.sub_track_lang, "off");
         EXPECT_DOUBLE_EQ(p.sub_delay_secs, 0.3);
         EXPECT_DOUBLE_EQ(p.audio_delay_secs, -0.1);
         EXPECT_DOUBLE_EQ(r.app->player.sub_delay, 0.3);
         EXPECT_TRUE(r.app->player.series_delay);
       }},
      {"player settings", {act::PlayerSettingsChanged{80, 1.25, 1.5, true, true, std::string("USB")}},
       [](PageRig& r) {
         const AppConfig& c = r.app->config;
         EXPECT_EQ(c.saved_volume, 80);
         EXPECT_EQ(c.saved_speed, 1.25);
         EXPECT_EQ(c.saved_sub_scale, 1.5);
         EXPECT_TRUE(c.saved_muted && c.night_mode_audio);
         EXPECT_EQ(c.audio_device, "USB");
         EXPECT_EQ(r.app->player.speed, 1.25);
         EXPECT_TRUE(r.app->config_dirty_since);
       }},
      {"an upscaler mode is saved at once as its label", {act::Anime4kChanged{"2"}},
       [](PageRig& r) {
         EXPECT_EQ(r.app->config.anime4k_preset, "Mode Max (Ctrl+2)");
         EXPECT_EQ(r.log->count("save config"), 1u);
       }},
      {"a screenshot is reported once its writer is done, not when asked for", {act::Screenshot{"/p/x.png"}},
       [](PageRig& r) {
         EXPECT_FALSE(r.app->status_text);
         r.player->status_report = std::pair{std::string("Screenshot copied & saved: /p/x.png"), false};
         r.frame();
         EXPECT_EQ(r.app->status_text, "Screenshot copied & saved: /p/x.png");
         EXPECT_FALSE(r.app->status_is_error);
         r.player->status_report = std::pair{std::string("Screenshot failed: could not write /p/y.png"), true};
         r.frame();
         EXPECT_TRUE(r.app->status_is_error);
       }},
      {"a failed subtitle file is an error", {act::SubLoaded{"Sub error: bad file"}},
       [](PageRig& r) { EXPECT_TRUE(r.app->status_is_error); }},
      {"a loaded subtitle file refreshes the tracks", {act::SubLoaded{"Loaded a.srt"}},
       [](PageRig& r) {
         EXPECT_FALSE(r.app->status_is_error);
         ASSERT_EQ(r.app->player.tracks.size(), 1u);
         EXPECT_EQ(r.app->player.tracks[0].title, "a.srt");
       }},
      {"the mini window closed: back to the player page", {act::MiniChanged{true}, act::MiniChanged{false}},
       [](PageRig& r) { EXPECT_EQ(r.app->nav.current().kind, Page::Kind::Player); }},
      {"a pick in the drawer changes nothing", {act::Play{6}},
       [](PageRig& r) {
         EXPECT_EQ(r.app->player.episode, 4u);
         EXPECT_EQ(r.log->count("discover"), 0u);
       }},
      {"previous episode", {act::Prev{}}, [](PageRig& r) { EXPECT_EQ(r.app->player.episode, 3u); }},
      {"the end alone changes nothing", {act::Ended{}}, [](PageRig& r) { EXPECT_EQ(r.app->player.episode, 4u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageRig rig;
    rig.player->tracks = std::vector<MpvTrack>{{"sub", std::nullopt, std::string("a.srt"), 3, true}};
    rig.player->page_actions = c.actions;
    rig.frame();
    EXPECT_TRUE(rig.player->page_actions.empty());
    c.check(rig);
  }
}

}  // namespace
}  // namespace app_test
