// Episode starts and the playback they lead to, driven by message sequences on the virtual clock:
// what each kind of start resets, batch reuse, the source choice, the resume confirmation, the
// stall and slow failover, the next episode's preparation and the end of an episode.

#include <gtest/gtest.h>

#include "app_fakes.hpp"
#include "support/log_capture.hpp"
#include "text/media_labels.hpp"

namespace app_test {
namespace {

// The same character gives the same hash, which is how a source in the history is matched with the
// hashes the fake service lists in `batches`. The length of 40 is that of an info hash written in
// hex.
std::string hash_of(char digit) { return std::string(40, digit); }

// The hash and the magnet come from the same character, so they agree. A test that needs a direct
// source overwrites `magnet` afterwards and leaves `info_hash` as it was.
TorrentSource playback_source(std::string title, uint32_t seeders, char hash_digit, std::optional<std::string> language = {}) {
  TorrentSource s;
  s.title = std::move(title);
  s.seeders = seeders;
  s.info_hash = hash_of(hash_digit);
  s.magnet = "magnet:?xt=urn:btih:" + hash_of(hash_digit);
  s.language = std::move(language);
  return s;
}

// Seeds rise with the index, but the most seeded entry is the one labelled a dub. Tests that leave
// index 0 expect index 1 with its 30 seeds, not index 2 with 50, so seeds alone must not decide
// the choice.
const std::vector<TorrentSource> kThree = {playback_source("[A] Show - 03 [1080p]", 10, 'a'), playback_source("[B] Show - 03 [1080p]", 30, 'b'),
                                           playback_source("[C] Show - 03 [1080p]", 50, 'c', "English (Dub)")};

// Episode 3 of show 7 found and launched from `index` (resuming at `resume`), and the player
// reported it started.
void playback_play(Rig& rig, std::vector<TorrentSource> sources, size_t index = 0, std::optional<double> resume = std::nullopt) {
  App& app = *rig.app;
  app.find_episode_sources(show(7), 3, false, false, resume);
  rig.send(msg::SourcesFound{std::move(sources), app.playback_generation, 3, false});
  rig.frame();
  // The list came with its last flag false, so it starts nothing by itself and this call is the
  // only launch. Tests can therefore count later launches from a known number.
  app.launch_playback(index, false);
  rig.send(msg::PlaybackStarted{"http://127.0.0.1:9/stream", "title", app.playback_generation, index, true, false});
  rig.frame();
}

// The generation is read when the tick is built, not when it is sent. A tick kept across a launch
// is stale on arrival, and some tests rely on that. The defaults describe a connected, loaded
// player running in a 24-minute episode, with no download figures.
msg::PlayerStatus tick(const App& app, double position, std::optional<StreamStats> stats = std::nullopt,
                       std::optional<bool> paused = false, double duration = 1440.0) {
  msg::PlayerStatus s;
  s.position = position;
  s.duration = duration;
  s.stats = std::move(stats);
  s.generation = app.playback_generation;
  s.connected = s.loaded = true;
  s.paused = paused;
  return s;
}

// `error` stays unset, so these figures alone describe a stream that may starve or crawl but has
// not failed. Tests of a failure set it on the result.
StreamStats stats(uint32_t peers, double mbps, double percent, uint32_t seeds = 0) {
  StreamStats s;
  s.status_text = "downloading";
  s.peers = peers;
  s.seeds = seeds;
  s.download_mbps = mbps;
  s.progress_percent = percent;
  return s;
}

// Each case starts from the same used state, runs one operation and compares what is left. The
// starting values are chosen to differ from the expected ones, so a field that was not touched is
// told from one that was set again.
TEST(EpisodeStart, EachKindOfStartResetsItsOwnShareOfTheState) {
  struct Want {
    // Stands for four fields that must be cleared or kept together: the tried sources, the tried
    // titles, the subtitle switch count and the mark of a source picked by the user.
    bool tried_cleared;
    bool fallback_done_cleared;
    std::optional<double> pending_resume, pending_seek;
    bool searching;
    size_t sources;
    std::optional<size_t> index;
    bool skips_cleared;
    bool on_player_page;
    uint64_t launches;  // player_epoch steps
  };
  struct Case {
    const char* what;
    std::function<void(Rig&)> op;
    Want want;
  };
  // Its hash is the one the first case puts into `batches`, and its magnet is a torrent's; without
  // either the batch could not be reused.
  const TorrentSource batch = playback_source("[G] Show - Batch", 5, 'e');
  // The expected resume of 300 s comes from the history or the call. Only the plain launch keeps
  // the planted 50 s, and copies it over the planted seek of 7 s. The search alone has no pending
  // seek, since nothing is launched that could seek.
  const std::vector<Case> cases = {
      {"start_episode reusing a batch",
       [&](Rig& r) {
         r.playback->batches.insert({hash_of('e'), 3});
         r.app->start_episode(show(7), 3);
       },
       {true, true, 300.0, 300.0, false, 1, 0, true, true, 1}},
      {"find_episode_sources", [](Rig& r) { r.app->find_episode_sources(show(7), 3, true, false, 300.0); },
       {true, false, 300.0, std::nullopt, true, 0, std::nullopt, true, true, 0}},
      {"resume_continue_watching with a saved source",
       [&](Rig& r) { r.app->resume_continue_watching(WatchProgress{7, 3, 300, 1440, false, 5, show(7), batch}); },
       {true, true, 300.0, 300.0, false, 1, 0, true, true, 1}},
      {"launch_playback", [](Rig& r) { r.app->launch_playback(1, false); },
       {false, false, 50.0, 50.0, true, 2, 1, false, false, 1}},
  };
  for (const auto& c : cases) {
    // The two entries serve different needs: episode 3 was left at 300 of 1440 s but has no
    // source, and episode 1 is finished but names the batch. Starting episode 3 must take the
    // position from the first and the source from the second.
    AppStartData data;
    data.history = {WatchProgress{7, 3, 300, 1440, false, 9, show(7), std::nullopt},
                    WatchProgress{7, 1, 1440, 1440, true, 8, show(7), batch}};
    Rig rig({}, data);
    App& app = *rig.app;
    app.tried_sources = {1, 2};
    app.tried_titles = {"[G] Show - Batch"};  // checked for subtitles during an earlier episode
    app.sub_switch_count = 2;
    app.sub_fallback_done = app.source_picked_by_user = true;
    app.playback_active = app.tracks_applied = app.player.searching = true;
    app.pending_resume = 50.0;
    // Differs from the planted resume of 50 s, so a launch that left the old seek in place would
    // show 7 instead of 50.
    app.pending_seek = 7.0;
    app.prepared_next = msg::NextStreamReady{};
    app.player.stream_url = "http://old";
    app.aniskip_segments = {player::SkipSegment{}};
    set_player_sources(app.player, {kThree[0], kThree[1]});
    app.player.source_index = 0;
    // Both counters are compared as differences, because building the rig may already have moved
    // them.
    const uint64_t epoch = app.player_epoch->load();
    const uint64_t generation = app.playback_generation;

    c.op(rig);
    rig.settle();
    const Want& w = c.want;
    EXPECT_EQ(app.tried_sources.empty(), w.tried_cleared) << c.what;
    EXPECT_EQ(app.tried_titles.empty(), w.tried_cleared) << c.what;
    EXPECT_EQ(app.sub_switch_count == 0, w.tried_cleared) << c.what;
    EXPECT_EQ(app.source_picked_by_user, !w.tried_cleared) << c.what;
    EXPECT_EQ(app.sub_fallback_done, !w.fallback_done_cleared) << c.what;
    EXPECT_FALSE(app.playback_active || app.tracks_applied) << c.what;
    EXPECT_EQ(app.pending_resume, w.pending_resume) << c.what;
    EXPECT_EQ(app.pending_seek, w.pending_seek) << c.what;
    EXPECT_EQ(app.player.searching, w.searching) << c.what;
    EXPECT_EQ(app.player.sources.size(), w.sources) << c.what;
    EXPECT_EQ(app.player.source_index, w.index) << c.what;
    EXPECT_EQ(app.aniskip_segments.empty(), w.skips_cleared) << c.what;
    EXPECT_EQ(app.nav.current().kind == Page::Kind::Player, w.on_player_page) << c.what;
    // A search raises the generation but not the epoch, so the epoch tells whether a player was
    // really launched.
    EXPECT_EQ(app.player_epoch->load() - epoch, w.launches) << c.what;
    EXPECT_EQ(app.playback_generation, generation + 1) << c.what << ": every search and launch is a new generation";
    EXPECT_FALSE(app.prepared_next || app.player.stream_url) << c.what;
  }
}

// The history knows the batch from episode 3 and the fake service says that it holds episode 5.
// That is enough to launch without waiting for a search, while the search goes on to fill the
// list.
TEST(EpisodeStart, ABatchHoldingTheEpisodeIsReusedAtOnceAndTheSearchStillRuns) {
  TorrentSource batch = playback_source("[G] Show (01-12) Batch", 5, 'e', "Dual Audio");
  // This index belongs to the file of episode 3. If it were carried along, episode 5 would open
  // the wrong file, so the launch must drop it.
  batch.file_idx = 2;
  AppStartData data;
  data.history = {WatchProgress{7, 3, 1440, 1440, true, 9, show(7), batch}};
  Rig rig({}, data);
  rig.playback->batches.insert({hash_of('e'), 5});
  rig.app->start_episode(show(7), 5);
  rig.settle();
  ASSERT_EQ(rig.playback->starts.size(), 1u);
  EXPECT_EQ(rig.playback->starts[0].source.file_idx, std::nullopt) << "the service picks the episode's file";
  EXPECT_EQ(rig.playback->starts[0].episode, 5u);
  // The search runs under the same generation as the launch, so its late list is accepted instead
  // of being dropped as stale.
  const uint64_t g = rig.app->playback_generation;
  EXPECT_EQ(rig.log->count(fmt::format("discover 7 ep 5 gen {} auto=false", g)), 1u) << "merged later, never auto-played";

  // The search's list joins the playing batch without a new launch.
  rig.send(msg::SourcesFound{{kThree[0], rig.playback->starts[0].source}, g, 5, false});
  rig.frame();
  // The list brings two sources, one of them the batch already playing. It is recognised and not
  // added twice, so the total is 2 and not 3, and it keeps index 0 although the list names it
  // second.
  EXPECT_EQ(rig.app->player.sources.size(), 2u);
  EXPECT_EQ(rig.app->player.source_index, 0u);
  EXPECT_EQ(rig.playback->starts.size(), 1u);
}

// In these rows only the dub preference turns a batch away for its language: it takes a dual audio
// or an English one, whatever the case of the letters. With the Japanese preference even a Spanish
// batch is reused.
TEST(EpisodeStart, BatchReuseFollowsTheAudioPreferenceAndSkipsDirectSources) {
  struct Case {
    const char* preference;
    std::optional<std::string> language;
    std::string magnet;
    bool reused;
  };
  const std::string torrent = "magnet:?xt=urn:btih:" + hash_of('e');
  const std::vector<Case> cases = {
      {"English (Dub)", "Japanese (Sub)", torrent, false},
      {"English (Dub)", "DUAL audio", torrent, true},
      {"English (Dub)", "english", torrent, true},
      {"Japanese (Sub)", "Spanish", torrent, true},
      {"any", std::nullopt, torrent, true},
      {"", std::nullopt, torrent, true},
      {"Japanese (Sub)", std::nullopt, "https://cdn.example/e.m3u8", false},
  };
  for (const auto& c : cases) {
    TorrentSource s = playback_source("[G] Batch", 5, 'e', c.language);
    // Only the address changes. In the last row the hash is still one the fake service holds, so
    // the batch can be refused for nothing but its direct address.
    s.magnet = c.magnet;
    AppStartData data;
    data.history = {WatchProgress{7, 3, 1440, 1440, true, 9, show(7), s}};
    AppConfig config;
    config.preferred_language = c.preference;
    Rig rig(config, data);
    rig.playback->batches.insert({hash_of('e'), 4});
    rig.app->start_episode(show(7), 4);
    rig.settle();
    EXPECT_EQ(rig.playback->starts.size(), c.reused ? 1u : 0u) << c.preference << " / " << c.language.value_or("-") << " / " << c.magnet;
    // The two outcomes exclude each other: a reused batch plays at once, and without one the page
    // waits for the search.
    EXPECT_EQ(rig.app->player.searching, !c.reused);
  }
}

// Minutes are not carried into hours: 4500.4 s is 75 whole minutes and 0.4 s, shown as 75:00. A
// negative time is shown as zero.
TEST(EpisodeStart, ResumeTextsAndTheLaunchesResumeThreshold) {
  EXPECT_EQ(minutes_seconds(4500.4), "75:00");
  EXPECT_EQ(minutes_seconds(-3), "00:00");
  Rig rig;
  App& app = *rig.app;
  app.find_episode_sources(show(7), 3, false, false, 600.0);
  EXPECT_EQ(app.player.subtitle, "Searching Japanese (Sub) sources for Episode 3...") << "no resume text without auto pick";
  app.find_episode_sources(show(7), 3, true, false, 600.0);
  EXPECT_EQ(app.player.subtitle, "Resuming Episode 3 at 10:00 (Japanese (Sub))...");

  // This has to follow the searches above, because a new search empties the list and the launches
  // below need entries to pick from.
  set_player_sources(app.player, kThree);
  app.pending_resume = 0.8;
  app.launch_playback(0, false);
  EXPECT_EQ(app.pending_seek, std::nullopt) << "below 1 s starts from the beginning";
  EXPECT_EQ(app.player.subtitle, "Connecting to BitTorrent peers & launching mpv: [A] Show - 03 [1080p]");
  // The seek keeps the fraction, and only the text drops it.
  app.pending_resume = 4500.4;
  app.launch_playback(1, false);
  EXPECT_EQ(app.pending_seek, 4500.4);
  EXPECT_EQ(app.player.subtitle, "Connecting to BitTorrent peers & resuming mpv at 75:00: [B] Show - 03 [1080p]");
  // The list has three entries, so index 9 is refused and the index stays at 1 from the launch
  // before.
  app.launch_playback(9, false);
  EXPECT_EQ(app.player.source_index, 1u) << "an index outside the list does nothing";
}

// The seconds left do not decide alone: 1400 of 1420 s has 20 s left and starts afresh, while 50
// of 55 s has only 5 s left and resumes. The shares watched are about 98.6 and 90.9 percent. A
// position of 2 s is too close to the start to resume.
TEST(EpisodeStart, ContinueWatchingResumesAwayFromTheEnd) {
  struct Case {
    double position, duration;
    bool resumes;
  };
  for (const Case c : {Case{1400, 1420, false}, Case{50, 55, true}, Case{2, 1440, false}, Case{600, 1440, true}}) {
    Rig rig;
    // No source is saved with the entry, so every row goes through a search, whether it resumes or
    // not.
    rig.app->resume_continue_watching(WatchProgress{7, 3, c.position, c.duration, false, 5, show(7), std::nullopt});
    EXPECT_EQ(rig.app->pending_resume.has_value(), c.resumes) << c.position << " of " << c.duration;
    EXPECT_TRUE(rig.app->player.searching);
  }
}

TEST(SourcesFound, StaleListsAreDroppedAndAnEmptyOneSaysSo) {
  Rig rig;
  App& app = *rig.app;
  app.find_episode_sources(show(7), 3, true, false, std::nullopt);
  // The list is full and flagged for automatic play, yet it belongs to the generation before. It
  // must neither end the current search nor launch anything.
  rig.send(msg::SourcesFound{kThree, app.playback_generation - 1, 3, true});
  rig.frame();
  EXPECT_TRUE(app.player.searching);
  // An empty list of the current generation is an answer, not a stale message: it ends the search,
  // and the automatic play has nothing to start.
  rig.send(msg::SourcesFound{{}, app.playback_generation, 3, true});
  rig.frame();
  EXPECT_FALSE(app.player.searching);
  EXPECT_EQ(app.player.subtitle, "No sources found for Episode 3.");
  EXPECT_TRUE(rig.playback->starts.empty());
}

// The raw release comes first and has more than twice the seeds, 90 against 40, so neither order
// nor seeds can explain the choice of index 1.
TEST(SourcesFound, AutoPlayPrefersASubtitledReleaseOverARawOne) {
  AppConfig config;
  config.default_subtitle_language = "English";
  Rig rig(config);
  App& app = *rig.app;
  app.find_episode_sources(show(7), 3, true, false, std::nullopt);
  std::vector<TorrentSource> list = {playback_source("[Raws] Show - 03 (RAW) [1080p]", 90, 'a'),
                                     playback_source("[SubsPlease] Show - 03 (1080p)", 40, 'b')};
  // The last flag lets the list itself start the playback; this test never calls launch_playback.
  rig.send(msg::SourcesFound{list, app.playback_generation, 3, true});
  rig.frame();
  ASSERT_EQ(rig.playback->starts.size(), 1u);
  EXPECT_EQ(rig.playback->starts[0].source_index, 1u);
}

// The player keeps reporting 560 s, 40 s short of the wanted 600 s. The page holds 600 s while the
// seek is still being tried, so the position does not jump back on the screen, and takes the
// reported one only after giving up.
TEST(StatusTicks, AResumeSeekIsConfirmedRetriedAndFinallyGivenUp) {
  Rig rig;
  App& app = *rig.app;
  playback_play(rig, kThree, 0, 600.0);
  ASSERT_EQ(app.pending_seek, 600.0);
  EXPECT_EQ(app.player.subtitle, "Resuming at 10:00 \u2014 title");
  rig.log->clear();
  rig.send(tick(app, 560));
  rig.frame();
  EXPECT_EQ(app.player.position, 600.0) << "within 4 s of the start the position is not taken";
  // The log is not cleared between rounds, so the count must grow by exactly one with each 4 s
  // that pass.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    rig.advance(4s);
    rig.send(tick(app, 560));
    rig.frame();
    EXPECT_EQ(rig.log->count("resume seek to 600"), static_cast<size_t>(attempt));
    EXPECT_EQ(app.pending_seek, 600.0);
  }
  // A fourth wait of 4 s brings no fourth seek. The pending seek is dropped, and the tick's own
  // position counts again from this very tick.
  rig.advance(4s);
  rig.send(tick(app, 560));
  rig.frame();
  EXPECT_EQ(rig.log->count("resume seek to 600"), 3u);
  EXPECT_EQ(app.pending_seek, std::nullopt) << "given up after the third attempt";
  EXPECT_EQ(app.player.position, 560.0);

  // A new rig is needed, as the first one has already given up its seek. Here the first tick is
  // only 5 s short and confirms the resume at once, without the wait of 4 s.
  Rig other;
  playback_play(other, kThree, 0, 600.0);
  other.send(tick(*other.app, 595));
  other.frame();
  EXPECT_EQ(other.app->pending_seek, std::nullopt) << "595 s is within the window of 600 s";
  EXPECT_EQ(other.app->pending_resume, std::nullopt);
}

// Its figures are of the streams an older launch used, not of the source playing now.
TEST(StatusTicks, AStaleTickOnlyUpdatesTheConnection) {
  Rig rig;
  App& app = *rig.app;
  playback_play(rig, kThree);
  rig.send(tick(app, 0, stats(5, 2.0, 10)));
  rig.frame();
  auto t = tick(app, 300, stats(3, 1.0, 40));
  // One generation back makes the tick stale. Its lost connection is taken, but its position of
  // 300 s and its figures are not.
  t.generation -= 1;
  t.connected = false;
  rig.send(t);
  rig.frame();
  EXPECT_FALSE(app.player.connected);
  EXPECT_EQ(app.player.stream_stats, stats(5, 2.0, 10));
  EXPECT_EQ(app.player.position, 0.0);
}

// With mpv, AniSkip's intervals are checked against the length mpv reports, not the 24-minute
// stand-in before it: an opening of a 1420 s episode is kept until then (the badge counts it) and
// still when mpv reports 1420 s; one meant for a 1300 s cut goes once the length says so.
TEST(StatusTicks, MpvsSkipIntervalsAreCheckedAgainstTheLengthMpvReports) {
  const player::SkipSegment opening{1420.0, 90.0, 180.0, player::SkipKind::Op};
  const player::SkipSegment other_cut{1300.0, 600.0, 690.0, player::SkipKind::Ed};
  Rig rig;
  App& app = *rig.app;
  playback_play(rig, kThree);
  // Guards the premise: playback_play sends no tick, so the length must still be unknown when the
  // intervals arrive.
  ASSERT_FALSE(app.duration_known);
  rig.send(msg::SkipSegments{{opening, other_cut}, 7, 3});
  rig.frame();
  EXPECT_EQ(app.player.skip_segments, (std::vector<player::SkipSegment>{opening, other_cut})) << "no length is known yet";
  rig.send(tick(app, 10, std::nullopt, false, 1420.0));
  rig.frame();
  EXPECT_EQ(app.player.skip_segments, std::vector<player::SkipSegment>{opening});
  // The intervals come again after the length is known, so this time the check runs on their
  // arrival and not on a tick.
  rig.send(msg::SkipSegments{{opening}, 7, 3});
  rig.frame();
  EXPECT_EQ(app.player.skip_segments, std::vector<player::SkipSegment>{opening}) << "checked against the known length";
}

// Each row is a timeline on the virtual clock. After every step the test asks whether a new launch
// has happened, so a switch that comes too early fails as surely as one that never comes.
TEST(StatusTicks, TheDownloadSupervisionFailsOverOnlyWhenItShould) {
  struct Step {
    // The clock moves before the step's tick is sent. Steps of 0, 7 and 1 s therefore report at 0,
    // 7 and 8 s after the start.
    rt::Duration after;  // since the previous step
    StreamStats stats;
    bool paused = false;
  };
  struct Case {
    const char* what;
    std::function<void(App&)> setup;  // before the launch
    std::vector<Step> steps;
    std::optional<size_t> switched_to;  // launched index after the last step
    // Counted from zero and only read when `switched_to` is set.
    size_t switch_step = 0;             // the step at which it happened
    bool stops = false;                 // nothing is taken for the source: the playback stops
  };
  // These figures stay the same from step to step, so only the passing time can change the
  // verdict.
  StreamStats starved = stats(0, 0.0, 10);
  StreamStats paused_with_data = stats(0, 0.0, 50);
  StreamStats failing = stats(5, 1.0, 10);
  failing.error = "tracker said no";
  StreamStats slow = stats(10, 0.5, 20, 2);
  // The waits add up over the steps: the batch file is spared at 8 s and left at 8 + 4 = 12 s, and
  // the slow source is left at 6 + 6 = 12 s. The tried indices 3 to 7 lie outside the list of
  // three, so untried sources remain there and only the limit of five holds them back.
  const std::vector<Case> cases = {
      {"no peers for 8 s after launch and progress", nullptr, {{0s, starved}, {7s, starved}, {1s, starved}}, 1, 2},
      {"paused with half the data downloaded", nullptr,
       {{0s, paused_with_data, true}, {8s, paused_with_data, true}, {8s, paused_with_data, true}}, std::nullopt},
      {"a batch file without torrent URL gets 12 s",
       [](App& a) { a.player.sources[0].file_idx = 2; },
       {{0s, starved}, {8s, starved}, {4s, starved}}, 1, 2},
      {"an error is kept for 2 s, then left", nullptr, {{1s, failing}, {1s, failing}}, 1, 1},
      {"five sources tried: no other is taken, the playback stops", [](App& a) { a.tried_sources = {3, 4, 5, 6, 7}; },
       {{0s, starved}, {9s, starved}}, std::nullopt, 0, true},
      {"a direct source is never failed over", [](App& a) { a.player.sources[0].magnet = "https://cdn.example/a.m3u8"; },
       {{0s, starved}, {9s, starved}}, std::nullopt},
      {"every candidate tried: the playback stops", [](App& a) { a.tried_sources = {1, 2}; },
       {{0s, starved}, {9s, starved}}, std::nullopt, 0, true},
      {"every candidate tried and slow: it plays on", [](App& a) { a.tried_sources = {1, 2}; },
       {{0s, slow}, {6s, slow}, {6s, slow}}, std::nullopt},
      {"a lone source that stalls stops", [](App& a) { a.player.sources.resize(1); },
       {{0s, starved}, {9s, starved}}, std::nullopt, 0, true},
      {"a lone source that fails stops", [](App& a) { a.player.sources.resize(1); }, {{1s, failing}, {1s, failing}},
       std::nullopt, 0, true},
      {"slow for 12 s with a better seeded source", nullptr, {{0s, slow}, {6s, slow}, {6s, slow}}, 1, 2},
  };
  for (const auto& c : cases) {
    Rig rig;
    App& app = *rig.app;
    playback_play(rig, kThree);
    // The setup comes after the list is in place and before the launch under test. That launch
    // keeps the tried sources, so the ones planted here still count.
    if (c.setup) c.setup(app);
    app.launch_playback(0, false);
    const uint64_t launched = app.playback_generation;
    rig.send(msg::PlaybackStarted{"http://127.0.0.1:9/stream", "title", launched, 0, true, false});
    rig.frame();
    // playback_play and the launch above have both been recorded already, so only a number beyond
    // this one is a failover.
    const size_t before = rig.playback->starts.size();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      rig.advance(c.steps[i].after);
      rig.send(tick(app, 100, c.steps[i].stats, c.steps[i].paused));
      rig.frame();
      const bool switched = rig.playback->starts.size() > before;
      EXPECT_EQ(switched, c.switched_to && i >= c.switch_step) << c.what << " at step " << i;
    }
    // Not asked of the rows that switch: a new launch clears the flag until its start is reported,
    // and this test does not report it.
    if (!c.switched_to) EXPECT_EQ(app.playback_active, !c.stops) << c.what;
    // A failover must not show up as a stop, so the rows that switch expect no such entry either.
    EXPECT_EQ(rig.log->count("stop media"), c.stops ? 1u : 0u) << c.what;
    if (c.stops) {
      EXPECT_FALSE(app.player.connected || app.player.playing) << c.what;
      EXPECT_EQ(app.player.subtitle.rfind("Playback stopped: ", 0), 0u) << c.what;
      EXPECT_TRUE(app.tried_sources.count(0)) << c.what;
      // The stopped launch's play task, still running, reports its start late.
      rig.send(msg::PlaybackStarted{"http://127.0.0.1:9/stream", "title", launched, 0, true, false});
      // The message carries the generation of the launch that was stopped. Were it accepted, the
      // page would claim a playback although the player has been told to stop.
      rig.frame();
      EXPECT_FALSE(app.playback_active || app.player.connected) << c.what << ": the stopped launch came back";
    }
    if (c.switched_to) {
      ASSERT_EQ(rig.playback->starts.size(), before + 1) << c.what;
      EXPECT_EQ(rig.playback->starts.back().source_index, *c.switched_to) << c.what;
      EXPECT_EQ(rig.playback->starts.back().resume, 100.0) << c.what << ": the new source starts near the old position";
      EXPECT_TRUE(app.tried_sources.count(0)) << c.what;
    }
  }
}

// The tick that switches to another source still ends its own steps: the first length and position
// it reports are logged as verified, and the interval the poller skipped moves the position.
TEST(StatusTicks, TheTickThatFailsOverStillEndsItsSteps) {
  // Three things are made to meet in one tick: the stall reaches 8 s, the first full report
  // arrives and the poller has skipped an interval. Leaving the tick early on a failover would
  // lose the last two.
  Rig rig;
  App& app = *rig.app;
  playback_play(rig, kThree);
  test_support::LogCapture log(rt::log::Level::info);
  auto t = tick(app, 100, stats(0, 0.0, 10));
  // Without a length the first tick cannot complete the verified line, so the line is left for the
  // second tick, the one that fails over.
  t.duration.reset();
  rig.send(t);
  rig.frame();
  rig.advance(8s);
  t = tick(app, 100, stats(0, 0.0, 10));
  // The tick's position of 100 s lies inside the interval from 90 to 110 s, so the position shown
  // moves on to its end.
  t.skipped = player::SkipSegment{std::nullopt, 90.0, 110.0, player::SkipKind::Op};
  rig.send(t);
  rig.frame();
  ASSERT_EQ(app.player.source_index, 1u) << "the stalled source was left";
  EXPECT_EQ(log.count("mpv playback verified: time-pos=100.00s, duration=1440.00s, paused=Some(false)"), 1u) << log.text();
  EXPECT_EQ(app.player.position, 110.0);
  // The resume point is the tick's own position and not the 110 s after the skip.
  EXPECT_EQ(app.pending_resume, 100.0) << "the new source starts where the old one was";
}

// Indices 0 and 1 are told to the user as #1 and #2.
TEST(StatusTicks, AFailoverTellsWhichSourcesCountingFromOne) {
  Rig rig;
  App& app = *rig.app;
  playback_play(rig, kThree);
  rig.send(tick(app, 100, stats(0, 0.0, 10)));
  rig.frame();
  rig.advance(8s);
  rig.send(tick(app, 100, stats(0, 0.0, 10)));
  rig.frame();
  EXPECT_EQ(app.status_text, "Source #1 stalled (0.0 MB/s) \u2014 switched to backup #2 (30 seeds)");
  EXPECT_EQ(app.player.source_index, 1u);
  // The generation is read after the failover, which is a launch of its own; the old one would
  // make this start stale. The old position of 100 s comes back as 01:40.
  rig.send(msg::PlaybackStarted{"http://127.0.0.1:9/b", "B", app.playback_generation, 1, true, false});
  rig.frame();
  EXPECT_EQ(app.player.subtitle, "Resuming at 01:40 \u2014 B");
}

// A failover onto a source that is dead too, as a user meets it: the first source stalls, the
// second fails, and with none left the player stops and the page says so; nothing claims a
// playback. "Reload Player" starts the failed source afresh, which fails again the same way;
// picking a source by hand starts the rounds over, from that source.
TEST(StatusTicks, WhenEverySourceFailsThePlaybackStopsAndSaysSo) {
  Rig rig;
  App& app = *rig.app;
  const std::vector<TorrentSource> two = {playback_source("[A] Show - 03 [1080p]", 80, 'a'),
                                          playback_source("[B] Show - 03 (Batch) [1080p]", 3, 'b')};
  playback_play(rig, two);
  StreamStats dead = stats(0, 0.0, 0);
  dead.status_text = "Error";
  dead.error = "Timed out connecting to peers for magnet metadata (30s)";
  // The generation is read at each call, because every failover, reload and hand-picked launch
  // changes it.
  auto started = [&](size_t index) {
    rig.send(msg::PlaybackStarted{"http://127.0.0.1:9/s", "t", app.playback_generation, index, true, false});
    rig.frame();
  };
  // The same end is expected after three different ways into it, so one check covers the flags,
  // the page's line and the cleared status text. The count of 2 must not grow when a source is
  // tried again.
  auto stopped_as_told = [&](const char* when) {
    EXPECT_FALSE(app.playback_active) << when;
    EXPECT_FALSE(app.player.connected || app.player.playing || app.playback_loaded) << when;
    EXPECT_FALSE(app.shell.player_connected) << when << ": the deck's play and the rail's LIVE mark are off";
    EXPECT_TRUE(app.player_closed) << when;
    EXPECT_EQ(app.player.subtitle, "Playback stopped: no source of Episode 3 could be played (2 tried)") << when;
    EXPECT_FALSE(app.status_text) << when << ": the page and the deck show the episode's own line";
  };

  // One peer that sends nothing stalls just like no peer at all: the rate is zero over the 8 s
  // that follow.
  rig.send(tick(app, 44, stats(1, 0.0, 30)));
  rig.frame();
  rig.advance(8s);
  rig.send(tick(app, 44, stats(1, 0.0, 30)));
  rig.frame();
  ASSERT_EQ(app.player.source_index, 1u) << "the stalled source is left for the other one";
  started(1);
  rig.log->clear();
  // The 2 s an error is given run from the start and not from the first sight of the error, so a
  // single tick after them is enough to leave the source.
  rig.advance(2s);
  rig.send(tick(app, 44, dead));
  rig.frame();
  stopped_as_told("the second source failed too");
  EXPECT_EQ(rig.log->count("stop media"), 1u);
  EXPECT_EQ(rig.log->count("stop streams linger=true"), 1u);
  EXPECT_EQ(rig.log->count("play #"), 0u) << "no source is left to take";
  EXPECT_EQ(app.pending_resume, 44.0) << "a retry goes on from where it stopped";
  rig.log->clear();
  // The busy mark is cleared by hand, since a poll still marked as running could itself hold back
  // new ones and make the count of zero below prove nothing.
  if (rig.player->poll_busy) rig.player->poll_busy->store(false);  // the last poll ended
  for (int i = 0; i < 5; ++i) {
    rig.advance(1s);
    rig.frame();
  }
  EXPECT_EQ(rig.log->count("poll"), 0u) << "nothing plays that a poll could report";

  // Reload Player: the failed source starts afresh (never the dead address again), and fails again.
  app.run_player_page_action(ui::PlayerPageAction{ui::PlayerPageAction::ReloadPlayer{}});
  // Reloading stays on index 1, the source that failed last, and starts it through the service
  // like a first launch.
  rig.settle();
  EXPECT_EQ(rig.log->count("play #1 '[B] Show - 03 (Batch) [1080p]'"), 1u);
  EXPECT_EQ(rig.log->count("launch "), 0u) << "the stopped stream's address is not reopened";
  started(1);
  rig.advance(2s);
  rig.send(tick(app, 44, dead));
  rig.frame();
  stopped_as_told("the reloaded source failed again");

  // A source picked by hand: the rounds start over, from that one.
  rig.log->clear();
  // Index 0 was already left once in the first round, but a choice by hand ignores that.
  app.run_player_page_action(ui::PlayerPageAction{ui::PlayerPageAction::SwitchSource{0}});
  rig.settle();
  EXPECT_EQ(rig.log->count("play #0 "), 1u);
  started(0);
  rig.send(tick(app, 44, stats(1, 0.0, 30)));
  rig.frame();
  rig.advance(8s);
  rig.send(tick(app, 44, stats(1, 0.0, 30)));
  rig.frame();
  // Index 1 is taken again although it failed twice before. That can only happen if picking by
  // hand has emptied the set of tried sources.
  EXPECT_EQ(app.player.source_index, 1u);
  started(1);
  rig.advance(2s);
  rig.send(tick(app, 44, dead));
  rig.frame();
  stopped_as_told("after the hand-picked round");
}

// The built-in player that cannot open a source's stream (a dead direct row, a torrent stream that
// answers 500 while its swarm moves) has no stream error to show for it: the failed open is what
// marks the source and leaves it, by the same order as a failed stream, until none is left.
TEST(StatusTicks, ASourceThePlayerCannotOpenIsLeftUntilNoneIsLeft) {
  Rig rig;
  App& app = *rig.app;
  // All three marks and the backend setting are needed to put the rig on the built-in player,
  // whose snapshot is what reports a failed open.
  rig.player->can_run_builtin = rig.player->builtin = rig.player->builtin_session = true;
  app.config.player_backend = "builtin";
  TorrentSource direct = playback_source("[W] Show - 03 [1080p]", 0, 'w');
  direct.magnet = "https://cdn.example/show-03.m3u8";
  const std::vector<TorrentSource> sources = {playback_source("[A] Show - 03 [1080p]", 80, 'a'), direct,
                                              playback_source("[C] Show - 03 [1080p]", 50, 'c')};
  // Starts on the direct row at index 1 with a resume at 44 s, so the test can also see the resume
  // point survive a failover at position 0.
  playback_play(rig, sources, 1, 44.0);
  // The snapshot is not changed again for this rig, so every later source meets the same failed
  // open as well.
  rig.player->snapshot = BuiltinSnapshot{.has_session = true, .opened = false, .paused = false, .open_failed = true};
  // A launch counts as loaded for the app only after this report and a loaded tick; the test
  // leaves it out once to look at the time between.
  auto started = [&](size_t index) {
    rig.send(msg::PlaybackStarted{"http://127.0.0.1:9/stream", "t", app.playback_generation, index, true, false});
    rig.frame();
  };
  auto launched = [&] { return rig.playback->starts.back().source_index; };

  // The direct row has no figures: its failed open alone leaves it, for the best seeded one.
  rig.frame();
  EXPECT_FALSE(app.player.playing) << "the deck shows no pause icon over a failed open";
  rig.send(tick(app, 0));
  rig.frame();
  // Both others are untried, and index 0 wins with 80 seeds against 50.
  ASSERT_EQ(launched(), 0u) << "the dead direct row is left";
  EXPECT_TRUE(app.tried_sources.count(1));
  EXPECT_EQ(app.pending_resume, 44.0);

  // Until the player holds the new source's stream, the failure seen is the left source's.
  auto early = tick(app, 0);
  early.loaded = false;
  // The snapshot still shows the failed open of the source just left. Were this tick judged by it,
  // index 0 would be marked as tried before its stream was ever opened.
  rig.send(early);
  rig.frame();
  EXPECT_EQ(launched(), 0u) << "the new source is not blamed for the old session";
  EXPECT_EQ(app.player.source_index, 0u);

  // A torrent whose swarm moves, with no stream error, but whose stream the player cannot open.
  started(0);
  // With 5 peers, 5 seeds and data coming in, the figures give no reason to leave, so the failed
  // open alone must do it.
  rig.send(tick(app, 0, stats(5, 1.0, 10, 5)));
  rig.frame();
  ASSERT_EQ(launched(), 2u) << "the torrent that cannot be opened is left for the last untried one";
  EXPECT_TRUE(app.tried_sources.count(0));

  // The last one fails too: the player stops and the page says so.
  started(2);
  // Cleared after the earlier failovers, so the counts below belong to the last source only.
  rig.log->clear();
  rig.send(tick(app, 0, stats(5, 1.0, 10, 5)));
  rig.frame();
  EXPECT_EQ(rig.log->count("play #"), 0u);
  EXPECT_EQ(rig.log->count("stop media"), 1u);
  EXPECT_FALSE(app.playback_active);
  EXPECT_FALSE(app.player.connected || app.player.playing || app.playback_loaded);
  EXPECT_FALSE(app.shell.player_connected) << "the deck's play and the rail's LIVE mark are off";
  EXPECT_EQ(app.player.subtitle, "Playback stopped: no source of Episode 3 could be played (3 tried)");
  EXPECT_FALSE(app.status_text);

  // A direct row that opens is still never left for having no figures.
  Rig ok_rig;
  // A second rig is needed because the first one has been stopped and its snapshot reports a
  // failure.
  ok_rig.player->can_run_builtin = ok_rig.player->builtin = ok_rig.player->builtin_session = true;
  ok_rig.app->config.player_backend = "builtin";
  playback_play(ok_rig, sources, 1);
  ok_rig.player->snapshot = BuiltinSnapshot{.has_session = true, .opened = true, .paused = false};
  const size_t before = ok_rig.playback->starts.size();
  // The ticks come at 10, 20 and 30 s, well past the 8 s and 12 s limits that apply to torrents,
  // and carry no figures at all.
  for (int i = 0; i < 3; ++i) {
    ok_rig.advance(10s);
    ok_rig.send(tick(*ok_rig.app, 10.0 * i));
    ok_rig.frame();
  }
  EXPECT_EQ(ok_rig.playback->starts.size(), before);
  EXPECT_TRUE(ok_rig.app->playback_active);
}

// A lone source that cannot be opened is not waited for: the player stops at once.
TEST(StatusTicks, ALoneSourceThePlayerCannotOpenStopsThePlayback) {
  Rig rig;
  App& app = *rig.app;
  rig.player->can_run_builtin = rig.player->builtin = rig.player->builtin_session = true;
  app.config.player_backend = "builtin";
  TorrentSource direct = playback_source("[W] Show - 03 [1080p]", 0, 'w');
  direct.magnet = "https://cdn.example/show-03.m3u8";
  playback_play(rig, {direct});
  rig.player->snapshot = BuiltinSnapshot{.has_session = true, .open_failed = true};
  // The clock is not moved before this tick, so any grace period would keep the source and fail
  // the test.
  rig.send(tick(app, 0));
  rig.frame();
  EXPECT_FALSE(app.playback_active);
  EXPECT_EQ(rig.log->count("stop media"), 1u);
  EXPECT_EQ(app.player.subtitle, "Playback stopped: no source of Episode 3 could be played (1 tried)");
}

TEST(StatusTicks, AnExitOfAnEarlierPlayerIsIgnored) {
  Rig rig;
  App& app = *rig.app;
  playback_play(rig, kThree);
  // The epoch counts players, and one step back names the player before this one. Its late exit
  // must not end the playback of its successor.
  rig.send(msg::PlayerExited{app.player_epoch->load() - 1});
  rig.frame();
  EXPECT_TRUE(app.playback_active);
  rig.send(msg::PlayerExited{app.player_epoch->load()});
  rig.frame();
  EXPECT_FALSE(app.playback_active);
  EXPECT_EQ(app.player.subtitle, "mpv closed \u2014 download stopped");
}

// Each row is judged by one tick. A quarter of 1440 s is 360 s, where 10 percent is enough though
// it was not at 25 s. The short episode has 300 - 5 = 295 s left, so it prepares with nothing
// downloaded, even before 25 s.
TEST(NextEpisode, PreparationStartsOnTheFirstConditionThatHolds) {
  struct Case {
    const char* what;
    double position, duration;
    StreamStats stats;
    bool prebuffer;
    bool prepares;
  };
  const std::vector<Case> cases = {
      {"20 % downloaded at 25 s", 25, 1440, stats(20, 5.0, 20), true, true},
      {"10 % downloaded at 25 s", 25, 1440, stats(20, 5.0, 10), true, false},
      {"10 % downloaded at a quarter", 360, 1440, stats(20, 5.0, 10), true, true},
      {"a weak swarm with 70 % at 31 s", 31, 1440, stats(3, 5.0, 70), true, true},
      {"nothing before 25 s", 20, 1440, stats(3, 5.0, 70), true, false},
      {"at most 420 s left", 5, 300, stats(20, 5.0, 0), true, true},
      {"pre-buffering off", 360, 1440, stats(20, 5.0, 50), false, false},
  };
  for (const auto& c : cases) {
    AppConfig config;
    config.prebuffer_next_episode = c.prebuffer;
    Rig rig(config);
    App& app = *rig.app;
    playback_play(rig, kThree);
    rig.send(tick(app, c.position, c.stats, false, c.duration));
    rig.frame();
    EXPECT_EQ(rig.playback->preps.size(), c.prepares ? 1u : 0u) << c.what;
    if (c.prepares) {
      EXPECT_EQ(rig.playback->preps[0].episode, 4u);
      EXPECT_EQ(app.playback.prepared, PreparedNext::preparing);
      // The condition still holds one second later, but the state is already `preparing`, so the
      // second tick must not ask again.
      rig.send(tick(app, c.position + 1, c.stats, false, c.duration));
      rig.frame();
      EXPECT_EQ(rig.playback->preps.size(), 1u) << c.what << ": only from idle";
    }
  }
}

TEST(NextEpisode, ThePreparationCarriesTheShowsPreferencesAndTheHistorysSource) {
  AppConfig config;
  config.preferred_quality = "720p";
  config.download_dir = "/dl";
  // The preferences of show 8 are a decoy: only those of the show that plays may be sent.
  config.series_prefs[7].preferred_group = "B";
  config.series_prefs[8].preferred_group = "Other";
  config.prebuffer_next_episode = true;
  Rig rig(config);
  App& app = *rig.app;
  auto watched = [](uint32_t anime, uint32_t episode, char digit) {
    WatchProgress w;
    w.anime_id = anime;
    w.episode = episode;
    w.source = playback_source("[H] Show", 1, digit);
    return w;
  };
  // The first entry matches only the episode and the second only the show. Just the third matches
  // both, so a lookup by one of them alone would return the wrong hash.
  app.history = {watched(8, 4, 'x'), watched(7, 3, 'y'), watched(7, 4, 'z')};
  // Plays index 1, so the playing hash has to be that of source B and not of the first in the
  // list.
  playback_play(rig, kThree, 1);
  rig.send(tick(app, 360, stats(20, 5.0, 50)));
  rig.frame();
  ASSERT_EQ(rig.playback->preps.size(), 1u);
  const NextEpisodePrep& p = rig.playback->preps[0];
  EXPECT_EQ(p.anime.id, 7u);
  EXPECT_EQ(p.episode, 4u);
  EXPECT_EQ(p.preferred_quality, "720p");
  EXPECT_EQ(p.download_dir, "/dl");
  ASSERT_TRUE(p.series_prefs.has_value());
  EXPECT_EQ(p.series_prefs->preferred_group, "B");
  ASSERT_TRUE(p.history_source.has_value());
  EXPECT_EQ(p.history_source->info_hash, hash_of('z'));
  EXPECT_EQ(p.playing_hash, hash_of('b'));
  EXPECT_EQ(p.generation, app.playback_generation);

  // Without a history entry for the episode and saved preferences for the show, neither is sent.
  const EpisodeStreamChoice fresh = app.episode_stream_choice(show(9), 4);
  EXPECT_FALSE(fresh.history_source.has_value());
  EXPECT_FALSE(fresh.series_prefs.has_value());
  EXPECT_EQ(fresh.preferred_quality, "720p");
}

// An end is recognised in two ways here: by the player's own mark, which is ignored at 20 s, and
// by a position 0.5 s before the length, without any mark.
TEST(NextEpisode, TheEndAdvancesOnceAndOnlyPastThirtySeconds) {
  Rig rig;
  App& app = *rig.app;
  playback_play(rig, kThree);
  auto early_eof = tick(app, 20);
  early_eof.eof = true;
  rig.send(early_eof);
  rig.frame();
  EXPECT_EQ(app.player.episode, 3u) << "a broken file ending at 20 s does not advance";

  // Both copies carry the generation of episode 3. The first starts episode 4 and with it a new
  // generation, so the second no longer matches when its turn comes in the same frame.
  auto end = tick(app, 1439.5);
  rig.send(end);
  rig.send(end);
  rig.frame();
  EXPECT_EQ(app.player.episode, 4u);
  EXPECT_EQ(rig.log->count("discover 7 ep 4"), 1u);
  rig.frame();
  EXPECT_EQ(rig.log->count("discover 7 ep 4"), 1u) << "the second end tick is stale once the next episode started";
}

// The last seconds of an episode through the App, frame by frame, as a player reports them: a
// tick every second, four frames between ticks on the clock, then the player at its end for ten
// more seconds. Nothing counts down; the end either starts the next episode at once, once, or,
// with the sleep timer set to the end of the episode, pauses there for good.
TEST(NextEpisode, TheLastSecondsFrameByFrame) {
  struct Case {
    const char* what;
    // Zero means the end of the episode; no value leaves the timer unset.
    std::optional<uint32_t> sleep_timer;
    bool auto_next;
    bool advances;
  };
  const std::vector<Case> cases = {
      {"Auto-Next on: the next episode starts at the end", std::nullopt, true, true},
      {"the sleep timer at the end of the episode holds with Auto-Next on", 0u, true, false},
      {"Auto-Next off: the episode stays at its end", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    AppConfig config;
    config.auto_next_episode = c.auto_next;
    Rig rig(config);
    App& app = *rig.app;
    playback_play(rig, kThree);
    if (c.sleep_timer) app.set_sleep_timer(*c.sleep_timer);
    rig.log->clear();
    // Fixed for the whole run, because tick() would read the new generation once episode 4 starts
    // and make the old player's reports look current.
    const uint64_t generation = app.playback_generation;
    bool paused = false;
    // One second of play: the tick, then four frames 250 ms apart. The checks run in every frame,
    // so a countdown that showed only briefly would be caught too.
    auto second = [&](double position, bool eof) {
      auto t = tick(app, position, std::nullopt, paused);
      t.generation = generation;  // a tick of the episode that plays; stale once the next one starts
      t.eof = eof;
      rig.send(t);
      for (int f = 0; f < 4; ++f) {
        rig.frame();
        EXPECT_FALSE(app.player.up_next) << c.what << ": nothing counts down, at " << position;
        EXPECT_FALSE(app.auto_next_deadline) << c.what << " at " << position;
        rig.advance(250ms);
      }
      // The player obeys a pause as soon as it is told.
      if (rig.log->count("pause true") > 0) paused = true;
    };
    for (double p = 1430; p <= 1439; p += 1) {
      second(p, false);
      if (p < 1439) EXPECT_EQ(app.player.episode, 3u) << c.what << ": still playing at " << p;
    }
    second(1439.5, false);  // within 0.75 s of the end
    // Ten more end reports follow, so an advance or a pause repeated on each of them would show in
    // the counts below.
    for (int s = 0; s < 10; ++s) second(1440, true);

    EXPECT_EQ(app.player.episode, c.advances ? 4u : 3u) << c.what;
    EXPECT_EQ(rig.log->count("discover 7 ep 4"), c.advances ? 1u : 0u) << c.what << ": the next episode starts once";
    EXPECT_EQ(rig.log->count("osd Up Next"), 0u) << c.what;
    if (c.sleep_timer) {
      EXPECT_EQ(rig.log->count("pause true"), 1u) << c.what;
      EXPECT_EQ(app.player.sleep_timer, std::nullopt) << c.what << ": the timer turned itself off";
      EXPECT_EQ(app.player.sleep_label, std::nullopt) << c.what;
      EXPECT_EQ(app.status_text, "Sleep Timer: paused at end of episode") << c.what;
    } else {
      EXPECT_EQ(rig.log->count("pause true"), 0u) << c.what;
    }
  }
}

TEST(NextEpisode, ThePreparedStreamIsTakenOverOrReleased) {
  Rig rig;
  App& app = *rig.app;
  playback_play(rig, kThree);
  // The stream names index 1 as its source and takes the generation at the time of the call. `ep`
  // and `key` decide whether it is kept and which entry the log shows.
  auto ready = [&](uint32_t ep, std::string key) {
    return msg::NextStreamReady{show(7), kThree, std::move(key), {}, app.playback_generation, 1, ep, true};
  };
  rig.send(ready(5, "k5"));
  rig.frame();
  EXPECT_EQ(rig.log->count("release k5"), 1u) << "episode 5 while 3 plays is released";
  EXPECT_FALSE(app.prepared_next);

  rig.send(ready(4, "k4"));
  rig.frame();
  ASSERT_TRUE(app.prepared_next);
  // Takes the place of a search: the list, the index and the key all come from the stored message.
  app.play_next_episode();
  rig.settle();
  EXPECT_EQ(rig.log->count("play next ep 4 from 'k4'"), 1u);
  EXPECT_EQ(app.player.episode, 4u);
  EXPECT_FALSE(app.player.searching);
  EXPECT_EQ(app.player.source_index, 1u);
  EXPECT_EQ(app.player.subtitle, "Auto-playing Episode 4 \u2014 [B] Show - 03 [1080p]");
  // The one search in the log is from playback_play, as the log has not been cleared since.
  EXPECT_EQ(rig.log->count("discover"), 1u) << "no new search on the prepared path";

  // A late copy of the stream already taken over is not released.
  rig.send(msg::NextStreamReady{show(7), kThree, "k4", {}, 0, 1, 4, true});
  // The key is that of the stream now playing, though the message itself is stale. Releasing it
  // like any other unwanted stream would take away what the player is reading.
  rig.frame();
  EXPECT_EQ(rig.log->count("release k4"), 0u);
}

TEST(NextEpisode, AMismatchedPreparationIsDroppedAndTheLastEpisodeStays) {
  Rig rig;
  App& app = *rig.app;
  playback_play(rig, kThree);
  // Stored directly, since the message would have been released on arrival, as the test above
  // shows. This reaches the second check, made when the next episode is started.
  app.prepared_next = msg::NextStreamReady{show(7), kThree, "k5", {}, app.playback_generation, 1, 5, true};
  app.play_next_episode();
  rig.settle();
  EXPECT_EQ(rig.log->count("discover 7 ep 4"), 1u);
  EXPECT_EQ(rig.log->count("play next"), 0u);

  // A finished show of three episodes with the third one playing leaves nothing to go on to, so
  // the request changes only the status text.
  Anime three = show(8);
  three.episodes = 3;
  three.status = "FINISHED";
  app.player.anime = three;
  app.player.episode = 3;
  app.play_next_episode();
  EXPECT_EQ(app.status_text, "You've reached the latest available episode");
  EXPECT_EQ(app.player.episode, 3u);
}

// The frame that first sees the pause starts the two seconds. Nothing else has to happen
// meanwhile, so the app must ask for a repaint itself or it could sleep past the moment.
TEST(Supervision, APausedExternalPlayerParksTheEngineAfterTwoSecondsAndWakesOnPlay) {
  Rig rig;
  App& app = *rig.app;
  playback_play(rig, kThree);
  app.player.playing = false;  // mpv reported pause
  rig.frame();
  rig.advance(1900ms);
  // Cleared so that only the wait asked for by the next frame is counted: 2000 - 1900 = 100 ms.
  rig.shell->repaints_after.clear();
  rig.frame();
  EXPECT_EQ(std::count(rig.shell->repaints_after.begin(), rig.shell->repaints_after.end(), 100ms), 1)
      << "a repaint when the two seconds are up";
  EXPECT_FALSE(app.hibernated);
  rig.advance(100ms);
  rig.frame();
  // A second frame while parked shows that the torrents are not paused again on each frame.
  rig.frame();
  EXPECT_TRUE(app.hibernated);
  EXPECT_TRUE(app.hibernated_flag->load());
  EXPECT_EQ(rig.log->count("pause torrents"), 1u) << "once";
  EXPECT_EQ(rig.log->count("clear reply cache"), 1u);
  EXPECT_TRUE(app.trim_in_flight->load()) << "a hibernated frame asks for the trim once the interface idles";
  EXPECT_TRUE(app.is_playback_paused());

  app.player.playing = true;
  rig.frame();
  EXPECT_FALSE(app.hibernated || app.hibernated_flag->load());
  EXPECT_EQ(rig.log->count("resume engine"), 1u);

  // The second pause gets no waiting time, because the same frame that sees it is also minimised.
  app.player.playing = false;
  FrameInput minimized;
  minimized.minimized = true;
  rig.frame(minimized);
  EXPECT_TRUE(app.hibernated) << "at once when minimised";
  // The connection is lost while parked. The flag has to go, but the count of wake-ups stays at
  // the one from before, as there is no player left to feed.
  app.player.connected = false;
  rig.frame();
  EXPECT_FALSE(app.hibernated) << "a gone player clears the parking without waking the engine";
  EXPECT_EQ(rig.log->count("resume engine"), 1u);
}

// The restored window may only resume what minimising has paused, so with the setting off neither
// command may be sent.
TEST(Supervision, MinimisingPausesAndRestoringResumesWhenTheUserWantsIt) {
  for (bool wanted : {false, true}) {
    AppConfig config;
    config.auto_pause_on_minimize = wanted;
    Rig rig(config);
    App& app = *rig.app;
    playback_play(rig, kThree);
    rig.log->clear();
    FrameInput minimized;
    minimized.minimized = true;
    rig.frame(minimized);
    EXPECT_EQ(rig.log->count("pause true"), wanted ? 1u : 0u);
    // The test plays the part of the player here: it has obeyed the pause if there was one, and
    // otherwise it runs on. The next frame is no longer minimised, which is the restoring.
    app.player.playing = !wanted;  // what mpv reports back
    rig.frame();
    EXPECT_EQ(rig.log->count("pause false"), wanted ? 1u : 0u);
  }
}

}  // namespace
}  // namespace app_test
