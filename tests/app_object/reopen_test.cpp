// Reopening in mpv through the program's player port, against a scripted mpv endpoint and a
// stand-in mpv executable: a fresh mpv takes what streams in the steps every start takes, and
// only mpv starts when nothing streams.

#include <gtest/gtest.h>

#include <fstream>

#include "app/app_adapters.hpp"
#include "app_fakes.hpp"
#include "player/mpv_controller.hpp"
#include "player/mpv_ipc_fixture.hpp"
#include "player/player_ops.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"
#include "torrent/engine/stream_registry.hpp"

namespace app_test {
namespace {

namespace fs = std::filesystem;

// The App over the real player port, whose mpv is a script that only waits, its IPC endpoint the
// scripted one.
struct ReopenRig {
  test_support::TempDir dir{"vlm-reopen"};
  fs::path socket = dir / "mpv.sock";
  fs::path exe = dir / "mpv";
  player_test::FakeMpv mpv{socket};
  std::shared_ptr<PlayerPort> port;
  std::unique_ptr<Rig> rig;

  ReopenRig() {
    std::ofstream(exe) << "#!/bin/sh\ncase \"$*\" in *--input-ipc-server*) exec sleep 30 ;; esac\n";
    fs::permissions(exe, fs::perms::owner_all);
    AppConfig c;
    c.player_backend = "mpv";
    c.player_path = exe.string();
    c.default_subtitle_language = "English";
    port = make_player_port(player::mpv_controller_new(socket.string()), make_program_stream_server());
    rig = std::make_unique<Rig>(c, AppStartData{}, [this](AppDeps& d) { d.player = port; });
  }
  ~ReopenRig() {
    rig->env.run(port->quit());  // ends the stand-in
    port.reset();
  }

  // The commands mpv got that set something, in order (the status polls' questions left out).
  [[nodiscard]] std::vector<std::string> settings() const {
    std::vector<std::string> out;
    for (auto& c : mpv.commands())
      if (c.find("get_property") == std::string::npos && c.find("observe") == std::string::npos) out.push_back(c);
    return out;
  }
  // Runs the App's tasks until the reopen reported back to the App.
  ::testing::AssertionResult reopened() {
    return test_support::wait_until(
        [&] {
          rig->frame();
          return rig->app->status_text == "mpv launched and connected";
        },
        10s, "the reopen's report");
  }
};

// What the launch itself sets: the configured upscaling mode.
const std::string kModeAtLaunch[] = {R"(["change-list","glsl-shaders","set","~~/shaders/Velmora_A4K_Mode4_AA.glsl"])",
                                     R"x(["show-text","Anime4K: Mode A+A (Ctrl+1)"])x"};

TEST(ReopenInMpv, AFreshMpvTakesTheStreamInTheStepsOfEveryStart) {
  ReopenRig r;
  App& app = *r.rig->app;
  app.player.stream_url = "http://127.0.0.1:9/stream";
  app.player.position = 300;
  app.playback_active = true;
  app.player.connected = true;
  app.player.playing = false;  // paused
  app.player.volume = 80;
  app.player.speed = 1.25;
  app.player.sub_delay = 0.5;
  app.player.muted = true;
  app.player.on_top = true;
  app.now_playing_heading = "Show - Ep 3";
  app.now_playing_detail = "Show\nEpisode 3";
  app.reopen_in_mpv();
  ASSERT_TRUE(r.reopened());
  EXPECT_EQ(r.settings(), (std::vector<std::string>{
                              kModeAtLaunch[0],
                              kModeAtLaunch[1],
                              R"(["set_property","force-media-title","Show - Ep 3"])",
                              R"(["set_property","pause",true])",
                              R"(["loadfile","http://127.0.0.1:9/stream","replace",0,"start=+300.00"])",
                              R"(["set_property","mute",true])",
                              R"(["set_property","volume",80.0])",
                              R"(["set_property","speed",1.25])",
                              R"(["set_property","ontop",true])",
                              R"(["set_property","sub-delay",0.5])",
                              R"(["set_property","pause",true])",
                              R"(["set_property","sub-visibility",true])",
                              R"(["set_property","force-media-title","Show - Ep 3"])",
                              R"(["show-text","Show\nEpisode 3",4500])",
                          }));
}

TEST(ReopenInMpv, WithNothingStreamingOnlyMpvStarts) {
  ReopenRig r;
  r.rig->app->reopen_in_mpv();
  ASSERT_TRUE(r.reopened());
  EXPECT_EQ(r.settings(), (std::vector<std::string>{kModeAtLaunch[0], kModeAtLaunch[1]})) << "nothing to load, nothing to set";
}

}  // namespace
}  // namespace app_test
