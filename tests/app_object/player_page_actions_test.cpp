// The Player page's own actions: the quick language and Anime4K choices, the source choice, the
// search again, keeping the episode offline, the prompts and the sleep choice. The plain player
// controls are the shell's and are tested with it.

#include "app_fakes.hpp"

namespace app_test {
namespace {

using A = ui::PlayerPageAction;

// The preset is stored with the show when one is playing and in the global config otherwise. With
// a show, the change also starts a new source search, and the current position is parked as the
// resume point so that the switch does not lose it.
TEST(PlayerPageActions, LanguagePresetGoesToTheShowWhenOneIsPlaying) {
  Rig rig;
  App& app = *rig.app;
  app.player.anime = show(5);
  app.player.episode = 3;
  app.player.position = 300;
  rig.log->clear();
  app.run_player_page_action({A::TrackLangChanged{"English (Dub)"}});
  rig.settle();
  EXPECT_EQ(app.config.series_prefs[5].preferred_language, "English (Dub)");
  EXPECT_TRUE(app.player.series_delay) << "the show has remembered preferences now";
  // The global choice must keep its default here, or one show's dub would change the language of
  // all the others.
  EXPECT_EQ(app.config.preferred_language, "Japanese (Sub)");
  EXPECT_EQ(app.pending_resume, 300.0);
  EXPECT_EQ(rig.log->count("save config"), 1u);
  // The preset's name is turned into a list of language codes. The quote is left open because the
  // list goes on after these; the count matches part of a line.
  EXPECT_EQ(rig.log->count("track prefs 'eng,en,enUS"), 1u);
  // The new language is searched for, picked automatically and resumed where the user was.
  EXPECT_EQ(rig.log->count(fmt::format("discover 5 ep 3 gen {} auto=true force=false", app.playback_generation)), 1u);

  app.player.anime.reset();
  app.run_player_page_action({A::TrackLangChanged{"German (Dub)"}});
  EXPECT_EQ(app.config.preferred_language, "German (Dub)");
}

// The hash is one character repeated 40 times, the length of a BitTorrent v1 info hash in hex, so
// digit should be a hex character. Giving each source its own keeps them distinct, and the magnet
// link carries the same hash.
TorrentSource player_page_actions_source(std::string title, char digit) {
  TorrentSource s;
  s.title = std::move(title);
  s.info_hash = std::string(40, digit);
  s.magnet = "magnet:?xt=urn:btih:" + *s.info_hash;
  return s;
}

TEST(PlayerPageActions, ChoosingASourcePlaysItByHandWhereThePlaybackWas) {
  Rig rig;
  App& app = *rig.app;
  app.find_episode_sources(show(5), 3, false, false, std::nullopt);
  // The generation is read after the search has started, so that this answer belongs to it. The
  // order matters: the frame has to take in the list before launch_playback can use row 0.
  rig.send(msg::SourcesFound{{player_page_actions_source("[A] Show - 03", 'a'), player_page_actions_source("[B] Show - 03", 'b')}, app.playback_generation, 3, false});
  rig.frame();
  app.launch_playback(0, false);
  // Filled by hand so that the clearing below can be seen: a choice by the user starts the list of
  // tried sources afresh.
  app.tried_sources = {0};
  app.player.position = 300;
  rig.log->clear();
  app.run_player_page_action({A::SwitchSource{1}});
  rig.settle();
  // Rows count from zero, so "#1" is the second source. The 300 s position of the old stream
  // becomes the resume point of the new one.
  EXPECT_EQ(rig.log->count(fmt::format("play #1 '[B] Show - 03' gen {} resume=300", app.playback_generation)), 1u);
  EXPECT_EQ(app.player.source_index, 1u);
  EXPECT_TRUE(app.source_picked_by_user);
  EXPECT_TRUE(app.tried_sources.empty());
  // Choosing by hand also remembers the group, read from the "[B]" that opens the title.
  EXPECT_EQ(app.config.series_prefs[5].preferred_group, "B");
  ASSERT_FALSE(rig.playback->starts.empty());
  EXPECT_FALSE(rig.playback->starts.back().wants_subtitles);

  // A row that is gone starts nothing and remembers nothing.
  rig.log->clear();
  // Emptied so that any entry for show 5 afterwards would have come from the missing row. The
  // check uses count because operator[] would itself create the entry.
  app.config.series_prefs.clear();
  app.run_player_page_action({A::SwitchSource{7}});
  rig.settle();
  EXPECT_EQ(rig.log->count("play #"), 0u);
  EXPECT_FALSE(app.config.series_prefs.count(5));
}

TEST(PlayerPageActions, RefreshSourcesSearchesTheEpisodeAgain) {
  Rig rig;
  App& app = *rig.app;
  app.run_player_page_action({A::RefreshSources{}});
  rig.settle();
  EXPECT_EQ(rig.log->count("discover"), 0u) << "nothing plays";

  app.find_episode_sources(show(5), 3, true, false, std::nullopt);
  rig.settle();
  // The first search logged a discover line as well; without this the count could mix the two.
  rig.log->clear();
  app.run_player_page_action({A::RefreshSources{}});
  rig.settle();
  // A refresh forces a new search and leaves the pick to the user, whereas a language change picks
  // automatically. The generation is read after the action and so is the refresh's own.
  EXPECT_EQ(rig.log->count(fmt::format("discover 5 ep 3 gen {} auto=false force=true", app.playback_generation)), 1u);
  EXPECT_TRUE(app.player.searching);
}

TEST(PlayerPageActions, KeepOfflineSavesThePlayingStream) {
  Rig rig;
  App& app = *rig.app;
  app.run_player_page_action({A::KeepOffline{}});
  rig.settle();
  // The action needs a stream address. Without one it answers with a status text and the download
  // is never asked for.
  EXPECT_EQ(app.status_text, "No active stream to save offline");
  EXPECT_EQ(rig.log->count("keep offline"), 0u);

  app.player.anime = show(5, "Frieren");
  app.player.title = "Frieren";
  app.player.episode = 3;
  app.player.stream_url = "http://127.0.0.1:9/stream/ep3.mkv";
  app.run_player_page_action({A::KeepOffline{}});
  rig.settle();
  EXPECT_EQ(rig.log->count("keep offline http://127.0.0.1:9/stream/ep3.mkv"), 1u);
  // Raised when the request goes out, before any result has come back.
  EXPECT_TRUE(app.player.offline_saving);
}

TEST(PlayerPageActions, PreviousEpisodeStartsTheOneBeforeAndEpisodeOneAgain) {
  struct Case {
    uint32_t episode, started;
  };
  // Episode 1 is the floor: 4 goes to 3, while 1 and 0 both start 1. The number is unsigned, so a
  // plain subtraction from 0 would wrap round to 4294967295.
  for (const Case& c : {Case{4, 3}, Case{1, 1}, Case{0, 1}}) {
    Rig rig;
    App& app = *rig.app;
    app.player.anime = show(5);
    app.player.episode = c.episode;
    rig.log->clear();
    app.run_player_page_action({A::PrevEpisode{}});
    rig.settle();
    EXPECT_EQ(app.player.episode, c.started) << "from episode " << c.episode;
    // The blank after the number ends the match, so that "ep 1 " does not also count episode 10 or
    // later.
    EXPECT_EQ(rig.log->count(fmt::format("discover 5 ep {} ", c.started)), 1u) << "from episode " << c.episode;
  }
  // Without a show nothing starts.
  Rig rig;
  rig.log->clear();
  rig.app->run_player_page_action({A::PrevEpisode{}});
  rig.settle();
  EXPECT_EQ(rig.log->count("discover"), 0u);
}

TEST(PlayerPageActions, PromptsAndSleep) {
  Rig rig;
  App& app = *rig.app;
  app.player.next_season = show(9);
  app.player.rate_prompt = true;
  app.run_player_page_action({A::DismissPending{}});
  EXPECT_FALSE(app.player.next_season.has_value());
  EXPECT_FALSE(app.player.rate_prompt);

  // Both prompts were just dismissed and are set again to show that starting the next season
  // clears them too. The show to start comes from the action, and it begins at episode 1.
  app.player.next_season = show(9);
  app.player.rate_prompt = true;
  rig.log->clear();
  app.run_player_page_action({A::StartNextSeason{show(9)}});
  rig.settle();
  EXPECT_FALSE(app.player.next_season.has_value());
  EXPECT_FALSE(app.player.rate_prompt);
  EXPECT_EQ(rig.log->count("discover 9 ep 1 gen"), 1u);

  // The first number switches the timer on or off and the second gives minutes. On with 0 minutes
  // means the end of the episode; off removes the label altogether instead of leaving an empty
  // one.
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
