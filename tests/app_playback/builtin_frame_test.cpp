// The built-in player's frame step: skip intervals checked once per playback against the file,
// openings the subtitles contradict, AniSkip asked again for the real length, and the labels.

#include <gtest/gtest.h>

#include "app_object/app_fakes.hpp"

namespace app_test {
namespace {

player::SkipSegment builtin_frame_seg(double start, double end, player::SkipKind kind, std::optional<double> length = std::nullopt) {
  return player::SkipSegment{length, start, end, kind};
}

TEST(BuiltinFrame, SkipIntervalsAreCheckedOncePerPlayback) {
  Rig rig;
  App& app = *rig.app;
  rig.player->builtin = true;
  rig.player->builtin_session = true;
  Anime a = show(3, "Show");
  a.id_mal = 77;
  app.player.anime = a;
  app.player.title = "Show";
  app.player.episode = 2;
  app.playback_generation = 5;
  // AniSkip's intervals were made for a 23-minute cut; the file runs 24 minutes.
  app.aniskip_segments = {builtin_frame_seg(90, 180, player::SkipKind::Op, 1380.0), builtin_frame_seg(1290, 1380, player::SkipKind::Ed, 1380.0)};
  rig.frame();
  EXPECT_FALSE(app.skips_validated_for) << "no medium open yet";

  rig.player->media_facts = BuiltinMediaFacts{1440.0, {builtin_frame_seg(1350, 1440, player::SkipKind::Ed, 1440.0)}, false};
  rig.player->dialogue = {6, 25.0};
  rig.frame();
  EXPECT_EQ(app.skips_validated_for, 5u);
  EXPECT_EQ(rig.log->count("aniskip requery mal 77 id 3 ep 2 len 1440"), 1u);
  EXPECT_EQ(rig.log->count("builtin labels 'Show' 'Episode 2'"), 1u);
  for (const auto& s : app.player.skip_segments) EXPECT_NE(s.kind, player::SkipKind::Op) << "6 lines, 25 s of speech";

  rig.frame();
  EXPECT_EQ(rig.log->count("aniskip requery"), 1u) << "once per playback";
  EXPECT_EQ(rig.log->count("builtin labels"), 1u);

  // A new playback of the same episode is checked again; a short file never re-asks AniSkip.
  app.playback_generation = 6;
  rig.player->media_facts->duration = 50.0;
  rig.frame();
  EXPECT_EQ(app.skips_validated_for, 6u);
  EXPECT_EQ(rig.log->count("aniskip requery"), 1u);
}

TEST(BuiltinFrame, OpeningStaysWithFewSpokenLines) {
  for (uint32_t lines : {5u, 6u}) {
    Rig rig;
    App& app = *rig.app;
    rig.player->builtin = true;
    rig.player->builtin_session = true;
    app.playback_generation = 1;
    app.aniskip_segments = {builtin_frame_seg(90, 180, player::SkipKind::Op)};
    rig.player->media_facts = BuiltinMediaFacts{1440.0, {}, false};
    rig.player->dialogue = {lines, 25.0};
    rig.frame();
    EXPECT_EQ(app.player.skip_segments.size(), lines == 5 ? 1u : 0u) << lines;
  }
  // Chapters that name the opening are trusted over the subtitles.
  Rig rig;
  rig.player->builtin = true;
  rig.player->builtin_session = true;
  rig.app->playback_generation = 1;
  rig.player->media_facts = BuiltinMediaFacts{1440.0, {builtin_frame_seg(90, 180, player::SkipKind::Op, 1440.0)}, true};
  rig.player->dialogue = {40, 80.0};
  rig.frame();
  rig.advance(1s);
  rig.frame();
  EXPECT_EQ(rig.app->player.skip_segments.size(), 1u);
  EXPECT_EQ(rig.log->count("dialogue"), 0u);
}

// The skip check, the labels, the page's fields and the mini rectangle are read and written in one
// hold of the player's lock, taken before the mini window is drawn, so the player's threads never
// see half of a frame's changes.
TEST(BuiltinFrame, TheFramesStepsRunInOneHoldOfThePlayersLock) {
  Rig rig;
  App& app = *rig.app;
  rig.player->builtin = true;
  rig.player->builtin_session = true;
  app.player.anime = show(3, "Show");
  app.player.title = "Show";
  app.playback_generation = 1;
  app.aniskip_segments = {builtin_frame_seg(90, 180, player::SkipKind::Op)};
  rig.player->media_facts = BuiltinMediaFacts{1440.0, {}, false};
  rig.player->status_report = std::make_pair(std::string("Screenshot copied & saved: /tmp/s.png"), false);
  rig.frame();
  EXPECT_EQ(rig.player->bridge_calls, (std::vector<std::string>{"hold", "mini window", "take actions"}));
  EXPECT_EQ(rig.player->held_calls, (std::vector<std::string>{"media facts", "dialogue", "labels", "status report",
                                                               "overlay", "mini rect"}));
  EXPECT_EQ(app.status_text, "Screenshot copied & saved: /tmp/s.png");

  // Later frames check the openings live, in the same one hold.
  rig.player->bridge_calls.clear();
  rig.advance(1s);
  rig.frame();
  EXPECT_EQ(rig.player->bridge_calls, (std::vector<std::string>{"hold", "mini window", "take actions"}));
  EXPECT_EQ(rig.player->held_calls, (std::vector<std::string>{"session", "dialogue", "status report", "overlay", "mini rect"}));
}

}  // namespace
}  // namespace app_test
