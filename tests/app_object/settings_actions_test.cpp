// The Settings page's actions: saving and applying in order, nothing applied when the save fails,
// the token checks and the Debrid hand-over.

#include "app_fakes.hpp"

namespace app_test {
namespace {

using K = ui::SettingsAction::Kind;

// Gives the settings that SaveApply forwards values that can be recognised in the log. The spaces
// around the key are deliberate: the first test expects them to reach the debrid settings
// untrimmed.
AppConfig edited() {
  AppConfig c;
  c.debrid_service = "TorBox";
  c.debrid_api_key = "  key with spaces ";
  c.discord_rpc = false;
  c.night_mode_audio = true;
  c.buffer_whole_episode = true;
  c.player_backend = "builtin";
  c.preferred_language = "English (Dub)";
  return c;
}

TEST(SettingsActions, SaveApplyUpdatesTheComponentsInOrderOnlyAfterTheFileIsWritten) {
  Rig rig(edited());
  App& app = *rig.app;
  // Goes with player_backend "builtin" above to give the expected "use builtin true".
  rig.player->can_run_builtin = true;
  // Building the App already logs its own start-up calls, debrid settings among them, so they are
  // dropped before the exact comparison below.
  rig.log->clear();
  app.run_settings_action({K::SaveApply});
  rig.settle();
  // The calls in order; the mpv quit and the track languages are tasks and run after them.
  const std::vector<std::string> expected = {
      "write config ok",
      "debrid settings 'TorBox' '  key with spaces '",
      "presence other",
      "saved settings night=true whole=true",
      "use builtin true",
      "quit mpv",
      "track prefs 'eng,en,enUS,jpn,ja' 'eng,en,enUS,en-US,enGB,english,und' 'Mode A+A (Ctrl+1)'",
  };
  // The whole list is compared, so an extra call fails the test just as a missing or reordered one
  // does.
  EXPECT_EQ(rig.log->events(), expected) << "volume, mute, the upscaling mode and the mini window stay as they are";
  EXPECT_FALSE(app.status_is_error);
  EXPECT_EQ(app.status_text, "Settings saved (English (Dub))") << "the language as chosen, not its codes";
  ASSERT_EQ(rig.storage->configs.size(), 1u);
  // Compares the entire configuration, so the written one and the one in use cannot drift apart in
  // any compared field.
  EXPECT_EQ(rig.storage->configs[0], app.config);
}

TEST(SettingsActions, AFailedSaveAppliesNothingAndSaysWhy) {
  Rig rig(edited());
  rig.storage->write_result = rt::Error("Permission denied");
  rig.log->clear();
  // Building the App fills this in, so it is emptied here; a value found afterwards can only come
  // from the failed save.
  rig.player->start_settings.reset();
  rig.app->run_settings_action({K::SaveApply});
  rig.settle();
  EXPECT_EQ(rig.log->events(), std::vector<std::string>{"write config failed"});
  EXPECT_FALSE(rig.player->start_settings.has_value());
  EXPECT_TRUE(rig.app->status_is_error);
  EXPECT_EQ(rig.app->status_text, "Failed to save settings: Permission denied");
}

// Blank means whitespace of any sort: "\t \n" is refused like a missing token, while " tok\n" is
// trimmed and reaches the task as "tok". Each case gets its own rig, so no status or log carries
// over.
TEST(SettingsActions, TokenChecksNeedATokenThatIsNotBlank) {
  struct Case {
    std::optional<std::string> token;
    K kind;
    std::string event;  // empty: no task
    std::string status;
  };
  const Case cases[] = {
      {std::nullopt, K::VerifyToken, "", "Paste an AniList token first"},
      {"   ", K::VerifyToken, "", "Paste an AniList token first"},
      {"\t \n", K::SyncWatchlist, "", "Paste an AniList token first"},
      {" tok\n", K::VerifyToken, "verify token tok", "Verifying AniList token\u2026"},
      {"tok", K::SyncWatchlist, "sync watchlist tok", "Syncing AniList Watching & Planning lists\u2026"},
  };
  for (const Case& c : cases) {
    AppConfig config;
    config.anilist_token = c.token;
    Rig rig(config);
    rig.log->clear();
    rig.app->run_settings_action({c.kind});
    rig.settle();
    const auto events = rig.log->events();
    // A refused check must both start no task and mark its status as an error.
    if (c.event.empty()) {
      EXPECT_TRUE(events.empty()) << c.token.value_or("(none)");
      EXPECT_TRUE(rig.app->status_is_error);
    } else {
      EXPECT_EQ(events, std::vector<std::string>{c.event});
      EXPECT_FALSE(rig.app->status_is_error);
    }
    EXPECT_EQ(rig.app->status_text, c.status);
  }
}

TEST(SettingsActions, TestingTheDebridKeyHandsItOverWithoutWritingTheFile) {
  AppConfig config;
  config.debrid_service = "Real-Debrid";
  Rig rig(config);
  rig.log->clear();
  rig.app->run_settings_action({K::TestDebridKey});
  rig.settle();
  // The settings must come before the test, so that the key is checked with the service now
  // configured. The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(rig.log->events(), (std::vector<std::string>{"debrid settings 'Real-Debrid' ''", "test debrid key"}));
  EXPECT_EQ(rig.app->status_text, "Testing debrid key\u2026");
}

TEST(SettingsActions, TestLaunchWithTheBuiltInPlayerLaunchesNothing) {
  Rig rig;
  rig.player->builtin = true;
  rig.log->clear();
  rig.app->run_settings_action({K::TestLaunchMpv});
  rig.settle();
  // Counts only launches, so other logged calls do not matter here.
  EXPECT_EQ(rig.log->count("launch"), 0u);
  EXPECT_EQ(rig.app->status_text, "Built-in player is active; switch Video Player to mpv to test external mpv.");
}

}  // namespace
}  // namespace app_test
