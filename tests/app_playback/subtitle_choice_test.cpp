// Subtitles in the wanted language: the automatic source choice, the first track list of a
// playback, the fallback ladder and the web search's answers.

#include <gtest/gtest.h>

#include "app_object/app_fakes.hpp"
#include "support/log_capture.hpp"

namespace app_test {
namespace {

// These tests put an App behind a fake player and check which release it plays when subtitles in
// the wanted language matter. Sources are told apart by their titles, so the builders below decide
// how the app ranks them. Search answers go in through rig.send and take effect by the next
// rig.frame, while track lists and the fallback are called directly on the App. The cases share
// its playback state: the generation that an answer must match, the titles tried, the switch count
// and the flags for a waiting or finished fallback.
TorrentSource src(std::string title, uint32_t seeders, std::string hash) {
  TorrentSource s;
  s.title = std::move(title);
  s.seeders = seeders;
  // The magnet is built before the hash is moved into info_hash; after the move the parameter's
  // content is unspecified.
  s.magnet = "magnet:?xt=urn:btih:" + hash;
  s.info_hash = std::move(hash);
  return s;
}
// The title names no subtitles, which is what makes this a release without them. Quality too is
// stated in the title alone. Two calls with the same q give equal titles, so only hash and seeds
// tell such sources apart.
TorrentSource raw(uint32_t seeds, std::string hash, std::string q = "1080p") {
  return src(fmt::format("[Ohys-Raws] Show - 05 ({})", q), seeds, std::move(hash));
}
// Ranks as soft-subbed, the class that is preferred as long as the source has seeds.
TorrentSource subbed(uint32_t seeds, std::string hash, std::string q = "1080p") {
  return src(fmt::format("[SubsPlease] Show - 05 ({})", q), seeds, std::move(hash));
}
// The word at the end of the title marks subtitles burnt into the picture. Such a source ranks
// behind a soft-subbed one, and it needs no subtitle track to count as subtitled.
TorrentSource hardsub(uint32_t seeds, std::string hash, std::string q = "1080p") {
  return src(fmt::format("[HS] Show - 05 ({}) hardsub", q), seeds, std::move(hash));
}

// The audio preference keeps its default, 'Japanese (Sub)', so subtitles matter unless a test sets
// a dubbed preference.
AppConfig subs_config(std::string lang = "English") {
  AppConfig c;
  c.default_subtitle_language = std::move(lang);
  return c;
}

// A playback of `sources` at `index` in generation 3.
void subtitle_choice_playing(App& app, std::vector<TorrentSource> sources, size_t index) {
  // The state is written straight into the App, with no search or launch before it. Messages sent
  // afterwards must carry generation 3 to be accepted.
  app.player.anime = show(1);
  app.player.title = "Show";
  app.player.episode = 5;
  set_player_sources(app.player, std::move(sources));
  app.player.source_index = index;
  app.playback_generation = 3;
}

TEST(SourceChoice, AutoPlayPrefersAReleaseWithTheWantedSubtitles) {
  struct Case {
    std::string name;
    std::vector<TorrentSource> sources;
    std::string sub_lang = "English";
    std::string audio = "Japanese (Sub)";
    size_t expected;
  };
  // The subtitled release lands at index 30, behind thirty raw ones at 0 to 29, so a window of 25
  // never reaches it. The hashes differ because sources with equal hashes count as one when lists
  // are merged.
  std::vector<TorrentSource> deep;
  for (int i = 0; i < 30; ++i) deep.push_back(raw(10, fmt::format("r{}", i)));
  deep.push_back(subbed(10, "late"));
  // In the first row index 3 drops out for having no seeds, and of the two 720p releases the
  // soft-subbed one at 2 beats the hard-subbed one at 1. A raw release thus gives way even to a
  // lower picture. A hard-subbed one does not: 1080p yields to the soft-subbed 1080p at index 2,
  // but stays when 720p is the alternative.
  const std::vector<Case> cases{
      {"raw replaced by the best seeded subtitled one", {raw(50, "a"), hardsub(5, "b", "720p"), subbed(5, "c", "720p"), subbed(0, "d")}, "English", "Japanese (Sub)", 2},
      {"hard-subbed replaced by a soft-subbed one as high", {hardsub(50, "a"), subbed(5, "b", "720p"), subbed(5, "c")}, "English", "Japanese (Sub)", 2},
      {"hard-subbed kept over a lower soft-subbed one", {hardsub(50, "a"), subbed(5, "b", "720p")}, "English", "Japanese (Sub)", 0},
      {"subtitles off in any case", {raw(50, "a"), subbed(5, "b")}, "Off", "Japanese (Sub)", 0},
      {"a dubbed preference ignores subtitles", {raw(50, "a"), subbed(5, "b")}, "English", "English (Dub)", 0},
      {"no seeded alternative", {raw(0, "a"), subbed(0, "b")}, "English", "Japanese (Sub)", 0},
      {"only the first 25 sources are looked at", deep, "English", "Japanese (Sub)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfig config = subs_config(c.sub_lang);
    config.preferred_language = c.audio;
    Rig rig(config);
    App& app = *rig.app;
    app.player.anime = show(1);
    app.playback_generation = 2;
    // The fields after the list are generation, episode and auto-play. The generation has to equal
    // the 2 set above, or the answer would be dropped.
    rig.send(msg::SourcesFound{c.sources, 2, 5, true});
    rig.frame();
    // This must be an ASSERT, since the next check dereferences the optional.
    ASSERT_TRUE(app.player.source_index);
    EXPECT_EQ(*app.player.source_index, c.expected);
    // Choosing moves the index and leaves the list whole, so the passed-over sources stay
    // available.
    EXPECT_EQ(app.player.sources.size(), c.sources.size());
  }
}

TEST(SourceChoice, AnswersWithoutAutoPlayOrForAnOlderSearch) {
  Rig rig(subs_config());
  App& app = *rig.app;
  app.playback_generation = 4;
  rig.send(msg::SourcesFound{{raw(5, "a")}, 3, 5, true});
  rig.frame();
  EXPECT_TRUE(app.player.sources.empty()) << "an older search is dropped";

  app.player.searching = true;
  app.player.anime = show(8);
  // The series preference is made to differ from the global one so that the log line below can
  // show which of the two it reports.
  app.config.series_prefs[8].preferred_language = "English (Dub)";
  test_support::LogCapture log(rt::log::Level::info);
  rig.send(msg::SourcesFound{{raw(5, "a"), subbed(5, "b")}, 4, 6, false});
  rig.frame();
  EXPECT_EQ(log.count("Discovered 2 source(s) for"), 1u);
  EXPECT_EQ(log.count("(pref_lang='Japanese (Sub)', auto_play=false)"), 1u) << "the global preference is logged" << log.text();
  EXPECT_FALSE(app.player.searching);
  EXPECT_EQ(app.player.episode, 6u);
  EXPECT_EQ(app.player.subtitle, "Found 2 source(s) for Episode 6");
  EXPECT_FALSE(app.player.source_index);

  // Even with auto-play on, an empty list leaves nothing to choose, and the subtitle text says so.
  rig.send(msg::SourcesFound{{}, 4, 6, true});
  rig.frame();
  EXPECT_EQ(app.player.subtitle, "No sources found for Episode 6.");
}

// Going on to an episode nobody seeds stops the one that played: nothing plays on under the new
// episode's label, for the deck's pause to act on or its download figures to show.
TEST(SourceChoice, AnEpisodeWithoutSourcesStopsTheOneThatPlayed) {
  for (bool playing : {true, false}) {
    Rig rig(subs_config());
    App& app = *rig.app;
    app.player.connected = app.player.playing = playing;
    if (playing) app.player.stream_stats = StreamStats{};
    app.start_episode(show(5), 3);
    rig.settle();
    // Clearing the log here keeps whatever start_episode logged out of the counts, which then
    // cover the answer alone.
    rig.log->clear();
    // The generation is read after start_episode, so the answer belongs to the playback which that
    // call set up.
    rig.send(msg::SourcesFound{{}, app.playback_generation, 3, true});
    rig.frame();
    EXPECT_EQ(app.player.subtitle, "No sources found for Episode 3.");
    EXPECT_EQ(rig.log->count("stop media"), playing ? 1u : 0u);
    EXPECT_EQ(rig.log->count("stop streams linger=true"), playing ? 1u : 0u);
    EXPECT_FALSE(app.player.playing);
    EXPECT_FALSE(app.player.connected);
    EXPECT_FALSE(app.player.stream_stats);
  }
}

// While a source plays, a later list only adds what is new; a waiting fallback then runs again.
TEST(SourceChoice, ListWhilePlayingMergesAndResumesAWaitingFallback) {
  Rig rig(subs_config());
  App& app = *rig.app;
  subtitle_choice_playing(app, {raw(5, "a")}, 0);
  app.sub_recheck_pending = true;
  // Auto-play is off in this message, so the move to index 1 comes from the waiting fallback and
  // not from the automatic choice.
  rig.send(msg::SourcesFound{{raw(5, "A"), subbed(5, "b")}, 3, 5, false});
  rig.frame();
  ASSERT_EQ(app.player.sources.size(), 2u) << "the same hash in another case is the same source";
  EXPECT_FALSE(app.sub_recheck_pending);
  EXPECT_EQ(app.player.source_index, 1u) << "the fallback switched to the new subtitled source";
  EXPECT_EQ(app.sub_switch_count, 1);
}

struct TrackCase {
  std::string name;
  std::vector<player::MpvTrack> tracks;
  std::string sub_lang;
  std::string choice;  // the fake player's log line
  bool asks_fallback;
  bool hardsub_source = false;
};

TEST(TrackChoice, FirstTrackListChoosesTracksAndAsksForBetterSources) {
  // The fields are kind, language, title, id and selected. Ids count within a kind, so audio 1 and
  // subtitle 1 are different tracks.
  const player::MpvTrack jpn_audio{"audio", "jpn", std::nullopt, 1, true};
  const player::MpvTrack eng_audio{"audio", "eng", std::nullopt, 2, false};
  const player::MpvTrack signs{"sub", "eng", "Signs & Songs", 1, false};
  const player::MpvTrack full{"sub", "eng", "Full Subtitles", 2, false};
  const player::MpvTrack por{"sub", "por", std::nullopt, 3, false};
  player::MpvTrack full_selected = full;
  full_selected.selected = true;
  player::MpvTrack eng_audio_selected = eng_audio;
  eng_audio_selected.selected = true;
  // With subtitle tracks present, the fallback is asked for when no full track in the wanted
  // language exists; a signs-only track is still shown meanwhile. Without subtitle tracks the
  // audio decides: English audio needs none, while Japanese audio asks for another source unless
  // the playing one is hard-subbed.
  const std::vector<TrackCase> cases{
      {"the full English track", {jpn_audio, signs, full, por}, "English", "track choice audio=keep subs=select 2", false},
      {"signs and songs only: selected, and a full source is wanted", {jpn_audio, signs, por}, "English",
       "track choice audio=keep subs=select 1", true},
      {"already selected: only made visible", {jpn_audio, full_selected}, "English", "track choice audio=keep subs=leave visible", false},
      {"no track in the language: off", {jpn_audio, por}, "English", "track choice audio=keep subs=off", true},
      {"subtitles off by choice", {jpn_audio, full}, "OFF", "track choice audio=keep subs=off", false},
      {"no subtitle tracks, wanted language heard", {eng_audio_selected}, "English", "track choice audio=keep subs=leave", false},
      {"no subtitle tracks, Japanese audio", {jpn_audio}, "English", "track choice audio=keep subs=leave", true},
      {"no subtitle tracks, burnt in", {jpn_audio}, "English", "track choice audio=keep subs=leave", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(subs_config(c.sub_lang));
    App& app = *rig.app;
    subtitle_choice_playing(app, {c.hardsub_source ? hardsub(5, "a") : raw(5, "a"), raw(5, "b")}, 0);
    app.sub_switch_count = 4;  // the fallback goes straight to its end: no source of more quality
    rig.log->clear();
    app.apply_player_tracks(c.tracks);
    rig.settle();
    EXPECT_EQ(rig.log->count(c.choice), 1u) << fmt::format("{}", fmt::join(rig.log->events(), " | "));
    // The fallback notes titles as tried even when it ends without a switch, so a filled set shows
    // that it was asked.
    EXPECT_EQ(!app.tried_titles.empty(), c.asks_fallback);
    EXPECT_TRUE(app.tracks_applied);
  }
}

TEST(TrackChoice, LaterListsOfALaunchOnlyReplaceTheList) {
  Rig rig(subs_config());
  App& app = *rig.app;
  subtitle_choice_playing(app, {raw(5, "a")}, 0);
  app.apply_player_tracks({{"audio", "jpn", std::nullopt, 1, true}, {"sub", "eng", std::nullopt, 1, false}});
  rig.settle();
  rig.log->clear();
  // The subtitle track chosen from the first list is gone here. Choosing again would log another
  // "track choice" event.
  const std::vector<player::MpvTrack> later{{"audio", "jpn", std::nullopt, 1, true}};
  app.apply_player_tracks(later);
  rig.settle();
  EXPECT_EQ(rig.log->count("track choice"), 0u);
  EXPECT_EQ(app.player.tracks, later);
}

TEST(TrackChoice, SwitchesAudioToTheWantedLanguage) {
  AppConfig config = subs_config();
  config.preferred_language = "English (Dub)";
  Rig rig(config);
  App& app = *rig.app;
  subtitle_choice_playing(app, {raw(5, "a")}, 0);
  app.apply_player_tracks({{"audio", "jpn", std::nullopt, 1, true}, {"audio", "eng", std::nullopt, 2, false}});
  rig.settle();
  // The 2 is the track's id, not its place in the list, which is index 1.
  EXPECT_EQ(rig.log->count("track choice audio=2"), 1u);
  // No new list has come from the player; the app moves the selected mark in its own copy.
  EXPECT_FALSE(app.player.tracks[0].selected);
  EXPECT_TRUE(app.player.tracks[1].selected);
  EXPECT_TRUE(app.tried_titles.empty()) << "English audio: no search for English subtitles";
}

TEST(SubtitleFallback, DisabledPreferenceDoesNothing) {
  // The spellings cover capitals and surrounding spaces. A fitting release waits at index 1, so
  // staying at 0 is due to the preference.
  for (std::string lang : {"Disabled", " none ", "off"}) {
    Rig rig(subs_config(lang));
    App& app = *rig.app;
    subtitle_choice_playing(app, {raw(5, "a"), subbed(5, "b")}, 0);
    EXPECT_FALSE(app.subtitle_source_fallback()) << lang;
    EXPECT_EQ(app.player.source_index, 0u);
    EXPECT_FALSE(app.status_text);
  }
  Rig rig(subs_config());
  EXPECT_FALSE(rig.app->subtitle_source_fallback()) << "nothing playing";
}

TEST(SubtitleFallback, SwitchesToTheBestSubtitledSourceAndResumesThere) {
  Rig rig(subs_config());
  App& app = *rig.app;
  // Index 4 has no seeds, and the nine seeds of the hard-subbed release do not lift it above the
  // soft-subbed class. Of the two left, 1080p at 3 beats 720p at 1. The status text counts from
  // one, hence #4.
  subtitle_choice_playing(app, {raw(5, "a"), subbed(5, "b", "720p"), hardsub(9, "c"), subbed(5, "d"), subbed(0, "e")}, 0);
  app.player.position = 95.0;
  EXPECT_TRUE(app.subtitle_source_fallback());
  EXPECT_EQ(app.player.source_index, 3u) << "class 0 before the hard-subbed one, the higher of two";
  EXPECT_EQ(app.pending_resume, 95.0);
  EXPECT_EQ(app.status_text, "Release had no English subtitles \u2014 switched to source #4");
  ASSERT_TRUE(app.pending_notice);
  EXPECT_EQ(app.pending_notice->first, *app.status_text);

  // 1.5 s in: the new source starts from the top.
  app.tried_titles.clear();
  app.player.source_index = 0;
  app.pending_seek.reset();
  // The earlier switch left 95 s in pending_resume and the test does not clear it, so the second
  // switch must drop the old value as well as ignore this short position.
  app.player.position = 1.5;
  EXPECT_TRUE(app.subtitle_source_fallback());
  EXPECT_FALSE(app.pending_resume);
}

TEST(SubtitleFallback, FifthCheckPlaysTheBestQualityWithoutSubtitles) {
  Rig rig(subs_config());
  App& app = *rig.app;
  subtitle_choice_playing(app, {raw(5, "a", "720p"), subbed(5, "b"), raw(5, "c")}, 0);
  // Four switches are already counted, so the next call is the fifth check and ends the hunt for
  // subtitles. From here height decides: 1080p at 1 and 2 beat the playing 720p, and the lower
  // index wins the tie.
  app.sub_switch_count = 4;
  EXPECT_TRUE(app.subtitle_source_fallback());
  EXPECT_TRUE(app.sub_fallback_done);
  EXPECT_EQ(app.player.source_index, 1u) << "highest quality, ties to the lower index";
  EXPECT_EQ(app.status_text, "No English subtitles found \u2014 playing highest quality available without subtitles");

  // A source of the same height as the playing one is no gain.
  Rig same(subs_config());
  // The other source has more seeds, 9 against 5, but seeds do not count as a gain in quality, so
  // playback stays and the call returns false.
  subtitle_choice_playing(*same.app, {raw(5, "a"), raw(9, "b")}, 0);
  same.app->sub_switch_count = 4;
  EXPECT_FALSE(same.app->subtitle_source_fallback());
  EXPECT_EQ(same.app->player.source_index, 0u);
  EXPECT_EQ(same.app->status_text, "No English subtitles in the sources tried \u2014 subtitles off");
}

// Nothing fitting among the first 25: the web search runs once per episode, for English in any
// case; then the list length and the airing decide.
TEST(SubtitleFallback, LadderAfterTheSourceList) {
  Rig rig(subs_config("ENGLISH"));
  App& app = *rig.app;
  std::vector<TorrentSource> sources;
  for (int i = 0; i < 30; ++i) sources.push_back(raw(10, fmt::format("r{}", i)));
  sources.push_back(subbed(10, "late"));
  subtitle_choice_playing(app, sources, 0);
  // False means that no switch was made; here the search has been started and its answer comes
  // later as a message.
  EXPECT_FALSE(app.subtitle_source_fallback());
  rig.settle();
  EXPECT_EQ(rig.log->count("archive search 1 ep 5 'ENGLISH' gen 3"), 1u);
  EXPECT_EQ(app.status_text, "Looking for ENGLISH subtitles for episode 5\u2026");
  EXPECT_EQ(app.player.source_index, 0u);

  // The search for this episode is spent, and with more than one source in the list the fallback
  // finishes instead of waiting.
  EXPECT_FALSE(app.subtitle_source_fallback()) << "source 30 is beyond the window";
  rig.settle();
  EXPECT_EQ(rig.log->count("archive search"), 1u);
  EXPECT_TRUE(app.sub_fallback_done);

  // One source, another language: wait for more sources.
  Rig one(subs_config("Spanish"));
  subtitle_choice_playing(*one.app, {raw(5, "a")}, 0);
  EXPECT_FALSE(one.app->subtitle_source_fallback());
  EXPECT_TRUE(one.app->sub_recheck_pending);
  EXPECT_FALSE(one.app->sub_fallback_done);
  EXPECT_EQ(one.app->status_text, "This release has no Spanish subtitles \u2014 looking for another source...");
  one.settle();
  EXPECT_EQ(one.log->count("archive search"), 0u);

  // A user's own pick is only reported on.
  Rig picked(subs_config());
  // Index 1 would fit, so it is the user's pick alone that keeps the source at 0.
  subtitle_choice_playing(*picked.app, {raw(5, "a"), subbed(5, "b")}, 0);
  picked.app->source_picked_by_user = true;
  EXPECT_FALSE(picked.app->subtitle_source_fallback());
  EXPECT_EQ(picked.app->player.source_index, 0u);
  EXPECT_EQ(picked.app->status_text, "This release has no English subtitles \u2014 pick another source for them");
}

TEST(SubtitleFallback, EarlyLeakOfAnUnairedEpisodeIsExplained) {
  Rig rig(subs_config("Spanish"));
  App& app = *rig.app;
  subtitle_choice_playing(app, {raw(5, "a"), raw(5, "b")}, 0);
  Anime a = show(1);
  // An episode counts as unaired when its number is not below the next one to air: 5 against 4
  // here.
  a.next_airing = AiringSchedule{4, 4'000'000'000, 0};  // episode 4 airs next; 5 comes later
  app.player.anime = a;
  EXPECT_FALSE(app.subtitle_source_fallback());
  EXPECT_TRUE(app.sub_fallback_done);
  EXPECT_EQ(app.status_text,
            "Episode 5 hasn't officially aired yet \u2014 only early leaks without Spanish subtitles exist so far; "
            "subbed releases usually appear at air time");
}

TEST(SubtitleSources, AnswerSwitchesToAFittingRelease) {
  Rig rig(subs_config("English"));
  App& app = *rig.app;
  subtitle_choice_playing(app, {raw(5, "a"), subbed(5, "b")}, 0);
  // The raw release in the answers below has this same title, so it is already tried as well as
  // unsubtitled. That leaves "B", which matches "b" in the list despite the case.
  app.tried_titles.insert(app.player.sources[0].title);

  rig.send(msg::SubtitleSources{"english", {raw(5, "x"), subbed(5, "B")}, 2});
  rig.frame();
  EXPECT_EQ(app.player.source_index, 0u) << "an older playback's answer is dropped";

  // The answer's language differs from the setting only in case; its first usable release is
  // already in the list and is switched to in place.
  rig.send(msg::SubtitleSources{"english", {raw(5, "x"), subbed(5, "B")}, 3});
  rig.frame();
  EXPECT_EQ(app.player.sources.size(), 2u);
  EXPECT_EQ(app.player.source_index, 1u);

  // A new release is added at the end.
  const uint64_t gen = app.playback_generation;
  // A direct link has neither seeds nor a hash, and is still accepted, unlike the torrents without
  // seeds in the tests above.
  TorrentSource direct = src("[Archive] Show - 05 English Subbed (1080p)", 0, "");
  direct.magnet = "https://archive.example/show-05.mkv";
  // src fills info_hash for any input, so it is reset here to make the hash truly absent.
  direct.info_hash.reset();
  rig.send(msg::SubtitleSources{"English", {direct}, gen});
  rig.frame();
  ASSERT_EQ(app.player.sources.size(), 3u);
  EXPECT_EQ(app.player.source_index, 2u);

  app.source_picked_by_user = true;
  app.player.source_index = 0;
  // Language, generation and release all fit, which leaves the user's pick as the reason to stay
  // at 0.
  rig.send(msg::SubtitleSources{"English", {subbed(5, "z")}, app.playback_generation});
  rig.frame();
  EXPECT_EQ(app.player.source_index, 0u) << "a source the user picked stays";
}

}  // namespace
}  // namespace app_test
