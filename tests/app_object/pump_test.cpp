// Message sequences through the pump: stale results, feed notices, sync retries and media keys.

#include <gtest/gtest.h>

#include "app_fakes.hpp"

namespace app_test {
namespace {

// A fixed moment in Unix seconds, so that airing times and history stamps do not depend on the
// real clock.
constexpr int64_t kPumpNow = 1'763'000'000;

// A show whose given episode airs an hour after kPumpNow. That episode is the next one, so the
// latest one out is the number before it: next_episode 3 means that episode 2 has aired.
Anime releasing(uint32_t id, std::string title, uint32_t next_episode) {
  Anime a = show(id, std::move(title));
  a.status = "RELEASING";
  a.next_airing = AiringSchedule{next_episode, kPumpNow + 3600, 3600};
  return a;
}

TEST(Pump, StaleSearchAndSectionResultsChangeNothing) {
  Rig rig;
  App& app = *rig.app;
  app.search_page.search = "frieren";
  // Two searches and two section loads, each raising its own generation to 2. Answers marked 1
  // then belong to loads that were replaced.
  app.start_search(true);
  app.start_search(true);
  ASSERT_EQ(app.search_generation, 2u);
  ASSERT_TRUE(app.search_loading);
  app.load_section_page(2, 1);
  app.load_section_page(2, 3);
  rig.settle();

  // This stale answer says that more results follow, and the section one after it names page 1.
  // Taking either in would mix old rows with the newer request.
  rig.send(msg::SearchResults{{show(1)}, 1, true});
  rig.send(msg::SectionPage{{}, {show(5)}, 1, 1, true, 2});
  rig.frame();
  EXPECT_TRUE(app.search_results.empty());
  EXPECT_TRUE(app.search_loading) << "not even the loading flag";
  EXPECT_FALSE(app.search_done);
  EXPECT_TRUE(app.section_loading);
  EXPECT_TRUE(app.section_anime.empty());

  // The same kinds of message with the current generation are applied. The false says that no more
  // pages follow, which is what sets search_done.
  rig.send(msg::SearchResults{{show(1), show(2)}, 2, false});
  rig.send(msg::SectionPage{{}, {show(6)}, 2, 3, false, 2});
  rig.frame();
  EXPECT_EQ(app.search_results.size(), 2u);
  EXPECT_FALSE(app.search_loading);
  EXPECT_TRUE(app.search_done);
  // The page number comes with the accepted answer; the page 1 load that was replaced leaves no
  // trace.
  EXPECT_EQ(app.section_page, 3u);
  ASSERT_EQ(app.section_anime.size(), 1u);
  EXPECT_EQ(app.section_anime[0].id, 6u);
}

TEST(Pump, PlayerExitOfAnOlderPlayerIsIgnored) {
  Rig rig;
  App& app = *rig.app;
  // Stands for two reopened players: an exit marked 2 comes late from one already replaced and
  // must not disconnect the one now running.
  app.player_epoch->store(3);
  app.player.connected = true;
  rig.send(msg::PlayerExited{2});
  rig.frame();
  EXPECT_TRUE(app.player.connected);
  rig.send(msg::PlayerExited{3});
  rig.frame();
  EXPECT_FALSE(app.player.connected);
}

TEST(Pump, FeedsStoreFirstSightingsAndShowTheLastRise) {
  Rig rig;
  App& app = *rig.app;
  ASSERT_TRUE(app.home_loading);
  ASSERT_EQ(rig.log->count("refresh feeds"), 1u) << "construction starts the first refresh";

  // Two feed messages in one frame: both applied, in order; first sightings give no notice.
  rig.send(msg::HomeFeeds{{releasing(1, "Alpha", 3)}, {releasing(2, "Beta", 5)}, {}});
  rig.send(msg::HomeFeeds{{releasing(1, "Alpha", 3), releasing(3, "Gamma", 2)}, {}, {releasing(2, "Beta", 5)}});
  rig.frame();
  EXPECT_FALSE(app.home_loading);
  EXPECT_TRUE(app.home_loaded);
  EXPECT_FALSE(app.home_refresh_in_flight);
  // Each message replaces the lists: the second one's two shows stand, not three from both.
  EXPECT_EQ(app.trending.size(), 2u);
  EXPECT_EQ(app.airing.size(), 1u);
  EXPECT_FALSE(app.status_text.has_value());
  // Alpha's next episode is 3, so 2 is stored as the latest one out. A notice needs a stored
  // number to rise from, which a first sighting does not have.
  EXPECT_EQ(app.known_episodes[1], 2u);

  // Three shows gain an episode: only the last notice stays.
  rig.send(msg::HomeFeeds{{releasing(1, "Alpha", 4), releasing(2, "Beta", 6)}, {releasing(3, "Gamma", 3)}, {}});
  rig.frame();
  ASSERT_TRUE(app.status_text.has_value());
  // Gamma's next episode went from 2 to 3, so episode 2 is the new one. Alpha and Beta rise in the
  // same message but are met earlier, and each later notice overwrites the one before.
  EXPECT_EQ(*app.status_text, "New episode dropped: Gamma Ep 2!");
  EXPECT_FALSE(app.status_is_error);
}

// The source prefetch judges a show by the first of its copies met. Here the history entry holds
// the airing list's finished copy (the last refreshed), the trending list a releasing one: the show
// is passed over at its history entry and not looked at again from the trending list.
TEST(Pump, FeedPrefetchJudgesAShowOnceByItsFirstCopy) {
  Rig rig;
  App& app = *rig.app;
  WatchProgress h{9, 1};
  // This copy has no releasing status of its own; the feeds refresh it during the frame, before
  // the prefetch looks at it.
  h.anime = show(9, "Nine");
  app.history.push_back(h);
  Anime finished = show(9, "Nine");
  finished.status = "FINISHED";
  rig.log->clear();
  rig.send(msg::HomeFeeds{{releasing(9, "Nine", 3), releasing(4, "Four", 2)}, {}, {finished}});
  rig.frame();
  rig.settle();
  // Checks the premise: were the history entry still holding another copy, the missing probe would
  // prove nothing about the order.
  ASSERT_EQ(app.history[0].anime->status, "FINISHED");
  EXPECT_EQ(rig.log->count("probe 9"), 0u);
  // Show 4 has no history entry, so it is judged by its trending copy and probed. This also proves
  // that the prefetch ran, and that the missing probe for 9 is a decision.
  EXPECT_EQ(rig.log->count("probe 4 ep 2 count none bounded=true"), 1u);
}

TEST(Pump, TheStartUpTestModePlaysEpisodeOneOfATrendingShowOnce) {
  Rig rig;
  App& app = *rig.app;
  // Set after construction and before the first feeds arrive. Beta is not in the trending list, so
  // it cannot be the show to play.
  app.auto_test = true;
  rig.send(msg::HomeFeeds{{}, {releasing(2, "Beta", 5)}, {}});
  rig.frame();
  EXPECT_FALSE(app.auto_test) << "the first feeds consume the mode, even without a trending show";
  EXPECT_EQ(rig.log->count("discover"), 0u);

  app.auto_test = true;
  rig.send(msg::HomeFeeds{{releasing(1, "Alpha", 3)}, {}, {}});
  rig.send(msg::HomeFeeds{{releasing(1, "Alpha", 3)}, {}, {}});
  rig.frame();
  // Both messages are handled in one frame. The first starts the playback and consumes the mode,
  // so the second finds it off; without that the same episode would be searched twice.
  EXPECT_EQ(rig.log->count("discover 1 ep 1 gen"), 1u);
  EXPECT_EQ(app.player.episode, 1u);
  EXPECT_EQ(app.nav.current().kind, Page::Kind::Player);
}

TEST(Pump, ErrorEndsLoadingAndShowsTheText) {
  Rig rig;
  App& app = *rig.app;
  // Set by hand to show that an error without a FailedLoad ends the home loading and leaves the
  // search alone.
  app.search_loading = true;
  rig.send(msg::Error{"Failed to load AniList feeds: a; b; c"});
  rig.frame();
  EXPECT_FALSE(app.home_loading);
  EXPECT_FALSE(app.home_refresh_in_flight);
  EXPECT_EQ(app.status_text, "Failed to load AniList feeds: a; b; c");
  EXPECT_TRUE(app.status_is_error);
  EXPECT_TRUE(app.search_loading) << "the search ends by its own answer or failure";

  // A section page that failed to load stops loading: its list and pager come back.
  app.open_section_page(2);
  rig.settle();
  ASSERT_TRUE(app.section_loading);
  // The tag names the kind of load and its generation. Both have to match for the section to stop
  // loading.
  rig.send(msg::Error{"Failed to load page: timeout", msg::FailedLoad{msg::FailedLoad::Kind::Section, app.section_generation}});
  rig.frame();
  EXPECT_FALSE(app.section_loading);
  EXPECT_EQ(app.status_text, "Failed to load page: timeout");
}

// A failure ends only its own load: an older search's failure leaves the newer search's spinner, and
// a failure of something else leaves a section page that is still loading as it is.
TEST(Pump, AFailureEndsOnlyItsOwnLoad) {
  Rig rig;
  App& app = *rig.app;
  app.search_page.search = "frieren";
  // Started twice so that the generation before the current one belongs to a search that was
  // really made.
  app.start_search(true);
  app.start_search(true);
  app.load_section_page(1, 2);
  rig.settle();
  ASSERT_TRUE(app.search_loading);
  ASSERT_TRUE(app.section_loading);

  rig.send(msg::Error{"Search failed: timeout", msg::FailedLoad{msg::FailedLoad::Kind::Search, app.search_generation - 1}});
  // No FailedLoad is attached, so the error names no load: its text is shown and both spinners go
  // on.
  rig.send(msg::Error{"Failed to launch mpv: gone"});
  rig.frame();
  EXPECT_TRUE(app.search_loading);
  EXPECT_TRUE(app.section_loading);
  EXPECT_FALSE(app.section_failed);
  EXPECT_EQ(app.status_text, "Failed to launch mpv: gone") << "the older search's failure is dropped";

  // Now the generation is the current one, so the search ends and its text is shown. The section
  // has a generation of its own and keeps loading.
  rig.send(msg::Error{"Search failed: 500", msg::FailedLoad{msg::FailedLoad::Kind::Search, app.search_generation}});
  rig.frame();
  EXPECT_FALSE(app.search_loading);
  EXPECT_TRUE(app.section_loading);
  EXPECT_EQ(app.status_text, "Search failed: 500");
}

TEST(Pump, ProgressSyncIsRetriedTwiceThenGivenUp) {
  Rig rig;
  App& app = *rig.app;
  const auto key = std::make_pair(7u, 3u);
  for (int failure = 1; failure <= 3; ++failure) {
    // Stands for a write having been sent: the key is put in when a sync starts, and its absence
    // is what allows another try.
    app.synced_episodes.insert(key);
    rig.send(msg::ProgressSynced{7, 3, "AniList request failed"});
    rig.frame();
    EXPECT_EQ(app.progress_sync_attempts[key], failure);
    // The first two failures take the key out, so the next recording writes again. The third
    // leaves it in, which ends the retries after three tries in all.
    EXPECT_EQ(app.synced_episodes.count(key), failure <= 2 ? 0u : 1u) << "failure " << failure;
  }
  rig.send(msg::ProgressSynced{7, 3, std::nullopt});
  rig.frame();
  // A reply without an error text is a success and drops the count, so a later failure would start
  // again from one.
  EXPECT_EQ(app.progress_sync_attempts.count(key), 0u);
  EXPECT_EQ(app.status_text, "Synced Ep 3 to AniList");
}

TEST(Pump, ListEntrySavedNoticeAndListSyncNeverDoublesAnEntry) {
  Rig rig;
  App& app = *rig.app;
  // A score of 0 means not rated, so the notice names just the status.
  rig.send(msg::ListEntrySaved{7, msg::SavedListEntry{ListEntry{"CURRENT", 0}, 3}});
  rig.frame();
  EXPECT_EQ(app.status_text, "AniList updated (CURRENT)") << "the status as the entry holds it";
  // 8.5 lies exactly between 8 and 9; rounding to even gives 8, where the usual rounding up would
  // give 9.
  rig.send(msg::ListEntrySaved{7, msg::SavedListEntry{ListEntry{"COMPLETED", 8.5f}, 12}});
  rig.frame();
  EXPECT_EQ(app.status_text, "AniList updated (COMPLETED \u00b7 8/10)") << "ties round to even";

  // A half-watched entry for the very episode the list reports as seen: 300 of 1440 s, not
  // completed. The sync must find it by show and episode.
  app.history = {WatchProgress{9, 4, 300, 1440, false, kPumpNow - 10, show(9), std::nullopt}};
  msg::SyncedList list{"mika", {{show(9), 4}, {show(10), 2}}};
  rig.send(msg::ListSynced{list});
  rig.frame();
  ASSERT_EQ(app.history.size(), 2u) << "episode 4 of show 9 is completed in place, not added twice";
  EXPECT_EQ(app.history[1].anime_id, 10u) << "a new entry goes to the end";
  EXPECT_TRUE(app.history[0].completed);
  EXPECT_EQ(app.my_list.size(), 2u);
  // Both counts are 2: My List was empty before, and the entry completed in place counts as synced
  // progress just like the one added for show 10.
  EXPECT_EQ(app.status_text, "AniList (mika): +2 to My List, +2 progress synced");
}

TEST(Pump, MediaKeysFollowFocusAndPause) {
  // In front, play/pause is a toggle and can resume. In the background it can only pause, and stop
  // only pauses in either case; both send "pause true", which cannot start a stream that is
  // already paused. When there is nothing to pause, no command goes out.
  struct Row {
    const char* what;
    bool connected;
    bool focused;
    bool playing;
    player::MediaKey key;
    const char* command;  // empty: nothing sent to the player
  };
  const std::vector<Row> rows = {
      {"nothing plays", false, true, true, player::MediaKey::PlayPause, ""},
      {"focused play/pause toggles", true, true, true, player::MediaKey::PlayPause, "toggle pause"},
      {"focused resume", true, true, false, player::MediaKey::PlayPause, "toggle pause"},
      {"background pause", true, false, true, player::MediaKey::PlayPause, "pause true"},
      {"background never resumes", true, false, false, player::MediaKey::PlayPause, ""},
      {"stop while playing", true, true, true, player::MediaKey::Stop, "pause true"},
      {"stop while paused in front", true, true, false, player::MediaKey::Stop, ""},
  };
  for (const auto& r : rows) {
    Rig rig;
    App& app = *rig.app;
    app.playback_active = true;
    app.player.connected = r.connected;
    app.player.playing = r.playing;
    rig.shell->foreground = r.focused;
    rig.frame();  // the first frame's own fetches
    rig.log->clear();
    rig.send(msg::MediaKey{r.key});
    rig.frame();
    auto events = rig.log->commands();
    // True when the text is not empty, as an empty C string begins with its terminator.
    if (*r.command) {
      // Stops this test before events[0] would read from an empty list.
      ASSERT_EQ(events.size(), 1u) << r.what;
      EXPECT_EQ(events[0], r.command) << r.what;
    } else {
      EXPECT_TRUE(events.empty()) << r.what;
    }
  }
}

TEST(Pump, CoversAreUploadedAndFailuresPaused) {
  Rig rig;
  App& app = *rig.app;
  app.fetch_cover_image("https://img/a.jpg", 240);
  // Asked again while the first request is still open, as a page drawn each frame would do: one
  // load has to serve both.
  app.fetch_cover_image("https://img/a.jpg", 240);
  rig.settle();
  EXPECT_EQ(rig.log->count("cover https://img/a.jpg 240"), 1u);
  rig.send(msg::CoverFailed{"https://img/a.jpg"});
  rig.frame();
  app.fetch_cover_image("https://img/a.jpg", 240);
  rig.settle();
  EXPECT_EQ(rig.log->count("cover"), 1u) << "failed less than 60 s ago";
  // The pause ends at exactly 60 s, so the next call loads again.
  rig.advance(60s);
  app.fetch_cover_image("https://img/a.jpg", 240);
  rig.settle();
  EXPECT_EQ(rig.log->count("cover"), 2u);
  // 2 by 2 pixels at four bytes each make the 16 bytes.
  rig.send(msg::CoverDecoded{"https://img/a.jpg", CoverImage{2, 2, std::vector<uint8_t>(16)}});
  rig.frame();
  EXPECT_TRUE(app.covers.contains("https://img/a.jpg"));

  // An address with blanks around it is loaded, named on disk and kept under its trimmed form.
  app.covers_dir = "/covers";
  rig.log->clear();
  // Both calls trim to the same address, so the second finds the first one's load open and adds
  // none. Untrimmed, one picture would be loaded and stored twice.
  app.fetch_cover_image(" https://img/b.jpg\t", 960);
  app.fetch_cover_image("https://img/b.jpg", 960);
  rig.settle();
  EXPECT_EQ(rig.log->count("cover https://img/b.jpg 960 " + cover_cache_file_name("https://img/b.jpg")), 1u);
  EXPECT_EQ(rig.log->count("cover"), 1u);
  rig.send(msg::CoverDecoded{"https://img/b.jpg", CoverImage{2, 2, std::vector<uint8_t>(16)}});
  rig.frame();
  // The lookup trims as well: an address with blanks finds the picture kept under the plain one.
  EXPECT_TRUE(app.covers.cover_texture(std::string(" https://img/b.jpg "), true, rig.runtime->clock().now()));
}

// A section page's failure marks it failed (the page then offers a retry); the retry's load clears
// the mark, and a search's failure sets none.
TEST(Pump, AFailedSectionPageStaysFailedUntilTheNextLoad) {
  Rig rig;
  App& app = *rig.app;
  // Carries the current search generation, so the search side accepts it; still, the section must
  // not be marked, as the kind differs.
  rig.send(msg::Error{"Search failed: timeout", msg::FailedLoad{msg::FailedLoad::Kind::Search, app.search_generation}});
  rig.frame();
  EXPECT_FALSE(app.section_failed);
  app.load_section_page(1, 2);
  rig.settle();
  rig.send(msg::Error{"Failed to load page: timeout", msg::FailedLoad{msg::FailedLoad::Kind::Section, app.section_generation}});
  rig.frame();
  EXPECT_TRUE(app.section_failed);
  app.load_section_page(1, 2);
  // Cleared by the call itself, before any answer, so the page shows loading and not the old
  // failure.
  EXPECT_FALSE(app.section_failed);
  rig.settle();
  // The retry has a new generation. It is read here, after the load, because an answer with the
  // failed load's number would be dropped as stale.
  rig.send(msg::SectionPage{{}, {show(6)}, app.section_generation, 2, false, 1});
  rig.frame();
  EXPECT_FALSE(app.section_failed);
  EXPECT_FALSE(app.section_loading);
}

}  // namespace
}  // namespace app_test
