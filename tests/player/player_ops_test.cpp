// The player operations: the exact mpv requests of each (against a scripted endpoint), the
// getters' reading of replies, the skip step, and the same operations on the built-in player's
// view, which must never reach mpv.

#include <gtest/gtest.h>

#include <functional>

#include "mpv_ipc_fixture.hpp"
#include "player/player_ops.hpp"
#include "player_test_support.hpp"

namespace player_test {
namespace {

using namespace velmora_anime::player;
using velmora_anime::json::parse;

struct PlayerOpsRig : MpvRig {
  PlayerOpsRig() { EXPECT_TRUE(connect()); }
};

TEST(PlayerOps, MpvRequestsOfEachOperation) {
  PlayerOpsRig rig;
  // mpv 0.35 refuses the loadfile form with an insertion index, as this endpoint does.
  rig.mpv.set_handler([](const MpvRequest& r) -> MpvAnswer {
    if (r.command.at(0) == "loadfile" && r.command.size() == 5) return {{mpv_error(r.id, "invalid parameter")}};
    return {{mpv_ok(r.id)}};
  });
  const std::string url = "http://127.0.0.1:4000/stream/ep1.mkv";
  struct Case {
    const char* name;
    std::function<rt::Task<void>(MpvFront)> op;
    std::vector<std::string> sent;
  };
  auto status = [](auto task) -> rt::Task<void> { (void)co_await std::move(task); };
  const std::vector<Case> cases = {
      {"speed above 4", [&](MpvFront f) { return status(mpv_set_speed(f, 8.0)); }, {R"(["set_property","speed",4.0])"}},
      {"speed below 0.25", [&](MpvFront f) { return status(mpv_set_speed(f, 0.1)); }, {R"(["set_property","speed",0.25])"}},
      {"seek before start", [&](MpvFront f) { return status(mpv_seek_absolute(f, -5)); }, {R"(["seek",0.0,"absolute"])"}},
      {"exact seek", [&](MpvFront f) { return status(mpv_seek_exact(f, 754.5)); }, {R"(["seek",754.5,"absolute+exact"])"}},
      {"volume", [&](MpvFront f) { return status(mpv_set_volume(f, 75)); }, {R"(["set_property","volume",75.0])"}},
      {"sub delay", [&](MpvFront f) { return status(mpv_set_sub_delay(f, -0.5)); }, {R"(["set_property","sub-delay",-0.5])"}},
      {"mute", [&](MpvFront f) { return status(mpv_set_mute(f, true)); }, {R"(["set_property","mute",true])"}},
      {"pause", [&](MpvFront f) { return status(mpv_set_pause(f, false)); }, {R"(["set_property","pause",false])"}},
      {"on top", [&](MpvFront f) { return status(mpv_set_ontop(f, true)); }, {R"(["set_property","ontop",true])"}},
      {"no audio", [&](MpvFront f) { return status(mpv_set_audio_track(f, std::nullopt)); }, {R"(["set_property","aid","no"])"}},
      {"audio 2", [&](MpvFront f) { return status(mpv_set_audio_track(f, 2)); }, {R"(["set_property","aid",2])"}},
      {"no subtitles", [&](MpvFront f) { return status(mpv_set_sub_track(f, std::nullopt)); }, {R"(["set_property","sid","no"])"}},
      {"subtitles 3",
       [&](MpvFront f) { return status(mpv_set_sub_track(f, 3)); },
       {R"(["set_property","sid",3])", R"(["set_property","sub-visibility",true])"}},
      {"load at 0.8 s",
       [&](MpvFront f) { return status(mpv_load_file(f, url, 0.8, false)); },
       {R"(["loadfile",")" + url + R"(","replace"])"}},
      {"load at 754.5 s paused",
       [&](MpvFront f) { return status(mpv_load_file(f, url, 754.5, true)); },
       {R"(["set_property","pause",true])", R"(["loadfile",")" + url + R"(","replace",0,"start=+754.50"])",
        R"(["loadfile",")" + url + R"(","replace","start=+754.50"])"}},
      {"blank text", [&](MpvFront f) { return mpv_show_text(f, " \t ", 1000); }, {}},
      {"text shown literally",
       [&](MpvFront f) { return mpv_show_text(f, "Hi ${path}", 1200); },
       {R"(["show-text","Hi ${path}",1200])"}},
      {"media title",
       [&](MpvFront f) { return mpv_set_media_title(f, "Show ${filename}", "Episode 1\nNext line"); },
       {R"(["set_property","force-media-title","Show ${filename}"])", R"(["show-text","Episode 1\nNext line",4500])"}},
      {"blank media title", [&](MpvFront f) { return mpv_set_media_title(f, "  ", ""); }, {}},
      {"audio prefs only",
       [&](MpvFront f) { return mpv_apply_track_prefs(f, "jpn,eng", " "); },
       {R"(["set_property","alang","jpn,eng"])", R"(["set_property","aid","auto"])", R"(["set_property","sid","no"])"}},
      {"subtitle prefs",
       [&](MpvFront f) { return mpv_apply_track_prefs(f, "", "eng"); },
       {R"(["set_property","slang","eng"])", R"(["set_property","sid","auto"])",
        R"(["set_property","sub-visibility",true])"}},
      {"anime4k lite",
       [&](MpvFront f) { return mpv_apply_anime4k_mode(f, "Mode A+A Lite (Ctrl+4)"); },
       {R"(["change-list","glsl-shaders","set","~~/shaders/Velmora_A4K_Mode4_AA_Lite.glsl"])",
        R"x(["show-text","Anime4K: Mode A+A Lite (Ctrl+4)"])x"}},
      {"anime4k off",
       [&](MpvFront f) { return mpv_apply_anime4k_mode(f, "Off (Disabled)"); },
       {R"(["change-list","glsl-shaders","clr",""])", R"(["show-text","Anime4K: Off"])"}},
  };
  for (const auto& c : cases) {
    rig.mpv.clear();
    rig.env.run(c.op(rig.front));
    EXPECT_EQ(rig.mpv.commands(), c.sent) << c.name;
  }
  // A failed setter returns mpv's error unchanged.
  rig.mpv.set_handler([](const MpvRequest& r) { return MpvAnswer{{mpv_error(r.id, "property not found")}}; });
  EXPECT_EQ(rig.env.run(mpv_set_volume(rig.front, 50)).error().message, "mpv IPC error: property not found");
  rig.mpv.clear();
  EXPECT_FALSE(rig.env.run(mpv_set_sub_track(rig.front, 4)).ok());
  EXPECT_EQ(rig.mpv.commands().size(), 1u) << "no visibility request after a refused track";
}

TEST(PlayerOps, GettersReadTheirReplies) {
  PlayerOpsRig rig;
  nlohmann::json answer;
  std::string error;
  rig.mpv.set_handler([&](const MpvRequest& r) -> MpvAnswer {
    if (!error.empty()) return {{mpv_error(r.id, error)}};
    return {{mpv_ok(r.id, answer)}};
  });
  auto pos = [&] { return rig.env.run(mpv_get_time_pos(rig.front)); };
  answer = 12;
  EXPECT_EQ(*pos(), 12.0);
  answer = 1.5;
  EXPECT_EQ(*pos(), 1.5);
  answer = "x";
  EXPECT_EQ(*pos(), std::nullopt);
  answer = nullptr;
  EXPECT_EQ(*pos(), std::nullopt);
  error = "property unavailable";
  EXPECT_EQ(*pos(), std::nullopt);
  EXPECT_TRUE(rig.env.run(mpv_get_track_list(rig.front))->empty());
  error = "invalid parameter";
  EXPECT_EQ(pos().error().message, "mpv IPC error: invalid parameter");
  error.clear();
  answer = nlohmann::json::parse(R"([
      {"id":1,"type":"video","selected":true},
      {"id":1,"type":"audio","lang":"jpn","title":"Stereo","selected":true},
      {"id":2.5,"type":"audio"},
      {"id":2,"lang":"eng"},
      {"id":2,"type":"audio","lang":7,"selected":"yes"},
      {"id":1,"type":"sub","lang":"eng","title":"Full"},
      "junk"])");
  auto tracks = rig.env.run(mpv_get_track_list(rig.front));
  ASSERT_TRUE(tracks.ok());
  EXPECT_EQ(*tracks, (std::vector<MpvTrack>{{"audio", "jpn", "Stereo", 1, true},
                                            {"audio", std::nullopt, std::nullopt, 2, false},
                                            {"sub", "eng", "Full", 1, false}}));
  answer = nlohmann::json::object();
  EXPECT_TRUE(rig.env.run(mpv_get_track_list(rig.front))->empty());
}

TEST(PlayerOps, SkipStepSeeksToTheEndOfTheEnabledSegment) {
  PlayerOpsRig rig;
  double position = 100;
  rig.mpv.set_handler([&](const MpvRequest& r) -> MpvAnswer {
    if (r.command.at(0) == "get_property") return {{mpv_ok(r.id, position)}};
    return {{mpv_ok(r.id)}};
  });
  const std::vector<SkipSegment> segments{{std::nullopt, 90, 180, SkipKind::Op}, {std::nullopt, 95, 130, SkipKind::Ed}};
  auto skipped = rig.env.run(mpv_skip_active_segment(rig.front, segments, false, true));
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(*skipped, segments[1]);
  EXPECT_EQ(rig.mpv.commands(),
            (std::vector<std::string>{R"(["get_property","time-pos"])", R"(["seek",130.0,"absolute+exact"])"}));
  rig.mpv.clear();
  position = 130;  // the ending's end is not inside it
  EXPECT_EQ(*rig.env.run(mpv_skip_active_segment(rig.front, segments, false, true)), std::nullopt);
  position = 180.5;
  EXPECT_EQ(*rig.env.run(mpv_skip_active_segment(rig.front, segments, true, false)), std::nullopt);
  EXPECT_EQ(rig.mpv.commands().size(), 2u);
}

TEST(PlayerOps, BuiltInPlayerActsOnTheViewAndNeverOnMpv) {
  PlayerOpsRig rig;
  auto data = std::make_shared<FakeView::Data>();
  data->muted = true;
  data->sub_delay = 0.25;
  // Ids are the tracks' places in their kind's list; the player selects by stream index.
  data->audio = {{.language = "jpn", .ordinal = 1, .stream_index = 1}, {.language = "eng", .ordinal = 2, .stream_index = 4}};
  data->subs = {{.language = "eng", .title = "Signs", .ordinal = 1, .stream_index = 2},
                {.language = "eng", .title = "Full", .ordinal = 2, .stream_index = 5}};
  data->position = 42;
  rig.front->set_builtin_player(fake_view(data));
  auto& env = rig.env;
  auto f = rig.front;

  struct Case {
    const char* name;
    std::function<rt::Task<void>(MpvFront)> op;
    std::vector<std::string> calls;
  };
  auto status = [](auto task) -> rt::Task<void> { (void)co_await std::move(task); };
  const std::vector<Case> cases = {
      {"speed clamped", [&](MpvFront x) { return status(mpv_set_speed(x, 8)); }, {"vp_set_speed_osd(4)"}},
      {"mute again", [&](MpvFront x) { return status(mpv_set_mute(x, true)); }, {}},
      {"unmute", [&](MpvFront x) { return status(mpv_set_mute(x, false)); }, {"set_muted(false)", "vp_show_osd(Mute: no)"}},
      {"same delay", [&](MpvFront x) { return status(mpv_set_sub_delay(x, 0.2500005)); }, {}},
      {"seek before start", [&](MpvFront x) { return status(mpv_seek_absolute(x, -5)); }, {"vp_seek(0)"}},
      {"on top", [&](MpvFront x) { return status(mpv_set_ontop(x, true)); }, {}},
      {"audio 2", [&](MpvFront x) { return status(mpv_set_audio_track(x, 2)); }, {"vp_select_audio_track(4)"}},
      {"audio 9 unknown", [&](MpvFront x) { return status(mpv_set_audio_track(x, 9)); }, {}},
      {"audio off", [&](MpvFront x) { return status(mpv_set_audio_track(x, std::nullopt)); }, {"vp_select_audio_track(-1)"}},
      {"subtitles 2", [&](MpvFront x) { return status(mpv_set_sub_track(x, 2)); }, {"vp_select_subtitle_track(5)"}},
      {"subtitles off",
       [&](MpvFront x) { return status(mpv_set_sub_track(x, std::nullopt)); },
       {"vp_select_subtitle_track(-1)", "vp_toggle_subtitles()"}},
      {"hidden already", [&](MpvFront x) { return mpv_set_sub_visibility(x, false); }, {}},
      {"show subtitles", [&](MpvFront x) { return mpv_set_sub_visibility(x, true); }, {"vp_toggle_subtitles()"}},
      {"media title",
       [&](MpvFront x) { return mpv_set_media_title(x, "Show", "Episode 3\nmore"); },
       {"set_title(Show)", "set_episode_label()", "vp_show_osd(Episode 3)"}},
      {"prefs", [&](MpvFront x) { return mpv_apply_track_prefs(x, "jpn", ""); }, {"vp_set_audio_langs(jpn)", "vp_set_sub_langs()"}},
      {"unknown mode", [&](MpvFront x) { return mpv_apply_anime4k_mode(x, "medium"); }, {}},
      {"mode 2",
       [&](MpvFront x) { return mpv_apply_anime4k_mode(x, "Mode Max (Ctrl+2)"); },
       {"vp_set_anime4k_mode_osd(2)", "request_repaint()"}},
      {"load",
       [&](MpvFront x) { return status(mpv_load_file(x, "/media/ep 3.mkv", 754.5, true)); },
       {"set_auto_next(false)", "vp_ui_open_media(/media/ep 3.mkv, 754.5, true)"}},
      {"load at 0.5 s",
       [&](MpvFront x) { return status(mpv_load_file(x, "/media/ep 4.mkv", 0.5, false)); },
       {"set_auto_next(false)", "vp_ui_open_media(/media/ep 4.mkv, 0, false)"}},
  };
  for (const auto& c : cases) {
    data->calls.clear();
    env.run(c.op(f));
    EXPECT_EQ(data->calls, c.calls) << c.name;
  }
  data->calls.clear();
  (void)env.run(mpv_set_sub_delay(f, 0.5));
  EXPECT_EQ(data->calls, std::vector<std::string>{"vp_adjust_sub_delay(0.25)"});

  EXPECT_EQ(f->builtin_media_path(), "/media/ep 4.mkv");
  data->open_error = "Can't open";
  EXPECT_EQ(env.run(mpv_load_file(f, "x", std::nullopt, false)).error().message, "Can't open");
  EXPECT_EQ(*env.run(mpv_get_time_pos(f)), 42.0);
  data->opened = false;
  EXPECT_EQ(*env.run(mpv_get_time_pos(f)), std::nullopt);
  data->session = false;
  EXPECT_TRUE(env.run(mpv_get_track_list(f))->empty());
  EXPECT_TRUE(rig.mpv.requests().empty());
}

}  // namespace
}  // namespace player_test
