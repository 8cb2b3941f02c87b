#pragma once
// The player's key map and command runner: each frame the keyboard events of the window that
// draws the player become `PlayerCommand`s, are taken out of the frame so no later widget sees
// them, and run against the player, the view and its action queue.

#include "platform/frame_input.hpp"
#include "player_view/player_view.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora_anime::vplayer {

enum class PlayerOp : uint8_t {
  TogglePause = 0,
  Seek = 1,
  AdjustVolume = 2,
  ToggleMute = 3,
  ScaleSpeed = 4,
  ResetSpeed = 5,
  CycleSubtitle = 6,
  CycleAudio = 7,
  ToggleSubtitles = 8,
  AdjustSubDelay = 9,
  AdjustAudioDelay = 10,
  AdjustSubScale = 11,
  Screenshot = 12,
  FrameStep = 13,
  FrameBackStep = 14,
  Stats = 15,
  ShowProgress = 16,
  PrevEpisode = 17,
  NextEpisode = 18,
  ToggleFullscreen = 19,
  Escape = 20,
  Anime4kMode = 21,
  ToggleMini = 22,
  ToggleDrawer = 23,
  SeekStart = 24,
  SkipActive = 25,
  ChapterStep = 26,
  AbLoop = 27,
  ToggleAspect = 28,
};

// One decoded input; each op reads only the payload fields it names.
struct PlayerCommand {
  PlayerOp op = PlayerOp::TogglePause;
  uint8_t flag = 0;
  int32_t step = 0;
  double value = 0;
  bool operator==(const PlayerCommand&) const = default;
};

// Maps one event to at most one command appended to `out`; false when it did (the event is
// consumed), true when the event stays in the frame.
bool vp_map_key_event(std::vector<PlayerCommand>& out, const platform::KeyTextEvent& event);

// The gate, the reading of the frame's events and the run of their commands. `in_mini_window`
// changes only what ToggleFullscreen does (it leaves the mini player instead).
void vp_handle_commands(platform::GuiContext& ctx, PlayerView& v, bool in_mini_window);
// Runs commands in order (the part of `vp_handle_commands` after the gate).
void vp_run_commands(platform::GuiContext& ctx, PlayerView& v, const std::vector<PlayerCommand>& commands,
                     bool in_mini_window);

// Screenshot naming: the folder (Pictures/"Velmora Anime", else data/"screenshots", else
// temp/"velmora-screenshots") and the file name from the title, the position and the local time.
std::filesystem::path vp_screenshot_folder(const std::optional<std::filesystem::path>& pictures,
                                           const std::optional<std::filesystem::path>& data_dir,
                                           const std::filesystem::path& temp_dir);
std::string vp_screenshot_file_name(const std::string& title, double position, std::chrono::system_clock::time_point at);

}  // namespace velmora_anime::vplayer
