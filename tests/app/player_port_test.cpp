#include "app/app_adapters.hpp"
#include "app/app_ports.hpp"
#include "app/vplayer_bridge.hpp"
#include "player/mpv_controller.hpp"
#include "torrent/engine/stream_registry.hpp"
#include "vplayer/core/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace velmora_anime {
namespace {

// The whole-episode setting reaches the stream server too, not only the players: without it the
// server stops fetching a minute ahead whatever the user chose.
TEST(PlayerPort, WholeEpisodeBufferingReachesTheStreamServer) {
  auto streams = make_program_stream_server();
  auto front = player::mpv_controller_new("velmora-port-test");
  auto port = make_player_port(front, streams);
  ASSERT_FALSE(streams.read_ahead_to_end->load());

  PlayerStartSettings s;
  s.buffer_whole_episode = true;
  port->apply_start_settings(s);
  EXPECT_TRUE(streams.read_ahead_to_end->load());
  EXPECT_TRUE(front->buffer_whole_episode());

  s.buffer_whole_episode = false;
  port->apply_start_settings(s);
  EXPECT_FALSE(streams.read_ahead_to_end->load());
  EXPECT_FALSE(front->buffer_whole_episode());

  // Save & Apply sets it the same way.
  port->apply_saved_settings(false, true);
  EXPECT_TRUE(streams.read_ahead_to_end->load());
  EXPECT_TRUE(front->buffer_whole_episode());
}

// Save & Apply gives the built-in player its flags before the front and the stream server take
// their copies: while another holds the player's lock, neither copy has changed yet.
TEST(PlayerPort, SavedSettingsReachTheBuiltInPlayerBeforeTheCopies) {
  auto streams = make_program_stream_server();
  auto front = player::mpv_controller_new("velmora-port-test");
  auto port = make_player_port(front, streams);
  if (!port->builtin_available()) GTEST_SKIP() << "no FFmpeg";
  port->use_builtin(true);
  std::future<void> saving;
  port->with_builtin_frame([&](BuiltinFrame&) {
    saving = std::async(std::launch::async, [&] { port->apply_saved_settings(true, true); });
    // Long enough for the copies to change had they come first.
    EXPECT_EQ(saving.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_FALSE(streams.read_ahead_to_end->load());
    EXPECT_FALSE(front->buffer_whole_episode());
  });
  saving.get();
  EXPECT_TRUE(streams.read_ahead_to_end->load());
  EXPECT_TRUE(front->buffer_whole_episode());
}

// The mode kept in the settings is the built-in player's from its start, whether the settings
// come before the player is made or after: a user who chose Off never has the default mode built.
TEST(PlayerPort, KeptUpscalerModeReachesTheBuiltInPlayer) {
  struct Case {
    const char* mode;
    bool player_first;
  };
  for (const Case c : {Case{"off", false}, Case{"off", true}, Case{"3", false}, Case{"4", true}}) {
    SCOPED_TRACE(std::string(c.mode) + (c.player_first ? ", player first" : ", settings first"));
    auto port = make_player_port(player::mpv_controller_new("velmora-port-test"), make_program_stream_server());
    PlayerStartSettings s;
    s.anime4k_mode = c.mode;
    if (c.player_first && !port->builtin_available()) GTEST_SKIP() << "no FFmpeg";
    port->apply_start_settings(s);
    if (!port->builtin_available()) GTEST_SKIP() << "no FFmpeg";
    port->use_builtin(true);
    EXPECT_EQ(port->builtin_debug_state().anime4k_mode, c.mode);
  }
}

// The frame's step runs in one hold of the built-in player's lock: its calls do not take it again
// (the lock is not reentrant: they would hang), and the player's other users wait for the end.
TEST(PlayerPort, TheBuiltinFrameHoldsThePlayersLockOnce) {
  auto port = make_player_port(player::mpv_controller_new("velmora-port-test"), make_program_stream_server());
  if (!port->builtin_available()) GTEST_SKIP() << "no FFmpeg";
  port->use_builtin(true);
  PlayerStartSettings s;
  s.mini_rect = std::array<float, 4>{10, 20, 330, 200};
  port->apply_start_settings(s);
  std::future<BuiltinDebugState> other;
  port->with_builtin_frame([&](BuiltinFrame& f) {
    other = std::async(std::launch::async, [&] { return port->builtin_debug_state(); });
    EXPECT_FALSE(f.media_facts()) << "nothing is open";
    EXPECT_FALSE(f.has_session());
    EXPECT_FALSE(f.dialogue(0, 90));
    f.set_labels("Show", "Episode 2");
    EXPECT_FALSE(f.take_status_report());
    OverlaySync sync;
    sync.has_next = true;
    f.sync_overlay(sync);
    EXPECT_EQ(f.mini_rect(), (std::array<float, 4>{10, 20, 330, 200}));
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "the lock is held";
  });
  EXPECT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// Every saved setting the built-in player keeps reaches it at start, in the player's ranges: a
// saved speed, subtitle scale or output device is not lost at the next run.
TEST(BuiltinStartSettings, TheSavedSettingsReachTheBuiltInPlayer) {
  auto page = vplayer::vp_view_new();
  PlayerStartSettings s;
  s.volume = 150;
  s.muted = true;
  s.speed = 1.5;
  s.sub_scale = 9;
  s.night_mode_audio = true;
  s.audio_device = "USB Headset";
  s.anime4k_mode = "3";
  s.mini_rect = std::array<float, 4>{10, 20, 330, 200};
  std::lock_guard lock(page->mu);
  apply_builtin_start_settings(page->view, s);
  const vplayer::PlayerShared& shared = *page->view.player.shared;
  EXPECT_EQ(shared.volume.load(), 130.0);
  EXPECT_TRUE(shared.muted.load());
  EXPECT_EQ(shared.speed.load(), 1.5);
  EXPECT_EQ(shared.subtitle_scale.load(), 3.0);
  EXPECT_TRUE(shared.night_mode.load());
  EXPECT_EQ(shared.audio_device_name(), "USB Headset");
  EXPECT_EQ(page->view.player.anime4k_mode, "3");
  ASSERT_TRUE(page->view.mini_rect);
  EXPECT_EQ(page->view.mini_rect->w, 320.0f);
  EXPECT_EQ(page->view.mini_rect->h, 180.0f);
}

}  // namespace
}  // namespace velmora_anime
