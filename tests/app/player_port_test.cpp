#include "app/app_adapters.hpp"
#include "app/app_ports.hpp"
#include "player/mpv_controller.hpp"
#include "torrent/engine/stream_registry.hpp"

#include <gtest/gtest.h>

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
}

}  // namespace
}  // namespace velmora_anime
