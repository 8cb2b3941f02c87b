// The shell drawn from the application object's own state, with the program's host: what a click
// on the rail, the top bar or the deck does to the App, and what the App's frame hands the shell.

#include "app/app_shell.hpp"
#include "app/browse_pages.hpp"
#include "app_fakes.hpp"
#include "support/ui_harness.hpp"

namespace app_test {
namespace {

using velmora_anime::testing::HeadlessUi;

// The App's frame, then the shell over its state, then the frame's end, as the program runs them.
struct ShellRig : Rig {
  explicit ShellRig(AppConfig config = {}, float width = 1400) : Rig(std::move(config)), ui(width, 900) {
    host.browse_pages = [this](const ui::Page& page, std::optional<ui::PageAction>& action) {
      return pages.draw(page, 0, runtime->clock().now(), action);
    };
  }
  HeadlessUi ui;
  AppHost host{*app};
  BrowsePages pages{*app};
  FrameInput next;  // the App's input for the next frame
  std::function<void()> frame_body() {
    return [this] {
      run_app_frame(*app, host, std::exchange(next, {}), runtime->clock().now());
      settle();
    };
  }
  void draw() { ui.frame(frame_body()); }
  void click(std::string_view label) { ui.click(label, frame_body()); }
};

// "Restart Now" on the update banner: once the program is being replaced the frame ends right
// after the top bar; the page below it is not drawn and nothing it would do runs.
TEST(ShellWiring, RestartNowEndsTheFrameAfterTheTopBar) {
  ShellRig rig;
  int restarts = 0;
  rig.host.restart_now = [&] { return ++restarts > 0; };
  rig.app->shell.update = ui::UpdateReady{"2.4.0"};
  rig.draw();
  rig.click("Discover");
  ASSERT_TRUE(rig.ui.find("discover_query"));
  rig.click("Restart Now");
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(rig.host.closing);
  EXPECT_FALSE(rig.ui.find("discover_query")) << "the central panel of the restarting frame";
  EXPECT_TRUE(rig.ui.find("Restart Now"));
}

TEST(ShellWiring, TheStatusLinesCrossDismissesTheAppsMessage) {
  ShellRig rig;
  rig.app->ui_sender().send(msg::Error{"Search failed: timeout"});
  rig.draw();
  ASSERT_EQ(rig.app->shell.status.text, "Search failed: timeout");
  rig.click("status_dismiss");
  rig.draw();
  EXPECT_FALSE(rig.app->status_text) << "the App's own text is what the cross clears";
  EXPECT_FALSE(rig.ui.find("status_dismiss"));
}

TEST(ShellWiring, TheUpdateLogIsNewUntilOpenedOnceAndThatIsSaved) {
  for (const std::optional<std::string>& seen : {std::optional<std::string>{}, std::optional<std::string>{"2.3.4"}}) {
    AppConfig c;
    c.last_seen_changelog = seen;
    ShellRig rig(c);
    rig.draw();
    EXPECT_TRUE(rig.app->shell.changelog_new);
    rig.log->clear();
    rig.click("update_pill");
    EXPECT_TRUE(rig.app->shell.overlays.log_open);
    EXPECT_EQ(rig.app->config.last_seen_changelog, "2.3.5");
    ASSERT_EQ(rig.storage->configs.size(), 1u) << "written at once";
    EXPECT_EQ(rig.storage->configs[0].last_seen_changelog, "2.3.5");
    rig.draw();
    EXPECT_FALSE(rig.app->shell.changelog_new);
  }
  AppConfig c;
  c.last_seen_changelog = "2.3.5";
  ShellRig rig(c);
  rig.draw();
  EXPECT_FALSE(rig.app->shell.changelog_new);
  rig.click("update_pill");
  EXPECT_TRUE(rig.storage->configs.empty()) << "nothing new to remember";
}

// The Details page takes the show's early-released episode from the App's rule for it.
TEST(ShellWiring, DetailsShowsTheEarlyReleasedEpisode) {
  ShellRig rig;
  Anime a = show(4, "Early Show");
  a.status = "RELEASING";
  a.next_airing = AiringSchedule{3, 4'000'000'000, 86400};  // two aired
  rig.app->early_releases[4] = EarlyRelease{a, rig.runtime->clock().now(), 0, 0, 13};
  rig.app->navigate_to(ui::Page::details(a));
  rig.draw();
  rig.draw();
  EXPECT_TRUE(rig.ui.find("badge:Ep 13 Dropped Early"));
}

TEST(ShellWiring, TheRailsLanguageBadgeIsTheAudioPreference) {
  AppConfig c;
  c.preferred_title_language = "Romaji";
  c.preferred_language = "English (Dub)";
  ShellRig rig(c);
  rig.draw();
  EXPECT_TRUE(rig.ui.find("badge:English (Dub)"));
  EXPECT_FALSE(rig.ui.find("badge:Romaji"));
}

// The rail's badge and the Home hero's both show the frame's effective language, a custom one too.
TEST(ShellWiring, HomeShowsTheEffectiveAudioLanguage) {
  AppConfig c;
  c.preferred_language = "Other / Custom";
  c.custom_language = "Français";
  ShellRig rig(c);
  rig.app->trending = {show(5, "Hero Show")};
  rig.draw();
  rig.draw();
  size_t badges = 0;
  for (const auto& it : rig.ui.items()) badges += it.label == "badge:Français";
  EXPECT_EQ(badges, 2u) << "the rail's footer and the hero";
  EXPECT_FALSE(rig.ui.find("badge:Other / Custom"));
}

TEST(ShellWiring, RailDiscoverFocusesTheSearchFieldTheBottomBarDoesNot) {
  ShellRig rig;
  rig.draw();
  rig.click("Discover");
  EXPECT_EQ(rig.app->nav.current().kind, Page::Kind::Discover);
  EXPECT_EQ(rig.log->count("search ''"), 1u) << "nothing searched yet";
  rig.draw();  // the focus lands in the frame after the request
  ImGui::GetIO().AddInputCharactersUTF8("x");
  rig.draw();
  EXPECT_EQ(rig.app->search_page.search, "x") << "typing goes to the field";

  ShellRig narrow({}, 512);  // 640 points: the narrow layout
  narrow.draw();
  narrow.click("nav:Discover");
  EXPECT_EQ(narrow.app->nav.current().kind, Page::Kind::Discover);
  narrow.draw();
  ImGui::GetIO().AddInputCharactersUTF8("x");
  narrow.draw();
  EXPECT_EQ(narrow.app->search_page.search, "");
}

// A key press as the window delivers it: to the toolkit and to the App's frame input alike.
void press(ShellRig& rig, int32_t key) {
  ImGuiIO& io = ImGui::GetIO();
  io.KeyMap[key == platform::kKeyEnter ? ImGuiKey_Enter : ImGuiKey_Escape] = key;
  io.KeysDown[key] = true;
  rig.next.input.keys_pressed = {key};
  rig.draw();
  io.KeysDown[key] = false;
  rig.draw();
}

TEST(ShellWiring, EnterSubmitsTheQuickSearchAndTheDiscoverFieldEscapeDoesNot) {
  for (const int32_t key : {platform::kKeyEnter, platform::kKeyEscape}) {
    SCOPED_TRACE(key);
    ShellRig rig;
    rig.draw();
    rig.click("quick_search");
    ImGui::GetIO().AddInputCharactersUTF8("frieren");
    rig.draw();
    rig.log->clear();
    press(rig, key);
    const size_t submits = key == platform::kKeyEnter ? 1 : 0;
    EXPECT_EQ(rig.log->count("search 'frieren' "), submits);

    // Discover's own field.
    rig.click("Discover");
    rig.click("discover_query");
    ImGui::GetIO().AddInputCharactersUTF8(" s2");
    rig.draw();
    rig.log->clear();
    press(rig, key);
    EXPECT_EQ(rig.log->count("search 'frieren s2' "), submits);
  }
}

TEST(ShellWiring, RefreshFeedsEmptiesTheReplyCacheFirst) {
  ShellRig rig;
  rig.draw();
  rig.log->clear();
  rig.click("Refresh Feeds");
  const auto events = rig.log->commands();
  const auto cleared = std::find(events.begin(), events.end(), "clear reply cache");
  ASSERT_NE(cleared, events.end());
  EXPECT_NE(std::find(cleared, events.end(), "refresh feeds"), events.end());
}

TEST(ShellWiring, PlayTogglesFollowTheFocusGuard) {
  for (const bool counts : {false, true}) {
    SCOPED_TRACE(counts);
    ShellRig rig;
    rig.shell->clicks_count = counts;
    rig.app->player.anime = show(3, "Show");
    rig.app->player.connected = rig.app->player.playing = true;
    rig.draw();
    rig.log->clear();
    // The deck's play button and the Player page's toggle.
    rig.click("deck_play");
    rig.app->run_player_page_action({ui::PlayerPageAction::TogglePlay{}});
    rig.settle();
    EXPECT_EQ(rig.log->count("toggle pause"), counts ? 2u : 0u);
  }
}

TEST(ShellWiring, TheDecksButtonsAreDisabledWhereTheyCannotAct) {
  struct Case {
    const char* what;
    uint32_t episode;
    bool connected;
    bool next, play, previous;  // enabled
    bool builtin = false, session = false;
  };
  const Case cases[] = {
      {"episode 1, no player", 1, false, true, false, false},
      {"the last episode, player connected", 12, true, false, true, true},
      {"a middle episode, player connected", 5, true, true, true, true},
      // The built-in player reports itself connected also with nothing open (after mpv closed).
      {"built-in player without a session", 5, true, true, false, true, true, false},
      {"built-in player with a session", 5, true, true, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ShellRig rig;
    rig.shell->clicks_count = true;
    Anime a = show(3, "Show");
    a.episodes = 12;
    rig.app->player.anime = a;
    rig.app->player.episode = c.episode;
    rig.app->player.connected = rig.app->player.playing = c.connected;
    rig.player->builtin = c.builtin;
    rig.player->builtin_session = c.session;
    rig.draw();
    rig.draw();
    for (auto [label, enabled] : {std::pair{"deck_next", c.next}, {"deck_play", c.play}, {"deck_prev", c.previous},
                                  {"deck_mute", c.play}}) {
      auto item = rig.ui.find(label);
      ASSERT_TRUE(item) << label;
      EXPECT_EQ(item->disabled, !enabled) << label;
      // Drawn faded: nothing inside it is painted fully opaque.
      uint8_t opacity = 0;
      for (const auto& colour : rig.ui.colours_in(item->min, item->max)) opacity = std::max(opacity, colour.a);
      EXPECT_EQ(opacity == 255, enabled) << label << " painted at " << int(opacity);
    }
    rig.log->clear();
    rig.click("deck_play");
    EXPECT_EQ(rig.log->count("toggle pause"), c.play ? 1u : 0u);
  }
}

// The deck's statistics badge names the playing release's resolution; a release that names none
// leaves the height unknown and the badge away, rather than reading "0p".
TEST(ShellWiring, TheDecksStatisticsShowOnlyAKnownHeight) {
  struct Case {
    const char* title;
    std::optional<std::string> quality;
    const char* badge;  // none: no statistics badge
  };
  const Case cases[] = {
      {"[G] Show - 03.mkv", "1080p", "badge:2.1 MB/s \u2022 1080p"},
      {"[G] Show - 03 [720p].mkv", std::nullopt, "badge:2.1 MB/s \u2022 720p"},
      {"[G] Show - 03.mkv", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ShellRig rig;
    rig.app->player.anime = show(3, "Show");
    TorrentSource source;
    source.title = c.title;
    source.quality = c.quality;
    set_player_sources(rig.app->player, {source});
    rig.app->player.source_index = 0;
    rig.app->player.stream_stats = StreamStats{};
    rig.app->player.stream_stats->download_mbps = 2.0;
    rig.draw();
    rig.draw();
    bool any_badge = false;
    for (const auto& item : rig.ui.items()) any_badge |= item.label.find("MB/s") != std::string::npos;
    EXPECT_EQ(any_badge, c.badge != nullptr);
    if (c.badge) EXPECT_TRUE(rig.ui.find(c.badge));
  }
}

TEST(ShellWiring, CoversAskedForWhileDrawingStartInTheSameFrame) {
  Rig rig;
  rig.frame();
  rig.log->clear();
  // What a card does while the page is drawn.
  (void)rig.app->covers.cover_texture(std::string("https://img/a.jpg"), false, rig.runtime->clock().now());
  rig.app->finish_frame(false);
  rig.settle();
  EXPECT_EQ(rig.log->count("cover https://img/a.jpg 240"), 1u);
}

}  // namespace
}  // namespace app_test
