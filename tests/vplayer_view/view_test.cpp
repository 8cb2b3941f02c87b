// The view's transitions and the actions they queue: mini mode and fullscreen, closing, the
// settings and track reports, the end of media with its up-next countdown, and the skip marker
// under the playhead.
#include "vplayer_view/view_rig.hpp"

#include "vplayer/commands.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vplayer_view_test {
namespace {

using Actions = std::vector<std::string>;

// `stream_index` is the number that the session's `audio_track` and `subtitle_track` refer to, not
// the position in the track list.
vp::TrackInfo track(vp::TrackKind kind, int32_t index, std::optional<std::string> lang,
                    std::optional<std::string> title = std::nullopt) {
  vp::TrackInfo t;
  t.kind = kind;
  t.stream_index = index;
  t.language = std::move(lang);
  t.title = std::move(title);
  return t;
}

// Plays the demuxer's part by setting the end flag, then runs a single pass of the end check.
void end_media(ViewRig& r, bool at_end) {
  r.v().player.end_reached = at_end;
  vp::vp_check_end(r.v());
}

TEST(PlayerView, ActionQueue) {
  struct Case {
    const char* name;
    // False builds the rig without a session, for the cases where nothing is open.
    bool session;
    std::function<void(ViewRig&)> script;
    Actions expected;
  };
  const Case cases[] = {
      {"mini mode without a session", false,
       [](ViewRig& r) {
         vp::vp_set_mini_mode(r.ctx, r.v(), true);
         EXPECT_FALSE(r.v().mini);
       },
       {}},
      {"mini mode from fullscreen leaves fullscreen first", true,
       [](ViewRig& r) {
         // Only a real change is queued, so the repeated call leaves a single "Fullscreen(true)".
         // Entering mini mode then reports the end of fullscreen before its own change, and that
         // order is part of the expectation.
         vp::vp_set_fullscreen(r.ctx, r.v(), true);
         vp::vp_set_fullscreen(r.ctx, r.v(), true);  // unchanged: nothing
         r.v().drawer_open = true;
         vp::vp_set_mini_mode(r.ctx, r.v(), true);
         EXPECT_TRUE(r.v().mini);
         EXPECT_FALSE(r.v().fullscreen);
         EXPECT_FALSE(r.v().drawer_open);
       },
       {"Fullscreen(true)", "Fullscreen(false)", "MiniChanged(true)"}},
      {"closing in mini mode reports the return once and keeps the window's place", true,
       [](ViewRig& r) {
         vp::vp_set_mini_mode(r.ctx, r.v(), true);
         // The live rectangle is where the mini window stands now. Closing has to copy it to
         // `mini_rect`, from which the place can be restored later.
         r.v().mini_rect_live = platform::Rect{40, 50, 480, 270};
         vp::vp_ui_close_player(r.v());
         // The second close finds mini mode off and the session gone, so it must not report again.
         vp::vp_ui_close_player(r.v());
         EXPECT_FALSE(r.v().mini);
         ASSERT_TRUE(r.v().mini_rect);
         EXPECT_EQ(r.v().mini_rect->w, 480);
         EXPECT_FALSE(r.v().player.session);
       },
       {"MiniChanged(true)", "MiniChanged(false)"}},
      {"leaving mini mode by hand ends a 2x hold", true,
       [](ViewRig& r) {
         vp::vp_set_mini_mode(r.ctx, r.v(), true);
         // Sets up a hold in progress: playback runs at 2.0 while 1.25 is kept for afterwards.
         // Leaving mini mode has to end the hold itself and put 1.25 back.
         r.v().hold_speed_active = true;
         r.v().hold_saved_speed = 1.25;
         vp::vp_set_speed(r.v().player, 2.0);
         vp::vp_set_mini_mode(r.ctx, r.v(), false);
         EXPECT_FALSE(r.v().hold_speed_active);
         EXPECT_DOUBLE_EQ(r.v().player.shared->speed.load(), 1.25);
       },
       {"MiniChanged(true)", "MiniChanged(false)"}},
      {"settings during a 2x hold report the speed before it", true,
       [](ViewRig& r) {
         // The player really runs at 2.0 here, but the report must carry the saved 1.25; otherwise
         // the temporary speed would be stored as the user's setting.
         r.v().hold_speed_active = true;
         r.v().hold_saved_speed = 1.25;
         vp::vp_set_speed(r.v().player, 2.0);
         r.v().player.shared->muted = true;
         vp::vp_emit_settings_changed(r.v());
       },
       {"PlayerSettingsChanged { volume: 100.0, speed: 1.25, sub_scale: 1.0, muted: true, night_mode: false, "
        "audio_device: None }"}},
      {"no subtitle stream is \"off\"; a track without language gives its title", true,
       [](ViewRig& r) {
         // Stream 2 is the Japanese track, and no subtitle track is chosen, which reads as "off".
         r.s().audio_track = 2;
         r.s().stream_info.tracks = {track(vp::TrackKind::audio, 1, "eng"), track(vp::TrackKind::audio, 2, "jpn"),
                                     track(vp::TrackKind::subtitle, 3, std::nullopt, "Signs")};
         r.v().player.shared->subtitle_delay = 0.5;
         vp::vp_emit_track_prefs_changed(r.v());
         r.s().subtitle_track = 3;
         vp::vp_emit_track_prefs_changed(r.v());
         // Neither 7 nor 9 is in the track list. An unknown stream gives no language at all, which
         // differs from "off".
         r.s().subtitle_track = 7;
         r.s().audio_track = 9;
         vp::vp_emit_track_prefs_changed(r.v());
       },
       {"TrackPrefsChanged { audio_lang: Some(\"jpn\"), sub_lang: Some(\"off\"), sub_delay: 0.5, audio_delay: 0.0 }",
        "TrackPrefsChanged { audio_lang: Some(\"jpn\"), sub_lang: Some(\"Signs\"), sub_delay: 0.5, audio_delay: 0.0 }",
        "TrackPrefsChanged { audio_lang: None, sub_lang: None, sub_delay: 0.5, audio_delay: 0.0 }"}},
      {"without a session the subtitles are \"off\" too", false,
       [](ViewRig& r) { vp::vp_emit_track_prefs_changed(r.v()); },
       {"TrackPrefsChanged { audio_lang: None, sub_lang: Some(\"off\"), sub_delay: 0.0, audio_delay: 0.0 }"}},
      {"the end is reported once, and again after seeking back", true,
       [](ViewRig& r) {
         // The end flag stays set across passes, so the second pass must stay silent. Clearing the
         // flag re-arms the report.
         end_media(r, true);
         end_media(r, true);
         end_media(r, false);  // sought back: the demuxer is no longer at the end
         EXPECT_FALSE(r.v().ended_reported);
         end_media(r, true);
       },
       {"Ended", "Ended"}},
      {"auto next off: no countdown", true,
       [](ViewRig& r) {
         r.v().has_next = true;
         r.v().auto_next = false;
         end_media(r, true);
         // Far longer than the countdown, so one started by mistake would have queued "Next".
         r.advance(30);
         vp::vp_check_end(r.v());
         EXPECT_FALSE(r.v().upnext_started);
       },
       {"Ended"}},
      {"the countdown runs out after six seconds", true,
       [](ViewRig& r) {
         // `auto_next` is left alone, so this case also relies on it being on by default.
         r.v().has_next = true;
         end_media(r, true);
         // The two advances add up to six seconds: at 5.9 s the countdown still runs, and at 6.0 s
         // it fires. The last check shows that "Next" is queued just once.
         r.advance(5.9);
         vp::vp_check_end(r.v());
         EXPECT_TRUE(r.v().upnext_started);
         r.advance(0.1);
         vp::vp_check_end(r.v());
         vp::vp_check_end(r.v());
       },
       {"Ended", "Next"}},
      {"seeking back cancels the countdown", true,
       [](ViewRig& r) {
         r.v().has_next = true;
         end_media(r, true);
         r.advance(3);
         // Clearing the end flag 3 s into the countdown must drop it, so the 10 s that follow do
         // not bring a "Next".
         end_media(r, false);
         r.advance(10);
         vp::vp_check_end(r.v());
       },
       {"Ended"}},
      {"an upscaler mode goes to the player and to the application", true,
       [](ViewRig& r) {
         vp::vp_ui_select_anime4k_mode(r.v(), "3");
         EXPECT_EQ(r.v().player.anime4k_mode, "3");
       },
       {"Anime4kChanged(\"3\")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewRig r(c.session);
    c.script(r);
    EXPECT_EQ(r.take_actions(), c.expected);
  }
}

TEST(PlayerView, ModeChangesAskForARepaint) {
  ViewRig r;
  vp::vp_set_mini_mode(r.ctx, r.v(), true);
  EXPECT_GE(r.waker->repaints.load(), 1);
  // Taken after mini mode was entered, so that only a repaint requested by the closing counts.
  const int before = r.waker->repaints.load();
  vp::vp_ui_close_player(r.v());
  EXPECT_GT(r.waker->repaints.load(), before) << "the mini window must close on the next frame";
  // Without its waker the view has nobody to ask for a repaint. The call has to cope with the
  // empty pointer, and getting past it is the whole check.
  r.v().ctx.reset();
  vp::vp_close_mini_viewport(r.v());  // before the first draw: nothing to wake
}

// A marker is active from its start until half a second before its end, so OP, from 10 to 100 s,
// stops at 99.5 s. "Short" lasts just 0.9 s and is passed over even at its own start.
TEST(PlayerView, ActiveSkipSegment) {
  ViewRig r;
  const auto op = vp::kMarkerOpening;
  r.v().skip_markers = {{"Short", 10, 10.9, op}, {"OP", 10, 100, op}, {"ED", 90, 200, vp::kMarkerEnding}};
  struct Row {
    double pos;
    const char* label;  // nullptr: none
  };
  // From 90 s on OP and ED overlap. The one listed first wins, so 95 s still gives "OP", and ED
  // takes over at 99.5 s.
  const Row rows[] = {{9.99, nullptr}, {10, "OP"}, {10.5, "OP"}, {95, "OP"}, {99.49, "OP"},
                      {99.5, "ED"},    {199.4, "ED"}, {199.5, nullptr}, {250, nullptr}};
  for (const Row& row : rows) {
    r.s().clock.set_pts(row.pos);
    auto m = vp::vp_active_skip_segment(r.v());
    SCOPED_TRACE(row.pos);
    if (row.label == nullptr) {
      EXPECT_FALSE(m);
    } else {
      ASSERT_TRUE(m);
      EXPECT_EQ(m->label, row.label);
    }
  }
}

}  // namespace
}  // namespace vplayer_view_test
