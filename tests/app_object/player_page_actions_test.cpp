// The Player page's own actions: the quick language and Anime4K choices, the prompts and the sleep
// choice. The plain player controls are the shell's and are tested with it.

#include "app_fakes.hpp"

namespace app_test {
namespace {

using A = ui::PlayerPageAction;

TEST(PlayerPageActions, LanguagePresetGoesToTheShowWhenOneIsPlaying) {
  Rig rig;
  App& app = *rig.app;
  app.player.anime = show(5);
  app.player.position = 300;
  rig.log->clear();
  app.run_player_page_action({A::TrackLangChanged{"English (Dub)"}});
  rig.settle();
  EXPECT_EQ(app.config.series_prefs[5].preferred_language, "English (Dub)");
  EXPECT_EQ(app.config.preferred_language, "Japanese (Sub)");
  EXPECT_EQ(app.pending_resume, 300.0);
  EXPECT_EQ(rig.log->count("save config"), 1u);
  EXPECT_EQ(rig.log->count("track prefs 'eng,en,enUS"), 1u);

  app.player.anime.reset();
  app.run_player_page_action({A::TrackLangChanged{"German (Dub)"}});
  EXPECT_EQ(app.config.preferred_language, "German (Dub)");
}

TEST(PlayerPageActions, PromptsAndSleep) {
  Rig rig;
  App& app = *rig.app;
  app.player.next_season = show(9);
  app.player.rate_prompt = true;
  app.run_player_page_action({A::DismissPending{}});
  EXPECT_FALSE(app.player.next_season.has_value());
  EXPECT_FALSE(app.player.rate_prompt);

  app.player.next_season = show(9);
  app.player.rate_prompt = true;
  rig.log->clear();
  app.run_player_page_action({A::StartNextSeason{show(9)}});
  rig.settle();
  EXPECT_FALSE(app.player.next_season.has_value());
  EXPECT_FALSE(app.player.rate_prompt);
  EXPECT_EQ(rig.log->count("discover 9 ep 1 gen"), 1u);

  app.run_player_page_action({A::SleepTimer{1, 30}});
  EXPECT_EQ(app.player.sleep_label, "Sleep: 30m");
  app.run_player_page_action({A::SleepTimer{1, 0}});
  EXPECT_EQ(app.player.sleep_label, "Sleep: End of Ep");
  app.run_player_page_action({A::SleepTimer{0, 0}});
  EXPECT_FALSE(app.player.sleep_label.has_value());

  app.run_player_page_action({A::SetAnime4k{"Off (Disabled)"}});
  EXPECT_EQ(app.config.anime4k_preset, "Off (Disabled)");
  EXPECT_EQ(app.status_text, "Anime4K: Off (Disabled)");
}

}  // namespace
}  // namespace app_test
