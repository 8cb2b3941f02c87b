#pragma once
// The built-in player's scripted smoke test inside the application: with VP_AUTOTEST naming a
// media file while the built-in player is the backend, the frame loop plays the file by itself,
// drives the player through a fixed schedule, writes a timed log and closes the window.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rt/task.hpp"

// The application object keeps the schedule; the front is only named here, so including this
// header does not pull in the whole player front.
namespace velmora_anime::player {
class MpvController;
}  // namespace velmora_anime::player

namespace velmora_anime::tasks {

// One log line: "[", the script's clock in seconds with two decimals right-aligned in six
// characters, "] ", the text and a line break.
std::string autotest_line(float clock, std::string_view text);
// Appends autotest_line to the file VP_AUTOTEST_LOG names (made when missing). Unset, or any
// error: nothing is written.
void autotest_log_line(float clock, std::string_view text);

// Opens `path` from its start, not paused; logs "autotest load: {}" (true when it loaded).
rt::Task<void> autotest_load_task(std::shared_ptr<player::MpvController> front, std::string path);
// Switches to the first Anime4K mode, then logs "autotest tracks={} tpos={}" with the number of
// tracks (0 on failure) and the playback position (absent on failure).
rt::Task<void> autotest_probe_task(std::shared_ptr<player::MpvController> front);
// Seeks to 30 s and pauses; failures are ignored.
rt::Task<void> autotest_seek_pause_task(std::shared_ptr<player::MpvController> front);

// The script's steps, in order.
enum class AutotestStep : uint8_t {
  start,       // at once: log the start, Player page, load the file
  probe,       // 5 s: state, probe, Home page
  player_page, // 9 s: state, Player page
  seek_pause,  // 12 s: state, seek and pause
  paused,      // 14 s, or once the paused player is held: state (held: close 8 s later)
  finish,      // 15.5 s, not when holding: state, status line, close the window
};

// When each step is due; at most one per frame. No step checks what the one before achieved.
class AutotestSchedule {
 public:
  explicit AutotestSchedule(bool hold_pause) : hold_(hold_pause) {}
  // The step to take at `clock` (seconds since the script began), if one is due; `held` is the
  // frame loop's hold of the paused player.
  std::optional<AutotestStep> next(float clock, bool held);
  [[nodiscard]] bool done() const;
  // The script still wants a frame within 100 ms; not once it holds the paused picture.
  [[nodiscard]] bool wants_frames() const;

 private:
  bool hold_;
  uint8_t next_ = 0;  // the index of the step not yet taken
};

}  // namespace velmora_anime::tasks
