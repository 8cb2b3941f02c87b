// The App's frame beyond its pump: the hover prefetch, the repaint table's parked row, the
// keep-awake release and the full-window player, a series' settings at an episode's start, and
// the Settings page's draft.

#include "app/settings_player_pages.hpp"
#include "app_fakes.hpp"
#include "support/ui_harness.hpp"

namespace app_test {
namespace {

using velmora_anime::testing::HeadlessUi;

// A rest is timed by the frames: the first frame that sees the card starts the wait, and later
// ones ask for a repaint when the remainder is over. Here the clock goes 0, 200, 345 and 350 ms,
// leaving 350, 150, 5 and 0 ms; the 5 ms are raised to 16.
TEST(HoverPrefetch, ACardRestedOnFor350msIsWarmedOnceThenAgainAfter300s) {
  AppStartData data;
  data.history = {WatchProgress{5, 3, 1400, 1440, true, 0, std::nullopt, std::nullopt}};
  Rig rig({}, data);
  Anime a = show(5, "Three");
  a.episodes = 3;
  rig.shell->hovered = a;
  rig.shell->keep_hovering = true;
  rig.shell->repaints_after.clear();
  // Taking the list with std::exchange empties it, so each call sees only the repaints asked for
  // since the call before. Asking twice after one frame would find nothing the second time.
  auto asked = [&](std::chrono::milliseconds d) {
    auto r = std::exchange(rig.shell->repaints_after, {});
    return std::find(r.begin(), r.end(), d) != r.end();
  };
  rig.frame();
  EXPECT_TRUE(asked(350ms)) << "a frame when the wait is over";
  rig.advance(200ms);
  rig.frame();
  EXPECT_TRUE(asked(150ms));
  rig.advance(145ms);
  rig.frame();
  EXPECT_TRUE(asked(16ms)) << "5 ms left: a frame a little later, not at once";
  EXPECT_EQ(rig.log->count("hover prefetch"), 0u);
  rig.advance(5ms);
  rig.frame();
  // Episode 3 was finished, and the show has three: the third is the one to warm.
  EXPECT_EQ(rig.log->count("hover prefetch 5 ep 3 'Japanese (Sub)'"), 1u);
  // The card stays hovered far beyond 350 ms, yet the rest has already had its one prefetch.
  rig.advance(10s);
  rig.frame();
  EXPECT_EQ(rig.log->count("hover prefetch"), 1u) << "once per rest";

  // Leaving the cards for a frame, or another card, starts the wait again.
  rig.shell->hovered.reset();
  // This frame must run with no card hovered; without it the App would never see the gap.
  rig.frame();
  rig.shell->hovered = show(6);
  rig.frame();
  rig.shell->hovered = show(5);
  rig.advance(300ms);
  rig.frame();
  rig.advance(300ms);
  rig.frame();
  EXPECT_EQ(rig.log->count("hover prefetch"), 1u) << "the same show within 300 s is not warmed again";
  // The show was warmed at 0.35 s and the clock now goes from 10.95 s to 310.95 s, so the 300 s
  // are over and the card still under the pointer is warmed again.
  rig.advance(300s);
  rig.frame();
  EXPECT_EQ(rig.log->count("hover prefetch 5"), 2u);
}

TEST(HoverPrefetch, TwoRunAtOnceAThirdWaitsForAPermit) {
  Rig rig;
  rig.shell->keep_hovering = true;
  // Three different shows, so the 300 s rule for one show plays no part. Each gets a frame that
  // starts its wait and another 350 ms later that ends it.
  for (uint32_t id : {1u, 2u, 3u}) {
    rig.shell->hovered = show(id);
    rig.frame();
    rig.advance(350ms);
    rig.frame();
  }
  EXPECT_EQ(rig.log->count("hover prefetch"), 2u);
  EXPECT_NE(std::find(rig.shell->repaints_after.begin(), rig.shell->repaints_after.end(), 300ms),
            rig.shell->repaints_after.end())
      << "tried again a little later";
  // Dropping one held permit is what the end of a running prefetch does. Show 3 is still hovered,
  // so the retry 300 ms later gets the permit without a new rest.
  rig.playback->hover_permits.erase(rig.playback->hover_permits.begin());
  rig.advance(300ms);
  rig.frame();
  EXPECT_EQ(rig.log->count("hover prefetch 3 ep 1"), 1u);
}

TEST(FrameWiring, AParkedBuiltinPlayerOnItsPageAsksForNoRepaint) {
  Rig rig;
  App& app = *rig.app;
  rig.player->builtin = rig.player->builtin_session = true;
  // Asleep at the end of its episode.
  rig.player->snapshot = BuiltinSnapshot{.has_session = true, .opened = true, .paused = true,
                                         .session_hibernated = true, .ended = true};
  // Home loading is left on so that there is something to repaint for: the same state asks for 300
  // ms once the page is Home. An empty list on the Player page therefore shows that the parked row
  // wins.
  app.home_loading = true;
  app.navigate_to(Page::of(Page::Kind::Player));
  app.hibernated = true;
  rig.frame();
  // The first frame settles the page change; only what the second one asks for is measured.
  rig.shell->repaints_after.clear();
  rig.frame();
  EXPECT_TRUE(rig.shell->repaints_after.empty());
  app.navigate_to(Page::home());
  rig.frame();
  EXPECT_EQ(rig.shell->repaints_after, std::vector<std::chrono::milliseconds>{300ms});
}

// A download or restart of an update keeps the banner moving every 250 ms, whatever the other rows
// of the repaint table say; the whole-window player's frames ask for nothing.
TEST(FrameWiring, AnUpdateInProgressRepaintsEvery250ms) {
  // One row of the table: an update state, whether a parked player is on the Player page, and the
  // exact list of repaints one frame may ask for.
  struct Case {
    const char* what;
    ui::UpdateView update;
    bool parked_on_player_page;
    std::vector<std::chrono::milliseconds> want;
  };
  const std::vector<Case> cases = {
      {"downloading", ui::UpdateDownloading{"2.4.0", 10, 100}, false, {250ms}},
      {"installing", ui::UpdateInstalling{"2.4.0", "Applying"}, false, {250ms}},
      {"ready", ui::UpdateReady{"2.4.0"}, false, {}},
      {"downloading beside a parked player", ui::UpdateDownloading{"2.4.0", 10, 100}, true, {250ms}},
  };
  for (const auto& c : cases) {
    Rig rig;
    App& app = *rig.app;
    // Turns off the loading repaint, so that whatever is left in the list comes from the update
    // banner. "ready" has nothing moving and leaves it empty.
    app.home_loading = false;
    if (c.parked_on_player_page) {
      rig.player->builtin = rig.player->builtin_session = true;
      app.navigate_to(Page::of(Page::Kind::Player));
      app.hibernated = true;
    }
    app.shell.update = c.update;
    rig.shell->repaints_after.clear();
    rig.frame();
    EXPECT_EQ(rig.shell->repaints_after, c.want) << c.what;
  }
}

// The mini player window is the bridge's step between the overlay and the page's actions, in the
// App's frame: an action it queues is taken in the same frame. With mpv there is none.
TEST(FrameWiring, TheMiniWindowComesBeforeThePagesActions) {
  for (const bool builtin : {true, false}) {
    Rig rig;
    rig.player->builtin = builtin;
    rig.frame();
    const std::vector<std::string> want =
        builtin ? std::vector<std::string>{"hold", "mini window", "take actions"} : std::vector<std::string>{};
    // Comparing the whole list pins the order and also that the bridge gets no other call in the
    // frame. The mini window has to draw before "take actions", or what it queues would wait for
    // the next frame.
    EXPECT_EQ(rig.player->bridge_calls, want) << builtin;
  }
}

TEST(FrameWiring, KeepAwakeIsReleasedUnlessTheBuiltinPlayerPlays) {
  struct Case {
    bool builtin, playing, released;
  };
  // Only a built-in player that is playing keeps the machine awake. The second row is the one to
  // note: with mpv the App lets go even during playback.
  for (const Case& c : {Case{false, false, true}, Case{false, true, true}, Case{true, false, true}, Case{true, true, false}}) {
    Rig rig;
    rig.player->builtin = rig.player->builtin_session = c.builtin;
    // Pause state and player.playing are set to agree, so the result does not hang on which of the
    // two the App reads.
    rig.player->snapshot = BuiltinSnapshot{.has_session = true, .opened = true, .paused = !c.playing};
    rig.app->player.playing = c.playing;
    // Drops what the start of the rig logged, so the count covers this one frame.
    rig.log->clear();
    rig.frame();
    EXPECT_EQ(rig.log->count("keep awake false"), c.released ? 1u : 0u) << c.builtin << c.playing;
  }
}

TEST(FrameWiring, FullscreenOnThePlayerPageIsTheWholeWindowsFrame) {
  Rig rig;
  App& app = *rig.app;
  rig.player->builtin = rig.player->builtin_session = true;
  app.player.playing = true;
  app.navigate_to(Page::home());
  // Fullscreen is already set while Home is shown; the flag alone must not take over the window.
  app.player.fullscreen = true;
  rig.frame();
  EXPECT_FALSE(app.full_window_player()) << "only on the Player page";
  app.navigate_to(Page::of(Page::Kind::Player));
  // A running download would ask for 250 ms in an ordinary frame, which is what makes the empty
  // list below meaningful.
  app.shell.update = ui::UpdateDownloading{"2.4.0", 10, 100};
  rig.shell->repaints_after.clear();
  rig.app->update({});
  EXPECT_TRUE(app.full_window_player());
  EXPECT_TRUE(rig.shell->repaints_after.empty()) << "no timed repaint in that frame";
  // No frame runs after this line: full_window_player works out its answer from the present state
  // at each call.
  rig.player->builtin_session = false;
  EXPECT_FALSE(app.full_window_player()) << "nothing to show without a session";
}

TEST(FrameWiring, AnEpisodeStartRestoresTheSeriesSettingsOnTheBuiltinPlayer) {
  AppConfig c;
  SeriesPrefs p;
  p.sub_delay_secs = 0.5;
  p.audio_delay_secs = 0.25;
  p.audio_track_lang = "jpn";
  // "off" reaches the player as an empty language list, logged as ''. That differs from no choice
  // at all, logged as '-' for show 4.
  p.sub_track_lang = "off";
  c.series_prefs[3] = p;
  Rig rig(c);
  rig.player->builtin = true;
  rig.app->find_episode_sources(show(3), 2, true, false, std::nullopt);
  EXPECT_EQ(rig.log->count("builtin series prefs sub=0.5 audio=0.25 audio langs='jpn' sub langs=''"), 1u);
  // The second start is made on the same player, which still has show 3's values. The App must
  // send zero delays explicitly, or 0.5 and 0.25 would carry over to show 4.
  rig.app->find_episode_sources(show(4), 1, true, false, std::nullopt);
  EXPECT_EQ(rig.log->count("builtin series prefs sub=0 audio=0 audio langs='-' sub langs='-'"), 1u)
      << "a show without settings clears the last one's delays";
}

TEST(FrameWiring, ThePlayerPageShowsTheNextEpisodeWhileItIsPreparedAndOnceItIsReady) {
  Rig rig;
  App& app = *rig.app;
  app.player.anime = show(7);
  app.player.episode = 3;
  SettingsPlayerPages pages(app);
  HeadlessUi ui(1280, 2000);
  auto frame = [&] {
    // Position and size apply to the next Begin, so both calls have to stand before it.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    std::optional<ui::PageAction> action;
    pages.draw(ui::Page::of(ui::Page::Kind::Player), rig.runtime->clock().now(), action);
    ImGui::End();
  };
  // While preparing there is no stream yet, so the badge takes its number from prepared_episode.
  app.playback.prepared = PreparedNext::preparing;
  app.playback.prepared_episode = 4;
  ui.frame(frame);
  EXPECT_TRUE(ui.find("badge:Pre-buffering Ep 4\u2026").has_value());
  msg::NextStreamReady ready;
  ready.anime = show(7);
  ready.episode = 4;
  // The ready state needs both the stream, for the show being played and its next episode, and the
  // flag set below.
  app.prepared_next = ready;
  app.playback.prepared = PreparedNext::ready;
  ui.frame(frame);
  EXPECT_TRUE(ui.find("badge:Ep 4 Pre-buffered").has_value());
}

TEST(SettingsPage, EditsTheRunningSettingsAndOnlySaveAndApplyWritesThem) {
  Rig rig;
  App& app = *rig.app;
  SettingsPlayerPages pages(app);
  HeadlessUi ui(1280, 3200);
  // Kept outside the frame function because a click runs frames of its own; an action is stored
  // when one appears and a later frame without any does not wipe it.
  std::optional<ui::PageAction> got;
  auto frame = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    std::optional<ui::PageAction> action;
    pages.draw(ui::Page::of(ui::Page::Kind::Settings), rig.runtime->clock().now(), action);
    if (action) got = action;
    ImGui::End();
  };
  ui.frame(frame);
  ui.frame(frame);
  // Later checks compare with this count, so saves made while the rig started do not matter.
  const size_t saves = rig.storage->configs.size();
  const bool before = app.config.auto_next_episode;
  ui.click("Automatically play the next episode", frame);
  // Every button and every reader of the settings sees what the page shows.
  EXPECT_EQ(app.config.auto_next_episode, !before);
  EXPECT_EQ(rig.storage->configs.size(), saves) << "editing writes nothing";

  // Clears anything the checkbox click left, so the action found next can only come from the save
  // button.
  got.reset();
  ui.click("Save & Apply Settings", frame);
  ASSERT_TRUE(got.has_value());
  // The page merely returns the action; the write happens when the App routes it. Clicking without
  // this step would save nothing.
  app.route_page_action(std::move(*got), ui::Page::of(ui::Page::Kind::Settings));
  rig.settle();
  // Also guarantees that back() below has an element.
  ASSERT_GT(rig.storage->configs.size(), saves);
  EXPECT_EQ(rig.storage->configs.back().auto_next_episode, !before);
}

}  // namespace
}  // namespace app_test
