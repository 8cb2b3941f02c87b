#pragma once
// The player alone in a scripted test window: the full overlay over one medium, a timed script
// of player commands, screenshots as PNG files and diagnostic lines on the standard output
// ("[test]", "[pos]", "[tick]", "[hb]"). Runs on the calling thread until the window closes.

#include "platform/gui_shell.hpp"
#include "player_view/player_view.hpp"
#include "player_view/test_script.hpp"

#include <rt/result.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora_anime::vplayer {

// Update calls of the test window since the process started.
extern std::atomic<uint64_t> g_test_window_updates;

struct TestApp {
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<LockedView> view;
  std::string media_path;
  std::optional<std::filesystem::path> shots_dir;
  std::vector<ScriptCommand> commands;
  size_t next_command = 0;
  std::optional<std::string> pending_shot;
  Clock::time_point pending_shot_since;  // when the pending shot was asked for
  Clock::time_point started;
  bool first_frame_done = false;
  uint64_t frames = 0;
  double worst_dt = 0;
  Clock::time_point last_tick;
  double last_tick_pos = 0;
  uint64_t last_presented = 0;
  std::optional<Clock::time_point> last_update;
};

// `icon` is the program's window icon (none: no icon).
rt::Status run_player_test_window(const std::string& media_path, bool script,
                                  const std::optional<std::filesystem::path>& shots_dir,
                                  std::optional<platform::WindowIcon> icon = std::nullopt);

// The test window's state: the view with the fixed test series, and the script when `script`
// (VP_SCRIPT when set and not empty, else the default script).
std::unique_ptr<TestApp> vp_test_app_create(const std::string& media_path, bool script,
                                            const std::optional<std::filesystem::path>& shots_dir);
// One frame of the test window.
void vp_test_app_update(TestApp& app, platform::GuiContext& ctx);
// Runs one script command (its view lock taken inside).
void vp_test_run_command(TestApp& app, platform::GuiContext& ctx, const std::string& text);
// Prints "[hb]" lines every second until the process ends.
void test_heartbeat_thread();
// Starts `test_heartbeat_thread` on a detached thread. A thread the system refuses is no reason to
// end the window: it says so ("[test] heartbeat not started: {}") and runs on without it.
void vp_start_test_heartbeat();
// How long the script waits for a screenshot it asked for before it gives up on it and goes on.
inline constexpr std::chrono::seconds kTestShotWait{10};

}  // namespace velmora_anime::vplayer
