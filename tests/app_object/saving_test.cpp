// The debounced settings save on the virtual clock, and the exit sequence's order with a write
// still running.

#include <thread>

#include <gtest/gtest.h>

#include "app_fakes.hpp"

namespace app_test {
namespace {

TEST(Saving, ChangesWithinTheDebounceShareOneWrite) {
  Rig rig;
  App& app = *rig.app;
  app.set_volume(50);
  rig.frame();
  rig.advance(400ms);
  app.set_volume(60);
  rig.frame();
  rig.advance(199ms);
  rig.frame();
  EXPECT_EQ(rig.log->count("save config"), 0u) << "599 ms after the first change";
  rig.advance(1ms);
  rig.frame();
  ASSERT_TRUE(rig.log->wait_count("save config", 1)) << "the debounced write did not run";
  EXPECT_EQ(rig.log->count("save config volume=60"), 1u) << "one write holding both changes";
  rig.advance(5s);
  rig.frame();
  EXPECT_EQ(rig.log->count("save config"), 1u) << "nothing marked, nothing written";
}

TEST(Saving, SteadyChangesWriteEverySixHundredMilliseconds) {
  Rig rig;
  App& app = *rig.app;
  for (int i = 0; i < 180; ++i) {  // a change in every 16 ms frame for about three seconds
    app.set_volume(i % 100);
    rig.frame();
    rig.advance(16ms);
  }
  ASSERT_TRUE(rig.log->wait_count("save config", 4));
  // Changes until 2864 ms: writes at 608, 1232, 1856 and 2480 ms, each at the first frame at least
  // 600 ms after the first change following the previous write.
  EXPECT_EQ(rig.log->count("save config"), 4u);
}

TEST(Exit, StepsRunInOrderAndAWriteInFlightIsFinished) {
  Rig rig;
  App& app = *rig.app;
  rig.player->builtin = true;
  rig.player->rect = std::array<float, 4>{10, 20, 330, 200};
  app.playback_active = true;
  app.player.anime = show(7);
  app.player.position = 300;

  // A debounced write starts and is held on its pool thread.
  rig.storage->hold_writes();
  app.set_volume(42);
  rig.advance(600ms);
  rig.frame();
  ASSERT_TRUE(rig.log->wait_count("config write held", 1));
  ASSERT_EQ(rig.log->count("volume 42"), 1u);
  rig.log->clear();

  // Opens the gate once the exit waits; the exit must not go past the write before that.
  std::thread opener([&] {
    ASSERT_TRUE(rig.log->wait_count("keep awake false", 1));
    rig.storage->release_writes();
  });
  app.on_exit();
  opener.join();

  const std::vector<std::string> expected = {
      "presence clear",           "power mode false",
      "keep awake false",         "save config volume=42",  // the held write, finished
      "save config volume=42",    // the exit's own write of the mini-player rectangle
      "save history 1",           "close builtin",    "quit mpv",
      "stop streams linger=true", "stop engine",
  };
  EXPECT_EQ(rig.log->events(), expected);
  ASSERT_EQ(rig.storage->configs.size(), 2u);
  ASSERT_TRUE(rig.storage->configs[1].mini_rect.has_value());
  EXPECT_EQ(*rig.storage->configs[1].mini_rect, (std::array<float, 4>{10, 20, 320, 180}));
}

TEST(Exit, NothingMarkedWritesNoSettings) {
  Rig rig;
  rig.log->clear();
  rig.app->on_exit();
  EXPECT_EQ(rig.log->events(),
            (std::vector<std::string>{"presence clear", "power mode false", "keep awake false", "close builtin",
                                      "quit mpv", "stop streams linger=true", "stop engine"}))
      << "the built-in player's media closes even when mpv is the backend";
}

}  // namespace
}  // namespace app_test
